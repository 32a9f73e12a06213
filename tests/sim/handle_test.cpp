// Request handling of the simulated server: the exact reply of every portmapper,
// MOUNT and NFS procedure, read back with the XDR decoder, and the RPC-level checks.
#include <gtest/gtest.h>

#include <string>

#include "sim_util.h"

using namespace simtest;

namespace {

// Sends hand-built RPC calls to the simulated server and decodes the replies word by word, ending
// with at_end() so that surplus bytes fail too. SimHandle reloads this tree before each test and
// offers call(), nfs() and mnt(), which check the reply header and return a decoder standing at
// the result. SimReaddir adds read_page(), which compares a directory page with the nodes in the
// server's memory. Expected values come from those nodes or are spelled out. Reads from the
// decoder must follow the wire order, as each one consumes its bytes.
constexpr const char *kTree = R"({"exports":[
  {"path":"/export","groups":["*","10.0.0.0/8"],"root":[
    {"name":"docs","mtime":1600000000,"children":[{"name":"a.txt","text":"hello"},{"name":"link","symlink":"a.txt"}]},
    {"name":"big","children":[],"generate":120},
    {"name":"secret","children":[],"deny":true},
    {"name":"locked","size":10,"deny":true},
    {"name":"raw","size":100000},
    {"name":"huge","size":3000000},
    {"name":"hex:ff00","size":1},
    {"name":"gen","children":[],"generate":301},
    {"name":"hex:zz"}]},
  {"path":"/second"}]})";

class SimHandle : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(nx_fake_load(kTree), 0); }

  // Advanced by call() for each request, so a reply that belongs to another call fails the XID
  // check.
  uint32_t xid = 0x10000;

  // Sends a call and expects an accepted reply with `stat`; the decoder stands after the header.
  reply call(int port, uint32_t prog, uint32_t vers, uint32_t proc, const bytes &body,
             uint32_t stat = ACCEPT_SUCCESS) {
    uint32_t x = ++xid;
    result r = handle(port, rpc_call(x, prog, vers, proc, body));
    EXPECT_EQ(r.rc, 0);
    reply rep(r.rep);
    expect_accepted(rep, x, stat);
    return rep;
  }
  reply nfs(uint32_t proc, const xb &a) { return call(2049, PROG_NFS, 3, proc, a.get()); }
  reply mnt(uint32_t proc, const xb &a) { return call(20048, PROG_MOUNT, 3, proc, a.get()); }

  // Searches the first export only; the root of /second has to be taken from the server state. A
  // missing path is recorded as a failure and null is returned.
  static const fnode *at(const char *path) {
    const fnode *n = node_at(0, path);
    EXPECT_NE(n, nullptr) << path;
    return n;
  }
  // Consumes an optional attribute block: a word 1, then the attributes. A failed ASSERT returns
  // from this helper only, so the test goes on with the decoder at the flag.
  static void expect_post_attr(reply &r, const fnode *n) {
    ASSERT_EQ(r.u32(), 1u);
    expect_fattr_of(read_fattr(r), n);
  }
  static std::string fh_of(const fnode *n) {
    unsigned char h[NX_FAKE_FH_LEN];
    nx_fake_fh(n, h);
    // The length is passed explicitly because handles contain zero bytes.
    return std::string(reinterpret_cast<char *>(h), sizeof h);
  }
};

TEST_F(SimHandle, FileHandleLayout) {
  const fnode *root = at("");
  std::string fh = fh_of(root);
  // The tag FAKEFH, zero bytes, then the id in big-endian order: 0x03e9 is 1001, the first id
  // given out. The size 16 keeps the embedded zeros in the string.
  EXPECT_EQ(fh, std::string("FAKEFH\0\0\0\0\0\0\0\0\x03\xe9", 16)); // 1001
  EXPECT_EQ(nx_fake_by_fh(reinterpret_cast<const unsigned char *>(fh.data()), 16), root);
  // Even with all its other bytes right, a handle one byte short is not accepted.
  EXPECT_EQ(nx_fake_by_fh(reinterpret_cast<const unsigned char *>(fh.data()), 15), nullptr);
  std::string other = fh;
  other[0] = 'f';
  EXPECT_EQ(nx_fake_by_fh(reinterpret_cast<const unsigned char *>(other.data()), 16), nullptr);
  other = fh;
  // Changes the id from 0x03e9 to 0x037f, which is 895 and below the first id.
  other[15] = '\x7f'; // an id that was never handed out
  EXPECT_EQ(nx_fake_by_fh(reinterpret_cast<const unsigned char *>(other.data()), 16), nullptr);
}

