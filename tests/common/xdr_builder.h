// The tests' one XDR builder: RPC call and reply headers, then the arguments and results
// of the portmapper, MOUNT and NFS procedures, appended in wire order with the library's
// encoder, the result bodies the client tests answer with, and NFS v4.0 COMPOUND calls.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h" // nx_fh, nx_attr
#include "sim/sim.h"       // fnode, nx_fake_fh
#include "wire/protocol.h"

namespace kvxdr {

using bytes = std::vector<unsigned char>;

struct xb {
  nbuf b{};
  xenc e{&b};
  xb() = default;
  ~xb() { nbuf_free(&b); }
  xb(const xb &) = delete;
  xb &operator=(const xb &) = delete;

  xb &u32(uint32_t v) {
    xe_u32(&e, v);
    return *this;
  }
  xb &u64(uint64_t v) {
    xe_u64(&e, v);
    return *this;
  }
  xb &boolean(bool v) { return u32(v ? 1 : 0); }
  xb &opaque(const void *p, size_t n) {
    xe_opaque(&e, p, n);
    return *this;
  }
  xb &opaque(std::string_view s) { return opaque(s.data(), s.size()); }
  xb &fixed(const void *p, size_t n) {
    xe_opaque_fixed(&e, p, n);
    return *this;
  }
  xb &zeros(size_t n) {
    static const unsigned char z[8] = {};
    for (; n >= 8; n -= 8)
      fixed(z, 8);
    return n ? fixed(z, n) : *this;
  }
  xb &raw(const bytes &v) {
    if (!v.empty()) (void)nbuf_put(&b, v.data(), v.size());
    return *this;
  }

  // ---- RPC headers ----
  // A call with an AUTH_SYS credential (or, for any other flavor, an empty one of that
  // flavor) and an AUTH_NONE verifier.
  xb &call(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
           uint32_t flavor = AUTH_SYS_FLAVOR) {
    u32(xid).u32(RPC_CALL).u32(2).u32(prog).u32(vers).u32(proc).u32(flavor);
    if (flavor == AUTH_SYS_FLAVOR) {
      xb cred;
      cred.u32(12345).opaque("kelvanestudio").u32(0).u32(0).u32(1).u32(0);
      opaque(cred.b.p, cred.b.n);
    } else {
      u32(0);
    }
    return u32(AUTH_NONE_FLAVOR).u32(0);
  }
  // An accepted reply with an empty AUTH_NONE verifier.
  xb &accepted(uint32_t xid, uint32_t accept_stat = ACCEPT_SUCCESS) {
    return u32(xid).u32(RPC_REPLY).u32(MSG_ACCEPTED).u32(AUTH_NONE_FLAVOR).u32(0).u32(accept_stat);
  }
  xb &denied_auth(uint32_t xid, uint32_t auth_stat) {
    return u32(xid).u32(RPC_REPLY).u32(MSG_DENIED).u32(REJECT_AUTH_ERROR).u32(auth_stat);
  }

  // ---- NFS and MOUNT records ----
  xb &fh(const nx_fh &h) { return opaque(h.d, h.n); }
  // The handle the simulated server gives the node.
  xb &fh(const fnode *n) {
    unsigned char h[NX_FAKE_FH_LEN];
    nx_fake_fh(n, h);
    return opaque(h, sizeof h);
  }
  // fattr3 in wire order; rdev sent as 0, 0.
  xb &fattr(const nx_attr &a) {
    u32(a.type).u32(a.mode).u32(a.nlink).u32(a.uid).u32(a.gid);
    u64(a.size).u64(a.used).u32(0).u32(0).u64(a.fsid).u64(a.fileid);
    u32(a.atime_s).u32(a.atime_ns).u32(a.mtime_s).u32(a.mtime_ns);
    return u32(a.ctime_s).u32(a.ctime_ns);
  }
  xb &post_attr(const nx_attr *a) { return a ? boolean(true).fattr(*a) : boolean(false); }
  xb &post_fh(const nx_fh *h) { return h ? boolean(true).fh(*h) : boolean(false); }

