// Shared helpers for the client-core tests: a scripted transport that answers calls from
// a queue of responders and records every request, a decoder for recorded calls, and a
// ready-made session. Replies are written with the XDR builder of tests/common.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/xdr_builder.h"

namespace kvtest {

using namespace kvxdr;

// Delays the sessions of this test program asked to sleep: their sleep_ms is
// record_sleep, so busy back-off tests run without waiting.
std::vector<int> &sleeps();
void record_sleep(int ms);

// ---- Records ------------------------------------------------------------------------

inline nx_fh make_fh(const std::string &tag) {
  nx_fh h{};
  h.n = static_cast<uint32_t>(tag.size() > NX_FHSIZE ? NX_FHSIZE : tag.size());
  memcpy(h.d, tag.data(), h.n);
  return h;
}

inline nx_attr make_attr(uint32_t type, uint64_t size = 0, uint64_t fileid = 1) {
  nx_attr a{};
  a.type = type;
  a.mode = type == NF3DIR ? 0755u : 0644u;
  a.nlink = 1;
  a.size = size;
  a.fileid = fileid;
  a.mtime_s = 1700000000;
  a.mtime_ns = 123456789;
  return a;
}

// ---- Recorded calls --------------------------------------------------------------

struct call_rec {
  std::string host;
  int port = 0;
  int udp = 0;
  int timeout_ms = 0;   // what was left of the call's deadline when it reached the transport
  bool batched = false; // arrived through callv
  bytes req;
  int lane = -1; // the lane it was left outstanding on; -1: answered in place
};

// The call reached the transport with the time-out `ms` as its budget: what was left of
// its deadline then is at most ms, and less only by the moments the call took to get
// there (generous for emulated runs).
inline void expect_budget(const call_rec &c, int ms) {
  EXPECT_LE(c.timeout_ms, ms);
  EXPECT_GE(c.timeout_ms, ms - 250);
}

// A decoded call message; `args` decodes the procedure's arguments.
struct parsed_call {
  uint32_t xid = 0, mtype = 0, rpcvers = 0, prog = 0, vers = 0, proc = 0;
  uint32_t cred_flavor = 0, verf_flavor = 0;
  bytes cred, verf;
  bytes arg_bytes;
  bool ok = false;
  // The decoder points into arg_bytes, so it is only offered on a named record.
  xdec args() const & {
    xdec d;
    xd_init(&d, arg_bytes.data(), arg_bytes.size());
    return d;
  }
  xdec args() const && = delete;
};

inline parsed_call parse_call(const bytes &m) {
  parsed_call c;
  xdec d;
  xd_init(&d, m.data(), m.size());
  c.xid = xd_u32(&d);
  c.mtype = xd_u32(&d);
  c.rpcvers = xd_u32(&d);
  c.prog = xd_u32(&d);
  c.vers = xd_u32(&d);
  c.proc = xd_u32(&d);
  size_t n = 0;
  c.cred_flavor = xd_u32(&d);
  const unsigned char *p = xd_opaque(&d, &n, 400);
  if (p) c.cred.assign(p, p + n);
  c.verf_flavor = xd_u32(&d);
  p = xd_opaque(&d, &n, 400);
  if (p) c.verf.assign(p, p + n);
  c.ok = xd_ok(&d) != 0;
  if (c.ok) c.arg_bytes.assign(m.begin() + static_cast<long>(d.off), m.end());
  return c;
}

inline uint32_t xid_of(const bytes &req) {
  if (req.size() < 4) return 0;
  return uint32_t(req[0]) << 24 | uint32_t(req[1]) << 16 | uint32_t(req[2]) << 8 | req[3];
}

// ---- Scripted transport ------------------------------------------------------------

// A responder sees one request and either fills the reply and returns TX_OK, or returns
// a TX_* failure (optionally writing an err text).
struct answer {
  int rc = TX_OK;
  bytes reply;
  std::string err;
};
using responder = std::function<answer(const parsed_call &, const bytes &req)>;

struct script_tx {
  nx_tx tx{}; // first member: the nx_tx pointer converts back to the script
  std::vector<call_rec> calls;
  std::deque<responder> queue;
  responder fallback; // used when the queue is empty; none means TX_ENET "script exhausted"
  int resets = 0;
  int destroyed = 0;
  size_t current = 0; // index in `calls` of the request being answered
  bool with_callv = true;

