// Path splitting rules, resolution one LOOKUP at a time, the single LOOKUP call and the
// lookup cache, against a small tree answered by the scripted transport.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/mcache.h"
#include "client/test_support.h"

using namespace kvtest;

namespace {

// ---- split_path ------------------------------------------------------------------

TEST(SplitPath, Rules) {
  // A row that fails lists no components, so it also expects a count of 0 and no partial result.
  // Successful rows expect an empty message.
  struct row {
    std::string path;
    int code;
    std::vector<std::string> comps;
    const char *msg;
  } rows[] = {
      {"", NX_OK, {}, ""},
      {"/", NX_OK, {}, ""},
      {".", NX_OK, {}, ""},
      {"//./\\/.", NX_OK, {}, ""},
      {"a", NX_OK, {"a"}, ""},
      {"/a//b/./c/", NX_OK, {"a", "b", "c"}, ""},
      {"a\\b", NX_OK, {"a", "b"}, ""},
      {"..b/.../.x", NX_OK, {"..b", "...", ".x"}, ""},
      {"caf\xc3\xa9/\xe4\xb8\xad", NX_OK, {"caf\xc3\xa9", "\xe4\xb8\xad"}, ""},
      {"a/../b", NX_EUNSAFE, {}, "'..' is not allowed in a path"},
      {"..", NX_EUNSAFE, {}, "'..' is not allowed in a path"},
      {"a\\..", NX_EUNSAFE, {}, "'..' is not allowed in a path"},
      {"a/b\tc", NX_EUNSAFE, {}, "control byte in path"},
      {"a/b\x7f", NX_EUNSAFE, {}, "control byte in path"},
      {"\x1f", NX_EUNSAFE, {}, "control byte in path"},
      {std::string(255, 'n'), NX_OK, {std::string(255, 'n')}, ""},
      {"a/" + std::string(256, 'n'), NX_EINVAL, {}, "a path component is longer than 255 bytes"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    // A new session for each row keeps one row's error text from reaching the next row's check of
    // last_err.
    script_session ss;
    comps c{};
    EXPECT_EQ(split_path(&ss.s, r.path.c_str(), &c), r.code);
    EXPECT_STREQ(ss.s.last_err, r.msg);
    // This must stop the test on a mismatch, because the loop below indexes r.comps by c.n and a
    // larger count would read past its end.
    ASSERT_EQ(c.n, int(r.comps.size()));
    for (int i = 0; i < c.n; i++)
      EXPECT_EQ(c.c[i], r.comps[size_t(i)]);
    // After a refusal the component array must be null as well, and comps_free is still called on
    // it.
    if (r.code != NX_OK) EXPECT_EQ(c.c, nullptr);
    comps_free(&c);
  }
}

TEST(SplitPath, Depth) {
  script_session ss;
  std::string p255, p256;
  // Each "d/" adds one component and the trailing slash adds none, so p255 splits into exactly 255
  // and the appended "x" makes the 256th, one too many.
  for (int i = 0; i < 255; i++)
    p255 += "d/";
  p256 = p255 + "x";
  comps c{};
  ASSERT_EQ(split_path(&ss.s, p255.c_str(), &c), NX_OK);
  EXPECT_EQ(c.n, 255);
  comps_free(&c);
  EXPECT_EQ(split_path(&ss.s, p256.c_str(), &c), NX_EINVAL);
  EXPECT_STREQ(ss.s.last_err, "path too deep");
  EXPECT_EQ(c.n, 0);
  // A null path counts as an empty one: success with no components.
  EXPECT_EQ(split_path(&ss.s, nullptr, &c), NX_OK);
  EXPECT_EQ(c.n, 0);
}

// ---- a tree behind the script -----------------------------------------------------

struct node {
  nx_attr a;
  std::map<std::string, std::string> kids; // raw name -> handle text
};

// A small server tree whose handles are readable: a handle's bytes are the raw names joined from
// "root", such as "root/a/b", and the same text is the key in nodes. Tests can therefore tell
// which object a handle names, and serve finds the object with one map lookup.
struct tree_fixture : ::testing::Test {
  script_session ss;
  std::map<std::string, node> nodes; // handle text -> node
  // When false, LOOKUP replies leave out the object's attributes, so the client has to ask for
  // them with GETATTR.
  bool lookup_attrs = true;
  std::vector<std::string> looked_up; // raw names, in order
  // Starts above the root's id of 1, so every node has an id of its own.
  uint64_t next_id = 10;

  // Returns the new handle text so that it can be the parent of the next call. The parent must
  // already be in nodes, since operator[] would otherwise quietly create an empty one.
  std::string add(const std::string &parent, const std::string &raw, uint32_t type,
                  uint64_t size = 0) {
    std::string h = parent + "/" + raw;
    nodes[h] = node{make_attr(type, size, next_id++), {}};
    nodes[parent].kids[raw] = h;
    return h;
  }

  void SetUp() override {
    // The key has to equal the root handle script_session gives the session, because SetUp sets
    // none itself.
    nodes["root"] = node{make_attr(NF3DIR, 0, 1), {}};
    std::string a = add("root", "a", NF3DIR);
    std::string b = add(a, "b", NF3DIR);
    add(b, "c.mkv", NF3REG, 5000);
    add("root", "file.txt", NF3REG, 10);
    std::string l = add("root", "link", NF3LNK);
    (void)l;
    // The name is one Latin-1 byte, not UTF-8, so only a path converted to the server charset can
    // match it.
    add("root", "caf\xe9", NF3DIR);
    // Requests are answered from nodes at the time of the call, so a test may add files or change
    // attributes after SetUp and the next call sees them.
    ss.t.fallback = [this](const parsed_call &c, const bytes &) { return serve(c); };
  }

  answer serve(const parsed_call &c) {
    // GETATTR and LOOKUP arguments both begin with a handle, so it is decoded before the procedure
    // is looked at.
    xdec d = c.args();
    size_t n = 0;
    const unsigned char *fh = xd_opaque(&d, &n, 64);
    std::string h(reinterpret_cast<const char *>(fh), n);
    auto it = nodes.find(h);
    // A call outside the expected protocol comes back as a transport error rather than an NFS
    // status, so it cannot pass for an ordinary server refusal.
    if (c.prog != PROG_NFS) return answer{TX_ENET, {}, "not NFS"};
    if (it == nodes.end()) return answer{TX_OK, cat(accepted(c.xid), nfs_err(NFS3ERR_STALE)), {}};
    if (c.proc == NFS3_GETATTR)
      return answer{TX_OK, cat(accepted(c.xid), getattr_ok(it->second.a)), {}};
    if (c.proc != NFS3_LOOKUP) return answer{TX_ENET, {}, "unexpected procedure"};
    const unsigned char *name = xd_opaque(&d, &n, 1024);
    std::string raw(reinterpret_cast<const char *>(name), n);
    // Recorded before the checks below, so names the server refuses appear in the list too.
    looked_up.push_back(raw);
    // A symbolic link is not a directory either, so a LOOKUP inside "link" ends here.
    if (it->second.a.type != NF3DIR)
      return answer{TX_OK, cat(accepted(c.xid), nfs_err(NFS3ERR_NOTDIR)), {}};
    auto k = it->second.kids.find(raw);
    if (k == it->second.kids.end())
      return answer{TX_OK, cat(accepted(c.xid), nfs_err(NFS3ERR_NOENT)), {}};
    nx_fh kid = make_fh(k->second);
    const nx_attr *ka = lookup_attrs ? &nodes[k->second].a : nullptr;
    return answer{TX_OK, cat(accepted(c.xid), lookup_ok(kid, ka, &it->second.a)), {}};
  }

  std::string fh_text(const nx_fh &h) {
    return std::string(reinterpret_cast<const char *>(h.d), h.n);
  }
};

TEST_F(tree_fixture, NeedsAMount) {
  ss.s.mounted = 0;
  nx_fh out{};
  EXPECT_EQ(nx_resolve(&ss.s, "a", &out, nullptr), NX_ENOTCONN);
  EXPECT_STREQ(ss.s.last_err, "no export is mounted");
  EXPECT_EQ(ss.t.ncalls(), 0u);
}

TEST_F(tree_fixture, PathsWithoutComponentsAreTheRoot) {
  // The cast gives the list a single element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char *p : {static_cast<const char *>(nullptr), "", "/", ".", "\\./"}) {
    SCOPED_TRACE(p ? p : "NULL");
    ss.t.calls.clear();
    nx_fh out{};
    nx_attr a{};
    ASSERT_EQ(nx_resolve(&ss.s, p, &out, &a), NX_OK);
    EXPECT_EQ(fh_text(out), "root");
    EXPECT_EQ(a.type, NF3DIR);
    ASSERT_EQ(ss.t.ncalls(), 1u);
    EXPECT_EQ(ss.t.parsed(0).proc, NFS3_GETATTR);
  }
  ss.s.opt.use_cache = 1;
  nx_fh out{};
  ASSERT_EQ(nx_resolve(&ss.s, "", &out, nullptr), NX_OK);
  // Either state will do: no cache allocated yet, or one without entries.
  EXPECT_TRUE(!ss.s.mc || ss.s.mc->ncache == 0); // the root is never cached
}

TEST_F(tree_fixture, WalksOneLookupPerComponent) {
  nx_fh out{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&ss.s, "/a//b/./c.mkv", &out, &a), NX_OK);
  EXPECT_EQ(fh_text(out), "root/a/b/c.mkv");
  EXPECT_EQ(a.size, 5000u);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"a", "b", "c.mkv"}));
  ASSERT_EQ(ss.t.ncalls(), 3u); // attributes came with each LOOKUP
  // The second LOOKUP must be made in the directory the first one returned, which shows that the
  // walk passes handles along.
  parsed_call second = ss.t.parsed(1);
  xdec d = second.args();
  size_t n = 0;
  const unsigned char *dir = xd_opaque(&d, &n, 64);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(dir), n), "root/a");

  looked_up.clear();
  ASSERT_EQ(nx_resolve(&ss.s, "a\\b", &out, nullptr), NX_OK);
  EXPECT_EQ(fh_text(out), "root/a/b");
}