TEST_F(SimHandle, PortmapperGetport) {
  struct row {
    uint32_t prog, vers, prot;
    int v4only;
    // Port 0 is the portmapper's way of saying not registered. MOUNT is offered over TCP (6) and
    // UDP (17), NFS over TCP only.
    uint32_t port;
  } rows[] = {
      {PROG_MOUNT, 3, 6, 0, 20048}, {PROG_MOUNT, 3, 17, 0, 20048}, {PROG_NFS, 3, 6, 0, 2049},
      {PROG_NFS, 3, 17, 0, 0},      {PROG_NFS, 3, 6, 1, 0},        {PROG_NFS, 4, 6, 0, 0},
      {PROG_MOUNT, 1, 6, 0, 0},     {100021, 4, 6, 0, 0},          {PROG_MOUNT, 3, 6, 1, 20048},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::to_string(w.prog) + "/" + std::to_string(w.vers) + "/" +
                 std::to_string(w.prot));
    // The switch persists between calls, so each row sets its own value. It hides NFS version 3
    // but leaves MOUNT registered.
    ASSERT_EQ(nx_fake_fault("nfs_v4_only", w.v4only), 0);
    xb a;
    a.u32(w.prog).u32(w.vers).u32(w.prot).u32(0);
    reply r = call(111, PROG_PMAP, 2, PMAPPROC_GETPORT, a.get());
    EXPECT_EQ(r.u32(), w.port);
    EXPECT_TRUE(r.at_end());
  }
}

TEST_F(SimHandle, PortmapperOtherProceduresAndRefusals) {
  reply n = call(111, PROG_PMAP, 2, PMAPPROC_NULL, {});
  EXPECT_TRUE(n.at_end());
  reply u = call(111, PROG_PMAP, 2, 1, {}, ACCEPT_PROC_UNAVAIL);
  EXPECT_TRUE(u.at_end());
  // No credential needed and the version is not looked at.
  result none = handle(111, rpc_call(5, PROG_PMAP, 7, PMAPPROC_NULL, {}, AUTH_NONE_FLAVOR));
  ASSERT_EQ(none.rc, 0);
  reply nr(none.rep);
  expect_accepted(nr, 5, ACCEPT_SUCCESS);
  // The portmapper program is refused anywhere but at its own port, just as the other programs
  // are.
  EXPECT_EQ(handle(2049, rpc_call(6, PROG_PMAP, 2, 0)).rc, -1);
  ASSERT_EQ(nx_fake_fault("pmap_dead", 1), 0);
  EXPECT_EQ(handle(111, rpc_call(6, PROG_PMAP, 2, 0)).rc, -1);
}

TEST_F(SimHandle, ProgramsAnswerOnlyAtTheirPorts) {
  struct row {
    int port;
    uint32_t prog;
    int rc;
  } rows[] = {
      {20048, PROG_MOUNT, 0}, {2049, PROG_MOUNT, -1}, {111, PROG_MOUNT, -1}, {2049, PROG_NFS, 0},
      {20048, PROG_NFS, -1},  {111, PROG_NFS, -1},    {2049, 100021, -1},    {20048, 100024, -1},
  };
  for (const row &w : rows) {
    result r = handle(w.port, rpc_call(9, w.prog, 3, 0));
    EXPECT_EQ(r.rc, w.rc) << w.port << " " << w.prog;
    if (w.rc != 0) EXPECT_TRUE(r.rep.empty());
  }
  // Counted before the port decides: 1 MOUNT at 20048 + 2 elsewhere.
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, 0), 3);
}

TEST_F(SimHandle, AuthTooweak) {
  // Five words: the XID 0x21, REPLY, denied, authentication error, and reason 5, too weak.
  const bytes denied = {0, 0, 0, 0x21, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5};
  EXPECT_EQ(handle(20048, rpc_call(0x21, PROG_MOUNT, 3, 0, {}, AUTH_NONE_FLAVOR)).rep, denied);
  EXPECT_EQ(handle(2049, rpc_call(0x21, PROG_NFS, 3, 0, {}, AUTH_NONE_FLAVOR)).rep, denied);
  EXPECT_EQ(handle(2049, rpc_call(0x21, PROG_NFS, 3, 0, {}, 6)).rep, denied);
  // With the switch on, even the credential that rpc_call() sends by default is denied.
  ASSERT_EQ(nx_fake_fault("tooweak", 1), 0);
  EXPECT_EQ(handle(2049, rpc_call(0x21, PROG_NFS, 3, 1)).rep, denied);
  // Version 1 would otherwise get a version mismatch, so this denial shows that the credential is
  // judged first.
  EXPECT_EQ(handle(20048, rpc_call(0x21, PROG_MOUNT, 1, 5)).rep,
            denied); // before the version check
  // The portmapper is exempt from the switch.
  reply p = call(111, PROG_PMAP, 2, 0, {});
  EXPECT_TRUE(p.at_end());
}

