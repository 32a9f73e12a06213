// READ helpers shared by the reading tests: a file of known content served by the
// scripted transport, READ reply bodies, and the READ calls a script saw.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "client/test_support.h"

namespace kvtest {

inline unsigned char content(uint64_t off) {
  return static_cast<unsigned char>(off * 7 + off / 256 + 13);
}

struct read_req {
  bytes fh;
  uint64_t off = 0;
  uint32_t count = 0;
  bool operator==(const read_req &o) const = default;
};

inline read_req read_args(const parsed_call &c) {
  read_req r;
  xdec d = c.args();
  size_t n = 0;
  const unsigned char *p = xd_opaque(&d, &n, 64);
  if (p) r.fh.assign(p, p + n);
  r.off = xd_u64(&d);
  r.count = xd_u32(&d);
  EXPECT_TRUE(xd_ok(&d));
  return r;
}

// The READ a call asks for: a v3 READ, or a v4 COMPOUND of PUTFH and READ (then
// *anonymous says whether it carries the all-zero stateid); nothing for any other call.
inline std::optional<read_req> read_of(const parsed_call &c, bool *anonymous = nullptr) {
  if (c.prog != PROG_NFS) return std::nullopt;
  if (c.vers == 3) {
    if (c.proc != NFS3_READ) return std::nullopt;
    return read_args(c);
  }
  if (c.vers != 4 || c.proc != NFSPROC4_COMPOUND) return std::nullopt;
  xdec d = c.args();
  size_t n = 0;
  (void)xd_opaque(&d, &n, 64); // tag
  (void)xd_u32(&d);            // minor version
  if (xd_u32(&d) != 2 || xd_u32(&d) != OP4_PUTFH) return std::nullopt;
  read_req r;
  const unsigned char *p = xd_opaque(&d, &n, 128);
  if (p) r.fh.assign(p, p + n);
  if (xd_u32(&d) != OP4_READ) return std::nullopt;
  const uint32_t seqid = xd_u32(&d);
  const unsigned char *other = xd_opaque_fixed(&d, 12);
  r.off = xd_u64(&d);
  r.count = xd_u32(&d);
  if (!xd_ok(&d) || !other) return std::nullopt;
  if (anonymous)
    *anonymous = seqid == 0 && std::all_of(other, other + 12, [](unsigned char b) { return !b; });
  return r;
}

// READ result body carrying `got` content bytes from `off`; the count word may differ.
inline bytes read_body(uint64_t off, uint32_t got, bool eof,
                       std::optional<uint32_t> count_word = {}) {
  bytes data(got);
  for (uint32_t i = 0; i < got; i++)
    data[i] = content(off + i);
  nx_attr fa = make_attr(NF3REG, 0, 7);
  xb x;
  x.u32(NFS3_OK)
      .post_attr(&fa)
      .u32(count_word.value_or(got))
      .boolean(eof)
      .opaque(data.data(), data.size());
  return x.get();
}

// A server holding a file of `size` content bytes; at most `cap` bytes per reply.
inline responder file_server(uint64_t size, uint32_t cap = UINT32_MAX) {
  return [size, cap](const parsed_call &c, const bytes &) {
    read_req r = read_args(c);
    uint64_t left = r.off >= size ? 0 : size - r.off;
    uint32_t got = static_cast<uint32_t>(std::min<uint64_t>({left, r.count, cap}));
    return answer{TX_OK, cat(accepted(c.xid), read_body(r.off, got, r.off + got >= size)), {}};
  };
}

inline responder status_reply(uint32_t st) {
  return [st](const parsed_call &c, const bytes &) {
    return answer{TX_OK, cat(accepted(c.xid), nfs_err(st)), {}};
  };
}

inline std::vector<read_req> reads_of(const script_tx &t) {
  std::vector<read_req> v;
  for (size_t i = 0; i < t.ncalls(); i++) {
    parsed_call c = t.parsed(i);
    if (c.proc == NFS3_READ) v.push_back(read_args(c));
  }
  return v;
}

inline bytes expected(uint64_t off, size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = content(off + i);
  return b;
}

inline const nx_fh kFile = make_fh("file-1");
inline const bytes kFileBytes(kFile.d, kFile.d + kFile.n);

inline read_req rq(uint64_t off, uint32_t count, const bytes &fh = kFileBytes) {
  return read_req{fh, off, count};
}

} // namespace kvtest
