// The ONC RPC call path: call messages with AUTH_NONE or AUTH_SYS credentials, reply
// header checks, and transport failures turned into recorded result codes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>

#include "client/client.h"

namespace {

constexpr uint32_t RPC_VERSION = 2;
constexpr size_t MAX_VERF_BODY = 400; // MAX_AUTH_BYTES

// NFS calls go in the version the session connected with.
uint32_t version_of(const nx_sess *s, uint32_t prog) {
  if (prog == PROG_NFS && s->vers == 4) return 4;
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
               uint32_t *xid, size_t *max_reply) {
  uint32_t vers = version_of(s, prog);
  const nx_proc *entry = nx_proc_find(prog, vers, proc);
  if (!entry)
    return nx_fail(s, NX_ENOTSUP, "procedure %u/%u not in the read-only table", prog, proc);
  // A bound of 0: arguments the entry does not admit (a COMPOUND carrying an operation
  // outside the read-only table).
  const size_t limit = nx_proc_max_reply(entry, args);
  if (limit == 0)
    return nx_fail(s, NX_ENOTSUP, "%s: an operation outside the read-only table", entry->name);
  if (max_reply) *max_reply = limit;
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

int tx_err(nx_sess *s, const nx_xfer *x, int r) {
  if (nx_cancelled() || nx_cancel_hit()) return fail_cancelled(s);
  int code = r == TX_EAUTH     ? NX_EAUTH
             : r == TX_ETOOBIG ? NX_ELIMIT
             : r == TX_EBODY   ? NX_EPROTO
                               : NX_ENET;
  const char *msg = x->err[0] ? x->err : "transport failure";
  if (r == TX_ETOOBIG) nx_log(NX_LOG_WARN, "reply refused: %s", msg);
  return nx_fail(s, code, "%s", msg);
}

int limit_or_proto(nx_sess *s, const xdec *d, const char *label) {
  if (d->err == 2) {
    nx_log(NX_LOG_WARN, "reply refused: %s: a length exceeds the decode limit", label);
    return nx_fail(s, NX_ELIMIT, "%s: a length in the reply exceeds the decode limit", label);
  }
  return nx_fail(s, NX_EPROTO, "%s: malformed reply", label);
}

// The call engine. Every RPC of a session goes through here, as nx_call records: the
// calls that exchange() carries are answered before it returns (rpc() is its one-call
// case, a READ batch its k-call case); those that send_calls() and collect_reply() carry
// stay outstanding on a lane while the caller goes on. Either way the engine makes the
// transport's terms for each operation (deadline, retry rule, silence limit), counts the
// calls, maps failures the same way, and sends calls whose replies were lost again on a
// fresh connection until the deadline, where the session rides out dropped connections.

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

// Whether calls to this port are sent again after a lost connection: the session's
// choice, over TCP, to a port that has answered it before.
bool rides(const nx_sess *s, int port, int udp) {
  return s->opt.reconnect && !udp && port_answered(s, port);
}

// The terms of one transport operation on the session's calls.
nx_xfer terms(const nx_sess *s, int port, int udp, int lane, int64_t begun, int64_t deadline,
              bool ride) {
  nx_xfer x{};
  x.host = s->host;
  x.port = port;
  x.udp = udp;
  x.lane = lane;
  x.deadline_ms = std::max(deadline, nx_now_ms() + 1);
  x.single_attempt = ride; // the engine is then the one retry layer
  x.idle_ms = ride ? static_cast<int>(std::max<int64_t>(kSilenceMinMs, (deadline - begun) / 4)) : 0;
  return x;
}

// k calls in one go: callv when there are several and the transport has it, else one by
// one, stopping at the first failure.
int send_all(nx_sess *s, nx_xfer *x, nx_call *c, int k) {
  nx_tx *t = s->tx;
  nx_count(&s->rpcs, k);
  if (k > 1 && t->callv) return t->callv(t, x, c, k);
  int r = TX_OK;
  for (int i = 0; i < k && r == TX_OK; i++)
    r = t->call(t, x, &c[i]);
  return r;
}

// Gathers the unanswered calls among c[0..k) side by side (shallow copies, moved back
// afterwards), so that replies that arrived stay where they are, and hands them to op.
template <class Op> int on_unanswered(nx_call *c, int k, Op op) {
  nx_call small[kStackCalls];
  int at_small[kStackCalls];
  nx_call *m = small;
  int *at = at_small;
  heap_guard<nx_call> big;
  heap_guard<int> big_at;
  if (k > kStackCalls) {
    m = big.p = static_cast<nx_call *>(malloc(sizeof(nx_call) * static_cast<size_t>(k)));
    at = big_at.p = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(k)));
    if (!m || !at) return TX_ENET;
  }
  int n = 0;
  for (int i = 0; i < k; i++)
    if (!c[i].answered) {
      m[n] = c[i];
      at[n++] = i;
    }
  if (n == 0) return TX_OK;
  // In chunks of kStackCalls: a transport takes any number of calls at once.
  int r = TX_OK;
  for (int base = 0; base < n && r == TX_OK; base += kStackCalls)
    r = op(m + base, std::min(kStackCalls, n - base));
  for (int j = 0; j < n; j++)
    c[at[j]] = m[j];
  return r;
}