TEST_F(SimHandle, VersionMismatch) {
  for (uint32_t vers : {1u, 2u, 4u}) {
    reply m = call(20048, PROG_MOUNT, vers, 0, {}, ACCEPT_PROG_MISMATCH);
    // The two words are the lowest and highest supported version, both 3.
    EXPECT_EQ(m.u32(), 3u);
    EXPECT_EQ(m.u32(), 3u);
    EXPECT_TRUE(m.at_end());
    // Procedure 1 needs a handle, yet the empty body is not reported as garbage: the version is
    // checked before arguments are decoded.
    reply n = call(2049, PROG_NFS, vers, 1, {}, ACCEPT_PROG_MISMATCH);
    EXPECT_EQ(n.u32(), 3u);
    EXPECT_EQ(n.u32(), 3u);
    EXPECT_TRUE(n.at_end());
  }
}

TEST_F(SimHandle, MountExportList) {
  reply r = mnt(MNT3_EXPORT, xb());
  // Lists on the wire put a 1 before each element and a 0 at the end. The groups of /export are
  // such a list nested inside the list of exports.
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.opaque(), "/export");
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.opaque(), "*");
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.opaque(), "10.0.0.0/8");
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.opaque(), "/second");
  EXPECT_EQ(r.u32(), 0u);
  // The first 0 closes the empty group list of /second, this one the export list.
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_TRUE(r.at_end());

  ASSERT_EQ(nx_fake_fault("huge_len", 1), 0);
  reply h = mnt(MNT3_EXPORT, xb());
  EXPECT_EQ(h.u32(), 1u);
  // The fault announces a path of nearly 2 GiB and ends the reply right there, so a reader has to
  // check the length before it allocates or copies.
  EXPECT_EQ(h.u32(), 0x7FFFFFF0u);
  EXPECT_TRUE(h.at_end());

  ASSERT_EQ(nx_fake_load(R"({"exports":[]})"), 0);
  // With no exports there is no path length to inflate, so the reply is only the end marker. The
  // switch is set again here because the tree has just been reloaded.
  ASSERT_EQ(nx_fake_fault("huge_len", 1), 0);
  reply e = mnt(MNT3_EXPORT, xb());
  EXPECT_EQ(e.u32(), 0u);
  EXPECT_TRUE(e.at_end());
}

TEST_F(SimHandle, MountMntAndUmnt) {
  xb ok;
  ok.opaque("/export");
  reply r = mnt(MNT3_MNT, ok);
  EXPECT_EQ(r.u32(), MNT3_OK);
  EXPECT_EQ(r.opaque(64), fh_of(at("")));
  // One authentication flavor is offered, AUTH_SYS.
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.u32(), AUTH_SYS_FLAVOR);
  EXPECT_TRUE(r.at_end());

  xb second;
  second.opaque("/second");
  reply r2 = mnt(MNT3_MNT, second);
  EXPECT_EQ(r2.u32(), MNT3_OK);
  // This handle must differ from that of /export, since each export has a root node of its own.
  EXPECT_EQ(r2.opaque(64), fh_of(nx_fake_state()->ex[1].root));

  // Export paths match only as a whole: a prefix, a trailing slash and different case all fail.
  for (const char *p : {"/exp", "/export/", "", "/Export"}) {
    xb a;
    a.opaque(p);
    reply n = mnt(MNT3_MNT, a);
    EXPECT_EQ(n.u32(), MNT3ERR_NOENT) << p;
    EXPECT_TRUE(n.at_end());
  }
  xb truncated;
  // Announces a path of 20 bytes but carries 4.
  truncated.u32(20).u32(0x41414141);
  reply g = call(20048, PROG_MOUNT, 3, MNT3_MNT, truncated.get(), ACCEPT_GARBAGE_ARGS);
  EXPECT_TRUE(g.at_end());
  reply g2 = call(20048, PROG_MOUNT, 3, MNT3_UMNT, truncated.get(), ACCEPT_GARBAGE_ARGS);
  EXPECT_TRUE(g2.at_end());
  xb toolong;
  // One byte more than the 1024 that MOUNT allows for a path.
  toolong.opaque(std::string(1025, 'a'));
  reply g3 = call(20048, PROG_MOUNT, 3, MNT3_MNT, toolong.get(), ACCEPT_GARBAGE_ARGS);
  EXPECT_TRUE(g3.at_end());

  reply um = mnt(MNT3_UMNT, ok);
  EXPECT_TRUE(um.at_end());
  reply null = mnt(MNT3_NULL, xb());
  EXPECT_TRUE(null.at_end());
  for (uint32_t proc : {2u, 4u, 6u, 99u}) {
    reply pu = call(20048, PROG_MOUNT, 3, proc, {}, ACCEPT_PROC_UNAVAIL);
    EXPECT_TRUE(pu.at_end());
  }

  // The path is valid, so only the switch can cause the refusal, and no handle follows the status.
  ASSERT_EQ(nx_fake_fault("mount_deny", 1), 0);
  reply d = mnt(MNT3_MNT, ok);
  EXPECT_EQ(d.u32(), MNT3ERR_ACCES);
  EXPECT_TRUE(d.at_end());
}

