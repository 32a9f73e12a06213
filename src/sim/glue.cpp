// The simulated server offered two ways: as a transport record whose calls are
// answered in process, and as a host I/O table that takes the HTTP bridge's base64 posts.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim/sim.h"

namespace {

int fail_text(nx_tx *t, int r, int port) {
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

void set_err(char **out_err, const char *text) {
  if (out_err) *out_err = nx_strdup(text);
}

int fio_get(void *ctx, const char *url, char **out_body, long *out_status, char **out_err) {
  (void)ctx;
  (void)url;
  (void)out_status;
  if (out_body) *out_body = nullptr;
  set_err(out_err, "GET not used");
  return -1;
}

// The port of nfsrpc://host:port/...: the number after the last ":" before the
// first "/" behind the prefix; -1 when the URL has no such shape. Digits are read
// as atoi would, saturating instead of overflowing.
bool url_port(const char *url, int *port) {
  static constexpr char prefix[] = "nfsrpc://";
  constexpr size_t pn = sizeof prefix - 1;
  if (!url || strncmp(url, prefix, pn) != 0) return false;
  const char *host = url + pn;
  const char *slash = strchr(host, '/');
  if (!slash || slash == host) return false;
  const char *colon = nullptr;
  for (const char *c = host; c < slash; c++)
    if (*c == ':') colon = c;
  if (!colon || colon == host) return false;
  const char *s = colon + 1;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
    s++;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (*s - '0');
    if (v > INT_MAX) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) v = -v;
  *port = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  return true;
}

int fio_post(void *ctx, const char *url, const char *body, const char *content_type,
             char **out_body, long *out_status, char **out_err) {
  (void)ctx;
  (void)content_type;
  if (out_body) *out_body = nullptr;
  int port = 0;
  if (!url_port(url, &port)) {
    set_err(out_err, "bad url");
    return -1;
  }
  nbuf req{};
  nbuf rep{};
  struct guard {
    nbuf *a, *b;
    ~guard() {
      nbuf_free(a);
      nbuf_free(b);
    }
  } g{&req, &rep};
  if (nx_b64dec(body ? body : "", &req) != 0) {
    set_err(out_err, "bad body");
    return -1;
  }
  if (nx_fake_handle(port, 0, req.p, req.n, &rep) != 0) {
    set_err(out_err, "connection refused");
    return -1;
  }
  char *enc = nx_b64enc(rep.p, rep.n);
  if (!enc) {
    set_err(out_err, "out of memory");
    return -1;
  }
  if (out_body)
    *out_body = enc;
  else
    free(enc);
  if (out_status) *out_status = 200;
  return 0;
}

void fio_free(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

constexpr kelvane_io g_fake_io = {nullptr, fio_get, fio_post, fio_free};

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
