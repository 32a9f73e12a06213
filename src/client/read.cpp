// Pipelined file reading: batches of READ calls sent together through the transport,
// each reply's data copied once into the caller's buffer, with busy retries and one
// stale-handle recovery per call; and READLINK.
#include <stdlib.h>
#include <string.h>

#include "client/client.h"
#include "client/v4.h"

namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kMaxReadData = 4194304;
constexpr size_t kMaxLinkTarget = 4096;

} // namespace

// The buffers of one batch's request slots and of the READ arguments.
struct nx_read_bufs {
  nx_call calls[kMaxDepth];
  nbuf args;
};

namespace {

// The per-request parts of one batch; the buffers live in an nx_read_bufs.
struct batch {
  nx_call *calls;
  uint32_t xids[kMaxDepth];
  uint64_t at[kMaxDepth];
  uint32_t want[kMaxDepth];
};

void bufs_release_slot(nx_read_bufs *b, int i) {
  nbuf_free(&b->calls[i].req);
  nbuf_free(&b->calls[i].rep);
}

void bufs_release(nx_read_bufs *b) {
  for (int i = 0; i < kMaxDepth; i++)
    bufs_release_slot(b, i);
  nbuf_free(&b->args);
}

// The buffers one nx_read call works in: the session's kept set, so that a stream of reads
// does not allocate (and fault in) its reply storage again on every call; a set of its
// own when the kept one cannot be allocated. On leaving, the kept set is cut back to what
// the next call of the same shape reuses: slots beyond the depth, buffers much larger than
// a reply of the READ size and buffers whose growth failed are released.
class bufs_lease {
public:
  bufs_lease(nx_sess *s, int depth, uint32_t rs) : depth_(depth), rs_(rs) {
    if (!s->read_bufs) s->read_bufs = static_cast<nx_read_bufs *>(calloc(1, sizeof(nx_read_bufs)));
    b_ = s->read_bufs ? s->read_bufs : &own_;
  }
  ~bufs_lease() {
    if (b_ == &own_) {
      bufs_release(&own_);
      return;
    }
    const size_t keep = 2 * static_cast<size_t>(rs_) + 65536;
    for (int i = 0; i < kMaxDepth; i++) {
      b_->calls[i].sink = nullptr; // the caller's buffer is not kept
      nbuf &c = b_->calls[i].req, &r = b_->calls[i].rep;
      if (i >= depth_ || c.oom || r.oom || c.cap > 65536 || r.cap > keep) bufs_release_slot(b_, i);
    }
    if (b_->args.oom || b_->args.cap > 65536) nbuf_free(&b_->args);
  }
  bufs_lease(const bufs_lease &) = delete;
  bufs_lease &operator=(const bufs_lease &) = delete;
  nx_read_bufs *get() { return b_; }

private:
  int depth_;
  uint32_t rs_;
  nx_read_bufs own_{};
  nx_read_bufs *b_;
};

// Checks one READ reply and copies its data to dst, unless the transport received it
// there already (the call's sink). Returns the bytes stored, or a negative code; *status
// is the NFS status word whenever it could be read.
[[nodiscard]] int64_t dec_read(nx_sess *s, const nx_call *c, uint32_t xid, unsigned char *dst,
                               uint32_t want, int *eof, uint32_t *status) {
  const unsigned char *data = nullptr;
  if (c->sunk) return dec_read_sunk(s, c, xid, want, eof, status);
  int64_t len = dec_read_view(s, &c->rep, xid, want, &data, eof, status);
  if (len > 0 && data) memcpy(dst, data, static_cast<size_t>(len));
  return len;
}

} // namespace

void enc_read(xenc *e, const nx_fh *fh, uint64_t off, uint32_t count) {
  enc_fh(e, fh);
  xe_u64(e, off);
  xe_u32(e, count);
}

namespace {

// A READ reply up to its data: the RPC header, the status (in *status whenever it could
// be read), the file's attributes, then READ3resok's count and eof. On NX_OK the decoder
// stands at the data's length word.
[[nodiscard]] int dec_read_head(nx_sess *s, const nbuf *rep, uint32_t xid, xdec *d,
                                uint32_t *status, int *eof, uint32_t *count, int *e) {
  *status = NFS3_OK;
  *eof = 0;
  int rc = check_reply(s, rep, xid, d);
  if (rc != NX_OK) return rc;
  uint32_t st = xd_u32(d);
  if (xd_ok(d)) *status = st;
  nx_attr file_attr;
  (void)dec_post_attr(d, &file_attr);
  if (!xd_ok(d)) return nx_fail(s, NX_EPROTO, "READ: malformed reply");
  if (st != NFS3_OK) return nx_fail(s, nx_code_from_nfsstat(st), "READ: %s", nfsstat_name(st));
  *count = xd_u32(d);
  *e = xd_bool(d);
  return NX_OK;
}

} // namespace

