// The real NFS server that the real_server test fixture starts (scripts/realserver.sh):
// where it is, what it exports and where the local copy of the exported tree lies, read
// from the fixture's env file, plus guards that skip (or fail under CI) when it is absent.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kvtest {

// Contents of STATEDIR/env. Keys written by the fixture:
//   AVAILABLE     1 when the server runs, 0 when it could not be started (REASON says why)
//   HOST          address of server and portmapper (127.0.0.1)
//   NFS_PORT, MOUNT_PORT   the server's ports (also registered with the portmapper)
//   EXPORT        export path of the big tree;  TREE   local folder it serves
//   SMALL_EXPORT  export path of the small tree;  SMALL_TREE   its local folder
//   MANIFEST      file listing every entry of TREE (see scripts/realserver.sh)
struct real_server {
  std::string env_path;
  bool loaded = false;  // env file found and read
  std::map<std::string, std::string> vars;

  std::string get(const std::string &key, const std::string &def = "") const {
    auto it = vars.find(key);
    return it == vars.end() ? def : it->second;
  }
  int get_int(const std::string &key, int def = 0) const {
    std::string v = get(key);
    return v.empty() ? def : std::atoi(v.c_str());
  }
  bool available() const { return loaded && get("AVAILABLE") == "1"; }
  std::string host() const { return get("HOST", "127.0.0.1"); }
  int nfs_port() const { return get_int("NFS_PORT", 2049); }
  int mount_port() const { return get_int("MOUNT_PORT", 20048); }
  std::string export_path() const { return get("EXPORT"); }
  std::string tree_root() const { return get("TREE"); }
  std::string small_export_path() const { return get("SMALL_EXPORT"); }
  std::string small_tree_root() const { return get("SMALL_TREE"); }
  std::string manifest_path() const { return get("MANIFEST"); }
  // Local path of a path relative to the big export ("" or "a/b").
  std::string local(const std::string &rel) const {
    return rel.empty() ? tree_root() : tree_root() + "/" + rel;
  }
};

// The env file: $KV_REAL_SERVER_ENV if set, else the build tree's realserver/env.
inline std::string real_server_env_path() {
  if (const char *p = std::getenv("KV_REAL_SERVER_ENV"); p && *p) return p;
#ifdef KV_BINARY_DIR
  return std::string(KV_BINARY_DIR) + "/realserver/env";
#else
  return "realserver/env";
#endif
}

inline real_server load_real_server(const std::string &path) {
  real_server rs;
  rs.env_path = path;
  std::ifstream in(path);
  if (!in) return rs;
  rs.loaded = true;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    rs.vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return rs;
}

// Read once per test process; the fixture writes the file before any test starts.
inline const real_server &real_server_env() {
  static const real_server rs = load_real_server(real_server_env_path());
  return rs;
}

// True when a TCP connection to host:port completes within timeout_ms.
inline bool tcp_reachable(const std::string &host, int port, int timeout_ms = 1000) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
         err == 0;
  }
  close(fd);
  return ok;
}

inline bool under_ci() {
  const char *ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Empty when the real server can be used, else the reason it cannot.
inline std::string real_server_problem() {
  const real_server &rs = real_server_env();
  if (!rs.loaded)
    return "no real-server env file at " + rs.env_path +
           " (run the tests through ctest, which starts the real_server fixture)";
  if (!rs.available())
    return "the real NFS server could not be started: " + rs.get("REASON", "reason unknown");
  if (!tcp_reachable(rs.host(), 111))
    return "no portmapper answers on " + rs.host() + ":111";
  if (!tcp_reachable(rs.host(), rs.nfs_port()))
    return "no NFS server answers on " + rs.host() + ":" + std::to_string(rs.nfs_port());
  return {};
}

inline std::string portmapper_problem() {
  const real_server &rs = real_server_env();
  std::string host = rs.loaded ? rs.host() : "127.0.0.1";
  if (!tcp_reachable(host, 111)) return "no portmapper answers on " + host + ":111";
  return {};
}

}  // namespace kvtest

// Used in a test body or a fixture's SetUp: skips the test when the resource is missing,
// but fails it under CI (CI=true), where the fixture must have provided it.
#define KV_REQUIRE_(problem_expr)                                             \
  do {                                                                        \
    const std::string kv_problem_ = (problem_expr);                           \
    if (!kv_problem_.empty()) {                                               \
      if (::kvtest::under_ci()) GTEST_FAIL() << kv_problem_;                  \
      GTEST_SKIP() << kv_problem_;                                            \
    }                                                                         \
  } while (0)

#define KV_REQUIRE_REAL_SERVER() KV_REQUIRE_(::kvtest::real_server_problem())
#define KV_REQUIRE_PORTMAPPER() KV_REQUIRE_(::kvtest::portmapper_problem())