TEST_F(tree_fixture, LookupWithoutAttributesAsksGetattr) {
  lookup_attrs = false;
  nx_fh out{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&ss.s, "a/b/c.mkv", &out, &a), NX_OK);
  EXPECT_EQ(a.size, 5000u);
  std::vector<uint32_t> want;
  // Inner components need their attributes as well, since the walk checks their type before going
  // on. Three components therefore cost three LOOKUP and GETATTR pairs, in that order.
  for (int i = 0; i < 3; i++) {
    want.push_back(PROG_NFS * 100 + NFS3_LOOKUP);
    want.push_back(PROG_NFS * 100 + NFS3_GETATTR);
  }
  EXPECT_EQ(ss.t.procs(), want);
}

TEST_F(tree_fixture, InnerComponentMustBeADirectoryOrLink) {
  // Recognisable values go in so that the checks below can show a failed resolve writes neither
  // output.
  nx_fh out = make_fh("untouched");
  nx_attr a = make_attr(NF3FIFO);
  // The LOOKUP reply already says that file.txt is a regular file, so the client stops by itself
  // and "x" is never sent.
  EXPECT_EQ(nx_resolve(&ss.s, "file.txt/x", &out, &a), NX_ENOTDIR);
  EXPECT_STREQ(ss.s.last_err, "'file.txt' is not a directory");
  EXPECT_EQ(looked_up, (std::vector<std::string>{"file.txt"}));
  EXPECT_EQ(fh_text(out), "untouched");
  EXPECT_EQ(a.type, NF3FIFO);

  // A link passes the client's test; the server then refuses it as a directory.
  looked_up.clear();
  EXPECT_EQ(nx_resolve(&ss.s, "link/x", &out, &a), NX_ENOTDIR);
  EXPECT_STREQ(ss.s.last_err, "LOOKUP: NFS3ERR_NOTDIR");
  EXPECT_EQ(looked_up, (std::vector<std::string>{"link", "x"}));

  // A link as the last component is the link itself.
  ASSERT_EQ(nx_resolve(&ss.s, "link", &out, &a), NX_OK);
  EXPECT_EQ(a.type, NF3LNK);
}

