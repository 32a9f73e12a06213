// NFS v4.0 COMPOUNDs on the call engine: one request sent and its header read (with the
// JUKEBOX back-off for NFS4ERR_DELAY and NFS4ERR_GRACE), the results read in turn, the
// NFS4ERR statuses mapped to result codes, and fattr4 decoded into nx_attr.
#include <stdlib.h>
#include <string.h>

#include "client/v4.h"

namespace {

// Ties a wire status to its printed name and to the client's result code, so the text and the code
// that v4_fail_op records come from the same row.
struct nfs4stat_row {
  uint32_t st;
  const char *name;
  int code;
};

// Several statuses share one code: STALE, BADHANDLE and FHEXPIRED all become NX_ESTALE, and DELAY,
// EXPIRED and BAD_STATEID all become NX_ESERVER. A caller that must tell them apart has to look at
// op_status, not at the returned code.
constexpr nfs4stat_row kStatRows[] = {
    {NFS4_OK, "NFS4_OK", NX_OK},
    {NFS4ERR_PERM, "NFS4ERR_PERM", NX_EACCES},
    {NFS4ERR_NOENT, "NFS4ERR_NOENT", NX_ENOENT},
    {NFS4ERR_IO, "NFS4ERR_IO", NX_ESERVER},
    {NFS4ERR_NXIO, "NFS4ERR_NXIO", NX_ENOENT},
    {NFS4ERR_ACCESS, "NFS4ERR_ACCESS", NX_EACCES},
    {NFS4ERR_EXIST, "NFS4ERR_EXIST", NX_ESERVER},
    {NFS4ERR_XDEV, "NFS4ERR_XDEV", NX_ESERVER},
    {NFS4ERR_NOTDIR, "NFS4ERR_NOTDIR", NX_ENOTDIR},
    {NFS4ERR_ISDIR, "NFS4ERR_ISDIR", NX_EISDIR},
    {NFS4ERR_INVAL, "NFS4ERR_INVAL", NX_EPROTO},
    {NFS4ERR_FBIG, "NFS4ERR_FBIG", NX_ESERVER},
    {NFS4ERR_NOSPC, "NFS4ERR_NOSPC", NX_ESERVER},
    {NFS4ERR_ROFS, "NFS4ERR_ROFS", NX_EACCES},
    {NFS4ERR_MLINK, "NFS4ERR_MLINK", NX_ESERVER},
    {NFS4ERR_NAMETOOLONG, "NFS4ERR_NAMETOOLONG", NX_EPROTO},
    {NFS4ERR_NOTEMPTY, "NFS4ERR_NOTEMPTY", NX_ESERVER},
    {NFS4ERR_DQUOT, "NFS4ERR_DQUOT", NX_ESERVER},
    {NFS4ERR_STALE, "NFS4ERR_STALE", NX_ESTALE},
    {NFS4ERR_BADHANDLE, "NFS4ERR_BADHANDLE", NX_ESTALE},
    {NFS4ERR_BAD_COOKIE, "NFS4ERR_BAD_COOKIE", NX_EPROTO},
    {NFS4ERR_NOTSUPP, "NFS4ERR_NOTSUPP", NX_ENOTSUP},
    {NFS4ERR_TOOSMALL, "NFS4ERR_TOOSMALL", NX_EPROTO},
    {NFS4ERR_SERVERFAULT, "NFS4ERR_SERVERFAULT", NX_ESERVER},
    {NFS4ERR_BADTYPE, "NFS4ERR_BADTYPE", NX_EPROTO},
    {NFS4ERR_DELAY, "NFS4ERR_DELAY", NX_ESERVER},
    {NFS4ERR_SAME, "NFS4ERR_SAME", NX_EPROTO},
    {NFS4ERR_DENIED, "NFS4ERR_DENIED", NX_EACCES},
    {NFS4ERR_EXPIRED, "NFS4ERR_EXPIRED", NX_ESERVER},
    {NFS4ERR_LOCKED, "NFS4ERR_LOCKED", NX_EACCES},
    {NFS4ERR_GRACE, "NFS4ERR_GRACE", NX_ESERVER},
    {NFS4ERR_FHEXPIRED, "NFS4ERR_FHEXPIRED", NX_ESTALE},
    {NFS4ERR_SHARE_DENIED, "NFS4ERR_SHARE_DENIED", NX_EACCES},
    {NFS4ERR_WRONGSEC, "NFS4ERR_WRONGSEC", NX_EAUTH},
    {NFS4ERR_CLID_INUSE, "NFS4ERR_CLID_INUSE", NX_ESERVER},
    {NFS4ERR_RESOURCE, "NFS4ERR_RESOURCE", NX_ELIMIT},
    {NFS4ERR_MOVED, "NFS4ERR_MOVED", NX_ENOENT},
    {NFS4ERR_NOFILEHANDLE, "NFS4ERR_NOFILEHANDLE", NX_EPROTO},
    {NFS4ERR_MINOR_VERS_MISMATCH, "NFS4ERR_MINOR_VERS_MISMATCH", NX_ENOTSUP},
    {NFS4ERR_STALE_CLIENTID, "NFS4ERR_STALE_CLIENTID", NX_ESERVER},
    {NFS4ERR_STALE_STATEID, "NFS4ERR_STALE_STATEID", NX_ESERVER},
    {NFS4ERR_OLD_STATEID, "NFS4ERR_OLD_STATEID", NX_ESERVER},
    {NFS4ERR_BAD_STATEID, "NFS4ERR_BAD_STATEID", NX_ESERVER},
    {NFS4ERR_BAD_SEQID, "NFS4ERR_BAD_SEQID", NX_EPROTO},
    {NFS4ERR_NOT_SAME, "NFS4ERR_NOT_SAME", NX_EPROTO},
    {NFS4ERR_LOCK_RANGE, "NFS4ERR_LOCK_RANGE", NX_EPROTO},
    {NFS4ERR_SYMLINK, "NFS4ERR_SYMLINK", NX_ENOTDIR},
    {NFS4ERR_RESTOREFH, "NFS4ERR_RESTOREFH", NX_EPROTO},
    {NFS4ERR_LEASE_MOVED, "NFS4ERR_LEASE_MOVED", NX_ESERVER},
    {NFS4ERR_ATTRNOTSUPP, "NFS4ERR_ATTRNOTSUPP", NX_ENOTSUP},
    {NFS4ERR_NO_GRACE, "NFS4ERR_NO_GRACE", NX_ESERVER},
    {NFS4ERR_RECLAIM_BAD, "NFS4ERR_RECLAIM_BAD", NX_ESERVER},
    {NFS4ERR_RECLAIM_CONFLICT, "NFS4ERR_RECLAIM_CONFLICT", NX_ESERVER},
    {NFS4ERR_BADXDR, "NFS4ERR_BADXDR", NX_EPROTO},
    {NFS4ERR_LOCKS_HELD, "NFS4ERR_LOCKS_HELD", NX_ESERVER},
    {NFS4ERR_OPENMODE, "NFS4ERR_OPENMODE", NX_EACCES},
    {NFS4ERR_BADOWNER, "NFS4ERR_BADOWNER", NX_EPROTO},
    {NFS4ERR_BADCHAR, "NFS4ERR_BADCHAR", NX_ECHARSET},
    {NFS4ERR_BADNAME, "NFS4ERR_BADNAME", NX_ECHARSET},
    {NFS4ERR_BAD_RANGE, "NFS4ERR_BAD_RANGE", NX_EPROTO},
    {NFS4ERR_LOCK_NOTSUPP, "NFS4ERR_LOCK_NOTSUPP", NX_ENOTSUP},
    {NFS4ERR_OP_ILLEGAL, "NFS4ERR_OP_ILLEGAL", NX_ENOTSUP},
};

const nfs4stat_row *find_stat(uint32_t st) {
  for (const auto &r : kStatRows)
    if (r.st == st) return &r;
  return nullptr;
}

constexpr size_t kMaxTag = 64;

} // namespace

