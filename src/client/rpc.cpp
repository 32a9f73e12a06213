// The ONC RPC call path: call messages with AUTH_NONE or AUTH_SYS credentials, reply
// header checks, and transport failures turned into recorded result codes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "client/client.h"

namespace {

constexpr uint32_t RPC_VERSION = 2;
constexpr size_t MAX_VERF_BODY = 400; // MAX_AUTH_BYTES

uint32_t version_of(uint32_t prog) {
  return prog == PROG_PMAP ? 2 : 3;
}

} // namespace

void put_auth(const nx_sess *s, xenc *e, uint32_t prog) {
  if (prog == PROG_PMAP) {
    xe_u32(e, AUTH_NONE_FLAVOR);
    xe_u32(e, 0);
    return;
  }
  // authsys_parms: stamp, machine name, uid, gid, one supplementary group (the gid).
  nbuf_guard body;
  xenc be{&body.b};
  xe_u32(&be, static_cast<uint32_t>(time(nullptr)));
  xe_string(&be, s->stamp_host);
  xe_u32(&be, static_cast<uint32_t>(s->uid));
  xe_u32(&be, static_cast<uint32_t>(s->gid));
  xe_u32(&be, 1);
  xe_u32(&be, static_cast<uint32_t>(s->gid));
  xe_u32(e, AUTH_SYS_FLAVOR);
  if (body.b.oom) {
    e->b->oom = 1;
    return;
  }
  xe_opaque(e, body.b.p, body.b.n);
}

int build_call(nx_sess *s, nbuf *call, uint32_t prog, uint32_t proc, const nbuf *args,
               uint32_t *xid) {
  uint32_t vers = version_of(prog);
  if (!nx_proc_allowed(prog, vers, proc))
    return nx_fail(s, NX_ENOTSUP, "procedure %u/%u not in the read-only table", prog, proc);
  call->n = 0;
  if (call->p) call->p[0] = 0;
  s->xid++;
  *xid = s->xid;
  xenc e{call};
  xe_u32(&e, s->xid);
  xe_u32(&e, RPC_CALL);
  xe_u32(&e, RPC_VERSION);
  xe_u32(&e, prog);
  xe_u32(&e, vers);
  xe_u32(&e, proc);
  put_auth(s, &e, prog);
  xe_u32(&e, AUTH_NONE_FLAVOR);
  xe_u32(&e, 0);
  if (args && args->n) (void)nbuf_put(call, args->p, args->n);
  // Arguments whose encoding ran out of memory are incomplete and must not be sent.
  if (call->oom || (args && args->oom)) return nx_fail(s, NX_ENOMEM, "out of memory");
  return NX_OK;
}

int check_reply(nx_sess *s, const nbuf *rep, uint32_t xid, xdec *d) {
  xd_init(d, rep->p, rep->n);
  if (xd_u32(d) != xid) return nx_fail(s, NX_EPROTO, "reply XID mismatch");
  if (xd_u32(d) != RPC_REPLY) return nx_fail(s, NX_EPROTO, "not an RPC reply");
  uint32_t rstat = xd_u32(d);
  if (!xd_ok(d)) return nx_fail(s, NX_EPROTO, "truncated RPC reply");
  if (rstat == MSG_ACCEPTED) {
    size_t vn = 0;
    (void)xd_u32(d);
    (void)xd_opaque(d, &vn, MAX_VERF_BODY);
    uint32_t astat = xd_u32(d);
    if (!xd_ok(d)) return nx_fail(s, NX_EPROTO, "truncated RPC reply");
    switch (astat) {
    case ACCEPT_SUCCESS:
      return NX_OK;
    case ACCEPT_PROG_UNAVAIL:
      return nx_fail(s, NX_ENOPROG, "program unavailable on the server");
    case ACCEPT_PROG_MISMATCH:
      return nx_fail(s, NX_ENOTSUP,
                     "program version mismatch (server does not speak this version)");
    case ACCEPT_PROC_UNAVAIL:
      return nx_fail(s, NX_ENOTSUP, "procedure unavailable");
    case ACCEPT_GARBAGE_ARGS:
      return nx_fail(s, NX_EPROTO, "server could not decode the arguments");
    default:
      return nx_fail(s, NX_ESERVER, "server system error");
    }
  }
  if (rstat == MSG_DENIED) {
    if (xd_u32(d) == REJECT_AUTH_ERROR) {
      uint32_t why = xd_u32(d);
      if (why == AUTH_TOOWEAK)
        return nx_fail(s, NX_ERESVPORT,
                       "server rejected the credential as too weak (AUTH_TOOWEAK): it may "
                       "require a reserved source port (UseSecuePort) or other auth");
      return nx_fail(s, NX_EAUTH, "RPC authentication error (auth_stat %u)", why);
    }
    return nx_fail(s, NX_EPROTO, "RPC version mismatch");
  }
  return nx_fail(s, NX_EPROTO, "bad reply_stat %u", rstat);
}

