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
  for (size_t i = 0; i < t.ncalls(); i++)
    if (std::optional<read_req> r = read_of(t.parsed(i))) v.push_back(*r);
  return v;
}

// Whether the call is a READ, of either version.
inline bool is_read(const bytes &req) {
  return read_of(parse_call(req)).has_value();
}

// Answers a v4 COMPOUND of PUTFH and READ through a responder written for v3: the
// responder sees the same READ as a v3 call, and its reply becomes the COMPOUND's (a
// success with its eof and data, or its status as READ's, PUTFH having succeeded). Every
// other call, and a reply that is no READ result, passes unchanged. For script_tx::adapt.
inline answer v4_reads_as_v3(const parsed_call &c, const bytes &req, const responder &r) {
  const std::optional<read_req> rd = c.vers == 4 ? read_of(c) : std::nullopt;
  if (!rd) return r(c, req);
  parsed_call c3 = c;
  c3.vers = 3;
  c3.proc = NFS3_READ;
  xb args;
  args.opaque(rd->fh.data(), rd->fh.size()).u64(rd->off).u32(rd->count);
  c3.arg_bytes = args.get();
  answer a = r(c3, req);
  constexpr size_t kHead = 24; // the accepted reply header of accepted()
  if (a.rc != TX_OK || a.reply.size() < kHead + 4) return a;
  xdec d;
  xd_init(&d, a.reply.data() + kHead, a.reply.size() - kHead);
  const uint32_t st = xd_u32(&d);
  xb x;
  x.raw(bytes(a.reply.begin(), a.reply.begin() + kHead));
  x.u32(st).u32(0).u32(2).u32(OP4_PUTFH).u32(NFS4_OK).u32(OP4_READ).u32(st);
  if (st == NFS3_OK) {
    if (xd_bool(&d)) (void)xd_opaque_fixed(&d, 84); // post-op attributes
    (void)xd_u32(&d);                               // count
    const bool eof = xd_bool(&d);
    size_t n = 0;
    const unsigned char *p = xd_opaque(&d, &n, 1 << 24);
    if (!xd_ok(&d)) return a;
    x.boolean(eof).opaque(p, n);
  }
  a.reply = x.get();
  return a;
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

// The simulated server's bytes [off, off + n) of a file without text: a rule mixing the
// offset and the file id.
inline bytes sim_bytes(uint64_t fileid, uint64_t off, size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) {
    const uint64_t o = off + i;
    b[i] = static_cast<unsigned char>((7 * o + o / 256 + 31 * fileid) % 256);
  }
  return b;
}

// Connects `s` (its transport and options set) to the simulated server's TCP front on
// the front's fixed ports, mounts /export and resolves `file` into *fh and *a.
template <class Front>
void connect_front(nx_sess &s, const Front &front, const char *file, nx_fh *fh, nx_attr *a) {
  s.opt.fixed_mount_port = front.mount_port();
  s.opt.fixed_nfs_port = front.nfs_port();
  sleeps().clear();
  ASSERT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 5000, 0), NX_OK) << s.last_err;
  ASSERT_EQ(nx_mount(&s, "/export"), NX_OK) << s.last_err;
  ASSERT_EQ(nx_resolve(&s, file, fh, a), NX_OK) << s.last_err;
}

// The read-ahead tests' file and window: READs of 128 KiB, a window of 8 of them, and a
// file of 4 MiB and a bit, so that its last READ is short.
constexpr uint32_t kRaReadSize = 131072;
constexpr int kRaWindow = 1048576;
constexpr uint64_t kRaFileSize = 4194304 + 1234;

// A session reading kFile with read-ahead over the scripted transport.
struct ra_session : script_session {
  // vers 4: the session speaks NFS v4.0, its READs answered by the same v3 responders.
  explicit ra_session(int window = kRaWindow, bool lanes = true, int vers = 3) {
    if (lanes) t.with_lanes();
    if (vers == 4) {
      s.vers = 4;
      t.adapt = v4_reads_as_v3;
    }
    s.opt.readahead = window;
    s.opt.rsize_override = kRaReadSize;
    t.fallback = file_server(kRaFileSize);
    sleeps().clear();
  }
  // Reads [off, off + n) of kFile and checks the bytes; the result of nx_read.
  int64_t read(uint64_t off, uint32_t n, uint64_t size = kRaFileSize) {
    bytes buf(n, 0xEE);
    int64_t r = nx_read(&s, &kFile, size, off, buf.data(), n, nullptr, nullptr);
    if (r > 0) {
      buf.resize(static_cast<size_t>(r));
      EXPECT_TRUE(buf == expected(off, buf.size())) << "read at " << off << " of " << n;
    }
    return r;
  }
  int advise(uint64_t off, uint64_t len) { return nx_ra_advise(&s, &kFile, kRaFileSize, off, len); }
  // READs sent as the read itself, not on a lane of the window.
  size_t in_place_reads() const {
    size_t n = 0;
    for (const auto &c : t.calls)
      n += c.lane < 0 && is_read(c.req);
    return n;
  }
  // The bytes every READ so far asked for.
  uint64_t asked() const {
    uint64_t sum = 0;
    for (const read_req &r : reads_of(t))
      sum += r.count;
    return sum;
  }
  // The READs sent from call index `from` on.
  std::vector<read_req> reads_since(size_t from) const {
    std::vector<read_req> v;
    for (size_t i = from; i < t.ncalls(); i++)
      if (std::optional<read_req> r = read_of(t.parsed(i))) v.push_back(*r);
    return v;
  }
  // The bytes of the READs sent and not answered yet.
  uint64_t waiting_bytes() const {
    uint64_t sum = 0;
    for (const auto &w : t.waiting)
      sum += read_of(parse_call(t.calls[w.call].req))->count;
    return sum;
  }
};

} // namespace kvtest