// A status without a row counts as a server failure, so an unknown number cannot pass for success.
int nx_code_from_nfs4stat(uint32_t st) {
  const nfs4stat_row *r = find_stat(st);
  return r ? r->code : NX_ESERVER;
}

// Unknown statuses get a generic word instead of NULL, because the result goes straight into a
// "%s".
const char *nfs4stat_name(uint32_t st) {
  const nfs4stat_row *r = find_stat(st);
  return r ? r->name : "nfsstat4";
}

int v4_fail_op(nx_sess *s, uint32_t op, uint32_t st) {
  return nx_fail(s, nx_code_from_nfs4stat(st), "%s: %s", nx_op4_name(op), nfs4stat_name(st));
}

// Both members start out empty, so the destructor can free the buffer even when v4_call returns
// before anything was sent.
v4_res::v4_res() {
  nbuf_init(&rep);
  xd_init(&d, nullptr, 0);
}

v4_res::~v4_res() {
  nbuf_free(&rep);
}

// A failed header status still returns NX_OK here: the results that follow tell which operation
// failed. The counters are reset because v4_call reads a new reply into the same record on each
// resend.
int v4_res_head(nx_sess *s, v4_res *r) {
  r->status = xd_u32(&r->d);
  // The tag's content is not used, but it lies between the status and the count and has to be read
  // past.
  size_t tagn = 0;
  (void)xd_opaque(&r->d, &tagn, kMaxTag);
  r->nres = xd_u32(&r->d);
  r->seen = 0;
  r->op = 0;
  r->op_status = 0;
  // One check covers all three reads above, as the decoder keeps its error.
  if (!xd_ok(&r->d)) return limit_or_proto(s, &r->d, "COMPOUND");
  return NX_OK;
}