// The port that was refused asked for again when it came from the portmapper (a server
// that restarted may listen elsewhere), within the call's deadline. Its failures are not
// the call's: the call's own outcome follows and is what the host is told.
void reask_port(nx_sess *s, int *port, int64_t deadline) {
  int *field = nullptr;
  uint32_t prog = 0;
  if (s->vers == 4) return; // v4 has no portmapper to ask
  if (*port == s->nfs_port && !s->opt.fixed_nfs_port) {
    field = &s->nfs_port;
    prog = PROG_NFS;
  } else if (*port == s->mount_port && !s->opt.fixed_mount_port && !s->mount_udp) {
    field = &s->mount_port;
    prog = PROG_MOUNT;
  }
  if (!field || deadline <= nx_now_ms()) return;
  uint32_t p = 0;
  if (getport_until(s, prog, IPPROTO_TCP_NUM, deadline, &p) == NX_OK && p != 0)
    *field = *port = static_cast<int>(p);
}

// After a failed attempt of calls that ride out lost connections: records the fault,
// waits the back-off (the first try again goes at once), asks for a refused port again,
// and says whether the calls may go again before the deadline.
struct recovery {
  int backoff = 0;
  int64_t fault_at = -1;
  char last[sizeof nx_xfer::err] = "";

  bool again(nx_sess *s, const nx_xfer &x, int *port, int64_t deadline) {
    snprintf(last, sizeof last, "%s", x.err[0] ? x.err : "transport failure");
    nx_fault_text_set(s, last);
    if (fault_at < 0) fault_at = nx_now_ms();
    const int64_t rest = deadline - nx_now_ms();
    if (rest > 0 &&
        (backoff == 0 || nx_pause_ms(static_cast<int>(std::min<int64_t>(backoff, rest)))) &&
        x.refused)
      reask_port(s, port, deadline);
    const bool go_on = nx_now_ms() < deadline && !nx_cancelled();
    nx_log_fault(s->host, *port, last, go_on);
    if (!go_on) return false;
    backoff = backoff ? std::min(backoff * 2, kBackoffMaxMs) : kBackoffFirstMs;
    nx_count(&s->faults.reconnects, 1);
    return true;
  }
  // The failure of the last try, recorded.
  int fail(nx_sess *s, int r) {
    nx_xfer x{};
    snprintf(x.err, sizeof x.err, "%s", last);
    return tx_err(s, &x, r);
  }
  // A call answered after a fault: the time it took, and the note a session that lost its
  // reserved port leaves for the host (not a failure).
  void recovered(nx_sess *s, int port, int fell_back) {
    if (fault_at < 0) return;
    __atomic_store_n(&s->faults.last_recovery_ms, nx_now_ms() - fault_at, __ATOMIC_RELAXED);
    nx_tx *t = s->tx;
    nx_log_recovered(s->host, port, s->faults.last_recovery_ms,
                     t->secure && t->secure_fell_back && !fell_back);
    if (t->secure && t->secure_fell_back && !fell_back)
      nx_note(s,
              "reconnected to port %d from an ordinary source port: no reserved port "
              "could be bound",
              port);
  }
};

} // namespace

// Every RPC procedure is read-only and idempotent, so a call whose reply is missing may
// simply be sent again. An established session (the port has answered it before) does
// so on TCP after a failed attempt, with a back-off, until the deadline; with reconnect
// off the transport's own single retry is all.
int exchange(nx_sess *s, int port, int udp, int64_t deadline, nx_call *c, int k) {
  nx_cancel_hit_clear(); // a cancelled wait of this exchange reports as cancelled (tx_err)
  const int64_t begun = nx_now_ms();
  const int64_t begun_us = nx_log_clock();
  const bool ride = rides(s, port, udp);
  for (int i = 0; i < k; i++) {
    c[i].answered = 0; // only replies of this exchange count as received
    c[i].rep.n = 0;
  }
  recovery rec;
  const int fell_back = s->tx->secure_fell_back;
  for (;;) {
    nx_xfer x = terms(s, port, udp, 0, begun, deadline, ride);
    const int r = on_unanswered(c, k, [&](nx_call *m, int n) { return send_all(s, &x, m, n); });
    if (r == TX_OK) {
      if (!udp) note_answer(s, port);
      rec.recovered(s, port, fell_back);
      nx_log_calls(c, k, begun_us, NX_OK);
      return NX_OK;
    }
    if (!ride || r != TX_ENET || nx_cancelled())
      return nx_log_calls(c, k, begun_us, tx_err(s, &x, r));
    if (!rec.again(s, x, &port, deadline))
      return nx_log_calls(c, k, begun_us, rec.fail(s, r));
  }
}