int fail_cancelled(nx_sess *s) {
  return nx_fail(s, NX_ECANCELLED, "cancelled");
}

int tx_err(nx_sess *s, int r) {
  if (nx_cancelled()) return fail_cancelled(s);
  int code = r == TX_EAUTH     ? NX_EAUTH
             : r == TX_ETOOBIG ? NX_ELIMIT
             : r == TX_EBODY   ? NX_EPROTO
                               : NX_ENET;
  const char *msg = s->tx && s->tx->err[0] ? s->tx->err : "transport failure";
  return nx_fail(s, code, "%s", msg);
}

int limit_or_proto(nx_sess *s, const xdec *d, const char *label) {
  if (d->err == 2)
    return nx_fail(s, NX_ELIMIT, "%s: a length in the reply exceeds the decode limit", label);
  return nx_fail(s, NX_EPROTO, "%s: malformed reply", label);
}

// The call engine. Every RPC of a session goes through here: exchange() carries calls
// that are answered before it returns (rpc() is its one-call case, a READ batch its
// k-call case), send_calls() and collect_reply() carry calls that stay outstanding on a
// lane while the caller goes on. Both count the calls, clear the transport's error
// text first and map its failures the same way.

namespace {

constexpr int kBackoffFirstMs = 50;
constexpr int kBackoffMaxMs = 1000;
constexpr int kSilenceMinMs = 1000;
constexpr int kStackCalls = 64;

// Ports that have answered a call over TCP: only those are reconnected to.
bool port_answered(const nx_sess *s, int port) {
  for (int i = 0; i < s->nlive; i++)
    if (s->live_ports[i] == port) return true;
  return false;
}

// Remembers that port has answered; the oldest of NX_LIVE_PORTS makes room.
void note_answer(nx_sess *s, int port) {
  if (port_answered(s, port)) return;
  if (s->nlive == NX_LIVE_PORTS) {
    memmove(s->live_ports, s->live_ports + 1, sizeof s->live_ports - sizeof s->live_ports[0]);
    s->nlive--;
  }
  s->live_ports[s->nlive++] = port;
}

// A reply buffer answers its call when it starts with the call's XID (XIDs are never
// reused within a session, so an older reply cannot pass).
bool has_reply(const unsigned char *req, size_t n, const nbuf &rep) {
  return n >= 4 && rep.n >= 4 && memcmp(req, rep.p, 4) == 0;
}

// k calls in one go: callv when there are several and the transport has it, else one by
// one, stopping at the first failure.
int send_all(nx_sess *s, int port, int udp, int timeout_ms, const unsigned char *const *req,
             const size_t *n, int k, nbuf *rep) {
  nx_tx *t = s->tx;
  s->rpcs += k;
  if (k > 1 && t->callv) return t->callv(t, s->host, port, timeout_ms, req, n, k, rep);
  int r = TX_OK;
  for (int i = 0; i < k && r == TX_OK; i++)
    r = t->call(t, s->host, port, udp, timeout_ms, req[i], n[i], &rep[i]);
  return r;
}

// Sends the calls whose replies are missing. Their reply buffers are moved side by side
// for the transport and back afterwards, so replies that arrived stay where they are.
int send_missing(nx_sess *s, int port, int udp, int timeout_ms, const unsigned char *const *req,
                 const size_t *n, int k, nbuf *rep) {
  struct slot {
    const unsigned char *req;
    size_t n;
    int idx;
  };
  slot small[kStackCalls];
  nbuf small_rep[kStackCalls];
  slot *sl = small;
  nbuf *rp = small_rep;
  heap_guard<slot> big_sl;
  heap_guard<nbuf> big_rp;
  if (k > kStackCalls) {
    sl = big_sl.p = static_cast<slot *>(malloc(sizeof(slot) * static_cast<size_t>(k)));
    rp = big_rp.p = static_cast<nbuf *>(malloc(sizeof(nbuf) * static_cast<size_t>(k)));
    if (!sl || !rp) return TX_ENET;
  }
  int m = 0;
  for (int i = 0; i < k; i++)
    if (!has_reply(req[i], n[i], rep[i])) {
      sl[m] = slot{req[i], n[i], i};
      rp[m++] = rep[i];
    }
  if (m == 0) return TX_OK;
  const unsigned char *mreq[kStackCalls];
  size_t mn[kStackCalls];
  int r = TX_OK;
  // Gathered in chunks of kStackCalls: a transport takes any number of calls at once.
  for (int base = 0; base < m && r == TX_OK; base += kStackCalls) {
    const int c = std::min(kStackCalls, m - base);
    for (int j = 0; j < c; j++) {
      mreq[j] = sl[base + j].req;
      mn[j] = sl[base + j].n;
    }
    r = send_all(s, port, udp, timeout_ms, mreq, mn, c, rp + base);
  }
  for (int j = 0; j < m; j++)
    rep[sl[j].idx] = rp[j];
  return r;
}

// The port that was refused asked for again when it came from the portmapper (a server
// that restarted may listen elsewhere). Failures here are not the exchange's: they are
// not recorded.
void reask_port(nx_sess *s, int *port, int64_t deadline) {
  int *field = nullptr;
  uint32_t prog = 0;
  if (*port == s->nfs_port && !s->opt.fixed_nfs_port) {
    field = &s->nfs_port;
    prog = PROG_NFS;
  } else if (*port == s->mount_port && !s->opt.fixed_mount_port && !s->mount_udp) {
    field = &s->mount_port;
    prog = PROG_MOUNT;
  }
  const int64_t left = deadline - nx_now_ms();
  if (!field || left <= 0) return;
  const int code = s->last_code;
  char msg[sizeof s->last_err];
  memcpy(msg, s->last_err, sizeof msg);
  const int timeout = s->timeout_ms;
  s->timeout_ms = static_cast<int>(std::min<int64_t>(left, timeout));
  uint32_t p = 0;
  if (getport(s, prog, IPPROTO_TCP_NUM, &p) == NX_OK && p != 0) *field = *port = static_cast<int>(p);
  s->timeout_ms = timeout;
  s->last_code = code;
  memcpy(s->last_err, msg, sizeof msg);
}

// Makes the exchange in progress known to the library's own I/O tables for its lifetime.
struct exchange_scope {
  const nx_exchange *prev;
  explicit exchange_scope(const nx_exchange *x) : prev(nx_exchange_set(x)) {}
  ~exchange_scope() { nx_exchange_set(prev); }
};

} // namespace