// NX_OK means only that a reply with a readable header arrived. Whether the operations worked is
// learned from v4_res_next, called once for each operation in the order they were encoded.
int v4_call(nx_sess *s, v4_args *a, v4_res *r, int64_t deadline, bool busy_wait) {
  if (a->refused)
    return nx_fail(s, NX_ENOTSUP, "COMPOUND: an operation outside the read-only table");
  // The encoders return nothing, so a failed allocation while appending shows up only in this
  // flag. Sending would put a truncated request on the wire.
  if (a->b.oom) return nx_fail(s, NX_ENOMEM, "out of memory");
  for (int attempt = 0;;) {
    // The same encoded bytes and the same absolute deadline serve each attempt, so resending does
    // not extend the caller's time.
    int rc =
        rpc_until(s, PROG_NFS, NFSPROC4_COMPOUND, s->nfs_port, 0, deadline, &a->b, &r->rep, &r->d);
    if (rc == NX_OK) rc = v4_res_head(s, r);
    if (rc != NX_OK) return rc;
    // A COMPOUND stops at its first failing operation and the header repeats that status, so a
    // DELAY from any operation in it is seen here without reading the results.
    const bool busy = r->status == NFS4ERR_DELAY || r->status == NFS4ERR_GRACE;
    if (!busy || !busy_wait) return NX_OK;
    if (!busy_retry(s, &attempt)) {
      if (nx_cancelled()) return fail_cancelled(s);
      return NX_OK; // the caller meets the status in the results
    }
  }
}

