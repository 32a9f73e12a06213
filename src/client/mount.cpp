// Connecting to a server (portmapper GETPORT for MOUNT v3 and NFS v3), listing its
// exports, and mounting and unmounting one export with MOUNT v3.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/client.h"
#include "client/discover.h"
#include "client/mcache.h"
#include "client/v4.h"

namespace {

constexpr size_t MAX_HOST = 255;
constexpr size_t MNTPATHLEN = 1024;
constexpr size_t MAX_EXPORT_TEXT = 4096; // path and group names in an export list
constexpr int MAX_EXPORTS = 10000;
constexpr int MAX_GROUPS = 10000;
constexpr int DEFAULT_NFS_PORT = 2049;
constexpr int UMNT_TIMEOUT_MS = 3000;
constexpr uint32_t MAX_PORT = 65535;

const char *host_problem(const char *host) {
  if (!host || !host[0] || strlen(host) > MAX_HOST) return "host is empty or too long";
  for (const char *p = host; *p; p++) {
    auto ch = static_cast<unsigned char>(*p);
    if (ch <= 0x20 || ch == '#' || ch == '/' || ch == '?')
      return "host contains an invalid character";
  }
  return nullptr;
}

// Owns a partly decoded export list until it is handed out.
struct export_list {
  nx_export *v = nullptr;
  int n = 0;
  int cap = 0;
  ~export_list() { nx_exports_free(v, n); }
  bool grow() { return nx_room(v, n, cap, 8); }
};

bool add_group(nx_export *x, char *name) {
  if (!nx_room(x->groups, x->ngroups)) return false;
  x->groups[x->ngroups++] = name;
  return true;
}

void log_connected(const nx_sess *s) {
  if (s->secure && s->tx && s->tx->secure_fell_back)
    nx_log(NX_LOG_WARN,
           "no reserved source port could be bound: %s is reached from an ordinary one", s->host);
  if (s->vers == 4) {
    nx_log(NX_LOG_INFO, "connected to %s with NFS v4.0: port %d%s", s->host, s->nfs_port,
           s->opt.fixed_nfs_port ? " (fixed)" : "");
    return;
  }
  nx_log(NX_LOG_INFO, "connected to %s: MOUNT port %d%s%s, NFS port %d%s", s->host, s->mount_port,
         s->mount_udp ? " (UDP)" : "", s->opt.fixed_mount_port ? " (fixed)" : "", s->nfs_port,
         s->opt.fixed_nfs_port ? " (fixed)" : "");
}

} // namespace

void nx_getport_args(xenc *e, uint32_t prog, uint32_t proto) {
  xe_u32(e, prog);
  xe_u32(e, 3);
  xe_u32(e, proto);
  xe_u32(e, 0);
}

namespace {

// GETPORT over TCP, then over UDP when TCP failed; until() gives each attempt's deadline.
template <class Until>
int ask_port(nx_sess *s, uint32_t prog, uint32_t proto, uint32_t *port, Until until) {
  nbuf_guard args, rep;
  xenc e{&args.b};
  nx_getport_args(&e, prog, proto);
  if (args.b.oom) return nx_fail(s, NX_ENOMEM, "out of memory");
  xdec d;
  int r = rpc_until(s, PROG_PMAP, PMAPPROC_GETPORT, PMAP_PORT, 0, until(), &args.b, &rep.b, &d);
  if (r == NX_ENET)
    r = rpc_until(s, PROG_PMAP, PMAPPROC_GETPORT, PMAP_PORT, 1, until(), &args.b, &rep.b, &d);
  if (r != NX_OK) return r;
  uint32_t p = xd_u32(&d);
  if (!xd_ok(&d) || p > MAX_PORT)
    return nx_fail(s, NX_EPROTO, "portmapper: malformed GETPORT reply");
  *port = p;
  return NX_OK;
}

} // namespace

int getport_until(nx_sess *s, uint32_t prog, uint32_t proto, int64_t deadline, uint32_t *port) {
  return ask_port(s, prog, proto, port, [deadline] { return deadline; });
}

// Each of the two attempts has the whole time-out, as a session's first question does.
int getport(nx_sess *s, uint32_t prog, uint32_t proto, uint32_t *port) {
  return ask_port(s, prog, proto, port, [s] { return nx_now_ms() + s->timeout_ms; });
}