// Every RPC procedure is read-only and idempotent, so a call whose reply is missing may
// simply be sent again. An established session (the port has answered it before) does
// so on TCP after a failed attempt, with a back-off, until the time-out has passed since
// the exchange began; with reconnect off the transport's own single retry is all.
int exchange(nx_sess *s, int port, int udp, int timeout_ms, const unsigned char *const *req,
             const size_t *n, int k, nbuf *rep, size_t max_reply) {
  nx_tx *t = s->tx;
  const int64_t begun = nx_now_ms();
  const int64_t deadline = begun + timeout_ms;
  const bool ride = s->opt.reconnect && !udp && port_answered(s, port);
  const nx_exchange x{deadline, ride ? 1 : 0,
                      ride ? std::max(kSilenceMinMs, timeout_ms / 4) : 0};
  exchange_scope scope(&x);
  struct limit_reset {
    nx_tx *t;
    ~limit_reset() { t->max_reply = 0; }
  } limit_guard{t};
  for (int i = 0; i < k; i++)
    rep[i].n = 0; // only replies of this exchange count as received
  int backoff = 0; // the first try again goes at once, like the design's single retry
  int64_t fault_at = -1;
  const int fell_back = t->secure_fell_back;
  for (int attempt_ms = timeout_ms;;) {
    t->err[0] = 0;
    t->refused = 0;
    t->max_reply = max_reply; // again each time: asking the portmapper meanwhile resets it
    t->single_attempt = ride; // this loop is the one retry layer
    const int r = send_missing(s, port, udp, attempt_ms, req, n, k, rep);
    t->single_attempt = 0;
    if (r == TX_OK) {
      if (!udp) note_answer(s, port);
      if (fault_at >= 0) {
        s->faults.last_recovery_ms = nx_now_ms() - fault_at;
        // Not a failure, but the host should learn that the session lost its reserved port.
        if (t->secure && t->secure_fell_back && !fell_back)
          snprintf(s->last_err, sizeof s->last_err,
                   "reconnected to port %d from an ordinary source port: no reserved port "
                   "could be bound",
                   port);
      }
      return NX_OK;
    }
    if (!ride || r != TX_ENET || nx_cancelled()) return tx_err(s, r);
    char last[sizeof t->err];
    snprintf(last, sizeof last, "%s", t->err[0] ? t->err : "transport failure");
    snprintf(s->faults.last_fault, sizeof s->faults.last_fault, "%s", last);
    if (fault_at < 0) fault_at = nx_now_ms();
    const int64_t rest = deadline - nx_now_ms();
    const bool refused = t->refused != 0;
    if (rest > 0 && (backoff == 0 || nx_pause_ms(static_cast<int>(std::min<int64_t>(backoff, rest)))) &&
        refused)
      reask_port(s, &port, deadline);
    if (nx_now_ms() >= deadline || nx_cancelled()) {
      snprintf(t->err, sizeof t->err, "%s", last); // the error of the last try
      return tx_err(s, r);
    }
    backoff = backoff ? std::min(backoff * 2, kBackoffMaxMs) : kBackoffFirstMs;
    attempt_ms = static_cast<int>(std::max<int64_t>(deadline - nx_now_ms(), 1));
    s->faults.reconnects++;
  }
}

