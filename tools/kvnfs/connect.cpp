// The connection step shared by every command: transport choice (sockets, HTTP bridge,
// simulated server), options, connect, and mounting the export that holds a URL's path.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <yyjson.h>

#include "cli.h"
#include "kvnfsc.h"
#include "session.h"

namespace {
// Where this thread's failure lines go instead of standard error (see capture_messages).
thread_local std::string *t_messages = nullptr;

void print_message(const std::string &line) {
  if (t_messages)
    *t_messages += line + "\n";
  else
    fprintf(stderr, "%s\n", line.c_str());
}
} // namespace

void capture_messages(std::string *sink) {
  t_messages = sink;
}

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

int fail(const std::string &what, int code, session_ref ss) {
  const char *msg = ss.last_error();
  print_message("kvnfs: " + what + ": " + kvnfsc_strerror(code) + (msg && *msg ? ": " : "") +
                (msg ? msg : ""));
  return exit_for_code(code);
}

int fail_msg(const std::string &msg, int status) {
  print_message("kvnfs: " + msg);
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

int select_transport(const cli_opts &o, session_ref ss) {
  if (o.sim) {
    std::string tree;
    if (int st = read_tree(o, &tree); st != EXIT_OK) return st;
    // Through the HTTP bridge a session reaches the process-wide simulated server (the
    // one kvnfsc_io_fake serves): that one is loaded and given the faults.
    session_ref server = o.bridge ? session_ref{} : ss;
    int rc = server.use_fake(tree.c_str());
    if (rc != 0) return fail("loading the simulated server's tree", rc, server);
    for (const auto &[name, value] : o.faults)
      if (server.fake_set_fault(name.c_str(), value) != 0)
        return fail_msg("unknown fault switch '" + name + "'", EXIT_USAGE);
    if (o.bridge) {
      rc = ss.use_io(kvnfsc_io_fake());
      if (rc != 0) return fail("selecting the HTTP bridge", rc, ss);
    }
    return EXIT_OK;
  }
  if (!o.faults.empty()) return fail_msg("--fault needs --sim", EXIT_USAGE);
  int rc = o.bridge ? ss.use_io(kvnfsc_io_socket()) : ss.use_sockets();
  return rc == 0 ? EXIT_OK : fail("selecting the transport", rc, ss);
}

int apply_options(const cli_opts &o, const nfs_url &u, session_ref ss) {
  int rc = 0;
  // --charset wins over the charset a locator names.
  const std::string &charset = o.charset.empty() ? u.charset : o.charset;
  if (rc == 0 && !charset.empty()) rc = ss.set_charset(charset.c_str());
  if (rc == 0 && o.rsize) rc = ss.set_rsize(o.rsize);
  if (rc == 0 && o.pipeline) rc = ss.set_pipeline(o.pipeline);
  if (rc == 0 && o.readahead >= 0) rc = ss.set_readahead(o.readahead);
  if (rc == 0) rc = ss.set_hidden_mode(o.all ? 0 : o.hidden >= 0 ? o.hidden : 1);
  if (rc == 0) rc = ss.set_cache(o.cache ? 1 : 0);
  if (rc == 0) rc = ss.set_dircache(o.dircache);
  if (rc == 0) rc = ss.set_ports(u.mountport, u.nfsport);
  // --nfs-version wins over the version a locator names.
  if (rc == 0) rc = ss.set_nfs_version(o.nfs_version >= 0 ? o.nfs_version : u.vers);
  return rc == 0 ? EXIT_OK : fail("setting options", rc, ss);
}

} // namespace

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

int list_export_paths(std::vector<std::string> *paths, session_ref ss) {
  int n = ss.exports();
  if (n < 0) return fail("listing the exports", n, ss);
  for (int i = 0; i < n; i++) {
    const char *js = ss.export_json(i);
    yyjson_doc *doc = yyjson_read(js, strlen(js), 0);
    yyjson_val *p = doc ? yyjson_obj_get(yyjson_doc_get_root(doc), "path") : nullptr;
    if (p && yyjson_is_str(p)) paths->emplace_back(yyjson_get_str(p));
    yyjson_doc_free(doc);
  }
  return EXIT_OK;
}

namespace {

// Transport, options and connect on `ss`; with `mount`, also the export that holds the
// URL's path, whose path and the server's export list go to `mx`.
int connect_fresh(const cli_opts &o, const nfs_url &u, bool mount, std::string *rel, session_ref ss,
                  mounted_export *mx) {
  int st = select_transport(o, ss);
  if (st == EXIT_OK) st = apply_options(o, u, ss);
  if (st != EXIT_OK) return st;
  int rc = ss.connect(u.host.c_str(), u.uid, u.gid, o.timeout_ms, o.secure);
  if (rc != 0) return fail("connecting to " + u.host, rc, ss);
  if (!mount) return EXIT_OK;
  st = list_export_paths(&mx->all, ss);
  if (st != EXIT_OK) return st;
  if (!pick_export(mx->all, u.path, &mx->path, rel))
    return fail_msg("no export of " + u.host + " holds " + u.path, EXIT_NOTFOUND);
  rc = ss.mount(mx->path.c_str());
  return rc == 0 ? EXIT_OK : fail("mounting " + mx->path, rc, ss);
}

// The default session of the URL before: the next URL of the same server (and
// credentials and ports) goes on with it, so that what it cached serves the next listing.
struct last_session {
  bool up = false;
  std::string host;
  int uid = 0, gid = 0, mountport = 0, nfsport = 0;
  mounted_export mx;
};
last_session g_last;

} // namespace

int connect_url(const cli_opts &o, const nfs_url &u, bool mount, std::string *rel, session_ref ss,
                mounted_export *mx) {
  mounted_export local;
  if (!mx) mx = &local;
  if (ss.s) return connect_fresh(o, u, mount, rel, ss, mx);
  const bool same = g_last.up && mount && g_last.host == u.host && g_last.uid == u.uid &&
                    g_last.gid == u.gid && g_last.mountport == u.mountport &&
                    g_last.nfsport == u.nfsport && kvnfsc_is_connected();
  if (same) {
    std::string exp;
    if (!pick_export(g_last.mx.all, u.path, &exp, rel))
      return fail_msg("no export of " + u.host + " holds " + u.path, EXIT_NOTFOUND);
    if (exp != g_last.mx.path) {
      const int rc = kvnfsc_mount(exp.c_str());
      if (rc != 0) return fail("mounting " + exp, rc);
      g_last.mx.path = exp;
    }
    *mx = g_last.mx;
    return EXIT_OK;
  }
  g_last = last_session{};
  int st = connect_fresh(o, u, mount, rel, ss, mx);
  if (st == EXIT_OK && mount)
    g_last = last_session{true, u.host, u.uid, u.gid, u.mountport, u.nfsport, *mx};
  return st;
}