namespace {

// The MOUNT and NFS v3 ports: fixed, or from the portmapper.
int v3_ports(nx_sess *s) {
  int r;
  if (s->opt.fixed_mount_port) {
    s->mount_port = s->opt.fixed_mount_port;
    s->mount_udp = 0;
  } else {
    uint32_t port = 0;
    r = getport(s, PROG_MOUNT, IPPROTO_TCP_NUM, &port);
    if (r == NX_OK && port == 0) {
      s->mount_udp = 1;
      r = getport(s, PROG_MOUNT, IPPROTO_UDP_NUM, &port);
    } else {
      s->mount_udp = 0;
    }
    if (r != NX_OK) return r;
    if (port == 0) return nx_fail(s, NX_ENOPROG, "MOUNT v3 is not registered with the portmapper");
    s->mount_port = static_cast<int>(port);
    if (s->mount_udp)
      nx_log(NX_LOG_WARN, "%s registers MOUNT v3 over UDP only: its calls go as datagrams",
             s->host);
  }

  if (s->opt.fixed_nfs_port) {
    s->nfs_port = s->opt.fixed_nfs_port;
  } else {
    uint32_t port = 0;
    r = getport(s, PROG_NFS, IPPROTO_TCP_NUM, &port);
    if (r == NX_ECANCELLED) return r; // a cancelled query is no reason to guess the port
    if (r == NX_OK && port == 0)
      return nx_fail(s, NX_ENOTSUP,
                     "the server does not register NFS v3 over TCP (v4-only server?)");
    s->nfs_port = r == NX_OK ? static_cast<int>(port) : DEFAULT_NFS_PORT;
    if (r != NX_OK)
      nx_log(NX_LOG_WARN, "the portmapper of %s did not give the NFS port (%s): using %d", s->host,
             s->last_err, DEFAULT_NFS_PORT);
  }
  return NX_OK;
}

} // namespace

int nx_connect(nx_sess *s, const char *host, int uid, int gid, int timeout_ms, int secure) {
  if (const char *why = host_problem(host)) return nx_fail(s, NX_EINVAL, "%s", why);
  nx_close_opens(s, nx_close_deadline(s)); // a session connected again lets go of its opens
  memcpy(s->host, host, strlen(host) + 1);
  s->uid = uid;
  s->gid = gid;
  s->timeout_ms = timeout_ms > 0 ? timeout_ms : 60000;
  s->secure = secure ? 1 : 0;
  if (s->tx) {
    s->tx->secure = s->secure;
    s->tx->secure_fell_back = 0;
  }
  snprintf(s->stamp_host, sizeof s->stamp_host, "%s", "kelvanestudio");
  s->connected = 0;
  s->mounted = 0;
  s->have_fsinfo = 0;
  s->no_plus = 0;
  cache_clear(s);
  s->vers = 3;
  v4_state_free(s);

  const int r = s->opt.nfs_version == 4   ? v4_connect(s)
                : s->opt.nfs_version == 0 ? v4_auto_connect(s)
                                          : v3_ports(s);
  if (r != NX_OK) return r;

  s->connected = 1;
  s->last_code = 0;
  s->last_err[0] = 0;
  log_connected(s);
  return NX_OK;
}

int nx_sess_open(nx_sess *s, nx_tx *tx, const char *host, int uid, int gid, int timeout_ms,
                 int secure) {
  if (s->tx && s->own_tx && s->tx->destroy) s->tx->destroy(s->tx);
  s->tx = tx;
  s->own_tx = tx != nullptr;
  if (!tx) return nx_fail(s, NX_ENOMEM, "out of memory");
  return nx_connect(s, host, uid, gid, timeout_ms, secure);
}

void nx_exports_free(nx_export *v, int n) {
  if (!v) return;
  for (int i = 0; i < n; i++) {
    free(v[i].path);
    for (int j = 0; j < v[i].ngroups; j++)
      free(v[i].groups[j]);
    free(v[i].groups);
  }
  free(v);
}

