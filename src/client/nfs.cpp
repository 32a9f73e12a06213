// NFS v3 handle and attribute codecs, the NFS call wrapper with NFS3ERR_JUKEBOX back-off,
// GETATTR, FSINFO and the choice of the READ size.
#include <string.h>

#include "client/client.h"
#include "client/v4.h"

namespace {

constexpr uint32_t DEFAULT_RSIZE = 32768;
constexpr uint32_t MIN_RSIZE = 4096;
constexpr uint32_t MAX_RSIZE = 1048576;

} // namespace

void enc_fh(xenc *e, const nx_fh *fh) {
  xe_opaque(e, fh->d, fh->n);
}

// Returns 0 and leaves *fh as it was when no handle can be read; the NX_FHSIZE limit given to
// xd_opaque bounds the memcpy.
int dec_fh(xdec *d, nx_fh *fh) {
  size_t n = 0;
  const unsigned char *p = xd_opaque(d, &n, NX_FHSIZE);
  if (!p) return 0;
  memcpy(fh->d, p, n);
  fh->n = static_cast<uint32_t>(n);
  return 1;
}

// The result tells only whether the server flagged a handle as present. A handle that then fails
// to decode still gives a nonzero result, so callers must also check the decoder.
int dec_post_fh(xdec *d, nx_fh *fh) {
  int present = xd_bool(d);
  if (present) (void)dec_fh(d, fh);
  return present;
}

// fattr3: type, mode, nlink, uid, gid, size, used, rdev (2 words, dropped), fsid, fileid,
// atime, mtime, ctime.
void dec_fattr(xdec *d, nx_attr *a) {
  a->type = xd_u32(d);
  a->mode = xd_u32(d);
  a->nlink = xd_u32(d);
  a->uid = xd_u32(d);
  a->gid = xd_u32(d);
  a->size = xd_u64(d);
  a->used = xd_u64(d);
  (void)xd_u32(d);
  (void)xd_u32(d);
  a->fsid = xd_u64(d);
  a->fileid = xd_u64(d);
  a->atime_s = xd_u32(d);
  a->atime_ns = xd_u32(d);
  a->mtime_s = xd_u32(d);
  a->mtime_ns = xd_u32(d);
  a->ctime_s = xd_u32(d);
  a->ctime_ns = xd_u32(d);
  // An unknown type fails the whole decode through d->err, though *a is already filled by then;
  // callers test xd_ok before using it.
  if (a->type < NF3REG || a->type > NF3FIFO) d->err = 1;
}

// When the server sends no attributes, *a is left untouched, so its contents count only if the
// result is nonzero.
int dec_post_attr(xdec *d, nx_attr *a) {
  int present = xd_bool(d);
  if (present) dec_fattr(d, a);
  return present;
}

const char *nx_kind(uint32_t type) {
  static constexpr const char *names[] = {"file",    "folder", "block", "char",
                                          "symlink", "socket", "fifo"};
  if (type < NF3REG || type > NF3FIFO) return "unknown";
  return names[type - 1];
}

// Widening before the multiplication keeps the seconds from wrapping in 32 bits. The nanoseconds
// are truncated: 5 s and 999999999 ns give 5999.
int64_t nx_mtime_ms(const nx_attr *a) {
  return static_cast<int64_t>(a->mtime_s) * 1000 + static_cast<int64_t>(a->mtime_ns / 1000000);
}

// NX_OK means only that a status word arrived: *status may still be an NFS error, and d stands
// just past that word, ready for the caller to decode the body. On any other return *status is not
// written.
int nfs_rpc(nx_sess *s, uint32_t proc, const nbuf *args, nbuf *rep, xdec *d, uint32_t *status) {
  auto call = [&] { return rpc(s, PROG_NFS, proc, s->nfs_port, 0, args, rep, d); };
  int r = call();
  if (r != NX_OK) return r;
  for (int attempt = 0;;) {
    uint32_t st = xd_u32(d);
    if (!xd_ok(d)) return nx_fail(s, NX_EPROTO, "truncated NFS reply");
    if (st != NFS3ERR_JUKEBOX) {
      *status = st;
      return NX_OK;
    }
    if (!busy_retry(s, &attempt)) {
      // busy_retry also gives up on cancellation, so that is tested first and not reported as a
      // busy server.
      if (nx_cancelled()) return fail_cancelled(s);
      return nx_fail(s, NX_ESERVER, "server busy (NFS3ERR_JUKEBOX) after %d retries", attempt);
    }
    if ((r = call()) != NX_OK) return r;
  }
}