  script_tx() {
    tx.ctx = this;
    tx.call = &s_call;
    tx.callv = &s_callv;
    tx.reset = &s_reset;
    tx.destroy = &s_destroy;
  }
  script_tx(const script_tx &) = delete;
  script_tx &operator=(const script_tx &) = delete;

  // Queue helpers. Bodies are the bytes after the accepted header (the results).
  script_tx &on(responder r) {
    queue.push_back(std::move(r));
    return *this;
  }
  script_tx &ok(bytes results) {
    return on([results](const parsed_call &c, const bytes &) {
      return answer{TX_OK, cat(accepted(c.xid), results), {}};
    });
  }
  script_tx &raw(bytes reply) { // sent as is, XID included
    return on([reply](const parsed_call &, const bytes &) { return answer{TX_OK, reply, {}}; });
  }
  // The reply bytes given, with the request's XID written over their first word.
  script_tx &with_xid(bytes reply) {
    return on([reply](const parsed_call &c, const bytes &) {
      bytes r = reply;
      for (size_t i = 0; i < 4 && i < r.size(); i++)
        r[i] = static_cast<unsigned char>(c.xid >> (24 - 8 * i));
      return answer{TX_OK, r, {}};
    });
  }
  script_tx &fail(int rc, std::string err = {}) {
    return on([rc, err](const parsed_call &, const bytes &) { return answer{rc, {}, err}; });
  }

  parsed_call parsed(size_t i) const { return parse_call(calls.at(i).req); }
  size_t ncalls() const { return calls.size(); }
  // Procedures called, in order, as prog/proc pairs packed into one number (prog*100+proc).
  std::vector<uint32_t> procs() const {
    std::vector<uint32_t> v;
    for (const auto &c : calls) {
      parsed_call p = parse_call(c.req);
      v.push_back(p.prog * 100 + p.proc);
    }
    return v;
  }

  static script_tx *self(nx_tx *t) { return static_cast<script_tx *>(t->ctx); }

  // Stands between every request and the responder that answers it when set (for
  // example, to answer v4 READs with responders written for v3 READ).
  std::function<answer(const parsed_call &, const bytes &req, const responder &)> adapt;

  answer next(const bytes &req) {
    parsed_call pc = parse_call(req);
    responder r;
    if (!queue.empty()) {
      r = std::move(queue.front());
      queue.pop_front();
    } else if (fallback) {
      r = fallback;
    } else {
      return answer{TX_ENET, {}, "script exhausted"};
    }
    return adapt ? adapt(pc, req, r) : r(pc, req);
  }

  static int deliver(nx_xfer *x, const answer &a, nx_call *c) {
    if (a.rc != TX_OK) {
      if (!a.err.empty()) snprintf(x->err, sizeof x->err, "%s", a.err.c_str());
      return a.rc;
    }
    c->rep.n = 0;
    if (!a.reply.empty() && nbuf_put(&c->rep, a.reply.data(), a.reply.size()) != 0) return TX_ENET;
    c->answered = 1;
    return TX_OK;
  }

  static int s_call(nx_tx *t, nx_xfer *x, nx_call *c) {
    script_tx *s = self(t);
    bytes r(c->req.p, c->req.p + c->req.n);
    s->calls.push_back(
        call_rec{x->host ? x->host : "", x->port, x->udp, nx_xfer_left_ms(x), false, r});
    s->current = s->calls.size() - 1;
    return deliver(x, s->next(r), c);
  }

  // Every request is recorded first (as a real batch is written before any reply is
  // read), then answered in order; the first failure ends the batch.
  static int s_callv(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
    script_tx *s = self(t);
    if (!s->with_callv) return TX_ENET;
    std::vector<bytes> reqs;
    size_t first = s->calls.size();
    for (int i = 0; i < k; i++) {
      reqs.emplace_back(c[i].req.p, c[i].req.p + c[i].req.n);
      s->calls.push_back(
          call_rec{x->host ? x->host : "", x->port, 0, nx_xfer_left_ms(x), true, reqs.back()});
    }
    for (int i = 0; i < k; i++) {
      s->current = first + size_t(i);
      int rc = deliver(x, s->next(reqs[size_t(i)]), &c[i]);
      if (rc != TX_OK) return rc;
    }
    return TX_OK;
  }
  static void s_reset(nx_tx *t) { self(t)->resets++; }
  static void s_destroy(nx_tx *t) { self(t)->destroyed++; }