TEST_F(SimHandle, MountGarbageArgsStat) {
  xb truncated;
  // Here nothing at all follows the announced length.
  truncated.u32(20);
  reply g = call(20048, PROG_MOUNT, 3, MNT3_MNT, truncated.get(), ACCEPT_GARBAGE_ARGS);
  EXPECT_TRUE(g.at_end());
}

TEST_F(SimHandle, NfsProceduresOutsideTheReadOnlyTable) {
  for (uint32_t proc : {2u, 7u, 8u, 9u, 12u, 14u, 18u, 20u, 21u, 22u, 40u}) {
    xb a;
    // A valid handle is sent along, so the refusal comes from the procedure number and not from
    // bad arguments.
    a.fh(at(""));
    reply r = call(2049, PROG_NFS, 3, proc, a.get(), ACCEPT_PROC_UNAVAIL);
    EXPECT_TRUE(r.at_end()) << proc;
  }
  reply n = nfs(NFS3_NULL, xb());
  EXPECT_TRUE(n.at_end());
}

TEST_F(SimHandle, NfsHandleArgument) {
  xb none;
  reply g = call(2049, PROG_NFS, 3, NFS3_GETATTR, none.get(), ACCEPT_GARBAGE_ARGS);
  EXPECT_TRUE(g.at_end());
  xb big;
  // NFS version 3 handles are at most 64 bytes, so 65 already fails in decoding and gives an
  // RPC-level error, not an NFS status.
  big.opaque(std::string(65, 'x').data(), 65);
  reply g2 = call(2049, PROG_NFS, 3, NFS3_GETATTR, big.get(), ACCEPT_GARBAGE_ARGS);
  EXPECT_TRUE(g2.at_end());

  for (uint32_t proc : {NFS3_GETATTR, NFS3_ACCESS, NFS3_READLINK, NFS3_READ, NFS3_READDIR,
                        NFS3_READDIRPLUS, NFS3_FSINFO, NFS3_LOOKUP}) {
    xb a;
    // Correct tag and length but id 1, which no node has. READDIRPLUS would need six more words
    // and gets five, so the stale handle has to be noticed before the remaining arguments matter.
    a.opaque("FAKEFH\0\0\0\0\0\0\0\0\0\x01", 16).u32(0).u32(0).u32(0).u32(0).u32(0);
    reply r = nfs(proc, a);
    EXPECT_EQ(r.u32(), NFS3ERR_STALE);
    EXPECT_EQ(r.u32(), 0u);
    if (proc == NFS3_LOOKUP) EXPECT_EQ(r.u32(), 0u);
    EXPECT_TRUE(r.at_end()) << proc;
  }
}

TEST_F(SimHandle, Getattr) {
  for (const char *p : {"", "docs", "docs/a.txt", "docs/link", "raw", "big/f000007.bin"}) {
    SCOPED_TRACE(p);
    xb a;
    a.fh(at(p));
    reply r = nfs(NFS3_GETATTR, a);
    EXPECT_EQ(r.u32(), NFS3_OK);
    expect_fattr_of(read_fattr(r), at(p));
    EXPECT_TRUE(r.at_end());
  }
  // One spelled out: docs is a directory with mtime 1600000000 and id 1002.
  xb a;
  a.fh(at("docs"));
  reply r = nfs(NFS3_GETATTR, a);
  EXPECT_EQ(r.u32(), 0u);
  fattr f = read_fattr(r);
  EXPECT_EQ(f.type, 2u);
  // 493 is octal 0755.
  EXPECT_EQ(f.mode, 493u);
  // A directory reports a fixed size of 4096, whatever it contains.
  EXPECT_EQ(f.size, 4096u);
  EXPECT_EQ(f.fileid, 1002u);
  EXPECT_EQ(f.mt_s, 1600000000u);
}

TEST_F(SimHandle, Lookup) {
  struct row {
    const char *dir;
    std::string name;
    const char *found; // NULL: not found
  } rows[] = {
      {"", "docs", "docs"},
      {"docs", "a.txt", "docs/a.txt"},
      {"", ".", ""},
      {"docs", ".", "docs"},
      {"", "..", ""},
      {"docs", "..", ""},
      {"", std::string("\xff\0", 2), "hex:"},
      {"", "DOCS", nullptr},
      {"", "", nullptr},
      {"docs", "a.tx", nullptr},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.name);
    const fnode *dir = at(w.dir);
    xb a;
    a.fh(dir).opaque(w.name);
    reply r = nfs(NFS3_LOOKUP, a);
    if (!w.found) {
      EXPECT_EQ(r.u32(), NFS3ERR_NOENT);
      // A miss still carries the attributes of the directory searched.
      expect_post_attr(r, dir);
    } else {
      const fnode *f =
          std::string(w.found) == "hex:" ? nx_fake_state()->ex[0].root->kids[6] : at(w.found);
      EXPECT_EQ(r.u32(), NFS3_OK);
      // On success the order is handle, attributes of the object found, then attributes of the
      // directory.
      EXPECT_EQ(r.opaque(64), fh_of(f));
      expect_post_attr(r, f);
      expect_post_attr(r, dir);
    }
    EXPECT_TRUE(r.at_end());
  }
  xb nd;
  nd.fh(at("raw")).opaque("x");
  reply r = nfs(NFS3_LOOKUP, nd);
  EXPECT_EQ(r.u32(), NFS3ERR_NOTDIR);
  expect_post_attr(r, at("raw"));
  EXPECT_TRUE(r.at_end());

  xb bad;
  // Announces a name of 5 bytes and sends none. Unlike a bad handle, this gives an NFS status,
  // without attributes.
  bad.fh(at("")).u32(5);
  reply b = nfs(NFS3_LOOKUP, bad);
  EXPECT_EQ(b.u32(), NFS3ERR_INVAL);
  EXPECT_EQ(b.u32(), 0u);
  EXPECT_TRUE(b.at_end());
}

