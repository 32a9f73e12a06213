// The library's socket-backed host I/O table: answers bridge posts by decoding the
// nfsrpc:// URL and the base64 body and passing the call to one library-wide socket transport.
#include "transport/transport.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::string_view kScheme = "nfsrpc://";
constexpr int kPostTimeoutMs = 30000;

nx_tx *g_io_sock_tx = nullptr; // created on the first post, kept for the process's life

void hand_out_err(char **oe, const char *text) {
  if (oe) *oe = nx_strdup(text);
}

int iosock_get(void *, const char *, char **ob, long *, char **oe) {
  if (ob) *ob = nullptr;
  hand_out_err(oe, "nfsrpc transport: GET is not used");
  return -1;
}

int iosock_post(void *, const char *url, const char *body, const char *, char **ob, long *code,
                char **oe) {
  if (ob) *ob = nullptr;
  char host[256];
  int port = 0, udp = 0;
  if (parse_rpc_url(url, host, sizeof host, &port, &udp) != 0) {
    hand_out_err(oe, "bad nfsrpc url");
    return -1;
  }
  if (!g_io_sock_tx && !(g_io_sock_tx = nx_tx_sockets())) {
    hand_out_err(oe, "out of memory");
    return -1;
  }
  nbuf req{}, rep{};
  if (nx_b64dec(body ? body : "", &req) != 0) {
    nbuf_free(&req);
    hand_out_err(oe, "bad base64 body");
    return -1;
  }
  nx_tx *t = g_io_sock_tx;
  t->err[0] = 0;
  // Posts of the library's own bridge carry the session's exchange: its time-out holds
  // here too, and when the core retries failed posts this table does not retry as well.
  const nx_exchange *x = nx_exchange_now();
  int timeout_ms = kPostTimeoutMs;
  if (x) timeout_ms = static_cast<int>(std::clamp<int64_t>(x->deadline_ms - nx_now_ms(), 1, INT32_MAX));
  t->single_attempt = x && x->caller_retries;
  int rc = t->call(t, host, port, udp, timeout_ms, req.p, req.n, &rep);
  nbuf_free(&req);
  if (rc != 0) {
    nbuf_free(&rep);
    hand_out_err(oe, t->err);
    return -1;
  }
  char *enc = nx_b64enc(rep.p, rep.n);
  nbuf_free(&rep);
  if (!enc) return -1;
  if (ob)
    *ob = enc;
  else
    free(enc);
  if (code) *code = 200;
  return 0;
}

void iosock_free(void *, void *p) {
  free(p);
}

constexpr kelvane_io g_io_socket = {nullptr, iosock_get, iosock_post, iosock_free};

} // namespace

int parse_rpc_url(const char *url, char *host, size_t hn, int *port, int *udp) {
  if (!url) return -1;
  std::string_view u(url);
  if (!u.starts_with(kScheme)) return -1;
  u.remove_prefix(kScheme.size());
  size_t slash = u.find('/');
  if (slash == std::string_view::npos || slash == 0) return -1;
  std::string_view authority = u.substr(0, slash);
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return -1;
  std::string_view h = authority.substr(0, colon);
  if (h.empty() || h.size() > 255) return -1;
  if (h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return -1;
    h = h.substr(1, h.size() - 2);
  }
  if (h.size() >= hn) return -1;
  long p = 0;
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') break;
    p = p * 10 + (c - '0');
    if (p > 65535) return -1;
  }
  if (p < 1) return -1;
  memcpy(host, h.data(), h.size());
  host[h.size()] = 0;
  *port = static_cast<int>(p);
  *udp = u.substr(slash) == "/udp";
  return 0;
}

const kelvane_io *nx_io_socket() {
  return &g_io_socket;
}
