// Directory listing against the simulated server: paging of generated folders, the
// fault switches that act on READDIR/READDIRPLUS, names in the server charset and
// hidden marking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/sim_session.h"

using namespace kvtest;

namespace {

// Lists folders of one mounted tree through nx_list and checks both the entries and what they cost
// in calls. The fixture zeroes the server's counters after mounting, so the counts hold only what
// the test itself caused. Path resolution comes before the pages, which is why some tests first
// put the folder in the lookup cache: the armed fault then meets the listing and not the LOOKUP.
// The session outlives each listing, so s.no_plus, the options and unspent faults carry over to
// the next one in the same test.
constexpr const char *kTree = R"({"exports":[{"path":"/export","root":[
  {"name":"big","children":[],"generate":120},
  {"name":"small","children":[{"name":"b"},{"name":"a"}]},
  {"name":"mixed","children":[
    {"name":".git","children":[]},{"name":".profile","text":"x"},{"name":"Zed","text":"zz"},
    {"name":"apple","text":"a"},{"name":"hex:e974e9","text":"e"},{"name":"@eaDir","children":[]}]},
  {"name":"locked","children":[{"name":"x"}],"deny":true},
  {"name":"file.txt","text":"hello"}]}]})";

// Owns the latest listing: list() frees the one before it and TearDown the last, so a pointer or
// reference into v must not be used after another list().
struct list_sim : kvtest::sim_session_test {
  nx_entry *v = nullptr;
  int n = 0, pages = 0, plus = 0;

  void SetUp() override {
    start_mounted(kTree, "/export");
    fault("reset_counts", 0);
  }
  void TearDown() override {
    nx_entries_free(v, n);
    sim_session_test::TearDown();
  }
  // n starts at -1 so that a 0 seen after a failure was set by nx_list itself.
  int list(const char *path) {
    nx_entries_free(v, n);
    v = nullptr;
    n = -1;
    return nx_list(&s, path, &v, &n, &pages, &plus);
  }
  static int64_t calls(uint32_t proc) { return nx_fake_count(PROG_NFS, static_cast<int>(proc)); }
  std::vector<std::string> names() const {
    std::vector<std::string> r;
    for (int i = 0; i < n; i++)
      r.emplace_back(v[i].name);
    return r;
  }
  // The zero padding makes name order equal number order: 7 gives f000007.bin, which sorts before
  // f000010.bin.
  static std::vector<std::string> generated(int count) {
    std::vector<std::string> r;
    char b[32];
    for (int i = 0; i < count; i++) {
      snprintf(b, sizeof b, "f%06d.bin", i);
      r.emplace_back(b);
    }
    return r;
  }
  // Resolves path into the cache, so a following listing sends its pages first.
  void cached(const char *path) {
    s.opt.use_cache = 1;
    nx_fh fh;
    ASSERT_EQ(nx_resolve(&s, path, &fh, nullptr), NX_OK);
  }
};

TEST_F(list_sim, GeneratedFolderListsInThreePlusPages) {
  ASSERT_EQ(list("big"), NX_OK) << s.last_err;
  EXPECT_EQ(pages, 3); // 50, 50 and 22 entries, "." and ".." included
  EXPECT_EQ(plus, 1);
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 3);
  EXPECT_EQ(calls(NFS3_LOOKUP), 1);  // only the folder itself
  EXPECT_EQ(calls(NFS3_GETATTR), 0); // every entry came with attributes
  ASSERT_EQ(names(), generated(120));
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(v[i].a.type, NF3REG);
    // Generated file i has i bytes and an mtime of 1700000000 + i, so an entry paired with the
    // wrong attributes would show.
    EXPECT_EQ(v[i].a.size, uint64_t(i));
    EXPECT_EQ(v[i].a.mtime_s, 1700000000u + uint32_t(i));
    EXPECT_EQ(v[i].has_fh, 1);
    EXPECT_EQ(v[i].hidden, 0);
  }
  // The handles work: each names its own file.
  EXPECT_EQ(nx_fake_by_fh(v[7].fh.d, v[7].fh.n)->fileid, v[7].a.fileid);
}

TEST_F(list_sim, SmallPagesWalkTheWholeCookieChain) {
  fault("page", 1);
  ASSERT_EQ(list("big"), NX_OK) << s.last_err;
  // One entry per page: 120 files plus "." and ".." take 122 pages, each continuing from the
  // cookie of the one before.
  EXPECT_EQ(pages, 122);
  EXPECT_EQ(names(), generated(120));
}

TEST_F(list_sim, NoplusFallsBackForTheRestOfTheSession) {
  fault("noplus", 1);
  ASSERT_EQ(list("big"), NX_OK) << s.last_err;
  EXPECT_EQ(plus, 0);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(s.no_plus, 1);
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 1);
  EXPECT_EQ(calls(NFS3_READDIR), 3);
  // Plain READDIR brings neither handles nor attributes, so each entry needs a LOOKUP of its own
  // to fill them in.
  EXPECT_EQ(calls(NFS3_LOOKUP), 1 + 120); // the folder, then one per entry
  ASSERT_EQ(names(), generated(120));
  EXPECT_EQ(v[119].a.size, 119u);
  EXPECT_EQ(v[119].has_fh, 1);

  ASSERT_EQ(list("small"), NX_OK);
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 1); // READDIR straight away
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));

  // Connecting again forgets it.
  ASSERT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 2000, 0), NX_OK);
  EXPECT_EQ(s.no_plus, 0);
}