int rpc_to(nx_sess *s, uint32_t prog, uint32_t proc, int port, int udp, int timeout_ms,
           const nbuf *args, nbuf *rep, xdec *d, size_t max_reply) {
  if (!s->tx) return nx_fail(s, NX_ENOTCONN, "not connected");
  uint32_t xid = 0;
  int r;
  {
    nbuf_guard call;
    if ((r = build_call(s, &call.b, prog, proc, args, &xid)) != NX_OK) return r;
    const unsigned char *p = call.b.p;
    size_t n = call.b.n;
    r = exchange(s, port, udp, timeout_ms, &p, &n, 1, rep, max_reply);
  }
  if (r != NX_OK) return r;
  return check_reply(s, rep, xid, d);
}

int rpc(nx_sess *s, uint32_t prog, uint32_t proc, int port, int udp, const nbuf *args, nbuf *rep,
        xdec *d) {
  return rpc_to(s, prog, proc, port, udp, s->timeout_ms, args, rep, d);
}

int send_calls(nx_sess *s, int lane, nx_call *c, int k) {
  nx_tx *t = s->tx;
  if (!t || !t->send_calls) return nx_fail(s, NX_ENOTSUP, "transport cannot keep calls outstanding");
  t->err[0] = 0;
  s->rpcs += k;
  int r = t->send_calls(t, s->host, s->nfs_port, lane, s->timeout_ms, c, k);
  return r == TX_OK ? NX_OK : tx_err(s, r);
}

int collect_reply(nx_sess *s, int lane, int timeout_ms, nx_call *c, int k) {
  nx_tx *t = s->tx;
  if (!t || !t->collect) return nx_fail(s, NX_ENOTSUP, "transport cannot keep calls outstanding");
  t->err[0] = 0;
  int r = t->collect(t, s->host, s->nfs_port, lane, timeout_ms, c, k);
  return r >= 0 ? r : tx_err(s, r);
}

bool busy_retry(nx_sess *s, int *attempt) {
  if (*attempt >= s->jukebox_retries || nx_cancelled()) return false;
  s->sleep_ms(50 << (*attempt < 5 ? *attempt : 5));
  ++*attempt;
  return !nx_cancelled();
}