namespace {

// Sees the bytes of each export path next to its UTF-8 text while the list is read.
struct export_seen {
  void (*fn)(export_seen *self, const unsigned char *raw, size_t n, const char *path);
};

// exports: a chain of (path, chain of group names).
[[nodiscard]] int read_exports(nx_sess *s, nx_export **out, int *n, export_seen *seen) {
  *out = nullptr;
  *n = 0;
  if (!s->connected) return nx_fail(s, NX_ENOTCONN, "not connected");
  nbuf_guard rep;
  xdec d;
  int r = rpc(s, PROG_MOUNT, MNT3_EXPORT, s->mount_port, s->mount_udp, nullptr, &rep.b, &d);
  if (r != NX_OK) return r;

  export_list list;
  bool stop = false;
  while (!stop && xd_bool(&d)) {
    size_t len = 0;
    const unsigned char *p = xd_opaque(&d, &len, MAX_EXPORT_TEXT);
    if (!p) break;
    if (list.n >= MAX_EXPORTS) {
      d.err = 2;
      break;
    }
    if (!list.grow()) return nx_fail(s, NX_ENOMEM, "out of memory");
    char *path = nx_to_utf8(p, len, s->opt.charset);
    if (!path) return nx_fail(s, NX_ENOMEM, "out of memory");
    if (seen) seen->fn(seen, p, len, path);
    nx_export *x = &list.v[list.n++];
    *x = nx_export{path, nullptr, 0};
    while (xd_bool(&d)) {
      const unsigned char *g = xd_opaque(&d, &len, MAX_EXPORT_TEXT);
      if (!g) {
        stop = true;
        break;
      }
      if (x->ngroups >= MAX_GROUPS) {
        d.err = 2;
        stop = true;
        break;
      }
      char *name = nx_to_utf8(g, len, s->opt.charset);
      if (!name) return nx_fail(s, NX_ENOMEM, "out of memory");
      if (!add_group(x, name)) {
        free(name);
        d.err = 1;
        stop = true;
        break;
      }
    }
  }
  if (!xd_ok(&d)) return limit_or_proto(s, &d, "MOUNTPROC3_EXPORT");
  *out = list.v;
  *n = list.n;
  list.v = nullptr;
  list.n = 0;
  return NX_OK;
}

// One MNT of the raw path bytes. *refused is set when the server answered with a
// mountstat3 failure (rather than the call failing).
[[nodiscard]] int mnt(nx_sess *s, const void *raw, size_t rawn, nx_fh *root, bool *refused) {
  *refused = false;
  nbuf_guard args, rep;
  xenc e{&args.b};
  xe_opaque(&e, raw, rawn);
  if (args.b.oom) return nx_fail(s, NX_ENOMEM, "out of memory");
  xdec d;
  int r = rpc(s, PROG_MOUNT, MNT3_MNT, s->mount_port, s->mount_udp, &args.b, &rep.b, &d);
  if (r != NX_OK) return r;
  uint32_t st = xd_u32(&d);
  if (!xd_ok(&d)) return nx_fail(s, NX_EPROTO, "MOUNTPROC3_MNT: truncated");
  if (st != MNT3_OK) {
    *refused = true;
    int code = nx_code_from_mntstat(st);
    // A refusal after the transport had to give up the reserved port it was asked for
    // is most likely the export's 'secure' option: say so, whoever opened the session.
    if (code == NX_EACCES && s->tx && s->tx->secure && s->tx->secure_fell_back)
      return nx_fail(s, NX_ERESVPORT,
                     "mount refused: UseSecuePort is on but this process may not bind a port "
                     "< 1024 (needs root/CAP_NET_BIND_SERVICE); the export probably has the "
                     "'secure' option");
    if (code == NX_EACCES)
      return nx_fail(s, code,
                     "mount refused (mountstat3 %u): this client is not allowed by the export%s",
                     st, s->secure ? "" : ", or it needs a reserved source port");
    return nx_fail(s, code, "mount failed (mountstat3 %u)", st);
  }
  if (!dec_fh(&d, root)) return limit_or_proto(s, &d, "MOUNTPROC3_MNT");
  return NX_OK;
}

// The bytes of the export that the server lists under the spelling `want`.
struct export_match : export_seen {
  const char *want;
  nbuf raw;
  bool found = false;
  // cppcheck-suppress uninitDerivedMemberVar ; export_seen{seen} sets fn
  explicit export_match(const char *w) : export_seen{seen}, want(w) { nbuf_init(&raw); }
  ~export_match() { nbuf_free(&raw); }
  static void seen(export_seen *self, const unsigned char *p, size_t n, const char *path) {
    auto *m = static_cast<export_match *>(self);
    if (m->found || strcmp(path, m->want) != 0) return;
    m->found = true;
    (void)nbuf_put(&m->raw, p, n);
  }
};

// An "auto" session mounts the first byte spelling of the path that the server accepts;
// when it refuses them all, the bytes of the export it lists under that spelling. The
// bytes mounted are kept in *raw for the unmount.
[[nodiscard]] int mnt_spelled(nx_sess *s, const char *path, nx_fh *root, nbuf *raw) {
  nx_spellings sp;
  if (nx_auto_spellings(path, s->opt.charset, &sp) != 0)
    return nx_fail(s, NX_ENOMEM, "out of memory");
  int r = NX_OK;
  bool refused = true;
  for (int k = 0; k < sp.count && refused; k++) {
    r = mnt(s, sp.b[k], sp.n[k], root, &refused);
    if (r == NX_OK) (void)nbuf_put(raw, sp.b[k], sp.n[k]);
  }
  nx_spellings_free(&sp);
  if (!refused) return r;
  export_match m(path);
  nx_export *v = nullptr;
  int n = 0;
  int listed = read_exports(s, &v, &n, &m);
  nx_exports_free(v, n);
  if (listed != NX_OK) return listed;
  if (m.raw.oom) return nx_fail(s, NX_ENOMEM, "out of memory");
  if (!m.found) return r;
  r = mnt(s, m.raw.p, m.raw.n, root, &refused);
  if (r == NX_OK) (void)nbuf_put(raw, m.raw.p, m.raw.n);
  return r;
}

} // namespace