TEST_F(SimHandle, AccessAndReadlink) {
  // Read (1) and lookup (2) are granted, reported for the bits asked for.
  struct row {
    bool with_mask;
    // The result is the mask ANDed with 3: 0x3f gives 3, 0x3c gives 0. A call without the mask
    // word is answered as if all bits had been asked for.
    uint32_t mask, granted;
  } rows[] = {{true, 0x3f, 3}, {true, 1, 1}, {true, 2, 2}, {true, 0x3c, 0}, {false, 0, 3}};
  for (const row &w : rows) {
    xb a;
    a.fh(at("raw"));
    if (w.with_mask) a.u32(w.mask);
    reply r = nfs(NFS3_ACCESS, a);
    EXPECT_EQ(r.u32(), NFS3_OK);
    expect_post_attr(r, at("raw"));
    EXPECT_EQ(r.u32(), w.granted) << w.mask;
    EXPECT_TRUE(r.at_end());
  }

  xb l;
  l.fh(at("docs/link"));
  reply rl = nfs(NFS3_READLINK, l);
  EXPECT_EQ(rl.u32(), NFS3_OK);
  expect_post_attr(rl, at("docs/link"));
  EXPECT_EQ(rl.opaque(), "a.txt");
  EXPECT_TRUE(rl.at_end());

  for (const char *p : {"docs/a.txt", "docs"}) {
    xb f;
    f.fh(at(p));
    reply rf = nfs(NFS3_READLINK, f);
    // A node that is no symlink gives INVAL, whether it is a file or a directory.
    EXPECT_EQ(rf.u32(), NFS3ERR_INVAL);
    expect_post_attr(rf, at(p));
    EXPECT_TRUE(rf.at_end());
  }
}

TEST_F(SimHandle, ReadFollowsTheContentRule) {
  const fnode *raw = at("raw"); // 100000 bytes
  struct row {
    const char *path;
    uint64_t off;
    uint32_t count;
    uint32_t got;
    // End of file is reported when the bytes returned reach the file's end: 99990 + 10 = 100000
    // does, while a count of 0 at offset 5 does not. One read returns at most 1048576 bytes, so
    // the 2000000 asked of huge are cut short. Offsets far past the end give no data, only end of
    // file.
    bool eof;
  } rows[] = {
      {"raw", 0, 4096, 4096, false},        {"raw", 255, 3, 3, false},
      {"raw", 99990, 100, 10, true},        {"raw", 100000, 10, 0, true},
      {"raw", 1ull << 62, 10, 0, true},     {"raw", 5, 0, 0, false},
      {"huge", 7, 2000000, 1048576, false}, {"gen/f000300.bin", 256, 100, 44, true},
      {"docs/a.txt", 1, 10, 4, true},       {"docs/a.txt", 0, 5, 5, true},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::string(w.path) + "@" + std::to_string(w.off));
    const fnode *f = at(w.path);
    xb a;
    a.fh(f).u64(w.off).u32(w.count);
    reply r = nfs(NFS3_READ, a);
    EXPECT_EQ(r.u32(), NFS3_OK);
    expect_post_attr(r, f);
    // The count stands in the reply twice, here and as the length of the data after the
    // end-of-file word, and both must agree.
    EXPECT_EQ(r.u32(), w.got);
    EXPECT_EQ(r.u32(), w.eof ? 1u : 0u);
    std::string data = r.opaque(4 << 20);
    ASSERT_EQ(data.size(), w.got);
    EXPECT_TRUE(r.at_end());
    for (uint32_t i = 0; i < w.got; i++) {
      // Text files return their bytes from the tree document; files given only a size are filled
      // by a rule based on id and offset.
      unsigned char want = f->text ? f->text[w.off + i] : rule_byte(f->fileid, w.off + i);
      ASSERT_EQ(static_cast<unsigned char>(data[i]), want) << i;
    }
  }
  // At offset 256 the product 7 * 256 vanishes modulo 256, so the added 1 shows that the rule also
  // counts blocks of 256 bytes.
  EXPECT_EQ(rule_byte(raw->fileid, 256),
            static_cast<unsigned char>((7 * 256 + 1 + 31 * raw->fileid) % 256));
  EXPECT_EQ(nx_fake_file_byte(at("gen/f000300.bin"), 256),
            static_cast<unsigned char>((7 * 256 + 1 + 31 * at("gen/f000300.bin")->fileid) % 256));
}

