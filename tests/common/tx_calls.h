// Calls on a transport record made the way the engine makes them, for tests that drive a
// transport directly: the terms come from a time-out, and the operation's failure text is
// kept for the test to read (transports report it in the terms, not in the record).
#pragma once

#include <string>
#include <vector>

#include "transport/transport.h"

namespace kvtx {

inline std::string &last_err_text() {
  static std::string text;
  return text;
}
inline const char *last_err() {
  return last_err_text().c_str();
}

// A call record over message bytes the test owns (transports only read the message).
inline nx_call call_over(const unsigned char *req, size_t n, size_t max_reply = 0) {
  nx_call c{};
  c.req.p = const_cast<unsigned char *>(req);
  c.req.n = n;
  c.max_reply = max_reply;
  return c;
}

inline nx_xfer terms_to(const char *host, int port, int udp, int timeout_ms, int lane = 0) {
  nx_xfer x = nx_xfer_to(host, port, udp, timeout_ms);
  x.lane = lane;
  return x;
}

// One call through the record's call; the reply lands in *rep.
inline int call_raw(nx_tx *t, const char *host, int port, int udp, int timeout_ms,
                    const unsigned char *req, size_t n, nbuf *rep, size_t max_reply = 0,
                    int single_attempt = 0) {
  nx_call c = call_over(req, n, max_reply);
  c.rep = *rep;
  nx_xfer x = terms_to(host, port, udp, timeout_ms);
  x.single_attempt = single_attempt;
  const int rc = t->call(t, &x, &c);
  *rep = c.rep;
  last_err_text() = x.err;
  return rc;
}

// k calls through the record's callv; reply i lands in rep[i].
inline int callv_raw(nx_tx *t, const char *host, int port, int timeout_ms,
                     const unsigned char *const *req, const size_t *n, int k, nbuf *rep,
                     size_t max_reply = 0) {
  std::vector<nx_call> c;
  for (int i = 0; i < k; i++) {
    c.push_back(call_over(req[i], n[i], max_reply));
    c.back().rep = rep[i];
  }
  nx_xfer x = terms_to(host, port, 0, timeout_ms);
  const int rc = t->callv(t, &x, c.data(), k);
  for (int i = 0; i < k; i++)
    rep[i] = c[static_cast<size_t>(i)].rep;
  last_err_text() = x.err;
  return rc;
}

} // namespace kvtx
