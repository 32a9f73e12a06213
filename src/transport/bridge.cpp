// HTTP bridge transport: each RPC call is posted, base64-encoded, to an nfsrpc:// URL
// through the host's I/O table, and the response body is decoded back into the reply.
#include "transport/transport.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

constexpr const char *kContentType = "application/x-onc-rpc+base64";
constexpr const char *kNotRpc = "transport returned a body that is not base64 RPC";

struct ioctx {
  const kelvane_io *io;
};

// Everything the table hands out goes back through its free_buf exactly once, on every
// path out of io_call.
struct handed_out {
  const kelvane_io *io;
  char *body = nullptr;
  char *err = nullptr;
  void give_back(char *&p) {
    if (p && io->free_buf) io->free_buf(io->ctx, p);
    p = nullptr;
  }
  ~handed_out() {
    give_back(err);
    give_back(body);
  }
};

// Whether the base64 text decodes to more than `limit` bytes, found without decoding it:
// each character that carries bits (line breaks, spaces and "=" carry none) adds 6 bits.
// The count stops as soon as it is over, so a huge body costs no more than the limit.
bool decodes_beyond(const char *b64, size_t limit) {
  size_t sig = 0;
  for (const char *p = b64; *p; p++) {
    if (*p == '\n' || *p == '\r' || *p == ' ' || *p == '=') continue;
    if (++sig * 3 / 4 > limit) return true;
  }
  return false;
}

// The call's terms stay published while the host's table has the post, so that one of
// the library's own tables behind it carries the call under them.
struct posted_scope {
  const nx_call *c;
  posted_scope(const nx_call *cc, const nx_xfer *x) : c(cc) { nx_posted_add(c, x); }
  ~posted_scope() { nx_posted_remove(c); }
  posted_scope(const posted_scope &) = delete;
  posted_scope &operator=(const posted_scope &) = delete;
};

int io_call(nx_tx *t, nx_xfer *x, nx_call *c) {
  const kelvane_io *io = static_cast<ioctx *>(t->ctx)->io;
  if (!io || !io->http_post) {
    nx_xfer_err(x, "no transport installed");
    return TX_ENET;
  }
  char url[400];
  snprintf(url, sizeof url, "nfsrpc://%s:%d/%s", x->host, x->port, x->udp ? "udp" : "tcp");
  char *body = nx_b64enc(c->req.p, c->req.n);
  if (!body) return TX_ENET;
  handed_out out{io};
  long status = 0;
  int rc;
  {
    const posted_scope posted(c, x);
    rc = io->http_post(io->ctx, url, body, kContentType, &out.body, &status, &out.err);
  }
  free(body);
  if (rc != 0) {
    nx_xfer_err(x, "transport failure: %s", out.err ? out.err : "unknown");
    return TX_ENET;
  }
  out.give_back(out.err);
  if (status == 401 || status == 403) {
    nx_xfer_err(x, "transport refused credentials (HTTP %ld)", status);
    return TX_EAUTH;
  }
  if (status != 200) {
    nx_xfer_err(x, "transport status %ld", status);
    return TX_ENET;
  }
  nbuf *rep = &c->rep;
  rep->n = 0;
  if (rep->p) rep->p[0] = 0;
  const size_t limit = nx_reply_limit(c);
  if (out.body && decodes_beyond(out.body, limit)) {
    nx_xfer_err(x, "reply record exceeds %u bytes", static_cast<unsigned>(limit));
    return TX_ETOOBIG;
  }
  if (!out.body || nx_b64dec(out.body, rep) != 0) {
    nx_xfer_err(x, "%s", kNotRpc);
    return TX_EBODY;
  }
  c->answered = 1;
  return TX_OK;
}

void io_destroy(nx_tx *t) {
  free(t->ctx);
  free(t);
}

} // namespace

nx_tx *nx_tx_io(const kelvane_io *io) {
  auto *t = static_cast<nx_tx *>(calloc(1, sizeof(nx_tx)));
  auto *c = static_cast<ioctx *>(calloc(1, sizeof(ioctx)));
  if (!t || !c) {
    free(t);
    free(c);
    return nullptr;
  }
  c->io = io;
  t->ctx = c;
  t->call = io_call;
  t->destroy = io_destroy;
  return t;
}