TEST_F(SimHandle, ReadRefusals) {
  struct row {
    const char *path;
    uint32_t status;
  } rows[] = {{"docs", NFS3ERR_ISDIR}, {"docs/link", NFS3ERR_INVAL}, {"locked", NFS3ERR_ACCES}};
  for (const row &w : rows) {
    xb a;
    a.fh(at(w.path)).u64(0).u32(10);
    reply r = nfs(NFS3_READ, a);
    EXPECT_EQ(r.u32(), w.status) << w.path;
    // Refused reads still return the attributes, even for the locked file.
    expect_post_attr(r, at(w.path));
    EXPECT_TRUE(r.at_end());
  }
}

TEST_F(SimHandle, BadCountAnnouncesMoreThanItCarries) {
  ASSERT_EQ(nx_fake_fault("bad_count", 1), 0);
  xb a;
  a.fh(at("raw")).u64(99990).u32(100);
  reply r = nfs(NFS3_READ, a);
  EXPECT_EQ(r.u32(), NFS3_OK);
  expect_post_attr(r, at("raw"));
  // The count is the true 10 bytes left from 99990, but the data length then says 200, end of file
  // is not set and no data follows.
  EXPECT_EQ(r.u32(), 10u);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u32(), 200u);
  EXPECT_TRUE(r.at_end());
}

// Reads one directory page and returns the entry names; checks the layout as it goes.
struct page {
  std::vector<std::string> names;
  // Runs parallel to names; the last cookie is where the next page starts.
  std::vector<uint64_t> cookies;
  bytes verf;
  bool eof = false;
};

class SimReaddir : public SimHandle {
protected:
  // Requests one page from `cookie` and checks it against `dir` in memory. A cookie is the index
  // of the next entry: 0 is ".", 1 is "..", and n from 2 up is child n - 2. `verf` must hold at
  // least 8 bytes. The status is expected to be OK, so refusals need a call of their own.
  page read_page(const fnode *dir, bool plus, uint64_t cookie, const bytes &verf) {
    xb a;
    a.fh(dir).u64(cookie).fixed(verf.data(), 8);
    if (plus)
      a.u32(32768).u32(262144);
    else
      a.u32(65536);
    reply r = nfs(plus ? NFS3_READDIRPLUS : NFS3_READDIR, a);
    page p;
    EXPECT_EQ(r.u32(), NFS3_OK);
    expect_post_attr(r, dir);
    p.verf = r.fixed(8);
    uint64_t num = cookie;
    // A 1 announces another entry and a 0 ends the list; ok() also stops the loop once decoding
    // has failed.
    while (r.ok() && r.u32() == 1) {
      // Keeps the child lookup below within bounds should the server send too many entries.
      if (num >= static_cast<uint64_t>(dir->nkids) + 2) {
        ADD_FAILURE() << "entry past the end of the directory";
        break;
      }
      // A root has no parent, so its ".." is the root itself.
      const fnode *want = num == 0   ? dir
                          : num == 1 ? (dir->parent ? dir->parent : dir)
                                     : dir->kids[num - 2];
      EXPECT_EQ(r.u64(), want->fileid);
      std::string name = r.opaque(1020);
      EXPECT_EQ(name, num == 0 ? "." : num == 1 ? ".." : name_of(want));
      uint64_t c = r.u64();
      // The cookie sent with an entry points past it, so resuming there does not repeat it.
      EXPECT_EQ(c, num + 1);
      if (plus) {
        expect_post_attr(r, want);
        EXPECT_EQ(r.u32(), 1u);
        EXPECT_EQ(r.opaque(64), fh_of(want));
      }
      p.names.push_back(name);
      p.cookies.push_back(c);
      num++;
    }
    uint32_t eof = r.u32();
    EXPECT_LE(eof, 1u);
    p.eof = eof == 1;
    EXPECT_TRUE(r.at_end());
    return p;
  }
  static bytes verf_byte(uint8_t b) { return bytes{0, 0, 0, 0, 0, 0, 0, b}; }
};