int rpc_until(nx_sess *s, uint32_t prog, uint32_t proc, int port, int udp, int64_t deadline,
              const nbuf *args, nbuf *rep, xdec *d) {
  if (!s->tx) return nx_fail(s, NX_ENOTCONN, "not connected");
  uint32_t xid = 0;
  nx_call c{};
  c.rep = *rep;
  int r = build_call(s, &c.req, prog, proc, args, &xid, &c.max_reply);
  if (r == NX_OK) r = exchange(s, port, udp, deadline, &c, 1);
  nbuf_free(&c.req);
  *rep = c.rep;
  if (r != NX_OK) return r;
  return check_reply(s, rep, xid, d);
}

int rpc_to(nx_sess *s, uint32_t prog, uint32_t proc, int port, int udp, int timeout_ms,
           const nbuf *args, nbuf *rep, xdec *d) {
  return rpc_until(s, prog, proc, port, udp, nx_now_ms() + timeout_ms, args, rep, d);
}

int rpc(nx_sess *s, uint32_t prog, uint32_t proc, int port, int udp, const nbuf *args, nbuf *rep,
        xdec *d) {
  return rpc_to(s, prog, proc, port, udp, s->timeout_ms, args, rep, d);
}

int send_calls(nx_sess *s, int lane, int64_t deadline, nx_call *c, int k) {
  nx_cancel_hit_clear();
  nx_tx *t = s->tx;
  if (!t || !t->send_calls)
    return nx_fail(s, NX_ENOTSUP, "transport cannot keep calls outstanding");
  const int64_t now = nx_now_ms();
  nx_xfer x = terms(s, s->nfs_port, 0, lane, now, deadline, rides(s, s->nfs_port, 0));
  nx_count(&s->rpcs, k);
  nx_log_sent(c, k);
  int r = t->send_calls(t, &x, c, k);
  // A send that failed closed the lane; what it carried goes again with the next collect.
  if (r != TX_OK && !x.single_attempt) return tx_err(s, &x, r);
  return NX_OK;
}

// Waits for the next reply to one of the calls on the lane. Where the session rides out
// lost connections, a lane that failed is opened again and every call it had outstanding
// (the unanswered ones among c[0..k)) is sent again, with the back-off, until the deadline.
int collect_reply(nx_sess *s, int lane, int64_t deadline, nx_call *c, int k) {
  nx_cancel_hit_clear();
  nx_tx *t = s->tx;
  if (!t || !t->collect) return nx_fail(s, NX_ENOTSUP, "transport cannot keep calls outstanding");
  const int64_t begun = nx_now_ms();
  int port = s->nfs_port;
  const bool ride = rides(s, port, 0);
  recovery rec;
  const int fell_back = t->secure_fell_back;
  for (;;) {
    nx_xfer x = terms(s, port, 0, lane, begun, deadline, ride);
    int r = t->collect(t, &x, c, k);
    if (r >= 0) {
      rec.recovered(s, port, fell_back);
      nx_log_lane_call(&c[r], NX_OK);
      return r;
    }
    if (!ride || r != TX_ENET || nx_cancelled()) return tx_err(s, &x, r);
    if (!rec.again(s, x, &port, deadline)) return rec.fail(s, r);
    nx_log_unanswered(c, k, "lost with its connection, sent again");
    nx_xfer y = terms(s, port, 0, lane, begun, deadline, ride);
    int sent = 0;
    r = on_unanswered(c, k, [&](nx_call *m, int n) {
      sent += n;
      return t->send_calls(t, &y, m, n);
    });
    nx_count(&s->rpcs, sent);
    if (sent == 0) return nx_fail(s, NX_EPROTO, "no call awaits a reply on lane %d", lane);
    (void)r; // a failed send shows in the next collect, which tries again
  }
}

bool busy_retry(nx_sess *s, int *attempt) {
  if (*attempt >= s->jukebox_retries || nx_cancelled()) return false;
  const int ms = 50 << (*attempt < 5 ? *attempt : 5);
  nx_log(NX_LOG_WARN, "server busy (NFS3ERR_JUKEBOX): asking again in %d ms", ms);
  s->sleep_ms(ms);
  ++*attempt;
  return !nx_cancelled();
}