// Results carry no length, so the caller must decode the whole body of one before asking for the
// next. Example: PUTFH, LOOKUP, GETFH on a missing name gives two results; PUTFH returns NX_OK,
// LOOKUP returns NX_ENOENT, and the caller stops there.
int v4_res_next(nx_sess *s, v4_res *r, uint32_t op) {
  if (r->seen >= r->nres) {
    // The results end early only at a failure, which the header's status tells.
    if (r->status != NFS4_OK) {
      // No result was read, yet op and op_status are filled in, so a caller that inspects them
      // sees the header's failure instead of the previous operation's NFS4_OK.
      r->op = op;
      r->op_status = r->status;
      return v4_fail_op(s, op, r->status);
    }
    return nx_fail(s, NX_EPROTO, "COMPOUND: no result for %s", nx_op4_name(op));
  }
  r->seen++;
  r->op = xd_u32(&r->d);
  r->op_status = xd_u32(&r->d);
  // Checked before the values are compared, since a truncated reply would otherwise be reported as
  // a wrong operation or a server status.
  if (!xd_ok(&r->d)) return limit_or_proto(s, &r->d, nx_op4_name(op));
  // A server that does not know an operation answers with this number in place of the one sent.
  // Testing it before the mismatch below reports "not supported" under the operation's own name.
  if (r->op == OP4_ILLEGAL) return v4_fail_op(s, op, NFS4ERR_OP_ILLEGAL);
  if (r->op != op)
    return nx_fail(s, NX_EPROTO, "COMPOUND: a result of %s where %s was sent", nx_op4_name(r->op),
                   nx_op4_name(op));
  if (r->op_status != NFS4_OK) return v4_fail_op(s, op, r->op_status);
  return NX_OK;
}

// ---- fattr4 ----------------------------------------------------------------------

