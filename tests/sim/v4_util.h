// Helpers of the simulated server's NFS v4.0 tests: sending a COMPOUND built with
// kvxdr::compound4 and decoding its reply, written from RFC 7531's XDR apart from the
// server's encoder, into one record per operation.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim_util.h"

namespace simtest {

// Decoded attribute values by attribute number: numbers (u32, u64, bool), the two words
// of fsid, rawdev or a time (seconds, nanoseconds), strings and opaques, and bitmaps.
struct attrs4 {
  std::map<uint32_t, uint64_t> num;
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> pair;
  std::map<uint32_t, std::string> str;
  std::vector<uint32_t> mask;      // the attributes the reply carries
  std::vector<uint32_t> supported; // the value of supported_attrs, as a list
  bool has(uint32_t a) const {
    for (uint32_t m : mask)
      if (m == a) return true;
    return false;
  }
};

inline std::vector<uint32_t> read_bitmap(reply &r) {
  std::vector<uint32_t> v;
  uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && r.ok() && i < 64; i++) {
    uint32_t w = r.u32();
    for (uint32_t b = 0; b < 32; b++)
      if (w >> b & 1u) v.push_back(32 * i + b);
  }
  return v;
}

// One fattr4. An attribute this decoder does not know fails the test: its size is unknown.
inline attrs4 read_fattr4(reply &r) {
  attrs4 a;
  a.mask = read_bitmap(r);
  std::string raw = r.opaque();
  reply vals(bytes(raw.begin(), raw.end()));
  for (uint32_t at : a.mask) {
    switch (at) {
    case FATTR4_SUPPORTED_ATTRS:
      a.supported = read_bitmap(vals);
      break;
    case FATTR4_TYPE:
    case FATTR4_FH_EXPIRE_TYPE:
    case FATTR4_LINK_SUPPORT:
    case FATTR4_SYMLINK_SUPPORT:
    case FATTR4_NAMED_ATTR:
    case FATTR4_UNIQUE_HANDLES:
    case FATTR4_LEASE_TIME:
    case FATTR4_RDATTR_ERROR:
    case FATTR4_CANSETTIME:
    case FATTR4_CASE_INSENSITIVE:
    case FATTR4_CASE_PRESERVING:
    case FATTR4_CHOWN_RESTRICTED:
    case FATTR4_HOMOGENEOUS:
    case FATTR4_MAXNAME:
    case FATTR4_MODE:
    case FATTR4_NO_TRUNC:
    case FATTR4_NUMLINKS:
      a.num[at] = vals.u32();
      break;
    case FATTR4_CHANGE:
    case FATTR4_SIZE:
    case FATTR4_FILEID:
    case FATTR4_MAXFILESIZE:
    case FATTR4_MAXREAD:
    case FATTR4_MAXWRITE:
    case FATTR4_SPACE_USED:
    case FATTR4_MOUNTED_ON_FILEID:
      a.num[at] = vals.u64();
      break;
    case FATTR4_FSID: {
      uint64_t major = vals.u64();
      a.pair[at] = {major, vals.u64()};
      break;
    }
    case FATTR4_RAWDEV: {
      uint32_t major = vals.u32();
      a.pair[at] = {major, vals.u32()};
      break;
    }
    case FATTR4_TIME_ACCESS:
    case FATTR4_TIME_DELTA:
    case FATTR4_TIME_METADATA:
    case FATTR4_TIME_MODIFY: {
      uint64_t s = vals.u64();
      a.pair[at] = {s, vals.u32()};
      break;
    }
    case FATTR4_OWNER:
    case FATTR4_OWNER_GROUP:
    case FATTR4_FILEHANDLE:
      a.str[at] = vals.opaque();
      break;
    default:
      ADD_FAILURE() << "attribute " << at << " has no decoder here";
      return a;
    }
  }
  EXPECT_TRUE(vals.at_end()) << "attribute values longer than their bitmap says";
  return a;
}

struct entry4 {
  uint64_t cookie;
  std::string name;
  attrs4 attrs;
};

inline stateid4 read_stateid(reply &r) {
  stateid4 s;
  s.seqid = r.u32();
  s.other = r.fixed(12);
  return s;
}

