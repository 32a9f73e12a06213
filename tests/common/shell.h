// Shell commands run by tests (the peer client's tools, ip): output and exit status, and
// whether a tool exists. Under CI a missing tool is a failure, locally a skip.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kvshell {

struct run_result {
  int status = -1; // exit status, -1 when the command did not exit normally
  std::string out;
};

inline run_result run(const std::string &cmd) {
  run_result r;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, p)) > 0)
    r.out.append(buf, k);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool have_tool(const char *name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The whole content of a local file ("" when it cannot be read).
inline std::string file_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

inline bool in_ci() {
  const char *ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// nfs-ls prints one line per entry: mode string, links, uid, gid, size, name.
struct nfs_ls_line {
  std::string mode;
  uint64_t size;
};

// nfs-ls output by name (with -R, names below the listed folder carry their folder).
inline std::map<std::string, nfs_ls_line> parse_nfs_ls(const std::string &out) {
  std::map<std::string, nfs_ls_line> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string mode, links, uid, gid, name;
    uint64_t size = 0;
    if (!(f >> mode >> links >> uid >> gid >> size)) continue;
    std::getline(f, name);
    size_t b = name.find_first_not_of(' ');
    name = b == std::string::npos ? "" : name.substr(b);
    m[name] = nfs_ls_line{mode, size};
  }
  return m;
}

} // namespace kvshell