TEST_F(SimReaddir, A120ChildDirectoryTakesThreePages) {
  for (bool plus : {true, false}) {
    SCOPED_TRACE(plus ? "READDIRPLUS" : "READDIR");
    const fnode *big = at("big");
    bytes verf(8, 0);
    uint64_t cookie = 0;
    std::vector<size_t> sizes;
    std::vector<std::string> all;
    // Five rounds are more than the three needed, so a server that does not report the end fails
    // the size check instead of looping forever.
    for (int i = 0; i < 5; i++) {
      page p = read_page(big, plus, cookie, verf);
      sizes.push_back(p.names.size());
      all.insert(all.end(), p.names.begin(), p.names.end());
      verf = p.verf;
      if (!p.cookies.empty()) cookie = p.cookies.back();
      if (p.eof) break;
    }
    // 120 children plus "." and ".." make 122 entries: 50, 50 and 22.
    EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 22}));
    ASSERT_EQ(all.size(), 122u);
    EXPECT_EQ(all[0], ".");
    EXPECT_EQ(all[1], "..");
    EXPECT_EQ(all[2], "f000000.bin");
    EXPECT_EQ(all[121], "f000119.bin");
  }
}

TEST_F(SimReaddir, RootParentIsItselfAndRawNames) {
  page p = read_page(at(""), true, 0, bytes(8, 0));
  // Nine children plus "." and "..".
  ASSERT_EQ(p.names.size(), 11u);
  EXPECT_TRUE(p.eof);
  // Child 6 comes at position 8, behind the two dot entries. Its second byte is a NUL, so the name
  // must travel by length.
  EXPECT_EQ(p.names[8], std::string("\xff\0", 2));
  EXPECT_EQ(p.names[10], ""); // a nameless node goes out with an empty name
}

TEST_F(SimReaddir, CookieVerifier) {
  const fnode *big = at("big");
  // Only the low byte of the boot value is compared, as the last byte of the 8-byte verifier.
  uint8_t boot = static_cast<uint8_t>(nx_fake_state()->boot & 0xFF);
  // Without verf_change: the same verifier for every cookie, and any verifier is taken.
  EXPECT_EQ(read_page(big, true, 0, bytes(8, 0)).verf, verf_byte(boot));
  EXPECT_EQ(read_page(big, true, 50, bytes(8, 0xAA)).verf, verf_byte(boot));
  EXPECT_EQ(read_page(big, false, 100, verf_byte(boot)).verf, verf_byte(boot));

  ASSERT_EQ(nx_fake_fault("verf_change", 1), 0);
  page first = read_page(big, true, 0, bytes(8, 0x55)); // cookie 0: no verifier check
  EXPECT_EQ(first.verf, verf_byte(boot));
  // The client sends back the first page's verifier, which no longer matches at cookie 50.
  for (bool plus : {true, false}) {
    xb a;
    // READDIR takes just the first of the two counts; the second is surplus for it.
    a.fh(big).u64(50).fixed(first.verf.data(), 8).u32(32768).u32(262144);
    reply r = nfs(plus ? NFS3_READDIRPLUS : NFS3_READDIR, a);
    EXPECT_EQ(r.u32(), NFS3ERR_BAD_COOKIE);
    expect_post_attr(r, big);
    EXPECT_TRUE(r.at_end());
  }
  // Under verf_change the verifier depends on the cookie: its last byte is boot + 50 modulo 256,
  // so a boot byte of 250 gives 44.
  page second = read_page(big, true, 50, verf_byte(static_cast<uint8_t>(boot + 50)));
  EXPECT_EQ(second.names.size(), 50u);
  EXPECT_EQ(second.verf, verf_byte(static_cast<uint8_t>(boot + 50)));
  // A directory that fits one page lists normally.
  page docs = read_page(at("docs"), true, 0, bytes(8, 0));
  EXPECT_EQ(docs.names.size(), 4u);
  EXPECT_TRUE(docs.eof);
}

TEST_F(SimReaddir, PageSizeAndCookiesAtTheEnd) {
  const fnode *docs = at("docs"); // 4 entries with . and ..
  struct row {
    int page_size;
    uint64_t cookie;
    size_t n;
    // A page size of zero or less yields no entries and no end, unless the cookie already stands
    // at the end, as 4 does for these 4 entries. The cookie UINT64_MAX must count as past the end
    // and not wrap around to the first entries.
    bool eof;
  } rows[] = {
      {0, 0, 0, false},          {-3, 2, 0, false}, {0, 4, 0, true}, {50, 4, 0, true},
      {50, UINT64_MAX, 0, true}, {2, 0, 2, false},  {2, 2, 2, true}, {3, 1, 3, true},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::to_string(w.page_size) + "@" + std::to_string(w.cookie));
    ASSERT_EQ(nx_fake_fault("page", w.page_size), 0);
    page p = read_page(docs, true, w.cookie, bytes(8, 0));
    EXPECT_EQ(p.names.size(), w.n);
    EXPECT_EQ(p.eof, w.eof);
  }
}

