// Helpers of the simulated-server tests: sending calls written with the XDR builder of
// tests/common to nx_fake_handle and reading the replies back with the decoder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/xdr_builder.h"
#include "sim/sim.h"
#include "wire/protocol.h"

namespace simtest {

using namespace kvxdr;

struct result {
  int rc = 0;
  bytes rep;
};

inline result handle(int port, const bytes &req) {
  nbuf rep{};
  result r;
  r.rc = nx_fake_handle(port, 0, req.data(), req.size(), &rep);
  if (rep.p) r.rep.assign(rep.p, rep.p + rep.n);
  nbuf_free(&rep);
  return r;
}

// A reply decoder that owns its bytes.
struct reply {
  bytes raw;
  xdec d{};
  explicit reply(bytes b) : raw(std::move(b)) { xd_init(&d, raw.data(), raw.size()); }
  reply(const reply &) = delete;
  reply(reply &&o) noexcept : raw(std::move(o.raw)), d(o.d) {} // the vector keeps its storage
  uint32_t u32() { return xd_u32(&d); }
  uint64_t u64() { return xd_u64(&d); }
  std::string opaque(size_t max = 1 << 24) {
    size_t n = 0;
    const unsigned char *p = xd_opaque(&d, &n, max);
    return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
  }
  bytes fixed(size_t n) {
    const unsigned char *p = xd_opaque_fixed(&d, n);
    return p ? bytes(p, p + n) : bytes();
  }
  bool ok() const { return xd_ok(&d) != 0; }
  bool at_end() const { return d.err == 0 && d.off == d.n; }
};

// Checks an accepted reply header with the given XID and accept_stat.
inline void expect_accepted(reply &r, uint32_t xid, uint32_t stat) {
  EXPECT_EQ(r.u32(), xid);
  EXPECT_EQ(r.u32(), RPC_REPLY);
  EXPECT_EQ(r.u32(), MSG_ACCEPTED);
  EXPECT_EQ(r.u32(), AUTH_NONE_FLAVOR);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u32(), stat);
}

struct fattr {
  uint32_t type, mode, nlink, uid, gid;
  uint64_t size, used;
  uint32_t rdev1, rdev2;
  uint64_t fsid, fileid;
  uint32_t at_s, at_ns, mt_s, mt_ns, ct_s, ct_ns;
};

inline fattr read_fattr(reply &r) {
  fattr a{};
  a.type = r.u32();
  a.mode = r.u32();
  a.nlink = r.u32();
  a.uid = r.u32();
  a.gid = r.u32();
  a.size = r.u64();
  a.used = r.u64();
  a.rdev1 = r.u32();
  a.rdev2 = r.u32();
  a.fsid = r.u64();
  a.fileid = r.u64();
  a.at_s = r.u32();
  a.at_ns = r.u32();
  a.mt_s = r.u32();
  a.mt_ns = r.u32();
  a.ct_s = r.u32();
  a.ct_ns = r.u32();
  return a;
}

// The attributes the server must send for a node.
inline void expect_fattr_of(const fattr &a, const fnode *n) {
  bool dir = n->type == NF3DIR;
  EXPECT_EQ(a.type, static_cast<uint32_t>(n->type));
  EXPECT_EQ(a.mode, dir ? 0755u : n->type == NF3LNK ? 0777u : 0644u);
  EXPECT_EQ(a.nlink, dir ? 2u : 1u);
  EXPECT_EQ(a.uid, 0u);
  EXPECT_EQ(a.gid, 0u);
  EXPECT_EQ(a.size, dir ? 4096u : n->size);
  EXPECT_EQ(a.used, dir ? 0u : n->size);
  EXPECT_EQ(a.rdev1, 0u);
  EXPECT_EQ(a.rdev2, 0u);
  EXPECT_EQ(a.fsid, 42u);
  EXPECT_EQ(a.fileid, n->fileid);
  EXPECT_EQ(a.at_s, n->mtime);
  EXPECT_EQ(a.at_ns, 0u);
  EXPECT_EQ(a.mt_s, n->mtime);
  EXPECT_EQ(a.mt_ns, 123000000u);
  EXPECT_EQ(a.ct_s, n->mtime);
  EXPECT_EQ(a.ct_ns, 0u);
}

// Node of the loaded tree by export index and a path of names ("a/b/c"; "" the root).
inline const fnode *node_at(int ex, const std::string &path) {
  const fserver *F = nx_fake_state();
  if (ex >= F->nex) return nullptr;
  const fnode *n = F->ex[ex].root;
  size_t pos = 0;
  while (n && pos < path.size()) {
    size_t slash = path.find('/', pos);
    std::string part =
        path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    const fnode *next = nullptr;
    for (int i = 0; i < n->nkids; i++) {
      const fnode *k = n->kids[i];
      if (k->name && k->namen == part.size() &&
          part.compare(0, part.size(), reinterpret_cast<char *>(k->name), k->namen) == 0) {
        next = k;
        break;
      }
    }
    n = next;
  }
  return n;
}

inline std::string name_of(const fnode *n) {
  return n->name ? std::string(reinterpret_cast<const char *>(n->name), n->namen) : std::string();
}

// The content rule for files without text.
inline unsigned char rule_byte(uint64_t fileid, uint64_t off) {
  return static_cast<unsigned char>((7 * off + off / 256 + 31 * fileid) % 256);
}

} // namespace simtest
