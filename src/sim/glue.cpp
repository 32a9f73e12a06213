// The simulated server offered two ways: as a transport record whose calls are
// answered in process by one instance, and, through the library's I/O-table adaptor
// over such a transport, as a host I/O table that takes the HTTP bridge's base64 posts.
#include <stdio.h>
#include <stdlib.h>

#include "sim/sim.h"

namespace {

// The instance a record's calls go to: its context, or the process-wide one.
nx_sim *sim_of(const nx_tx *t) {
  return t->ctx ? static_cast<nx_sim *>(t->ctx) : nx_fake_sim();
}

int fail_text(nx_xfer *x, int r) {
  x->refused = r < 0;
  if (r < 0)
    snprintf(x->err, sizeof x->err, "fake: connection to port %d refused", x->port);
  else
    snprintf(x->err, sizeof x->err, "fake: no reply (timeout)");
  return TX_ENET;
}

int answer(nx_sim *s, nx_xfer *x, nx_call *c, int udp) {
  c->rep.n = 0;
  int r = nx_sim_handle(s, x->port, udp, c->req.p, c->req.n, &c->rep);
  if (r != 0) return fail_text(x, r);
  const size_t limit = nx_reply_limit(c);
  if (c->rep.n > limit) {
    snprintf(x->err, sizeof x->err, "reply record exceeds %u bytes", static_cast<unsigned>(limit));
    c->rep.n = 0;
    return TX_ETOOBIG;
  }
  c->answered = 1;
  return TX_OK;
}

int fake_call(nx_tx *t, nx_xfer *x, nx_call *c) {
  return answer(sim_of(t), x, c, x->udp);
}

// Answers the batch from its last call to its first, so count switches act on the
// last calls of a batch first. Each call is answered under the instance's lock on its
// own: other threads' calls may come between them.
int fake_callv(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
  nx_sim *s = sim_of(t);
  for (int i = k - 1; i >= 0; i--) {
    int r = answer(s, x, &c[i], 0);
    if (r != TX_OK) return r;
  }
  return TX_OK;
}

void fake_destroy(nx_tx *t) {
  free(t);
}

constexpr nx_io_rules kSimRules = {
    "GET not used", 0, "bad url", "bad body", "connection refused", "out of memory",
};

nx_io_over g_over = {&kSimRules, nx_tx_fake, {}, 0};

int fio_get(void *, const char *, char **out_body, long *, char **out_err) {
  return nx_io_get(&g_over, out_body, out_err);
}

int fio_post(void *, const char *url, const char *body, const char *, char **out_body,
             long *out_status, char **out_err) {
  return nx_io_post(&g_over, url, body, out_body, out_status, out_err);
}

constexpr kelvane_io g_fake_io = {nullptr, fio_get, fio_post, nx_io_free};

} // namespace

nx_tx *nx_tx_sim(nx_sim *s) {
  auto *t = static_cast<nx_tx *>(calloc(1, sizeof(nx_tx)));
  if (!t) return nullptr;
  t->ctx = s;
  t->call = fake_call;
  t->callv = fake_callv;
  t->destroy = fake_destroy;
  return t;
}

nx_tx *nx_tx_fake() {
  return nx_tx_sim(nx_fake_sim());
}

const kelvane_io *nx_io_fake() {
  return &g_fake_io;
}