TEST_F(tree_fixture, MissingNameAndUnsafePathsSendNothingOrFail) {
  nx_fh out{};
  EXPECT_EQ(nx_resolve(&ss.s, "a/nope", &out, nullptr), NX_ENOENT);
  EXPECT_STREQ(ss.s.last_err, "LOOKUP: NFS3ERR_NOENT");
  // Cleared so that the zero below covers just the two refused paths. The whole path is checked
  // before the first LOOKUP, so not even the leading "a" is asked for.
  ss.t.calls.clear();
  EXPECT_EQ(nx_resolve(&ss.s, "a/../b", &out, nullptr), NX_EUNSAFE);
  EXPECT_EQ(nx_resolve(&ss.s, "a/\x01", &out, nullptr), NX_EUNSAFE);
  EXPECT_EQ(ss.t.ncalls(), 0u);
}

TEST_F(tree_fixture, ComponentsAreConvertedToTheServerCharset) {
  ss.s.opt.charset = CS_LATIN1;
  nx_fh out{};
  // The UTF-8 pair c3 a9 becomes the single byte e9, which is the name the tree holds.
  ASSERT_EQ(nx_resolve(&ss.s, "caf\xc3\xa9", &out, nullptr), NX_OK);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"caf\xe9"}));
  ss.t.calls.clear();
  // This character has no Latin-1 form, so the resolve fails before anything is sent.
  EXPECT_EQ(nx_resolve(&ss.s, "\xe4\xb8\xad", &out, nullptr), NX_ECHARSET);
  EXPECT_STREQ(ss.s.last_err, "a path component is not representable in the server charset");
  EXPECT_EQ(ss.t.ncalls(), 0u);
}