namespace {

// Gives the position within a word only; the caller picks the word. Attribute 33 becomes 1u << 1
// and belongs in the second word.
constexpr uint32_t bit(uint32_t attr) {
  return 1u << (attr % 32);
}

// Only attributes numbered below 32 may go here, and those from 32 to 63 in kObjWord1; in the
// wrong word the bit would request another attribute. Whatever is requested also needs a case in
// dec_value, or dec4_fattr rejects the reply.
constexpr uint32_t kObjWord0 = bit(FATTR4_TYPE) | bit(FATTR4_CHANGE) | bit(FATTR4_SIZE) |
                               bit(FATTR4_FSID) | bit(FATTR4_FILEID);
constexpr uint32_t kObjWord1 = bit(FATTR4_MODE) | bit(FATTR4_NUMLINKS) | bit(FATTR4_OWNER) |
                               bit(FATTR4_OWNER_GROUP) | bit(FATTR4_SPACE_USED) |
                               bit(FATTR4_TIME_ACCESS) | bit(FATTR4_TIME_METADATA) |
                               bit(FATTR4_TIME_MODIFY);

constexpr size_t kMaxAttrVals = 8192;
constexpr size_t kMaxOwner = 1024;
constexpr uint32_t kNobody = 65534;

// A numeric owner ("1000", or "1000@domain") as its id; "root" as 0; anything else
// as nobody.
uint32_t owner_id(const unsigned char *p, size_t n) {
  size_t end = 0;
  while (end < n && p[end] != '@')
    end++;
  if (end == 4 && memcmp(p, "root", 4) == 0) return 0;
  // Ten digits are enough for the largest 32-bit id, 4294967295, and keep v far from overflowing.
  // An empty part, as in "@domain", is nobody too.
  if (end == 0 || end > 10) return kNobody;
  uint64_t v = 0;
  for (size_t i = 0; i < end; i++) {
    if (p[i] < '0' || p[i] > '9') return kNobody;
    v = v * 10 + (p[i] - '0');
  }
  // "4294967296" also has ten digits; cutting it to 32 bits would give 0, which is root.
  return v > 0xFFFFFFFFull ? kNobody : static_cast<uint32_t>(v);
}

void dec_time(xdec *d, uint32_t *sec, uint32_t *nsec) {
  const uint64_t s = xd_u64(d);
  *sec = static_cast<uint32_t>(s);
  *nsec = xd_u32(d);
}

// One attribute's value into out; false for an attribute it cannot read.
bool dec_value(xdec *d, uint32_t attr, v4_attrs *out) {
  nx_attr &a = out->a;
  size_t n = 0;
  // Values follow one another without lengths or numbers, so each case must consume exactly its
  // attribute's width, even when the value is dropped. One wrong width would shift all the values
  // after it.
  switch (attr) {
  case FATTR4_SUPPORTED_ATTRS: {
    const uint32_t words = xd_u32(d);
    if (words > 8) return false;
    for (uint32_t i = 0; i < words; i++)
      (void)xd_u32(d);
    return true;
  }
  case FATTR4_TYPE:
    a.type = xd_u32(d);
    out->has_type = true;
    return true;
  case FATTR4_FH_EXPIRE_TYPE:
  case FATTR4_MAXNAME:
    (void)xd_u32(d);
    return true;
  case FATTR4_LINK_SUPPORT:
    // Bits are only ever set here; a false answer leaves the zero that dec4_fattr put there.
    if (xd_bool(d)) out->fsprops |= 0x1; // FSF3_LINK
    return true;
  case FATTR4_SYMLINK_SUPPORT:
    if (xd_bool(d)) out->fsprops |= 0x2; // FSF3_SYMLINK
    return true;
  case FATTR4_HOMOGENEOUS:
    if (xd_bool(d)) out->fsprops |= 0x8; // FSF3_HOMOGENEOUS
    return true;
  case FATTR4_CANSETTIME:
    if (xd_bool(d)) out->fsprops |= 0x10; // FSF3_CANSETTIME
    return true;
  case FATTR4_NAMED_ATTR:
  case FATTR4_UNIQUE_HANDLES:
  case FATTR4_CASE_INSENSITIVE:
  case FATTR4_CASE_PRESERVING:
  case FATTR4_CHOWN_RESTRICTED:
  case FATTR4_NO_TRUNC:
    (void)xd_bool(d);
    return true;
  case FATTR4_CHANGE:
    out->change = xd_u64(d);
    out->has_change = true;
    return true;
  case FATTR4_SIZE:
    a.size = xd_u64(d);
    return true;
  case FATTR4_FSID:
    // Both halves are kept as well as the folded id, because different pairs can fold to the same
    // number and the export walk compares the pair. The fold swaps the minor's halves: major 5 and
    // minor 1 give 0x100000005.
    out->fsid_major = xd_u64(d);
    out->fsid_minor = xd_u64(d);
    // One 64-bit id, as fattr3 carries it: the minor number in the high half.
    a.fsid = out->fsid_major ^ (out->fsid_minor << 32 | out->fsid_minor >> 32);
    return true;
  case FATTR4_LEASE_TIME:
    out->lease_s = xd_u32(d);
    return true;
  case FATTR4_RDATTR_ERROR:
    out->rdattr_error = xd_u32(d);
    return true;
  case FATTR4_FILEHANDLE: {
    // The limit is the array's own size, which keeps the copy below within it.
    const unsigned char *p = xd_opaque(d, &n, sizeof out->fh.d);
    if (!p) return true; // the decoder's error tells
    memcpy(out->fh.d, p, n);
    out->fh.n = static_cast<uint32_t>(n);
    out->has_fh = true;
    return true;
  }
  case FATTR4_FILEID:
    a.fileid = xd_u64(d);
    return true;
  case FATTR4_MAXFILESIZE:
    out->maxfilesize = xd_u64(d);
    return true;
  case FATTR4_MAXREAD:
    out->maxread = xd_u64(d);
    return true;
  case FATTR4_MAXWRITE:
    out->maxwrite = xd_u64(d);
    return true;
  case FATTR4_MODE:
    a.mode = xd_u32(d) & 07777;
    return true;
  case FATTR4_NUMLINKS:
    a.nlink = xd_u32(d);
    return true;
  case FATTR4_OWNER:
  case FATTR4_OWNER_GROUP: {
    const unsigned char *p = xd_opaque(d, &n, kMaxOwner);
    // Nothing is stored, and dec4_fattr then fails on the decoder's error.
    if (!p) return true;
    (attr == FATTR4_OWNER ? a.uid : a.gid) = owner_id(p, n);
    return true;
  }
  case FATTR4_RAWDEV:
    (void)xd_u32(d);
    (void)xd_u32(d);
    return true;
  case FATTR4_SPACE_USED:
    a.used = xd_u64(d);
    return true;
  case FATTR4_TIME_ACCESS:
    dec_time(d, &a.atime_s, &a.atime_ns);
    return true;
  case FATTR4_TIME_METADATA:
    dec_time(d, &a.ctime_s, &a.ctime_ns);
    return true;
  case FATTR4_TIME_MODIFY:
    dec_time(d, &a.mtime_s, &a.mtime_ns);
    return true;
  case FATTR4_TIME_DELTA:
    (void)xd_u64(d);
    (void)xd_u32(d);
    return true;
  case FATTR4_MOUNTED_ON_FILEID:
    (void)xd_u64(d);
    return true;
  default:
    // An unknown attribute has an unknown width, so nothing after it could be located and decoding
    // has to stop.
    return false;
  }
}

} // namespace

