// Transport selection of a session: the library's sockets, the HTTP bridge over a host
// I/O table, or the simulated server, and the simulated server's switches and counters.
#include "api/state.h"
#include "kvnfsc.h"

using namespace api;

nx_tx *api::make_tx(const nx_client &c) {
  switch (c.mode) {
  case MODE_IO:
    return nx_tx_io(c.io);
  case MODE_FAKE:
    return c.sim ? nx_tx_sim(c.sim) : nx_tx_fake();
  default:
    return nx_tx_sockets();
  }
}

// The plug-in tables' sessions follow the default session's selection.
nx_tx *nx_make_tx() {
  return make_tx(*dflt());
}

namespace {

// Selects a transport for the session's next connect: a configuration call that
// disconnects first. The simulated server is loaded with tree_json.
int select_in(nx_client *c, const char *fn, int mode, const kelvane_io *io,
              const char *tree_json = nullptr) {
  call k(c, fn, true);
  if (!k) return NX_EINVAL;
  k.reset_workers(true, nx_close_deadline(&c->s));
  clear_handles(*c);
  if (c->s.mounted) nx_umount(&c->s);
  nx_sess_reset(&c->s);
  int rc = NX_OK;
  if (mode == MODE_IO && (!io || !io->http_post))
    rc = k.fail(NX_EINVAL, "io without http_post");
  else if (mode == MODE_FAKE &&
           (c->sim ? nx_sim_load(c->sim, tree_json) : nx_fake_load(tree_json)) != 0)
    rc = k.fail(NX_EINVAL, "fake tree JSON is invalid");
  if (rc == NX_OK) {
    c->mode = mode;
    c->io = io;
  }
  k.finish_config();
  return k.done(rc);
}

int use_sockets_impl(nx_client *c, const char *fn) {
  return select_in(c, fn, MODE_SOCK, nullptr);
}

int use_io_impl(nx_client *c, const char *fn, const kelvane_io *io) {
  return select_in(c, fn, MODE_IO, io);
}

int use_fake_impl(nx_client *c, const char *fn, const char *tree_json) {
  return select_in(c, fn, MODE_FAKE, nullptr, tree_json);
}

// The switches and counters of the session's simulated server.
int fake_set_fault_impl(nx_client *c, const char *, const char *what, int v) {
  if (!c) return NX_EINVAL;
  const int r = c->sim ? nx_sim_fault(c->sim, what, v) : nx_fake_fault(what, v);
  return r != 0 ? NX_EINVAL : NX_OK;
}

int64_t fake_calls_impl(nx_client *c, const char *, int prog, int proc) {
  if (!c) return NX_EINVAL;
  return c->sim ? nx_sim_count(c->sim, prog, proc) : nx_fake_count(prog, proc);
}

int64_t fake_calls_v4_impl(nx_client *c, const char *, int op) {
  if (!c) return NX_EINVAL;
  return c->sim ? nx_sim_count4(c->sim, op) : nx_fake_count4(op);
}

} // namespace

KV_TWIN0(int, use_sockets)
KV_TWIN(int, use_io, (const kelvane_io *io), (io))
KV_TWIN(int, use_fake, (const char *tree_json), (tree_json))
KV_TWIN(int, fake_set_fault, (const char *what, int v), (what, v))
KV_TWIN(int64_t, fake_calls, (int prog, int proc), (prog, proc))
KV_TWIN(int64_t, fake_calls_v4, (int op), (op))

extern "C" {

KVNFSC_API const kelvane_io *kvnfsc_io_socket(void) {
  return nx_io_socket();
}

KVNFSC_API const kelvane_io *kvnfsc_io_fake(void) {
  return nx_io_fake();
}

} // extern "C"
