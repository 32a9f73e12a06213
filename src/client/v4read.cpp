// Reading over NFS v4.0: batches of COMPOUNDs (PUTFH, READ) sent together like v3's READ
// batches, with the anonymous stateid until the server refuses it and the file's open
// after that; the server's delays and grace waited out, a lost lease and a stale handle
// recovered, all within the read's deadline.
#include <stdlib.h>
#include <string.h>

#include "client/v4.h"

namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kMaxReadData = 4194304;
constexpr int kMaxStateRecoveries = 3;

// The calls of one batch and their buffers, released when the read returns.
struct batch4 {
  nx_call calls[kMaxDepth]{};
  uint32_t xids[kMaxDepth]{};
  uint64_t at[kMaxDepth]{};
  uint32_t want[kMaxDepth]{};
  batch4() = default;
  batch4(const batch4 &) = delete;
  batch4 &operator=(const batch4 &) = delete;
  ~batch4() {
    for (nx_call &c : calls) {
      nbuf_free(&c.req);
      nbuf_free(&c.rep);
    }
  }
};

// A READ's refusal that an open of the file answers.
bool wants_open(uint32_t st) {
  return st == NFS4ERR_OPENMODE || st == NFS4ERR_BAD_STATEID || st == NFS4ERR_ACCESS;
}

bool lease_lost(uint32_t st) {
  return st == NFS4ERR_EXPIRED || st == NFS4ERR_STALE_CLIENTID;
}

bool open_gone(uint32_t st) {
  return st == NFS4ERR_BAD_STATEID || st == NFS4ERR_STALE_STATEID || st == NFS4ERR_OLD_STATEID;
}

// One READ reply: the data length, with *data at the data inside the reply, or NULL
// where the transport received it into the call's sink (the reply then ends after the
// data's length word); a negative code with *st the status of the operation that failed
// (NFS4_OK when the reply itself was bad).
int64_t dec_read4(nx_sess *s, const nx_call *c, uint32_t xid, uint32_t want,
                  const unsigned char **data, int *eof, uint32_t *st) {
  *st = NFS4_OK;
  *eof = 0;
  *data = nullptr;
  v4_res r;
  int rc = check_reply(s, &c->rep, xid, &r.d);
  if (rc == NX_OK) rc = v4_res_head(s, &r);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_PUTFH);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_READ);
  if (rc != NX_OK) {
    *st = r.op_status;
    return rc;
  }
  const int e = xd_bool(&r.d);
  size_t len = 0;
  const unsigned char *p = nullptr;
  if (c->sunk) {
    len = xd_u32(&r.d);
    if (!xd_ok(&r.d) || len != c->sunk_len) return nx_fail(s, NX_EPROTO, "READ: malformed reply");
  } else {
    p = xd_opaque(&r.d, &len, kMaxReadData);
    if (!xd_ok(&r.d)) return limit_or_proto(s, &r.d, "READ");
  }
  if (len > want)
    return nx_fail(s, NX_EPROTO, "READ: server returned more data than asked (%lu > %u)",
                   static_cast<unsigned long>(len), want);
  *data = p;
  *eof = e;
  return static_cast<int64_t>(len);
}

// The stateid READs of the file go with: its open, else the anonymous one.
v4_stateid read_stateid(nx_sess *s, const nx_fh *fh) {
  const v4_open *o = v4_open_of(s, fh);
  return o ? o->sid : v4_stateid{};
}

int build_read4(nx_sess *s, const nx_fh *fh, uint64_t off, uint32_t count, nbuf *, nx_call *call,
                uint32_t *xid) {
  v4_args q;
  enc4_putfh(&q, fh);
  enc4_read(&q, read_stateid(s, fh), off, count);
  if (q.b.oom) return nx_fail(s, NX_ENOMEM, "out of memory");
  return build_call(s, &call->req, PROG_NFS, NFSPROC4_COMPOUND, &q.b, xid, &call->max_reply);
}

bool busy4(uint32_t st) {
  return st == NFS4ERR_DELAY || st == NFS4ERR_GRACE;
}

bool ready4(nx_sess *s, const nx_fh *fh) {
  nx_v4 *v = v4_state(s);
  return v && (!v->anon_refused || v4_open_of(s, fh));
}

} // namespace