  // Drop callv from the record (a transport that only has call).
  void no_callv() { tx.callv = nullptr; }

  // ---- Outstanding calls on lanes (off unless with_lanes() is called) ----
  // Calls sent on a lane wait here until a collect on that lane lets the script answer
  // one: the first by default, or the one `pick` chooses among those of the lane.
  struct outstanding {
    int lane;
    size_t call; // index in `calls`
  };
  std::deque<outstanding> waiting;
  std::function<size_t(const std::vector<size_t> &calls_of_lane)> pick;
  std::vector<int> dropped_lanes;

  void with_lanes() {
    tx.send_calls = &s_send_calls;
    tx.collect = &s_collect;
    tx.drop_lane = &s_drop_lane;
  }
  size_t waiting_on(int lane) const {
    return static_cast<size_t>(std::count_if(waiting.begin(), waiting.end(),
                                             [&](const outstanding &o) { return o.lane == lane; }));
  }

  static int s_send_calls(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
    script_tx *s = self(t);
    for (int i = 0; i < k; i++) {
      s->calls.push_back(call_rec{x->host ? x->host : "", x->port, 0, nx_xfer_left_ms(x), false,
                                  bytes(c[i].req.p, c[i].req.p + c[i].req.n), x->lane});
      s->waiting.push_back({x->lane, s->calls.size() - 1});
    }
    return TX_OK;
  }

  // Answers waiting calls of the lane until one of the k calls is answered; replies to
  // calls not among them are dropped, as a real lane drops records nobody waits for.
  static int s_collect(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
    const int lane = x->lane;
    script_tx *s = self(t);
    for (;;) {
      std::vector<size_t> mine;
      for (size_t i = 0; i < s->waiting.size(); i++)
        if (s->waiting[i].lane == lane) mine.push_back(i);
      if (mine.empty()) {
        snprintf(x->err, sizeof x->err, "no reply from port %d (timeout or connection closed)",
                 x->port);
        return TX_ENET;
      }
      std::vector<size_t> idx;
      for (size_t i : mine)
        idx.push_back(s->waiting[i].call);
      size_t choice = s->pick ? s->pick(idx) : 0;
      size_t call = s->waiting[mine.at(choice)].call;
      s->waiting.erase(s->waiting.begin() + static_cast<long>(mine[choice]));
      s->current = call;
      answer a = s->next(s->calls[call].req);
      if (a.rc != TX_OK) { // the lane's connection is gone with everything on it
        std::erase_if(s->waiting, [&](const outstanding &o) { return o.lane == lane; });
        return deliver(x, a, nullptr);
      }
      const uint32_t xid = xid_of(s->calls[call].req);
      for (int i = 0; i < k; i++) {
        if (c[i].answered || c[i].req.n < 4 || xid_of(bytes(c[i].req.p, c[i].req.p + 4)) != xid)
          continue;
        if (c[i].max_reply && a.reply.size() > c[i].max_reply) {
          snprintf(x->err, sizeof x->err, "reply record exceeds %zu bytes", c[i].max_reply);
          return TX_ETOOBIG;
        }
        int rc = deliver(x, a, &c[i]);
        if (rc != TX_OK) return rc;
        return i;
      }
    }
  }
  static void s_drop_lane(nx_tx *t, int lane) {
    script_tx *s = self(t);
    std::erase_if(s->waiting, [&](const outstanding &o) { return o.lane == lane; });
    s->dropped_lanes.push_back(lane);
  }
};

// ---- Session over a script -----------------------------------------------------------

// A session whose transport is the script; optionally marked connected and mounted
// (with root handle "root") without any traffic.
struct script_session {
  script_tx t;
  nx_sess s{};
  explicit script_session(bool mounted = true) {
    nx_sess_init(&s);
    s.sleep_ms = record_sleep;
    s.tx = &t.tx;
    snprintf(s.host, sizeof s.host, "%s", "127.0.0.1");
    snprintf(s.stamp_host, sizeof s.stamp_host, "%s", "kelvanestudio");
    s.mount_port = 20048;
    s.nfs_port = 2049;
    s.connected = 1;
    if (mounted) {
      s.mounted = 1;
      s.root = make_fh("root");
      s.export_path = nx_strdup("/export");
    }
  }
  ~script_session() { nx_sess_free(&s); }
  script_session(const script_session &) = delete;
  script_session &operator=(const script_session &) = delete;
};

} // namespace kvtest
