// NFS v4.0 attributes of the simulated server: the bitmap4 a client asks with and the
// fattr4 it gets back, values in attribute-number order, the same facts as fattr3.
#include "sim/v4.h"
#include "wire/protocol.h"

namespace {

// Turns a requested attribute bitmap into a reply holding a bitmap and an opaque block of values.
// Decoding keeps two 32-bit words, enough for attributes 0 to 63. Encoding masks the request with
// the compile-time set of supported attributes, drops trailing zero words, then writes one value
// for each bit left. The values carry no tags, so the reply bitmap and the ascending order are all
// a client has to parse them by.
constexpr uint32_t kMaxRead = 1048576;
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFFFFFull;

// Every entry needs a case in put_value: one without it would be announced in the bitmap but write
// no bytes, shifting every later value.
constexpr uint32_t kSupported[] = {
    FATTR4_SUPPORTED_ATTRS,
    FATTR4_TYPE,
    FATTR4_FH_EXPIRE_TYPE,
    FATTR4_CHANGE,
    FATTR4_SIZE,
    FATTR4_LINK_SUPPORT,
    FATTR4_SYMLINK_SUPPORT,
    FATTR4_NAMED_ATTR,
    FATTR4_FSID,
    FATTR4_UNIQUE_HANDLES,
    FATTR4_LEASE_TIME,
    FATTR4_RDATTR_ERROR,
    FATTR4_CANSETTIME,
    FATTR4_CASE_INSENSITIVE,
    FATTR4_CASE_PRESERVING,
    FATTR4_CHOWN_RESTRICTED,
    FATTR4_FILEHANDLE,
    FATTR4_FILEID,
    FATTR4_HOMOGENEOUS,
    FATTR4_MAXFILESIZE,
    FATTR4_MAXNAME,
    FATTR4_MAXREAD,
    FATTR4_MAXWRITE,
    FATTR4_MODE,
    FATTR4_NO_TRUNC,
    FATTR4_NUMLINKS,
    FATTR4_OWNER,
    FATTR4_OWNER_GROUP,
    FATTR4_RAWDEV,
    FATTR4_SPACE_USED,
    FATTR4_TIME_ACCESS,
    FATTR4_TIME_DELTA,
    FATTR4_TIME_METADATA,
    FATTR4_TIME_MODIFY,
    FATTR4_MOUNTED_ON_FILEID,
};

constexpr v4_bitmap supported_bitmap() {
  v4_bitmap b{{0, 0}, 2};
  // Attribute 55, for example, sets bit 23 of word 1. A number of 64 or more would index past w
  // and fail to compile, as kAll is constexpr.
  for (uint32_t a : kSupported)
    b.w[a / 32] |= 1u << (a % 32);
  return b;
}
constexpr v4_bitmap kAll = supported_bitmap();

bool has(const v4_bitmap &b, uint32_t attr) {
  // The nw test comes first, so a word outside the bitmap's count reads as unset.
  return attr / 32 < b.nw && (b.w[attr / 32] >> (attr % 32) & 1u) != 0;
}

void put_time(xenc *e, uint32_t s, uint32_t ns) {
  xe_u64(e, s);
  xe_u32(e, ns);
}

void put_bitmap(xenc *e, const v4_bitmap &b) {
  xe_u32(e, b.nw);
  for (uint32_t i = 0; i < b.nw && i < 2; i++)
    xe_u32(e, b.w[i]);
}

// One attribute's value in XDR.
void put_value(xenc *e, uint32_t attr, const v4_attr_src &a) {
  bool dir = a.type == NF3DIR;
  switch (attr) {
  case FATTR4_SUPPORTED_ATTRS:
    put_bitmap(e, kAll);
    break;
  case FATTR4_TYPE:
    xe_u32(e, a.type);
    break;
  case FATTR4_FH_EXPIRE_TYPE:
    xe_u32(e, 0);
    break; // FH4_PERSISTENT
  case FATTR4_CHANGE:
    xe_u64(e, a.change);
    break;
  case FATTR4_SIZE:
    xe_u64(e, a.size);
    break;
  case FATTR4_LINK_SUPPORT:
  case FATTR4_SYMLINK_SUPPORT:
  case FATTR4_UNIQUE_HANDLES:
  case FATTR4_CANSETTIME:
  case FATTR4_CASE_PRESERVING:
  case FATTR4_CHOWN_RESTRICTED:
  case FATTR4_HOMOGENEOUS:
  case FATTR4_NO_TRUNC:
    xe_u32(e, 1);
    break;
  case FATTR4_NAMED_ATTR:
  case FATTR4_CASE_INSENSITIVE:
    xe_u32(e, 0);
    break;
  case FATTR4_FSID:
    xe_u64(e, a.fsid_major);
    xe_u64(e, a.fsid_minor);
    break;
  case FATTR4_LEASE_TIME:
    xe_u32(e, a.lease_s);
    break;
  case FATTR4_RDATTR_ERROR:
    xe_u32(e, NFS4_OK);
    break;
  case FATTR4_FILEHANDLE:
    xe_opaque(e, a.fh, a.fhn);
    break;
  case FATTR4_FILEID:
    xe_u64(e, a.fileid);
    break;
  case FATTR4_MAXFILESIZE:
    xe_u64(e, kMaxFileSize);
    break;
  case FATTR4_MAXNAME:
    xe_u32(e, 255);
    break;
  case FATTR4_MAXREAD:
  case FATTR4_MAXWRITE:
    xe_u64(e, kMaxRead);
    break;
  case FATTR4_MODE:
    xe_u32(e, dir ? 0755 : a.type == NF3LNK ? 0777 : 0644);
    break;
  case FATTR4_NUMLINKS:
    xe_u32(e, dir ? 2 : 1);
    break;
  case FATTR4_OWNER:
  case FATTR4_OWNER_GROUP:
    xe_string(e, "0");
    break; // numeric, as AUTH_SYS servers send
  case FATTR4_RAWDEV:
    xe_u32(e, 0);
    xe_u32(e, 0);
    break;
  case FATTR4_SPACE_USED:
    xe_u64(e, dir ? 0 : a.size);
    break;
  case FATTR4_TIME_ACCESS:
    // No access time is tracked, so the modification seconds stand in, with zero nanoseconds.
    put_time(e, a.mtime, 0);
    break;
  case FATTR4_TIME_METADATA:
    put_time(e, a.ctime, a.ctime_ns);
    break;
  case FATTR4_TIME_DELTA:
    put_time(e, 0, 1);
    break;
  case FATTR4_TIME_MODIFY:
    put_time(e, a.mtime, a.mtime_ns);
    break;
  case FATTR4_MOUNTED_ON_FILEID:
    xe_u64(e, a.mounted_on_fileid);
    break;
  default:
    break;
  }
}

} // namespace

