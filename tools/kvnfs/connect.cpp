// The connection step shared by every command: transport choice (sockets, HTTP bridge,
// simulated server), options, connect, and mounting the export that holds a URL's path.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <yyjson.h>

#include "cli.h"
#include "kvnfsc.h"

int exit_for_code(int code) {
  switch (code) {
  case KVNFSC_OK: return EXIT_OK;
  case KVNFSC_EINVAL: return EXIT_USAGE;
  case KVNFSC_ENOENT: case KVNFSC_ENOTDIR: case KVNFSC_EISDIR: case KVNFSC_EUNSAFE:
    return EXIT_NOTFOUND;
  case KVNFSC_EAUTH: case KVNFSC_EACCES: case KVNFSC_ERESVPORT: return EXIT_ACCESS;
  case KVNFSC_ENET: case KVNFSC_ENOTCONN: case KVNFSC_ENOPROG: return EXIT_NETWORK;
  case KVNFSC_EPROTO: case KVNFSC_ESTALE: case KVNFSC_ENOTSUP: case KVNFSC_ELIMIT:
  case KVNFSC_ESERVER: case KVNFSC_ECHARSET:
    return EXIT_PROTOCOL;
  default: return EXIT_FAIL;
  }
}

int fail(const std::string &what, int code) {
  const char *msg = kvnfsc_last_error();
  fprintf(stderr, "kvnfs: %s: %s%s%s\n", what.c_str(), kvnfsc_strerror(code),
          msg && *msg ? ": " : "", msg ? msg : "");
  return exit_for_code(code);
}

int fail_msg(const std::string &msg, int status) {
  fprintf(stderr, "kvnfs: %s\n", msg.c_str());
  return status;
}

int read_tree(const cli_opts &o, std::string *tree) {
  if (o.sim_tree.empty()) {
    *tree = demo_tree_json();
    return EXIT_OK;
  }
  std::ifstream f(o.sim_tree, std::ios::binary);
  if (!f) return fail_msg("cannot read tree file " + o.sim_tree, EXIT_NOTFOUND);
  std::stringstream ss;
  ss << f.rdbuf();
  *tree = ss.str();
  return EXIT_OK;
}

namespace {

int select_transport(const cli_opts &o) {
  if (o.sim) {
    std::string tree;
    if (int st = read_tree(o, &tree); st != EXIT_OK) return st;
    int rc = kvnfsc_use_fake(tree.c_str());
    if (rc != 0) return fail("loading the simulated server's tree", rc);
    for (const auto &[name, value] : o.faults)
      if (kvnfsc_fake_set_fault(name.c_str(), value) != 0)
        return fail_msg("unknown fault switch '" + name + "'", EXIT_USAGE);
    if (o.bridge) {
      rc = kvnfsc_use_io(kvnfsc_io_fake());
      if (rc != 0) return fail("selecting the HTTP bridge", rc);
    }
    return EXIT_OK;
  }
  if (!o.faults.empty()) return fail_msg("--fault needs --sim", EXIT_USAGE);
  int rc = o.bridge ? kvnfsc_use_io(kvnfsc_io_socket()) : kvnfsc_use_sockets();
  return rc == 0 ? EXIT_OK : fail("selecting the transport", rc);
}

int apply_options(const cli_opts &o, const nfs_url &u) {
  int rc = 0;
  // --charset wins over the charset a locator names.
  const std::string &charset = o.charset.empty() ? u.charset : o.charset;
  if (rc == 0 && !charset.empty()) rc = kvnfsc_set_charset(charset.c_str());
  if (rc == 0 && o.rsize) rc = kvnfsc_set_rsize(o.rsize);
  if (rc == 0 && o.pipeline) rc = kvnfsc_set_pipeline(o.pipeline);
  if (rc == 0 && o.readahead >= 0) rc = kvnfsc_set_readahead(o.readahead);
  if (rc == 0) rc = kvnfsc_set_hidden_mode(o.all ? 0 : o.hidden >= 0 ? o.hidden : 1);
  if (rc == 0) rc = kvnfsc_set_cache(o.cache ? 1 : 0);
  if (rc == 0) rc = kvnfsc_set_dircache(o.dircache);
  if (rc == 0) rc = kvnfsc_set_ports(u.mountport, u.nfsport);
  // --nfs-version wins over the version a locator names.
  if (rc == 0) rc = kvnfsc_set_nfs_version(o.nfs_version >= 0 ? o.nfs_version : u.vers);
  return rc == 0 ? EXIT_OK : fail("setting options", rc);
}

// The export whose path is the longest prefix of `path` ending at a "/" boundary.
bool pick_export(const std::vector<std::string> &exports, const std::string &path,
                 std::string *exp, std::string *rel) {
  size_t best = 0;
  bool found = false;
  for (const auto &e : exports) {
    std::string p = e;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    bool match = p == "/" || path == p ||
                 (path.compare(0, p.size(), p) == 0 && path.size() > p.size() && path[p.size()] == '/');
    if (match && (!found || p.size() > best)) {
      best = p.size();
      *exp = e;
      *rel = p == "/" ? path : path.substr(p.size());
      found = true;
    }
  }
  if (found) {
    size_t start = rel->find_first_not_of('/');
    *rel = start == std::string::npos ? "" : rel->substr(start);
  }
  return found;
}

} // namespace