  bytes get() const { return b.p ? bytes(b.p, b.p + b.n) : bytes(); }
};

inline bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Whole messages -------------------------------------------------------------

// A call message: the header of xb::call, then the arguments.
inline bytes rpc_call(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                      const bytes &body = {}, uint32_t flavor = AUTH_SYS_FLAVOR) {
  xb x;
  x.call(xid, prog, vers, proc, flavor).raw(body);
  return x.get();
}

inline bytes accepted(uint32_t xid, uint32_t accept_stat = ACCEPT_SUCCESS) {
  xb x;
  x.accepted(xid, accept_stat);
  return x.get();
}

inline bytes denied_auth(uint32_t xid, uint32_t auth_stat) {
  xb x;
  x.denied_auth(xid, auth_stat);
  return x.get();
}

// ---- Result bodies (the bytes after the accepted header) --------------------------

inline bytes getport_res(uint32_t port) {
  xb x;
  x.u32(port);
  return x.get();
}

inline bytes mnt_ok(const nx_fh &root) {
  xb x;
  x.u32(MNT3_OK).fh(root).u32(1).u32(AUTH_SYS_FLAVOR);
  return x.get();
}
inline bytes mnt_err(uint32_t st) {
  xb x;
  x.u32(st);
  return x.get();
}

struct export_def {
  std::string path;
  std::vector<std::string> groups;
};
inline bytes exports_res(const std::vector<export_def> &v) {
  xb x;
  for (const auto &e : v) {
    x.boolean(true).opaque(e.path);
    for (const auto &g : e.groups)
      x.boolean(true).opaque(g);
    x.boolean(false);
  }
  x.boolean(false);
  return x.get();
}

inline bytes nfs_err(uint32_t st, bool post_attr_word = true) {
  xb x;
  x.u32(st);
  if (post_attr_word) x.boolean(false);
  return x.get();
}
inline bytes getattr_ok(const nx_attr &a) {
  xb x;
  x.u32(NFS3_OK).fattr(a);
  return x.get();
}
inline bytes lookup_ok(const nx_fh &h, const nx_attr *a, const nx_attr *dir = nullptr) {
  xb x;
  x.u32(NFS3_OK).fh(h).post_attr(a).post_attr(dir);
  return x.get();
}

struct fsinfo_def {
  uint32_t rtmax = 1048576, rtpref = 65536, rtmult = 4096;
  uint32_t wtmax = 1048576, wtpref = 65536, wtmult = 4096, dtpref = 8192;
  uint64_t maxfilesize = 0x7fffffffffffffffull;
  uint32_t props = 0x1b;
};
inline bytes fsinfo_ok(const fsinfo_def &f = {}, const nx_attr *root = nullptr) {
  xb x;
  x.u32(NFS3_OK).post_attr(root);
  x.u32(f.rtmax).u32(f.rtpref).u32(f.rtmult).u32(f.wtmax).u32(f.wtpref).u32(f.wtmult);
  x.u32(f.dtpref).u64(f.maxfilesize).u32(1).u32(0).u32(f.props);
  return x.get();
}

// ---- NFS v4.0 COMPOUND calls ---------------------------------------------------

struct stateid4 {
  uint32_t seqid = 0;
  bytes other = bytes(12, 0);
  static stateid4 anonymous() { return {}; }
  static stateid4 bypass() { return {0xFFFFFFFFu, bytes(12, 0xFF)}; }
};

// The operations of one COMPOUND, in order, each with its arguments in wire order.
struct compound4 {
  xb ops; // the operations' words; tests may append arguments of their own here
  uint32_t n = 0;

  compound4() = default;
  compound4(const compound4 &o) : n(o.n) { ops.raw(o.ops.get()); }
  compound4(compound4 &&o) noexcept : compound4(static_cast<const compound4 &>(o)) {}
  compound4 &operator=(const compound4 &) = delete;