bool v4_bitmap_decode(xdec *d, v4_bitmap *out) {
  *out = v4_bitmap{};
  uint32_t n = xd_u32(d);
  // The cap bounds the loop below against a huge count; zero words is valid and gives an empty
  // bitmap.
  if (!xd_ok(d) || n > 64) return false;
  for (uint32_t i = 0; i < n; i++) {
    // Extra words are still consumed, leaving the decoder at the field after the bitmap.
    uint32_t w = xd_u32(d);
    if (i < 2) out->w[i] = w;
  }
  out->nw = n < 2 ? n : 2;
  return xd_ok(d) != 0;
}

void v4_fattr_encode(xenc *e, const v4_bitmap &want, const v4_attr_src &a) {
  v4_bitmap got{{want.w[0] & kAll.w[0], want.w[1] & kAll.w[1]}, want.nw};
  // A request of {0x18, 0} with nw 2 (change and size) is answered with one word and 16 bytes of
  // values. If nothing matches, nw reaches 0 and the opaque is empty.
  while (got.nw > 0 && got.w[got.nw - 1] == 0)
    got.nw--;
  put_bitmap(e, got);
  // The values go into an opaque: encode them apart, then add them with their length.
  nbuf vals{};
  xenc ve{&vals};
  for (uint32_t attr = 0; attr < 64; attr++)
    if (has(got, attr)) put_value(&ve, attr, a);
  // A failed allocation in the scratch buffer must be passed on, or the caller would see a
  // truncated value block as success.
  if (vals.oom) e->b->oom = 1;
  xe_opaque(e, vals.p, vals.n);
  nbuf_free(&vals);
}