int64_t v4_read(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off, void *buf, uint32_t count,
                const char *path, nx_fh *update, int64_t deadline) {
  if (off >= size || count == 0) return 0;
  nx_v4 *v = v4_state(s);
  if (!v) return NX_ENOMEM;
  const uint32_t rs = nx_rsize(s);
  const int depth = s->opt.pipeline < 1           ? 1
                    : s->opt.pipeline > kMaxDepth ? kMaxDepth
                                                  : s->opt.pipeline;
  uint64_t end = off + count;
  if (end < off || end > size) end = size;
  uint64_t pos = off;
  int busy = 0, recoveries = 0;
  bool stale_retry = false, empty_retry = false;
  nx_fh h = *fh;
  auto *dst = static_cast<unsigned char *>(buf);
  batch4 b;
  v4_args q;

  // Opens the file (the anonymous stateid was refused): its handle may be renewed.
  auto open_now = [&]() -> int {
    int rc = NX_OK;
    v4_open *o = v4_open_file(s, &h, path, deadline, &rc);
    if (!o) return rc;
    if (memcmp(o->fh.d, h.d, h.n) != 0 || o->fh.n != h.n) {
      h = o->fh;
      if (update) *update = h;
    }
    return NX_OK;
  };

  if (v->anon_refused && !v4_open_of(s, &h) && path) {
    const int rc = open_now();
    if (rc != NX_OK) return rc;
  }
  while (pos < end) {
    const v4_open *o = v4_open_of(s, &h);
    const v4_stateid sid = o ? o->sid : v4_stateid{};
    int k = 0;
    for (uint64_t at = pos; k < depth && at < end; k++) {
      const uint64_t left = end - at;
      const uint32_t w = left < rs ? static_cast<uint32_t>(left) : rs;
      q.reset();
      enc4_putfh(&q, &h);
      enc4_read(&q, sid, at, w);
      if (q.b.oom) return nx_fail(s, NX_ENOMEM, "out of memory");
      int rc = build_call(s, &b.calls[k].req, PROG_NFS, NFSPROC4_COMPOUND, &q.b, &b.xids[k],
                          &b.calls[k].max_reply);
      if (rc != NX_OK) return rc;
      // The data is received straight into the caller's buffer where the transport can.
      b.calls[k].sink = dst + (at - off);
      b.calls[k].sink_cap = w;
      b.calls[k].sunk = 0;
      b.at[k] = at;
      b.want[k] = w;
      at += w;
    }
    int rc = exchange(s, s->nfs_port, 0, deadline, b.calls, k);
    if (rc != NX_OK) return rc;

    for (int i = 0; i < k; i++) {
      int eof = 0;
      uint32_t st = NFS4_OK;
      const unsigned char *data = nullptr;
      const int64_t got = dec_read4(s, &b.calls[i], b.xids[i], b.want[i], &data, &eof, &st);
      if (got > 0 && data) memcpy(dst + (b.at[i] - off), data, static_cast<size_t>(got));
      if (got >= 0) {
        const int took =
            nx_read_took(s, b.at[i], got, b.want[i], eof, size, &pos, &end, &empty_retry);
        if (took < 0) return took;
        if (took) continue;
        break;
      }
      if (st == NFS4ERR_DELAY || st == NFS4ERR_GRACE) {
        if (busy_retry(s, &busy)) break; // pos stands at this offset
        if (nx_cancelled()) return fail_cancelled(s);
        return got;
      }
      if (recoveries < kMaxStateRecoveries && nx_now_ms() < deadline) {
        if (lease_lost(st)) {
          recoveries++;
          if ((rc = v4_recover(s, deadline)) != NX_OK) return rc;
          if (!v4_open_of(s, &h) && path && (rc = open_now()) != NX_OK) return rc;
          break;
        }
        if (!o && wants_open(st) && path) {
          recoveries++;
          v->anon_refused = true;
          nx_log(NX_LOG_INFO, "the server refused a READ without an open: the file is opened");
          if ((rc = open_now()) != NX_OK) return rc;
          break;
        }
        if (o && open_gone(st) && path) {
          recoveries++;
          v4_forget_open(s, &h);
          if ((rc = open_now()) != NX_OK) return rc;
          break;
        }
      }
      if (got == NX_ESTALE && path && !stale_retry) {
        v4_forget_open(s, &h);
        if (!nx_refind_stale(s, path, &h, update)) return NX_ESTALE;
        stale_retry = true;
        break;
      }
      return got;
    }
  }
  return static_cast<int64_t>(end - off);
}

const nx_read_proto nx_read_proto4 = {build_read4, dec_read4, busy4, ready4, v4_read};