TEST_F(list_sim, StaleDirectoryIsRecoveredOncePerCall) {
  fault("stale", 1);
  ASSERT_EQ(list("big"), NX_OK) << s.last_err;
  EXPECT_EQ(n, 120);
  EXPECT_EQ(calls(NFS3_LOOKUP), 2); // resolved again after the stale answer
  // The stale answer and then the three pages of the repeated listing.
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 4);

  // Two stale answers also hit the repeat, and a call recovers only once, so the error reaches the
  // caller with the outputs cleared.
  fault("stale", 2);
  EXPECT_EQ(list("big"), NX_ESTALE);
  EXPECT_STREQ(s.last_err, "READDIRPLUS: NFS3ERR_STALE");
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(n, 0);
}

TEST_F(list_sim, ChangingVerifierFailsALaterPageOnly) {
  // The first page is accepted; the second call, which continues it, is refused. The small folder
  // fits in one page and never continues, so it still lists with the fault on.
  fault("verf_change", 1);
  EXPECT_EQ(list("big"), NX_EPROTO);
  EXPECT_STREQ(s.last_err, "directory changed while listing (NFS3ERR_BAD_COOKIE)");
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 2);
  ASSERT_EQ(list("small"), NX_OK) << s.last_err;
  EXPECT_EQ(n, 2);
}

TEST_F(list_sim, PagesWithoutEntriesAreRefused) {
  // A page with no entries and no EOF gives no new cookie to go on from. Stopping after one call
  // keeps the client from asking for the same page forever.
  fault("page", 0);
  EXPECT_EQ(list("small"), NX_EPROTO);
  EXPECT_STREQ(s.last_err, "server returned an empty page without EOF");
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 1);
}

TEST_F(list_sim, BusyServerIsWaitedFor) {
  // With the folder cached, both busy answers fall on the listing's own calls.
  cached("small");
  fault("jukebox", 2);
  ASSERT_EQ(list("small"), NX_OK) << s.last_err;
  EXPECT_EQ(sleeps(), (std::vector<int>{50, 100}));
  EXPECT_EQ(n, 2);
}

TEST_F(list_sim, TransportFaultsFailTheListing) {
  struct {
    const char *what;
    int code;
    const char *msg;
  } cases[] = {
      {"garbage", NX_EPROTO, "reply XID mismatch"},
      {"drop", NX_ENET, "fake: connection to port 2049 refused"},
  };
  s.opt.reconnect = 0; // with it on, a dropped call is sent again (reconnect tests)
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    cached("small");
    fault(c.what, 1);
    EXPECT_EQ(list("small"), c.code);
    EXPECT_STREQ(s.last_err, c.msg);
    EXPECT_EQ(s.no_plus, 0); // no fallback for these
    // Each fault is spent by the failed call, so the same session must list normally again.
    ASSERT_EQ(list("small"), NX_OK) << s.last_err;
  }
}

TEST_F(list_sim, DeniedFolderAndFileAreRefused) {
  // The folder itself resolves; it is reading its entries that the server refuses.
  EXPECT_EQ(list("locked"), NX_EACCES);
  EXPECT_STREQ(s.last_err, "READDIRPLUS: NFS3ERR_ACCES");
  EXPECT_EQ(list("file.txt"), NX_ENOTDIR);
  EXPECT_STREQ(s.last_err, "not a directory");
  EXPECT_EQ(list("nothing"), NX_ENOENT);
}

TEST_F(list_sim, NamesDecodeSortAndHideByMode) {
  s.opt.charset = CS_LATIN1;
  struct {
    int mode;
    std::vector<int> hidden;
  } cases[] = {{0, {0, 0, 0, 0, 0, 0}}, {1, {1, 0, 1, 0, 0, 0}}, {2, {1, 1, 1, 0, 0, 0}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    s.opt.hidden_mode = c.mode;
    ASSERT_EQ(list("mixed"), NX_OK) << s.last_err;
    // Names sort by byte value, not by alphabet: "." is 2E, "@" 40, "Z" 5A, "a" 61, and the UTF-8
    // é starts with C3, so Zed comes before apple.
    ASSERT_EQ(names(), (std::vector<std::string>{".git", ".profile", "@eaDir", "Zed", "apple",
                                                 "\xC3\xA9t\xC3\xA9"}));
    std::vector<int> got;
    for (int i = 0; i < n; i++)
      got.push_back(v[i].hidden);
    EXPECT_EQ(got, c.hidden);
  }
  // The raw bytes are what the server sent, and they look the entry up again.
  const nx_entry &e = v[5];
  EXPECT_EQ(std::string(e.raw, e.rawn), "\xE9t\xE9");
  nx_fh fh;
  nx_attr a;
  nx_fh dir;
  ASSERT_EQ(nx_resolve(&s, "mixed", &dir, nullptr), NX_OK);
  int has_attr = 0;
  // Looks the name up by its raw bytes, E9 74 E9, with no conversion from the displayed UTF-8; an
  // equal fileid shows that it is the same file.
  ASSERT_EQ(lookup_raw(&s, &dir, e.raw, e.rawn, &fh, &a, &has_attr), NX_OK);
  EXPECT_EQ(a.fileid, e.a.fileid);
}

} // namespace
