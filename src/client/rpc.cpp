// The ONC RPC call path: call messages with AUTH_NONE or AUTH_SYS credentials, reply
// header checks, and transport failures turned into recorded result codes.
#include <time.h>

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

int tx_err(nx_sess *s, int r) {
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

int exchange(nx_sess *s, int port, int udp, int timeout_ms, const unsigned char *const *req,
             const size_t *n, int k, nbuf *rep, size_t max_reply) {
  nx_tx *t = s->tx;
  t->err[0] = 0;
  t->max_reply = max_reply;
  s->rpcs += k;
  int r = TX_OK;
  if (k > 1 && t->callv) {
    r = t->callv(t, s->host, port, timeout_ms, req, n, k, rep);
  } else {
    for (int i = 0; i < k && r == TX_OK; i++)
      r = t->call(t, s->host, port, udp, timeout_ms, req[i], n[i], &rep[i]);
  }
  t->max_reply = 0;
  return r == TX_OK ? NX_OK : tx_err(s, r);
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
  if (*attempt >= s->jukebox_retries) return false;
  s->sleep_ms(50 << (*attempt < 5 ? *attempt : 5));
  ++*attempt;
  return true;
}
