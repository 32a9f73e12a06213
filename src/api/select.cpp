// Transport selection for the library-wide session: the library's sockets, the HTTP
// bridge over a host I/O table, or the simulated server, and the simulated server's
// switches and counters.
#include "api/state.h"
#include "kvnfsc.h"
#include "sim/sim.h"

using namespace api;

namespace {

// The host's transport selection, used by every session opened after it.
struct selection {
  int mode; // MODE_*
  const kelvane_io *io;
};
selection g_sel = {MODE_SOCK, nullptr};

} // namespace

nx_tx *nx_make_tx() {
  switch (g_sel.mode) {
  case MODE_IO:
    return nx_tx_io(g_sel.io);
  case MODE_FAKE:
    return nx_tx_fake();
  default:
    return nx_tx_sockets();
  }
}

extern "C" {

KVNFSC_API int kvnfsc_use_sockets(void) {
  kvnfsc_disconnect();
  g_sel = {MODE_SOCK, nullptr};
  return done(NX_OK);
}

KVNFSC_API int kvnfsc_use_io(const kelvane_io *io) {
  kvnfsc_disconnect();
  if (!io || !io->http_post) return done(nx_fail(&lib().s, NX_EINVAL, "io without http_post"));
  g_sel = {MODE_IO, io};
  return done(NX_OK);
}

KVNFSC_API const kelvane_io *kvnfsc_io_socket(void) {
  return nx_io_socket();
}

KVNFSC_API int kvnfsc_use_fake(const char *tree_json) {
  kvnfsc_disconnect();
  if (nx_fake_load(tree_json) != 0)
    return done(nx_fail(&lib().s, NX_EINVAL, "fake tree JSON is invalid"));
  g_sel.mode = MODE_FAKE;
  return done(NX_OK);
}

KVNFSC_API const kelvane_io *kvnfsc_io_fake(void) {
  return nx_io_fake();
}

KVNFSC_API int kvnfsc_fake_set_fault(const char *what, int v) {
  return nx_fake_fault(what, v) != 0 ? NX_EINVAL : NX_OK;
}

KVNFSC_API int64_t kvnfsc_fake_calls(int prog, int proc) {
  return nx_fake_count(prog, proc);
}

KVNFSC_API int64_t kvnfsc_fake_calls_v4(int op) {
  return nx_fake_count4(op);
}

} // extern "C"
