// Locator URLs as the library hands them out:
// nfs://host[:port]/export/path?mountport=&nfsport=&uid=&gid=&charset=
#pragma once

#include <string>

struct nfs_url {
  std::string host;
  std::string path = "/"; // percent-decoded, always starting with "/"
  int mountport = 0;
  int nfsport = 0; // from the authority port or the nfsport parameter
  int uid = 0;
  int gid = 0;
  std::string charset; // the charset parameter of an "auto" session's locator
  int vers = 3;        // the vers parameter: 3, 4 or 0 (auto)
};

// Parses `text`; on failure returns false with a one-line reason in `err`.
bool parse_nfs_url(const std::string &text, nfs_url *out, std::string *err);