const v4_bitmap2 v4_obj_attrs = {{kObjWord0, kObjWord1}};
// RDATTR_ERROR lets the server report trouble with one entry without failing the whole READDIR.
// The handle is what lets the export walk descend into a folder without a LOOKUP.
const v4_bitmap2 v4_entry_attrs = {
    {kObjWord0 | bit(FATTR4_RDATTR_ERROR) | bit(FATTR4_FILEHANDLE), kObjWord1}};
const v4_bitmap2 v4_fs_attrs = {
    {kObjWord0 | bit(FATTR4_LINK_SUPPORT) | bit(FATTR4_SYMLINK_SUPPORT) | bit(FATTR4_LEASE_TIME) |
         bit(FATTR4_CANSETTIME) | bit(FATTR4_HOMOGENEOUS) | bit(FATTR4_MAXFILESIZE) |
         bit(FATTR4_MAXREAD) | bit(FATTR4_MAXWRITE),
     kObjWord1}};

int dec_fh4(xdec *d, nx_fh *fh) {
  size_t n = 0;
  const unsigned char *p = xd_opaque(d, &n, sizeof fh->d);
  // On failure *fh is left as it was.
  if (!p || !xd_ok(d)) return 0;
  memcpy(fh->d, p, n);
  fh->n = static_cast<uint32_t>(n);
  return 1;
}

// fattr4: a bitmap4, then the values of the attributes it names in number order, in an
// opaque of their own.
bool dec4_fattr(xdec *d, v4_attrs *out) {
  *out = v4_attrs{};
  // The cap matches the size of w below, so the loop cannot write past it. Clearing *out first
  // means that fields the reply does not mention read as zero or false.
  const uint32_t words = xd_u32(d);
  if (!xd_ok(d) || words > 8) return false;
  uint32_t w[8] = {};
  for (uint32_t i = 0; i < words; i++)
    w[i] = xd_u32(d);
  size_t n = 0;
  const unsigned char *vals = xd_opaque(d, &n, kMaxAttrVals);
  if (!vals || !xd_ok(d)) return false;
  // A second decoder limited to the n bytes of values keeps a bad value from reading on into
  // whatever follows the fattr4 in the reply.
  xdec v;
  xd_init(&v, vals, n);
  // Low bits of low words come first, which is the order of the values on the wire. Word 1, bit 4
  // is attribute 36.
  for (uint32_t i = 0; i < words; i++)
    for (uint32_t b = 0; b < 32; b++)
      if ((w[i] >> b & 1u) != 0 && !dec_value(&v, i * 32 + b, out)) return false;
  // Bytes left over mean that the bitmap and the values disagree, so none of the decoded fields
  // can be relied on.
  if (!xd_ok(&v) || v.off != n) return false;
  // A missing type is accepted here; callers that need one test has_type themselves.
  if (out->has_type && (out->a.type < NF3REG || out->a.type > NF3FIFO)) return false;
  return true;
}