TEST_F(SimReaddir, Refusals) {
  struct row {
    const char *path;
    uint32_t proc;
    int noplus;
    // In the last row raw is no directory either, yet the status is NOTSUPP: the switch is checked
    // before the node's type.
    uint32_t status;
  } rows[] = {
      {"raw", NFS3_READDIR, 0, NFS3ERR_NOTDIR},
      {"raw", NFS3_READDIRPLUS, 0, NFS3ERR_NOTDIR},
      {"secret", NFS3_READDIR, 0, NFS3ERR_ACCES},
      {"secret", NFS3_READDIRPLUS, 0, NFS3ERR_ACCES},
      {"docs", NFS3_READDIRPLUS, 1, NFS3ERR_NOTSUPP},
      {"raw", NFS3_READDIRPLUS, 1, NFS3ERR_NOTSUPP},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.path);
    ASSERT_EQ(nx_fake_fault("noplus", w.noplus), 0);
    xb a;
    a.fh(at(w.path)).u64(0).u64(0).u32(100).u32(100);
    reply r = nfs(w.proc, a);
    EXPECT_EQ(r.u32(), w.status);
    expect_post_attr(r, at(w.path));
    EXPECT_TRUE(r.at_end());
  }
  // READDIR is not affected by noplus.
  page p = read_page(at("docs"), false, 0, bytes(8, 0));
  EXPECT_EQ(p.names.size(), 4u);
}

TEST_F(SimHandle, Fsinfo) {
  xb a;
  a.fh(at(""));
  reply r = nfs(NFS3_FSINFO, a);
  EXPECT_EQ(r.u32(), NFS3_OK);
  expect_post_attr(r, at(""));
  // Maximum, preferred and multiple size for reads, the same three for writes, then the preferred
  // directory read size.
  const uint32_t want[] = {1048576, 131072, 4096, 1048576, 131072, 4096, 32768};
  for (uint32_t w : want)
    EXPECT_EQ(r.u32(), w);
  // The largest file size, 2 to the power 48 minus 1.
  EXPECT_EQ(r.u64(), 0xFFFFFFFFFFFFull);
  // Time granularity: 0 seconds and 1 nanosecond.
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u32(), 1u);
  // 27 is 1 + 2 + 8 + 16: hard links, symlinks, the same properties for the whole file system, and
  // settable times.
  EXPECT_EQ(r.u32(), 27u);
  EXPECT_TRUE(r.at_end());
}

TEST_F(SimHandle, UnreadableCallsGetNoReplyAndAreNotCounted) {
  bytes good = rpc_call(3, PROG_NFS, 3, 0);
  std::vector<bytes> bad = {
      {}, bytes(good.begin(), good.begin() + 27), bytes(good.begin(), good.end() - 1)};
  bytes reply_type = good;
  // Byte 7 is the low byte of the second header word, and byte 11 below that of the third.
  reply_type[7] = 1; // message type REPLY
  bad.push_back(reply_type);
  bytes rpc3 = good;
  rpc3[11] = 3; // RPC version 3
  bad.push_back(rpc3);
  xb longcred;
  longcred.u32(4).u32(0).u32(2).u32(PROG_NFS).u32(3).u32(0).u32(1);
  // A credential may have at most 400 bytes. The rest of this call is well formed, so its length
  // alone makes it unreadable.
  longcred.opaque(std::string(401, 'c').data(), 401).u32(0).u32(0);
  bad.push_back(longcred.get());
  for (const bytes &b : bad) {
    result r = handle(2049, b);
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.rep.empty());
  }
  EXPECT_EQ(nx_fake_count(PROG_NFS, 0), 0);
  EXPECT_EQ(handle(2049, good).rc, 0);
  // The same call undamaged is counted, which shows that the zero above came from the damage.
  EXPECT_EQ(nx_fake_count(PROG_NFS, 0), 1);
  EXPECT_EQ(handle(2049, rpc_call(3, PROG_NFS, 3, 40)).rc, 0); // answered, not counted (above 31)
  for (int p = 0; p < 32; p++)
    EXPECT_EQ(nx_fake_count(PROG_NFS, p), p == 0 ? 1 : 0);
}

TEST_F(SimHandle, EveryCallIsCountedByProgramAndProcedure) {
  xb a;
  a.fh(at("raw"));
  for (int i = 0; i < 3; i++)
    (void)nfs(NFS3_GETATTR, a);
  (void)mnt(MNT3_EXPORT, xb());
  (void)call(111, PROG_PMAP, 2, 0, {});
  ASSERT_EQ(nx_fake_fault("tooweak", 1), 0);
  (void)handle(2049, rpc_call(1, PROG_NFS, 3, NFS3_GETATTR, a.get()));
  // Three answered calls and the denied one: counting happens before the credential is judged.
  EXPECT_EQ(nx_fake_count(PROG_NFS, NFS3_GETATTR), 4);
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, MNT3_EXPORT), 1);
  EXPECT_EQ(nx_fake_count(PROG_PMAP, 0), 1);
  EXPECT_EQ(nx_fake_count(PROG_NFS, NFS3_READ), 0);
}

} // namespace
