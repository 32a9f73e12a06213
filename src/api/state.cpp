// Connection, mount and disconnect of the library-wide session, the option setters and
// the error accessors.
#include <stdlib.h>
#include <string.h>

#include "api/state.h"
#include "kvnfsc.h"

namespace api {

namespace {
nx_client g_c; // zero at load: no constructor runs
} // namespace

nx_client &lib() {
  if (!g_c.ready) {
    nx_sess_init(&g_c.s);
    g_c.ready = 1;
  }
  return g_c;
}

void clear_list(nx_client &c) {
  nx_entries_free(c.list.items, c.list.n);
  nx_dc_release(c.list.lent);
  free(c.list.vis);
  free(c.list.path);
  c.list.lent = nullptr;
  c.list.vis = nullptr;
  c.list.items = nullptr;
  c.list.n = 0;
  c.list.hidden = 0;
  c.list.path = nullptr;
}

void clear_handles(nx_client &c) {
  for (nx_handle &h : c.h) {
    free(h.path);
    h = nx_handle{};
  }
}

void clear_exports(nx_client &c) {
  nx_exports_free(c.ex, c.nex);
  c.ex = nullptr;
  c.nex = 0;
}

const char *keep(nx_client &c, char *s) {
  free(c.kept);
  c.kept = s;
  return s ? s : kEmpty;
}

namespace {

// Writes the session's failure into the host's record when the call made one; true then.
bool take_failure(nx_client &c) {
  nx_sess &s = c.s;
  if (s.nfails == c.seen_fails) return false;
  c.last_code = s.last_code;
  memcpy(c.last_err, s.last_err, sizeof c.last_err);
  return true;
}

void settle(nx_client &c) {
  c.seen_fails = c.s.nfails;
  c.s.note[0] = 0;
}

} // namespace

int64_t record(nx_client &c, int64_t rc, const char *fn) {
  if (rc < 0) {
    if (take_failure(c)) nx_log_failed(fn, c.last_code, c.last_err);
  } else if (c.s.note[0]) {
    memcpy(c.last_err, c.s.note, sizeof c.last_err);
  }
  settle(c);
  return rc;
}

const char *done_str(const char *out, const char *fn) {
  nx_client &c = lib();
  if (!*out && take_failure(c)) nx_log_failed(fn, c.last_code, c.last_err);
  settle(c);
  return out;
}

void done_void(const char *fn) {
  nx_client &c = lib();
  if (take_failure(c)) nx_log_warning(fn, c.last_code, c.last_err);
  settle(c);
}

int done_clearing(int rc, const char *fn) {
  nx_client &c = lib();
  if (rc == NX_OK) {
    c.last_code = 0;
    c.last_err[0] = 0;
  }
  return done(rc, fn);
}

namespace {

// Checks v and stores it as one option of the library-wide session.
int set_opt(int nx_opts::*field, int v, bool valid, int code, const char *why) {
  nx_client &c = lib();
  if (!valid) return nx_fail(&c.s, code, "%s", why);
  c.s.opt.*field = v;
  return NX_OK;
}

} // namespace
} // namespace api

using namespace api;