// One operation's result: its number and status, then what its body holds.
struct res4 {
  uint32_t op = 0, status = 0;
  std::string fh;                     // GETFH
  attrs4 attrs;                       // GETATTR
  uint32_t supported = 0, access = 0; // ACCESS
  bytes verf;                         // READDIR cookie verifier, SETCLIENTID confirm verifier
  std::vector<entry4> entries;
  bool eof = false; // READDIR, READ
  std::string data; // READ data, READLINK target
  uint64_t clientid = 0;
  stateid4 stateid; // OPEN, OPEN_CONFIRM, CLOSE
  uint32_t rflags = 0;
  bool cinfo_atomic = false; // OPEN
  std::vector<uint32_t> flavors; // SECINFO
};

struct compound_res {
  int rc = 0;
  uint32_t status = 0;
  std::string tag;
  std::vector<res4> res;
  bool whole = false; // every byte decoded and nothing left over
  const res4 &last() const { return res.back(); }
  std::vector<uint32_t> ops() const {
    std::vector<uint32_t> v;
    for (const res4 &r : res)
      v.push_back(r.op);
    return v;
  }
  std::vector<uint32_t> statuses() const {
    std::vector<uint32_t> v;
    for (const res4 &r : res)
      v.push_back(r.status);
    return v;
  }
};

inline void read_body(reply &r, res4 &x) {
  switch (x.op) {
  case OP4_GETFH:
    x.fh = r.opaque();
    break;
  case OP4_GETATTR:
    x.attrs = read_fattr4(r);
    break;
  case OP4_ACCESS:
    x.supported = r.u32();
    x.access = r.u32();
    break;
  case OP4_READDIR:
    x.verf = r.fixed(8);
    while (r.ok() && r.u32() == 1) {
      entry4 e;
      e.cookie = r.u64();
      e.name = r.opaque();
      e.attrs = read_fattr4(r);
      x.entries.push_back(std::move(e));
    }
    x.eof = r.u32() != 0;
    break;
  case OP4_READ:
    x.eof = r.u32() != 0;
    x.data = r.opaque(1u << 21);
    break;
  case OP4_READLINK:
    x.data = r.opaque();
    break;
  case OP4_SETCLIENTID:
    x.clientid = r.u64();
    x.verf = r.fixed(8);
    break;
  case OP4_OPEN:
    x.stateid = read_stateid(r);
    x.cinfo_atomic = r.u32() != 0;
    EXPECT_EQ(r.u64(), r.u64()); // before == after: nothing changed
    x.rflags = r.u32();
    EXPECT_TRUE(read_bitmap(r).empty()); // attrset
    EXPECT_EQ(r.u32(), OPEN_DELEGATE_NONE);
    break;
  case OP4_OPEN_CONFIRM:
  case OP4_CLOSE:
    x.stateid = read_stateid(r);
    break;
  case OP4_SECINFO:
    for (uint32_t n = r.u32(); n > 0 && r.ok(); n--)
      x.flavors.push_back(r.u32());
    break;
  default:
    break;
  }
}

// Decodes a whole COMPOUND reply record.
inline compound_res decode4(bytes rep, uint32_t xid) {
  compound_res out;
  reply r(std::move(rep));
  expect_accepted(r, xid, ACCEPT_SUCCESS);
  out.status = r.u32();
  out.tag = r.opaque();
  uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && r.ok(); i++) {
    res4 x;
    x.op = r.u32();
    x.status = r.u32();
    if (x.status == NFS4_OK) read_body(r, x);
    out.res.push_back(std::move(x));
  }
  out.whole = r.at_end();
  EXPECT_TRUE(out.whole) << "COMPOUND reply not decoded to its end";
  if (!out.res.empty()) EXPECT_EQ(out.status, out.last().status) << "status of the last result";
  return out;
}

// Sends a COMPOUND to the simulated server's NFS port and decodes the whole reply.
inline compound_res send4(const compound4 &c, const std::string &tag = "", uint32_t minor = 0,
                          uint32_t xid = 0x4444) {
  result h = handle(NX_FAKE_NFS_PORT, c.call(xid, tag, minor));
  if (h.rc != 0) {
    compound_res out;
    out.rc = h.rc;
    return out;
  }
  return decode4(std::move(h.rep), xid);
}

inline bytes fh_bytes(const std::string &s) {
  return bytes(s.begin(), s.end());
}

} // namespace simtest