TEST_F(tree_fixture, CacheSkipsTheNetworkAndKeepsOldAttributes) {
  ss.s.opt.use_cache = 1;
  nx_fh out{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&ss.s, "a/b/c.mkv", &out, &a), NX_OK);
  // One entry for each component of the path, inner directories included.
  EXPECT_EQ(ss.s.mc->ncache, 3);
  // Entries are keyed by the normalised path with a leading slash, which is why the differently
  // written "//a/./b\\c.mkv" below finds the same one.
  EXPECT_STREQ(ss.s.mc->cache[0].path, "/a");
  EXPECT_STREQ(ss.s.mc->cache[2].path, "/a/b/c.mkv");
  nodes["root/a/b/c.mkv"].a.size = 9999; // the file changes on the server
  size_t calls = ss.t.ncalls();
  ASSERT_EQ(nx_resolve(&ss.s, "//a/./b\\c.mkv", &out, &a), NX_OK);
  EXPECT_EQ(ss.t.ncalls(), calls);
  // The size is the cached 5000, not the server's new 9999: a hit does not check the attributes
  // again.
  EXPECT_EQ(a.size, 5000u);
  EXPECT_EQ(fh_text(out), "root/a/b/c.mkv");

  // A new leaf under a cached prefix costs one LOOKUP.
  add("root/a/b", "d.mkv", NF3REG, 1);
  ASSERT_EQ(nx_resolve(&ss.s, "a/b/d.mkv", &out, &a), NX_OK);
  EXPECT_EQ(ss.t.ncalls(), calls + 1);

  // Off: entries stay but are neither used nor added to.
  ss.s.opt.use_cache = 0;
  ASSERT_EQ(nx_resolve(&ss.s, "a/b/c.mkv", &out, &a), NX_OK);
  EXPECT_EQ(a.size, 9999u);
  // Three entries from the first path and one for d.mkv; the uncached resolve just above added
  // none.
  EXPECT_EQ(ss.s.mc->ncache, 4);
  cache_clear(&ss.s);
  // Clearing releases the entry array, while s.mc itself can still be read.
  EXPECT_EQ(ss.s.mc->cache, nullptr);
  EXPECT_EQ(ss.s.mc->ncache, 0);
}

TEST_F(tree_fixture, CacheKeepsPrefixesOfAFailedResolve) {
  ss.s.opt.use_cache = 1;
  nx_fh out{};
  EXPECT_EQ(nx_resolve(&ss.s, "a/b/missing", &out, nullptr), NX_ENOENT);
  // "a" and "b" were stored as they were found; the failed name leaves no entry.
  EXPECT_EQ(ss.s.mc->ncache, 2);
}

TEST_F(tree_fixture, CacheHoldsAtMost4096Entries) {
  ss.s.opt.use_cache = 1;
  for (int i = 0; i < 4100; i++)
    add("root", "f" + std::to_string(i), NF3REG);
  nx_fh out{};
  for (int i = 0; i < 4100; i++)
    ASSERT_EQ(nx_resolve(&ss.s, ("f" + std::to_string(i)).c_str(), &out, nullptr), NX_OK);
  // f0 to f4095 fill the cache. The last four names still resolve but are not stored, and nothing
  // older is evicted for them.
  EXPECT_EQ(ss.s.mc->ncache, 4096);
  size_t calls = ss.t.ncalls();
  ASSERT_EQ(nx_resolve(&ss.s, "f4099", &out, nullptr), NX_OK); // not cached: asked again
  EXPECT_EQ(ss.t.ncalls(), calls + 1);
  ASSERT_EQ(nx_resolve(&ss.s, "f4095", &out, nullptr), NX_OK);
  // f4095 was the last name to fit, so it is a hit and the count stays where f4099 left it.
  EXPECT_EQ(ss.t.ncalls(), calls + 1);
}

// ---- lookup_raw -----------------------------------------------------------------------