int64_t dec_read_view(nx_sess *s, const nbuf *rep, uint32_t xid, uint32_t want,
                      const unsigned char **data, int *eof, uint32_t *status) {
  *data = nullptr;
  xdec d;
  uint32_t count = 0;
  int e = 0;
  int rc = dec_read_head(s, rep, xid, &d, status, eof, &count, &e);
  if (rc != NX_OK) return rc;
  size_t len = 0;
  const unsigned char *p = xd_opaque(&d, &len, kMaxReadData);
  if (!xd_ok(&d)) return limit_or_proto(s, &d, "READ");
  if (len != count || len > want)
    return nx_fail(s, NX_EPROTO, "READ: server returned more data than asked (%lu > %u)",
                   static_cast<unsigned long>(len), want);
  *data = p;
  *eof = e;
  return static_cast<int64_t>(len);
}

// The reply's parts before the data, as dec_read_view reads them; the data is in the
// call's sink and rep ends after its length word (and the padding that follows it).
int64_t dec_read_sunk(nx_sess *s, const nx_call *c, uint32_t xid, uint32_t want, int *eof,
                      uint32_t *status) {
  xdec d;
  uint32_t count = 0;
  int e = 0;
  int rc = dec_read_head(s, &c->rep, xid, &d, status, eof, &count, &e);
  if (rc != NX_OK) return rc;
  uint32_t len = xd_u32(&d);
  if (!xd_ok(&d) || len != c->sunk_len) return nx_fail(s, NX_EPROTO, "READ: malformed reply");
  if (len != count || len > want)
    return nx_fail(s, NX_EPROTO, "READ: server returned more data than asked (%lu > %u)",
                   static_cast<unsigned long>(len), want);
  *eof = e;
  return static_cast<int64_t>(len);
}

namespace {

int build_read3(nx_sess *s, const nx_fh *fh, uint64_t off, uint32_t count, nbuf *args,
                nx_call *call, uint32_t *xid) {
  args->n = 0;
  xenc e{args};
  enc_read(&e, fh, off, count);
  if (args->oom) return nx_fail(s, NX_ENOMEM, "out of memory");
  return build_call(s, &call->req, PROG_NFS, NFS3_READ, args, xid, &call->max_reply);
}

int64_t dec_read3(nx_sess *s, const nx_call *call, uint32_t xid, uint32_t want,
                  const unsigned char **data, int *eof, uint32_t *status) {
  *data = nullptr;
  if (call->sunk) return dec_read_sunk(s, call, xid, want, eof, status);
  return dec_read_view(s, &call->rep, xid, want, data, eof, status);
}

bool busy3(uint32_t status) {
  return status == NFS3ERR_JUKEBOX;
}

bool ready3(nx_sess *, const nx_fh *) {
  return true;
}

const nx_read_proto kReadProto3 = {build_read3, dec_read3, busy3, ready3, read_batches};

} // namespace

const nx_read_proto *nx_read_proto_of(const nx_sess *s) {
  return s->vers == 4 ? &nx_read_proto4 : &kReadProto3;
}

void nx_read_bufs_free(nx_sess *s) {
  if (!s->read_bufs) return;
  bufs_release(s->read_bufs);
  free(s->read_bufs);
  s->read_bufs = nullptr;
}

namespace {

// Sends the first k calls of the batch and collects their replies, each bounded by the
// data it asked for (the READ entry's limit, set when the call was built).
[[nodiscard]] int send_batch(nx_sess *s, batch *b, int k, int64_t deadline) {
  return exchange(s, s->nfs_port, 0, deadline, b->calls, k);
}

} // namespace

int64_t nx_read(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off, void *buf, uint32_t count,
                const char *path, nx_fh *update) {
  if (off >= size || count == 0) return 0;
  if (!s->tx) return nx_fail(s, NX_ENOTCONN, "not connected");
  const int64_t deadline = nx_now_ms() + s->timeout_ms;
  const int64_t r =
      nx_ra_usable(s)
          ? nx_ra_read(s, fh, size, off, buf, count, path, update, deadline)
          : nx_read_proto_of(s)->plain(s, fh, size, off, buf, count, path, update, deadline);
  if (r > 0) nx_count(&s->bytes_read, r);
  return r;
}