int nx_exports(nx_sess *s, nx_export **out, int *n) {
  if (s->vers == 4) return v4_exports(s, out, n);
  return read_exports(s, out, n, nullptr);
}

int nx_mount(nx_sess *s, const char *path) {
  if (!s->connected) return nx_fail(s, NX_ENOTCONN, "not connected");
  if (!path || !path[0] || strlen(path) > MNTPATHLEN)
    return nx_fail(s, NX_EINVAL, "export path is empty or longer than MNTPATHLEN");
  if (s->vers == 4) return v4_mount(s, path);
  const bool spelled = nx_cs_auto(s->opt.charset);
  nbuf_guard raw;
  if (!spelled) {
    size_t rawn = 0;
    heap_guard<char> enc{nx_from_utf8(path, s->opt.charset, &rawn)};
    (void)nbuf_put(&raw.b, enc.p, rawn);
    if (!enc.p)
      return nx_fail(s, NX_ECHARSET, "export path is not representable in the server charset");
  } else if (!nx_utf8_valid(path, strlen(path))) {
    return nx_fail(s, NX_ECHARSET, "export path is not representable in the server charset");
  }
  if (raw.b.oom) return nx_fail(s, NX_ENOMEM, "out of memory");
  // Copied before the unmount: the path may be the session's own export_path, which the
  // unmount frees.
  heap_guard<char> copy{nx_strdup(path)};
  if (!copy.p) return nx_fail(s, NX_ENOMEM, "out of memory");

  nx_ra_free(s);
  if (s->mounted) nx_umount(s);
  nx_fh root{};
  bool refused = false;
  // The caches exist from the first mount on, before any worker copies the session.
  if (!nx_mcache_ensure(s)) return nx_fail(s, NX_ENOMEM, "out of memory");
  int r =
      spelled ? mnt_spelled(s, copy.p, &root, &raw.b) : mnt(s, raw.b.p, raw.b.n, &root, &refused);
  if (r != NX_OK) return r;
  free(s->export_raw);
  s->export_rawn = raw.b.n;
  s->export_raw = reinterpret_cast<char *>(raw.release());
  s->root = root;
  free(s->export_path);
  s->export_path = copy.release();
  s->mounted = 1;
  s->have_fsinfo = 0;
  cache_clear(s);
  (void)nx_fsinfo(s);
  s->last_code = 0;
  s->last_err[0] = 0;
  nx_log(NX_LOG_INFO, "mounted an export of %s: READ size %u, root handle of %u bytes", s->host,
         nx_rsize(s), s->root.n);
  nx_log(NX_LOG_DEBUG, "mounted %s", s->export_path);
  return NX_OK;
}

void nx_umount(nx_sess *s) {
  nx_ra_free(s);
  nx_close_opens(s, nx_close_deadline(s));
  if (!s->mounted || !s->export_path) return;
  if (s->export_raw && s->vers != 4) {
    nbuf_guard args, rep;
    xenc e{&args.b};
    xe_opaque(&e, s->export_raw, s->export_rawn);
    int ms = s->timeout_ms < UMNT_TIMEOUT_MS ? s->timeout_ms : UMNT_TIMEOUT_MS;
    xdec d;
    (void)rpc_to(s, PROG_MOUNT, MNT3_UMNT, s->mount_port, s->mount_udp, ms, &args.b, &rep.b, &d);
  }
  s->mounted = 0;
  free(s->export_path);
  s->export_path = nullptr;
  free(s->export_raw);
  s->export_raw = nullptr;
  s->export_rawn = 0;
  cache_clear(s);
}