struct lookup_fixture : ::testing::Test {
  script_session ss;
  nx_fh dir = make_fh("dir");
  nx_fh out = make_fh("before");
  nx_attr a{};
  // Starts at neither 0 nor 1, so a call that fails to set it is noticed.
  int has = -1;
  int lookup(const std::string &name) {
    // The name goes as pointer and length, so zero bytes inside it survive.
    return lookup_raw(&ss.s, &dir, name.data(), name.size(), &out, &a, &has);
  }
};

TEST_F(lookup_fixture, SendsRawBytesAndReadsHandleAndAttributes) {
  nx_attr fa = make_attr(NF3REG, 42);
  ss.t.ok(lookup_ok(make_fh("kid"), &fa));
  // The explicit length of 4 is needed because the name holds a zero byte, where a plain C string
  // would end.
  ASSERT_EQ(lookup(std::string("n\xff\x00z", 4)), NX_OK);
  EXPECT_EQ(has, 1);
  EXPECT_EQ(a.size, 42u);
  EXPECT_EQ(out.n, 3u);
  xb want;
  want.fh(dir).opaque(std::string("n\xff\x00z", 4));
  parsed_call c = ss.t.parsed(0);
  EXPECT_EQ(c.proc, NFS3_LOOKUP);
  EXPECT_EQ(c.arg_bytes, want.get());

  ss.t.ok(lookup_ok(make_fh("kid2"), nullptr));
  ASSERT_EQ(lookup("x"), NX_OK);
  EXPECT_EQ(has, 0);
}

TEST_F(lookup_fixture, BadReplies) {
  // One byte more than the 64 an NFSv3 handle may have.
  unsigned char d65[65] = {};
  nx_attr fa = make_attr(NF3REG);
  nx_attr bad = make_attr(NF3REG);
  bad.type = 0;
  xb big, cut, badtype, badbool;
  // Four replies that start with NFS3_OK and go wrong later: an oversized handle, attributes that
  // end after the type, a file type of 0 where NFSv3 types start at 1, and 7 where XDR allows only
  // 0 or 1 as a boolean.
  big.u32(NFS3_OK).opaque(d65, 65);
  cut.u32(NFS3_OK).fh(make_fh("kid")).u32(1).u32(NF3REG);
  badtype.u32(NFS3_OK).fh(make_fh("kid")).post_attr(&bad);
  badbool.u32(NFS3_OK).fh(make_fh("kid")).u32(7);
  (void)fa;
  struct row {
    const char *what;
    bytes body;
    int code;
    const char *msg;
  } rows[] = {
      {"65-byte handle", big.get(), NX_ELIMIT,
       "LOOKUP: a length in the reply exceeds the decode limit"},
      {"cut attributes", cut.get(), NX_EPROTO, "LOOKUP: malformed reply"},
      {"type 0", badtype.get(), NX_EPROTO, "LOOKUP: malformed reply"},
      {"bad boolean", badbool.get(), NX_EPROTO, "LOOKUP: malformed reply"},
      {"no handle", nfs_err(NFS3_OK, false), NX_EPROTO, "LOOKUP: malformed reply"},
      {"stale dir", nfs_err(NFS3ERR_STALE), NX_ESTALE, "LOOKUP: NFS3ERR_STALE"},
      {"bad handle", nfs_err(NFS3ERR_BADHANDLE), NX_ESTALE, "LOOKUP: NFS3ERR_BADHANDLE"},
      {"access", nfs_err(NFS3ERR_ACCES), NX_EACCES, "LOOKUP: NFS3ERR_ACCES"},
      {"too long", nfs_err(NFS3ERR_NAMETOOLONG), NX_EPROTO, "LOOKUP: NFS3ERR_NAMETOOLONG"},
  };
  // The rows share one session, so each call must also replace the message left by the row before.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ss.t.ok(r.body);
    EXPECT_EQ(lookup("x"), r.code);
    EXPECT_STREQ(ss.s.last_err, r.msg);
  }
}

TEST_F(lookup_fixture, ResolveFailsOnA65ByteHandleWithoutTouchingOuts) {
  unsigned char d65[65] = {};
  xb big;
  big.u32(NFS3_OK).opaque(d65, 65);
  ss.t.ok(big.get());
  nx_fh res = make_fh("keep");
  EXPECT_EQ(nx_resolve(&ss.s, "x", &res, nullptr), NX_ELIMIT);
  // Still the four bytes of "keep": the limit error reaches the caller of nx_resolve and its
  // handle stays as it was.
  EXPECT_EQ(res.n, 4u);
}

} // namespace