extern "C" {

KVNFSC_API void kvnfsc_disconnect(void) {
  nx_client &c = lib();
  clear_list(c);
  clear_handles(c);
  clear_exports(c);
  if (c.s.mounted) nx_umount(&c.s);
  done_void(); // the host's record keeps what it had, or the unmount's failure
  nx_sess_reset(&c.s);
}

KVNFSC_API int kvnfsc_connect(const char *host, int uid, int gid, int timeout_ms, int secure_port) {
  kvnfsc_disconnect();
  return done_clearing(
      nx_sess_open(&lib().s, nx_make_tx(), host, uid, gid, timeout_ms, secure_port));
}

KVNFSC_API int kvnfsc_is_connected(void) {
  return lib().s.connected ? 1 : 0;
}

KVNFSC_API int kvnfsc_mount(const char *export_path) {
  nx_client &c = lib();
  clear_list(c);
  clear_handles(c);
  return done_clearing(nx_mount(&c.s, export_path));
}

KVNFSC_API const char *kvnfsc_mounted(void) {
  const nx_sess &s = lib().s;
  return s.mounted && s.export_path ? s.export_path : kEmpty;
}

KVNFSC_API int kvnfsc_set_charset(const char *cs) {
  const int id = nx_charset_id(cs);
  const int rc = set_opt(&nx_opts::charset, id, id >= 0, NX_ECHARSET, "unknown charset");
  // Kept names were decoded in the charset they were listed with.
  if (rc == NX_OK) nx_dc_clear(&lib().s);
  return done(rc);
}

KVNFSC_API int kvnfsc_set_ports(int mount_port, int nfs_port) {
  const bool ok = mount_port >= 0 && mount_port <= 65535 && nfs_port >= 0 && nfs_port <= 65535;
  const int rc =
      set_opt(&nx_opts::fixed_mount_port, mount_port, ok, NX_EINVAL, "port out of range");
  return done(rc ? rc : set_opt(&nx_opts::fixed_nfs_port, nfs_port, true, NX_OK, ""));
}

KVNFSC_API int kvnfsc_set_rsize(int b) {
  return done(set_opt(&nx_opts::rsize_override, b, b == 0 || (b >= 512 && b <= 1048576), NX_EINVAL,
                      "rsize must be 0 or 512..1048576"));
}

KVNFSC_API int kvnfsc_set_pipeline(int d) {
  return done(
      set_opt(&nx_opts::pipeline, d, d >= 1 && d <= 32, NX_EINVAL, "pipeline depth must be 1..32"));
}

KVNFSC_API int kvnfsc_set_hidden_mode(int m) {
  return done(set_opt(&nx_opts::hidden_mode, m, m >= 0 && m <= 2, NX_EINVAL,
                      "hidden mode must be 0, 1 or 2"));
}

KVNFSC_API int kvnfsc_set_readahead(int bytes) {
  return done(set_opt(&nx_opts::readahead, bytes, nx_readahead_valid(bytes), NX_EINVAL,
                      "read-ahead must be 0 (off) or 65536..33554432 bytes"));
}

KVNFSC_API int kvnfsc_set_dircache(int entries) {
  const int rc = set_opt(&nx_opts::dircache, entries, nx_dircache_valid(entries), NX_EINVAL,
                         "the directory cache must be 0 (off) or 1000..10000000 entries");
  if (rc == NX_OK) nx_dc_trim(&lib().s);
  return done(rc);
}

KVNFSC_API int kvnfsc_set_cache(int on) {
  return done(set_opt(&nx_opts::use_cache, on != 0, true, NX_OK, ""));
}

KVNFSC_API int kvnfsc_set_reconnect(int on) {
  return done(set_opt(&nx_opts::reconnect, on != 0, true, NX_OK, ""));
}

KVNFSC_API void kvnfsc_set_cancel(const volatile int *flag) {
  nx_set_cancel(flag);
}

KVNFSC_API int kvnfsc_set_log(void (*cb)(int level, const char *line, void *arg), void *arg,
                              int level) {
  if (!nx_log_set(cb, arg, level))
    return done(nx_fail(&lib().s, NX_EINVAL, "log level must be 0 (errors) to 3 (debug)"));
  return done(NX_OK);
}

KVNFSC_API const char *kvnfsc_strerror(int code) {
  return nx_code_text(code);
}

KVNFSC_API const char *kvnfsc_last_error(void) {
  return lib().last_err;
}

KVNFSC_API int kvnfsc_last_code(void) {
  return lib().last_code;
}

KVNFSC_API const char *kvnfsc_version(void) {
  return KVNFSC_VERSION_STRING; // kvnfsc_version.h, written from the project version
}

} // extern "C"