int nx_read_took(nx_sess *s, uint64_t at, int64_t got, int64_t want, int eof, uint64_t size,
                 uint64_t *pos, uint64_t *end, bool *empty_retry) {
  *pos = at + static_cast<uint64_t>(got);
  if (got > 0) *empty_retry = false;
  if (got == want) return 1;
  if (eof) {
    *end = *pos;
  } else if (got == 0) {
    if (*empty_retry)
      return nx_fail(s, NX_EPROTO, "READ: no data and no end of file at offset %llu of %llu",
                     static_cast<unsigned long long>(*pos), static_cast<unsigned long long>(size));
    *empty_retry = true;
  }
  return 0;
}

int64_t read_batches(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off, void *buf,
                     uint32_t count, const char *path, nx_fh *update, int64_t deadline) {
  if (off >= size || count == 0) return 0;

  const uint32_t rs = nx_rsize(s);
  const int depth = s->opt.pipeline < 1           ? 1
                    : s->opt.pipeline > kMaxDepth ? kMaxDepth
                                                  : s->opt.pipeline;
  uint64_t end = off + count;
  if (end < off || end > size) end = size;
  uint64_t pos = off;
  int jb = 0;
  bool stale_retry = false;
  bool empty_retry = false; // an empty READ before the end was asked again once
  nx_fh h = *fh;
  auto *dst = static_cast<unsigned char *>(buf);

  bufs_lease lease(s, depth, rs);
  nx_read_bufs *bufs = lease.get();
  batch b;
  b.calls = bufs->calls;
  while (pos < end) {
    int k = 0;
    for (uint64_t at = pos; k < depth && at < end; k++) {
      uint64_t left = end - at;
      uint32_t w = left < rs ? static_cast<uint32_t>(left) : rs;
      bufs->args.n = 0;
      xenc e{&bufs->args};
      enc_read(&e, &h, at, w);
      if (bufs->args.oom) return nx_fail(s, NX_ENOMEM, "out of memory");
      int rc = build_call(s, &b.calls[k].req, PROG_NFS, NFS3_READ, &bufs->args, &b.xids[k],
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

    int rc = send_batch(s, &b, k, deadline);
    if (rc != NX_OK) return rc;

    for (int i = 0; i < k; i++) {
      int eof = 0;
      uint32_t st = NFS3_OK;
      int64_t got =
          dec_read(s, &b.calls[i], b.xids[i], dst + (b.at[i] - off), b.want[i], &eof, &st);
      if (got >= 0) {
        const int took =
            nx_read_took(s, b.at[i], got, b.want[i], eof, size, &pos, &end, &empty_retry);
        if (took < 0) return took;
        if (took) continue;
        break; // the rest of this batch is dropped
      }
      if (st == NFS3ERR_JUKEBOX && busy_retry(s, &jb)) break; // pos stands at this offset
      if (st == NFS3ERR_JUKEBOX && nx_cancelled()) return fail_cancelled(s);
      if (got == NX_ESTALE && path && !stale_retry) {
        if (!nx_refind_stale(s, path, &h, update)) return NX_ESTALE;
        stale_retry = true;
        break;
      }
      return got;
    }
  }
  return static_cast<int64_t>(end - off);
}

int nx_readlink(nx_sess *s, const char *path, char **out) {
  *out = nullptr;
  nx_fh fh;
  nx_attr a;
  int rc = nx_resolve(s, path, &fh, &a);
  if (rc != NX_OK) return rc;
  if (a.type != NF3LNK) return nx_fail(s, NX_EINVAL, "not a symbolic link");
  if (s->vers == 4) return v4_readlink(s, &fh, out);

  nbuf_guard args, rep;
  xenc e{&args.b};
  enc_fh(&e, &fh);
  if (args.b.oom) return nx_fail(s, NX_ENOMEM, "out of memory");
  xdec d;
  uint32_t st = 0;
  rc = nfs_rpc(s, NFS3_READLINK, &args.b, &rep.b, &d, &st);
  if (rc != NX_OK) return rc;
  nx_attr link_attr;
  (void)dec_post_attr(&d, &link_attr);
  if (st != NFS3_OK) return nx_fail(s, nx_code_from_nfsstat(st), "READLINK: %s", nfsstat_name(st));
  size_t n = 0;
  const unsigned char *p = xd_opaque(&d, &n, kMaxLinkTarget);
  if (!xd_ok(&d)) return limit_or_proto(s, &d, "READLINK");
  char *t = nx_to_utf8(p, n, s->opt.charset);
  if (!t) return nx_fail(s, NX_ENOMEM, "out of memory");
  *out = t;
  return NX_OK;
}

bool nx_refind_stale(nx_sess *s, const char *path, nx_fh *h, nx_fh *update) {
  cache_clear(s);
  if (nx_resolve(s, path, h, nullptr) != NX_OK) return false;
  if (update) *update = *h;
  nx_log(NX_LOG_WARN, "stale file handle: the file was looked up again and the read goes on");
  return true;
}