int getattr(nx_sess *s, const nx_fh *fh, nx_attr *a) {
  if (s->vers == 4) return v4_getattr(s, fh, a);
  nbuf_guard args, rep;
  xenc e{&args.b};
  enc_fh(&e, fh);
  xdec d;
  uint32_t st = 0;
  int r = nfs_rpc(s, NFS3_GETATTR, &args.b, &rep.b, &d, &st);
  if (r != NX_OK) return r;
  if (st != NFS3_OK) return nx_fail(s, nx_code_from_nfsstat(st), "GETATTR: %s", nfsstat_name(st));
  dec_fattr(&d, a);
  if (!xd_ok(&d)) return nx_fail(s, NX_EPROTO, "GETATTR: malformed reply");
  return NX_OK;
}

int nx_dir_stamp_get(nx_sess *s, const nx_fh *dir, nx_dir_stamp *out) {
  *out = nx_dir_stamp{};
  // Only v4 has a change attribute; for v3 has_change stays 0 from the reset above.
  if (s->vers != 4) return getattr(s, dir, &out->a);
  v4_attrs at;
  const int rc = v4_getattr_all(s, dir, &at);
  if (rc != NX_OK) return rc;
  out->a = at.a;
  out->change = at.change;
  out->has_change = at.has_change ? 1 : 0;
  return NX_OK;
}

int nx_fsinfo(nx_sess *s) {
  if (!s->mounted) return nx_fail(s, NX_ENOTCONN, "not mounted");
  if (s->vers == 4) return v4_fsinfo(s);
  nbuf_guard args, rep;
  xenc e{&args.b};
  enc_fh(&e, &s->root);
  xdec d;
  uint32_t st = 0;
  int r = nfs_rpc(s, NFS3_FSINFO, &args.b, &rep.b, &d, &st);
  if (r != NX_OK) return r;
  nx_attr scratch{};
  (void)dec_post_attr(&d, &scratch);
  if (st != NFS3_OK) return nx_fail(s, nx_code_from_nfsstat(st), "FSINFO: %s", nfsstat_name(st));
  s->rtmax = xd_u32(&d);
  s->rtpref = xd_u32(&d);
  s->rtmult = xd_u32(&d);
  s->wtmax = xd_u32(&d);
  s->wtpref = xd_u32(&d);
  (void)xd_u32(&d); // wtmult
  s->dtpref = xd_u32(&d);
  s->maxfilesize = xd_u64(&d);
  (void)xd_u32(&d); // time_delta
  (void)xd_u32(&d);
  s->fsprops = xd_u32(&d);
  if (!xd_ok(&d)) return nx_fail(s, NX_EPROTO, "FSINFO: malformed reply");
  // Set only after the whole reply has decoded, because nx_rsize ignores rtmax and rtpref while
  // this is 0.
  s->have_fsinfo = 1;
  return NX_OK;
}

uint32_t nx_rsize(const nx_sess *s) {
  // An override skips the MIN_RSIZE and MAX_RSIZE clamps and yields only to a known, nonzero
  // rtmax.
  if (s->opt.rsize_override > 0) {
    uint32_t r = static_cast<uint32_t>(s->opt.rsize_override);
    if (s->have_fsinfo && s->rtmax && s->rtmax < r) r = s->rtmax;
    return r;
  }
  if (!s->have_fsinfo || !s->rtpref) return DEFAULT_RSIZE;
  uint32_t r = s->rtpref;
  if (s->rtmax && s->rtmax < r) r = s->rtmax;
  if (r >= MIN_RSIZE) return r < MAX_RSIZE ? r : MAX_RSIZE;
  // A small preference is raised to 4096 unless the server's maximum is lower still: rtpref 1024
  // with rtmax 65536 gives 4096, with rtmax 2048 it gives 2048.
  return s->rtmax >= 1 && s->rtmax < MIN_RSIZE ? s->rtmax : MIN_RSIZE;
}