int list_export_paths(std::vector<std::string> *paths) {
  int n = kvnfsc_exports();
  if (n < 0) return fail("listing the exports", n);
  for (int i = 0; i < n; i++) {
    const char *js = kvnfsc_export_json(i);
    yyjson_doc *doc = yyjson_read(js, strlen(js), 0);
    yyjson_val *p = doc ? yyjson_obj_get(yyjson_doc_get_root(doc), "path") : nullptr;
    if (p && yyjson_is_str(p)) paths->emplace_back(yyjson_get_str(p));
    yyjson_doc_free(doc);
  }
  return EXIT_OK;
}

// The session of the URL before: the next URL of the same server (and credentials and
// ports) goes on with it, so that what it cached serves the next listing.
namespace {
struct last_session {
  bool up = false;
  std::string host, exp;
  int uid = 0, gid = 0, mountport = 0, nfsport = 0;
  std::vector<std::string> exports;
};
last_session g_last;
} // namespace

int connect_url(const cli_opts &o, const nfs_url &u, bool mount, std::string *rel) {
  const bool same = g_last.up && mount && g_last.host == u.host && g_last.uid == u.uid &&
                    g_last.gid == u.gid && g_last.mountport == u.mountport &&
                    g_last.nfsport == u.nfsport && kvnfsc_is_connected();
  if (same) {
    std::string exp;
    if (!pick_export(g_last.exports, u.path, &exp, rel))
      return fail_msg("no export of " + u.host + " holds " + u.path, EXIT_NOTFOUND);
    if (exp == g_last.exp) return EXIT_OK;
    const int rc = kvnfsc_mount(exp.c_str());
    if (rc != 0) return fail("mounting " + exp, rc);
    g_last.exp = exp;
    return EXIT_OK;
  }
  g_last = last_session{};
  int st = select_transport(o);
  if (st == EXIT_OK) st = apply_options(o, u);
  if (st != EXIT_OK) return st;
  int rc = kvnfsc_connect(u.host.c_str(), u.uid, u.gid, o.timeout_ms, o.secure);
  if (rc != 0) return fail("connecting to " + u.host, rc);
  if (!mount) return EXIT_OK;
  std::vector<std::string> exports;
  st = list_export_paths(&exports);
  if (st != EXIT_OK) return st;
  std::string exp;
  if (!pick_export(exports, u.path, &exp, rel))
    return fail_msg("no export of " + u.host + " holds " + u.path, EXIT_NOTFOUND);
  rc = kvnfsc_mount(exp.c_str());
  if (rc != 0) return fail("mounting " + exp, rc);
  g_last = last_session{true, u.host, exp, u.uid, u.gid, u.mountport, u.nfsport, exports};
  return EXIT_OK;
}