  compound4 &op(uint32_t num) {
    ops.u32(num);
    n++;
    return *this;
  }
  compound4 &bitmap(std::initializer_list<uint32_t> attrs) {
    uint32_t w[2] = {0, 0};
    for (uint32_t a : attrs)
      w[a / 32] |= 1u << (a % 32);
    ops.u32(2).u32(w[0]).u32(w[1]);
    return *this;
  }
  compound4 &stateid(const stateid4 &s) {
    ops.u32(s.seqid).fixed(s.other.data(), 12);
    return *this;
  }
  compound4 &putrootfh() { return op(OP4_PUTROOTFH); }
  compound4 &putpubfh() { return op(OP4_PUTPUBFH); }
  compound4 &putfh(const bytes &fh) {
    op(OP4_PUTFH).ops.opaque(fh.data(), fh.size());
    return *this;
  }
  compound4 &getfh() { return op(OP4_GETFH); }
  compound4 &savefh() { return op(OP4_SAVEFH); }
  compound4 &restorefh() { return op(OP4_RESTOREFH); }
  compound4 &lookup(std::string_view name) {
    op(OP4_LOOKUP).ops.opaque(name);
    return *this;
  }
  // LOOKUP of every component of a path ("a/b/c").
  compound4 &walk(std::string_view path) {
    while (!path.empty()) {
      size_t s = path.find('/');
      std::string_view one = path.substr(0, s);
      if (!one.empty()) lookup(one);
      path = s == std::string_view::npos ? std::string_view() : path.substr(s + 1);
    }
    return *this;
  }
  compound4 &lookupp() { return op(OP4_LOOKUPP); }
  compound4 &getattr(std::initializer_list<uint32_t> attrs) {
    return op(OP4_GETATTR).bitmap(attrs);
  }
  compound4 &access(uint32_t mask) {
    op(OP4_ACCESS).ops.u32(mask);
    return *this;
  }
  compound4 &readlink() { return op(OP4_READLINK); }
  compound4 &readdir(uint64_t cookie, const bytes &verf, uint32_t dircount, uint32_t maxcount,
                     std::initializer_list<uint32_t> attrs) {
    op(OP4_READDIR).ops.u64(cookie).fixed(verf.data(), 8).u32(dircount).u32(maxcount);
    return bitmap(attrs);
  }
  compound4 &read(const stateid4 &s, uint64_t off, uint32_t count) {
    op(OP4_READ).stateid(s).ops.u64(off).u32(count);
    return *this;
  }
  compound4 &setclientid(const bytes &verf, std::string_view id) {
    op(OP4_SETCLIENTID).ops.fixed(verf.data(), 8).opaque(id);
    ops.u32(0x40000000).opaque("tcp").opaque("127.0.0.1.0.0").u32(1);
    return *this;
  }
  compound4 &setclientid_confirm(uint64_t clientid, const bytes &verf) {
    op(OP4_SETCLIENTID_CONFIRM).ops.u64(clientid).fixed(verf.data(), 8);
    return *this;
  }
  compound4 &renew(uint64_t clientid) {
    op(OP4_RENEW).ops.u64(clientid);
    return *this;
  }
  // OPEN by name (CLAIM_NULL) without create; with `create`, an UNCHECKED4 create of a
  // file with no attributes.
  compound4 &open(uint32_t seqid, uint32_t access, uint32_t deny, uint64_t clientid,
                  std::string_view owner, std::string_view name, bool create = false) {
    op(OP4_OPEN).ops.u32(seqid).u32(access).u32(deny).u64(clientid).opaque(owner);
    if (create)
      ops.u32(OPEN4_CREATE).u32(0).u32(0).opaque("", 0); // UNCHECKED4, empty fattr4
    else
      ops.u32(OPEN4_NOCREATE);
    ops.u32(CLAIM_NULL).opaque(name);
    return *this;
  }
  compound4 &open_confirm(const stateid4 &s, uint32_t seqid) {
    op(OP4_OPEN_CONFIRM).stateid(s).ops.u32(seqid);
    return *this;
  }
  compound4 &close(uint32_t seqid, const stateid4 &s) {
    op(OP4_CLOSE).ops.u32(seqid);
    return stateid(s);
  }

  // The whole call: RPC header (program 100003 version 4, COMPOUND), tag, minor version.
  bytes call(uint32_t xid, std::string_view tag = "", uint32_t minor = 0) const {
    xb x;
    x.call(xid, PROG_NFS, 4, NFSPROC4_COMPOUND).opaque(tag).u32(minor).u32(n).raw(ops.get());
    return x.get();
  }
};

} // namespace kvxdr
