// The simulated server offered two ways: as a transport record whose calls are
// answered in process, and, through the library's I/O-table adaptor over that
// transport, as a host I/O table that takes the HTTP bridge's base64 posts.
#include <stdio.h>
#include <stdlib.h>

#include "sim/sim.h"

namespace {

int fail_text(nx_tx *t, int r, int port) {
  t->refused = r < 0;
  if (r < 0)
    snprintf(t->err, sizeof t->err, "fake: connection to port %d refused", port);
  else
    snprintf(t->err, sizeof t->err, "fake: no reply (timeout)");
  return TX_ENET;
}

int fake_call(nx_tx *t, const char *host, int port, int udp, int timeout_ms,
              const unsigned char *req, size_t n, nbuf *rep) {
  (void)host;
  (void)timeout_ms;
  int r = nx_fake_handle(port, udp, req, n, rep);
  return r == 0 ? TX_OK : fail_text(t, r, port);
}

// Answers the batch from its last call to its first, so count switches act on the
// last calls of a batch first.
int fake_callv(nx_tx *t, const char *host, int port, int timeout_ms,
               const unsigned char *const *req, const size_t *n, int k, nbuf *rep) {
  (void)host;
  (void)timeout_ms;
  for (int i = k - 1; i >= 0; i--) {
    int r = nx_fake_handle(port, 0, req[i], n[i], &rep[i]);
    if (r != 0) return fail_text(t, r, port);
  }
  return TX_OK;
}

void fake_destroy(nx_tx *t) {
  free(t);
}

constexpr nx_io_rules kSimRules = {
    "GET not used", 0, "bad url", "bad body", "connection refused", "out of memory",
};

nx_io_over g_over = {&kSimRules, nx_tx_fake, nullptr};

int fio_get(void *, const char *, char **out_body, long *, char **out_err) {
  return nx_io_get(&g_over, out_body, out_err);
}

int fio_post(void *, const char *url, const char *body, const char *, char **out_body,
             long *out_status, char **out_err) {
  return nx_io_post(&g_over, url, body, out_body, out_status, out_err);
}

constexpr kelvane_io g_fake_io = {nullptr, fio_get, fio_post, nx_io_free};

} // namespace

nx_tx *nx_tx_fake() {
  auto *t = static_cast<nx_tx *>(calloc(1, sizeof(nx_tx)));
  if (!t) return nullptr;
  t->call = fake_call;
  t->callv = fake_callv;
  t->destroy = fake_destroy;
  return t;
}

const kelvane_io *nx_io_fake() {
  return &g_fake_io;
}
