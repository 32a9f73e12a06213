// Helpers for the client-core tests against the real NFS server: a session on the socket
// transport connected through the portmapper and mounted on the big export, RAII owners of
// listings, local-file access and running the libnfs command-line tools.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "common/realserver.h"
#include "common/shell.h"

namespace kvtest {

// A session on the library's socket transport, freed (and unmounted) on every exit path.
struct real_sess {
  nx_sess s{};
  real_sess() {
    nx_sess_init(&s);
    s.tx = nx_tx_sockets();
    s.own_tx = 1;
  }
  ~real_sess() {
    nx_umount(&s);
    nx_sess_free(&s);
  }
  real_sess(const real_sess &) = delete;
  real_sess &operator=(const real_sess &) = delete;

  // Whether connect asks for a reserved source port. Off by default: each closed
  // connection holds its reserved port in TIME-WAIT for a minute, and the 424 of them are
  // shared by every test run on the machine; the tests that are about the source port
  // (or go through callv with one) turn it on.
  int secure = 0;
  // Connects through the portmapper (uid/gid 0).
  int connect() {
    const real_server &rs = real_server_env();
    return nx_connect(&s, rs.host().c_str(), 0, 0, 10000, secure);
  }
  // Connects, then mounts the big export (or the one given). Names in the charset given.
  int mount(int charset = CS_UTF8, const std::string &exp = "") {
    int rc = connect();
    if (rc != NX_OK) return rc;
    s.opt.charset = charset;
    return nx_mount(&s, exp.empty() ? real_server_env().export_path().c_str() : exp.c_str());
  }
  std::string err() const {
    return std::string("code ") + std::to_string(s.last_code) + ": " + s.last_err;
  }
};

// An nx_list result, released with nx_entries_free.
struct listing {
  nx_entry *v = nullptr;
  int n = 0;
  int pages = 0;
  int used_plus = -1;
  int rc = 0;
  listing() = default;
  listing(const listing &) = delete;
  listing &operator=(const listing &) = delete;
  ~listing() { nx_entries_free(v, n); }

  std::vector<std::string> raw_names() const {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
      out.emplace_back(v[i].raw, v[i].rawn);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
      out.emplace_back(v[i].name);
    return out;
  }
  const nx_entry *find(const std::string &name) const {
    for (int i = 0; i < n; i++)
      if (name == v[i].name) return &v[i];
    return nullptr;
  }
};

inline void list_into(nx_sess *s, const char *path, listing &l) {
  l.rc = nx_list(s, path, &l.v, &l.n, &l.pages, &l.used_plus);
}

// Reads a whole small file through the session.
inline std::string read_small(real_sess &rs, const std::string &rel) {
  nx_fh fh{};
  nx_attr a{};
  if (nx_resolve(&rs.s, rel.c_str(), &fh, &a) != NX_OK) return "<resolve failed: " + rs.err() + ">";
  std::string buf(a.size, '\0');
  int64_t got = nx_read(&rs.s, &fh, a.size, 0, buf.data(), static_cast<uint32_t>(a.size),
                        rel.c_str(), nullptr);
  if (got < 0) return "<read failed: " + rs.err() + ">";
  buf.resize(static_cast<size_t>(got));
  return buf;
}

inline std::string slurp(const std::string &path) {
  std::string out;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return out;
  out.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// The names of a local folder as stored (raw bytes), without "." and "..", byte-sorted.
inline std::vector<std::string> local_names(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Output of a shell command (stdout only) and its exit status.
struct cmd_result {
  std::string out;
  int status = -1;
};

inline cmd_result run_cmd(const std::string &cmd) {
  kvshell::run_result r = kvshell::run(cmd);
  return cmd_result{r.out, r.status};
}

// nfs://HOST/EXPORT/rel with the server's ports, so libnfs needs no portmapper.
inline std::string libnfs_url(const std::string &rel) {
  const real_server &rs = real_server_env();
  std::string u = "nfs://" + rs.host() + rs.export_path() + "/" + rel;
  return u + "?nfsport=" + std::to_string(rs.nfs_port()) +
         "&mountport=" + std::to_string(rs.mount_port());
}

} // namespace kvtest
