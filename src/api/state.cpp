// The library-wide session and state behind the exported functions: connect, mount,
// disconnect, the option setters and the error accessors.
#include <stdlib.h>
#include <string.h>

#include "api/state.h"
#include "kvnfsc.h"

namespace api {

int g_mode = MODE_SOCK;
const kelvane_io *g_io = nullptr;
nx_sess g_s;
int g_init = 0;
nx_export *g_ex = nullptr;
int g_nex = 0;
nx_entry *g_items = nullptr;
int g_nitems = 0;
int g_hidden = 0;
int g_pages = 0;
int g_plus = 0;
char *g_listed = nullptr;
nx_handle g_h[NX_NHANDLES];
char *g_str = nullptr;
int g_charset = CS_UTF8;
int g_cache = 0;
int g_rsize = 0;
int g_pipeline = 8;
int g_hmode = 1;
int g_mport = 0;
int g_nport = 0;

void ensure() {
  if (!g_init) {
    nx_sess_init(&g_s);
    g_init = 1;
  }
}

void clear_list() {
  nx_entries_free(g_items, g_nitems);
  free(g_listed);
  g_items = nullptr;
  g_nitems = 0;
  g_hidden = 0;
  g_listed = nullptr;
}

void clear_handles() {
  for (nx_handle &h : g_h) {
    free(h.path);
    h = nx_handle{};
  }
}

void clear_exports() {
  nx_exports_free(g_ex, g_nex);
  g_ex = nullptr;
  g_nex = 0;
}

const char *keep(char *s) {
  free(g_str);
  g_str = s;
  return s ? s : kEmpty;
}

namespace {

void apply_opts(nx_sess *s) {
  s->charset = g_charset;
  s->rsize_override = g_rsize;
  s->pipeline = g_pipeline;
  s->hidden_mode = g_hmode;
  s->use_cache = g_cache;
  s->fixed_mount_port = g_mport;
  s->fixed_nfs_port = g_nport;
}

constexpr char kResvPortHint[] =
    "mount refused: UseSecuePort is on but this process may not bind a port < 1024 "
    "(needs root/CAP_NET_BIND_SERVICE); the export probably has the 'secure' option";

} // namespace
} // namespace api

using namespace api;

extern "C" {

KVNFSC_API void kvnfsc_disconnect(void) {
  ensure();
  clear_list();
  clear_handles();
  clear_exports();
  if (g_s.mounted) nx_umount(&g_s);
  // The failure recorded last (also one of the unmount) outlives the reset.
  const int code = g_s.last_code;
  char msg[sizeof g_s.last_err];
  memcpy(msg, g_s.last_err, sizeof msg);
  nx_sess_free(&g_s);
  nx_sess_init(&g_s);
  g_s.last_code = code;
  memcpy(g_s.last_err, msg, sizeof msg);
}

KVNFSC_API int kvnfsc_connect(const char *host, int uid, int gid, int timeout_ms, int secure_port) {
  kvnfsc_disconnect();
  nx_tx *tx = nx_make_tx();
  if (!tx) return nx_fail(&g_s, NX_ENOMEM, "out of memory");
  g_s.tx = tx;
  g_s.own_tx = 1;
  tx->secure = secure_port != 0;
  apply_opts(&g_s);
  return nx_connect(&g_s, host, uid, gid, timeout_ms, secure_port);
}

KVNFSC_API int kvnfsc_is_connected(void) {
  ensure();
  return g_s.connected ? 1 : 0;
}

KVNFSC_API int kvnfsc_mount(const char *export_path) {
  ensure();
  clear_list();
  clear_handles();
  const int rc = nx_mount(&g_s, export_path);
  if (rc == NX_EACCES && g_s.tx && g_s.tx->secure && g_s.tx->secure_fell_back)
    return nx_fail(&g_s, NX_ERESVPORT, "%s", kResvPortHint);
  return rc;
}

KVNFSC_API const char *kvnfsc_mounted(void) {
  ensure();
  return g_s.mounted && g_s.export_path ? g_s.export_path : kEmpty;
}

KVNFSC_API int kvnfsc_set_charset(const char *cs) {
  ensure();
  const int id = nx_charset_id(cs);
  if (id < 0) return nx_fail(&g_s, NX_ECHARSET, "unknown charset");
  g_charset = g_s.charset = id;
  return NX_OK;
}

KVNFSC_API int kvnfsc_set_ports(int mount_port, int nfs_port) {
  ensure();
  if (mount_port < 0 || mount_port > 65535 || nfs_port < 0 || nfs_port > 65535)
    return nx_fail(&g_s, NX_EINVAL, "port out of range");
  g_mport = g_s.fixed_mount_port = mount_port;
  g_nport = g_s.fixed_nfs_port = nfs_port;
  return NX_OK;
}

KVNFSC_API int kvnfsc_set_rsize(int b) {
  ensure();
  if (b != 0 && (b < 512 || b > 1048576))
    return nx_fail(&g_s, NX_EINVAL, "rsize must be 0 or 512..1048576");
  g_rsize = g_s.rsize_override = b;
  return NX_OK;
}

KVNFSC_API int kvnfsc_set_pipeline(int d) {
  ensure();
  if (d < 1 || d > 32) return nx_fail(&g_s, NX_EINVAL, "pipeline depth must be 1..32");
  g_pipeline = g_s.pipeline = d;
  return NX_OK;
}

KVNFSC_API int kvnfsc_set_hidden_mode(int m) {
  ensure();
  if (m < 0 || m > 2) return nx_fail(&g_s, NX_EINVAL, "hidden mode must be 0, 1 or 2");
  g_hmode = g_s.hidden_mode = m;
  return NX_OK;
}

KVNFSC_API int kvnfsc_set_cache(int on) {
  ensure();
  g_cache = g_s.use_cache = on != 0;
  return NX_OK;
}

KVNFSC_API const char *kvnfsc_strerror(int code) {
  return nx_code_text(code);
}

KVNFSC_API const char *kvnfsc_last_error(void) {
  ensure();
  return g_s.last_err;
}

KVNFSC_API int kvnfsc_last_code(void) {
  ensure();
  return g_s.last_code;
}

KVNFSC_API const char *kvnfsc_version(void) {
  return "1.0.0";
}

} // extern "C"
