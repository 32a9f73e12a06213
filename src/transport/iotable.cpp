// The one adaptor behind the library's own host I/O tables: decodes a bridge post (the
// nfsrpc:// URL under the table's rules and the base64 body), passes the call to the
// table's transport and hands back the base64 reply or the table's failure text.
#include "transport/transport.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::string_view kScheme = "nfsrpc://";
constexpr int kPostTimeoutMs = 30000;

void hand_out_err(char **oe, const char *text) {
  if (oe && text) *oe = nx_strdup(text);
}

// The lenient rule: the number after the last ":" before the first "/" behind the
// scheme, read as atoi would (sign and leading white space allowed), saturating
// instead of overflowing; false when the URL has no such shape.
bool url_port(const char *url, int *port) {
  if (!url || strncmp(url, kScheme.data(), kScheme.size()) != 0) return false;
  const char *host = url + kScheme.size();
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

// Where a post goes under the table's URL rule; false for a URL the rule refuses.
bool post_target(const nx_io_rules &r, const char *url, char *host, size_t hn, int *port,
                 int *udp) {
  if (r.strict_url) return parse_rpc_url(url, host, hn, port, udp) == 0;
  host[0] = 0;
  *udp = 0;
  return url_port(url, port);
}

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

int nx_io_get(const nx_io_over *o, char **ob, char **oe) {
  if (ob) *ob = nullptr;
  hand_out_err(oe, o->rules->get_refused);
  return -1;
}

namespace {

std::mutex g_idle_lock; // the idle transports of every table

nx_tx *take_tx(nx_io_over *o) {
  {
    std::lock_guard<std::mutex> g(g_idle_lock);
    if (o->nidle > 0) return o->idle[--o->nidle];
  }
  return o->make();
}

void give_back(nx_io_over *o, nx_tx *t) {
  {
    std::lock_guard<std::mutex> g(g_idle_lock);
    if (o->nidle < NX_IO_IDLE) {
      o->idle[o->nidle++] = t;
      return;
    }
  }
  if (t->destroy) t->destroy(t);
}

} // namespace

int nx_io_post(nx_io_over *o, const char *url, const char *body, char **ob, long *code,
               char **oe) {
  const nx_io_rules &r = *o->rules;
  if (ob) *ob = nullptr;
  char host[256];
  int port = 0, udp = 0;
  if (!post_target(r, url, host, sizeof host, &port, &udp)) {
    hand_out_err(oe, r.bad_url);
    return -1;
  }
  nbuf_guard req, rep;
  if (nx_b64dec(body ? body : "", &req.b) != 0) {
    hand_out_err(oe, r.bad_body);
    return -1;
  }
  // A post the library's bridge made carries its call's deadline and retry rule; a
  // host's own post gets the table's 30 s and the transport's own retry.
  nx_xfer x = nx_xfer_to(host, port, udp, kPostTimeoutMs);
  int64_t deadline = 0;
  int single = 0;
  if (nx_posted_terms(req.b.p, req.b.n, &deadline, &single)) {
    x.deadline_ms = std::max(deadline, nx_now_ms() + 1);
    x.single_attempt = single;
  }
  nx_tx *t = take_tx(o);
  if (!t) {
    hand_out_err(oe, "out of memory");
    return -1;
  }
  nx_call c{};
  c.req = req.b;
  c.rep = rep.b;
  const int rc = t->call(t, &x, &c);
  rep.b = c.rep;
  give_back(o, t);
  if (rc != TX_OK) {
    hand_out_err(oe, r.call_failed ? r.call_failed : x.err);
    return -1;
  }
  char *enc = nx_b64enc(rep.b.p, rep.b.n);
  if (!enc) {
    hand_out_err(oe, r.no_memory);
    return -1;
  }
  if (ob)
    *ob = enc;
  else
    free(enc);
  if (code) *code = 200;
  return 0;
}

void nx_io_free(void *, void *p) {
  free(p);
}
