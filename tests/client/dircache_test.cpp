// The directory cache against the simulated server, its tree edited between listings:
// what a listing costs when the folder is unchanged, that every change (entries added,
// removed or renamed; size or ctime alone; a change in the same one-second tick) gives
// the fresh listing, the attribute window, the entry bound, stale handles, hidden modes,
// "auto" names, and the lookup cache and spellings kept in step with the listing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/sim_session.h"

using namespace kvtest;

namespace {

constexpr const char *kTree = R"({"exports":[{"path":"/export","root":[
  {"name":"small","children":[{"name":"b","size":20},{"name":"a","size":10},
    {"name":"sub","children":[{"name":"x","size":1}]}]},
  {"name":"mixed","children":[
    {"name":".git","children":[]},{"name":".profile","text":"x"},{"name":"Zed","text":"zz"},
    {"name":"hex:e974e9","text":"e"},{"name":"hex:e974e92e","text":"f"}]},
  {"name":"big","children":[],"generate":120},
  {"name":"f1","children":[],"generate":400,"prefix":"a"},
  {"name":"f2","children":[],"generate":400,"prefix":"b"},
  {"name":"f3","children":[],"generate":400,"prefix":"c"},
  {"name":"huge","children":[],"generate":1200},
  {"name":"file.txt","text":"hello"}]}]})";

// A time well in the past, as the folders of a loaded tree have.
constexpr uint32_t kOld = 1700000100;

struct dircache : sim_session_test {
  nx_entry *v = nullptr;
  int n = 0, pages = 0, plus = 0;

  void SetUp() override {
    start_mounted(kTree, "/export");
    s.opt.dircache = 1000;
    fault("reset_counts", 0);
  }
  void TearDown() override {
    nx_entries_free(v, n);
    sim_session_test::TearDown();
  }
  int list(const char *path) {
    nx_entries_free(v, n);
    v = nullptr;
    n = -1;
    return nx_list(&s, path, &v, &n, &pages, &plus);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> r;
    for (int i = 0; i < n; i++)
      r.emplace_back(v[i].name);
    return r;
  }
  const nx_entry *entry(const char *name) const {
    for (int i = 0; i < n; i++)
      if (strcmp(v[i].name, name) == 0) return &v[i];
    return nullptr;
  }
  static int64_t calls(uint32_t proc) { return nx_fake_count(PROG_NFS, static_cast<int>(proc)); }
  void reset() { fault("reset_counts", 0); }
  bool held(const char *path) {
    nx_fh fh;
    EXPECT_EQ(nx_resolve(&s, path, &fh, nullptr), NX_OK) << s.last_err;
    return nx_dc_has(&s, &fh) != 0;
  }
};

TEST_F(dircache, AnUnchangedFolderIsListedAgainWithOneGetattr) {
  ASSERT_EQ(list("big"), NX_OK) << s.last_err;
  const std::vector<std::string> first = names();
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 3);
  reset();
  ASSERT_EQ(list("big"), NX_OK) << s.last_err;
  EXPECT_EQ(names(), first);
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 0);
  EXPECT_EQ(calls(NFS3_GETATTR), 1);
  EXPECT_EQ(calls(NFS3_LOOKUP), 1); // the path, without the lookup cache
  EXPECT_EQ(pages, 3);              // what the kept listing was made with
  EXPECT_EQ(plus, 1);
  EXPECT_EQ(v[5].a.size, 5u);
  EXPECT_EQ(v[5].has_fh, 1);

  // With the lookup cache holding the path, the GETATTR is the whole cost; at the export
  // root it is the resolve's own.
  s.opt.use_cache = 1;
  ASSERT_EQ(list("big"), NX_OK);
  reset();
  ASSERT_EQ(list("big"), NX_OK);
  EXPECT_EQ(calls(NFS3_GETATTR) + calls(NFS3_LOOKUP) + calls(NFS3_READDIRPLUS), 1);
  ASSERT_EQ(list(""), NX_OK);
  reset();
  ASSERT_EQ(list(""), NX_OK);
  EXPECT_EQ(calls(NFS3_GETATTR), 1);
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 0);
}

TEST_F(dircache, OffListsEveryTime) {
  s.opt.dircache = 0;
  ASSERT_EQ(list("big"), NX_OK);
  reset();
  ASSERT_EQ(list("big"), NX_OK);
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 3);
  EXPECT_EQ(calls(NFS3_GETATTR), 0);
  EXPECT_EQ(nx_dc_used(&s).folders, 0);
}

// Each edit of "small" between two listings gives the fresh listing at once (the folder
// changed), and again from the cache once the folder is old enough to be kept.
TEST_F(dircache, EditsBetweenListingsGiveTheFreshListing) {
  struct edit_case {
    const char *what;
    std::function<int()> edit;
    std::vector<std::string> want;
    int64_t listings; // READDIRPLUS calls of the listing after the edit
  };
  const edit_case cases[] = {
      {"unchanged", [] { return 0; }, {"a", "b", "sub"}, 0},
      {"added",
       [] { return nx_fake_add("/export/small", R"({"name":"c","size":3})"); },
       {"a", "b", "c", "sub"},
       1},
      {"removed", [] { return nx_fake_remove("/export/small/a"); }, {"b", "sub"}, 1},
      {"renamed", [] { return nx_fake_rename("/export/small/b", "bb"); }, {"a", "bb", "sub"}, 1},
  };
  for (const edit_case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(nx_fake_load(kTree), 0);
    ASSERT_EQ(nx_mount(&s, "/export"), NX_OK);
    ASSERT_EQ(list("small"), NX_OK);
    ASSERT_TRUE(held("small"));
    ASSERT_EQ(c.edit(), 0);
    reset();
    ASSERT_EQ(list("small"), NX_OK) << s.last_err;
    EXPECT_EQ(names(), c.want);
    EXPECT_EQ(calls(NFS3_READDIRPLUS), c.listings);
    // An edit stamps the folder with the current time: too recent to keep.
    EXPECT_EQ(held("small"), c.listings == 0);
    if (c.listings == 0) continue;
    ASSERT_EQ(nx_fake_set_attrs("/export/small", kOld, 5, kOld, 5, 4096), 0);
    ASSERT_EQ(list("small"), NX_OK);
    reset();
    ASSERT_EQ(list("small"), NX_OK);
    EXPECT_EQ(names(), c.want);
    EXPECT_EQ(calls(NFS3_READDIRPLUS), 0);
  }
}

// The folder's mtime stays as it was; its size, its ctime or the nanoseconds of its
// mtime alone tell that it changed.
TEST_F(dircache, AnyChangeAttributeAloneForcesAListing) {
  struct attr_case {
    const char *what;
    uint32_t mtime_s, mtime_ns, ctime_s, ctime_ns;
    uint64_t size;
  };
  const attr_case cases[] = {
      {"size", kOld, 7, kOld, 7, 8192},
      {"ctime", kOld, 7, kOld + 1, 7, 4096},
      {"ctime ns", kOld, 7, kOld, 8, 4096},
      {"mtime ns", kOld, 8, kOld, 7, 4096},
  };
  int k = 0;
  for (const attr_case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(nx_fake_set_attrs("/export/small", kOld, 7, kOld, 7, 4096), 0);
    ASSERT_EQ(list("small"), NX_OK);
    ASSERT_TRUE(held("small"));
    const std::string name = "new" + std::to_string(k++);
    ASSERT_EQ(nx_fake_add("/export/small", ("{\"name\":\"" + name + "\"}").c_str()), 0);
    ASSERT_EQ(
        nx_fake_set_attrs("/export/small", c.mtime_s, c.mtime_ns, c.ctime_s, c.ctime_ns, c.size),
        0);
    reset();
    ASSERT_EQ(list("small"), NX_OK);
    EXPECT_EQ(calls(NFS3_READDIRPLUS), 1);
    EXPECT_NE(entry(name.c_str()), nullptr);
  }
}

// With one-second timestamps two changes in the same second leave the folder's
// attributes alike: a listing made in that second is not kept, so the second change is
// seen.
TEST_F(dircache, AChangeWithinOneTimestampTickIsSeen) {
  fault("one_second", 1);
  ASSERT_EQ(nx_fake_add("/export/small", R"({"name":"c"})"), 0);
  nx_attr before{};
  nx_fh fh;
  ASSERT_EQ(nx_resolve(&s, "small", &fh, &before), NX_OK);
  EXPECT_EQ(before.mtime_ns, 0u);
  ASSERT_EQ(list("small"), NX_OK);
  EXPECT_FALSE(nx_dc_has(&s, &fh));
  ASSERT_EQ(nx_fake_add("/export/small", R"({"name":"d"})"), 0);
  reset();
  ASSERT_EQ(list("small"), NX_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d", "sub"}));
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 1);
}

// A folder that changes between the pages of its listing is listed as the pages said,
// and not kept.
TEST_F(dircache, AFolderChangedWhileListedIsNotKept) {
  // A transport that edits "big" once, after the first READDIRPLUS reply.
  static nx_tx *inner;
  static bool edited;
  inner = s.tx;
  edited = false;
  nx_tx t = *s.tx;
  t.call = [](nx_tx *, nx_xfer *x, nx_call *c) {
    const int r = inner->call(inner, x, c);
    if (!edited && nx_fake_count(PROG_NFS, NFS3_READDIRPLUS) == 1) {
      edited = true;
      (void)nx_fake_set_attrs("/export/big", kOld, 1, kOld, 1, 4096);
    }
    return r;
  };
  t.callv = nullptr;
  s.tx = &t;
  const int rc = list("big");
  s.tx = inner;
  ASSERT_EQ(rc, NX_OK) << s.last_err;
  EXPECT_TRUE(edited);
  EXPECT_EQ(n, 120);
  EXPECT_FALSE(held("big"));
  reset();
  ASSERT_EQ(list("big"), NX_OK);
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 3);
  EXPECT_TRUE(held("big")); // listed unchanged this time
}

// Entries keep what they were listed with: a file changed in place shows its listed
// size until the folder is listed again, and its attributes stand in for a LOOKUP for
// three seconds only.
TEST_F(dircache, ListedAttributesServeStatForThreeSeconds) {
  ASSERT_EQ(list("small"), NX_OK);
  ASSERT_EQ(nx_fake_set_attrs("/export/small/a", kOld, 0, kOld, 0, 99), 0);
  nx_attr a{};
  reset();
  ASSERT_EQ(nx_dc_stat(&s, "small/a", &a), 1);
  EXPECT_EQ(a.size, 10u);
  EXPECT_EQ(nx_dc_stat(&s, "/small//a", &a), 1); // spelled as the host may
  EXPECT_EQ(nx_dc_stat(&s, "small/none", &a), 0);
  EXPECT_EQ(nx_dc_stat(&s, "small", &a), 0); // the root is not cached
  ASSERT_EQ(list("small"), NX_OK);
  EXPECT_EQ(entry("a")->a.size, 10u); // the folder did not change
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 0);
  EXPECT_EQ(calls(NFS3_LOOKUP) + calls(NFS3_GETATTR), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(NX_DC_ATTR_MS + 100));
  EXPECT_EQ(nx_dc_stat(&s, "small/a", &a), 0);
  nx_fh fh;
  ASSERT_EQ(nx_resolve(&s, "small/a", &fh, &a), NX_OK);
  EXPECT_EQ(a.size, 99u);
}

TEST_F(dircache, TheEntryBoundDropsTheLeastRecentlyUsedFolder) {
  for (const char *f : {"f1", "f2"})
    ASSERT_EQ(list(f), NX_OK);
  EXPECT_EQ(nx_dc_used(&s).entries, 800);
  ASSERT_EQ(list("f1"), NX_OK); // f1 used after f2
  ASSERT_EQ(list("f3"), NX_OK); // 1200 > 1000: f2 gives way
  EXPECT_EQ(nx_dc_used(&s).entries, 800);
  EXPECT_TRUE(held("f1"));
  EXPECT_FALSE(held("f2"));
  EXPECT_TRUE(held("f3"));
  // A folder over the bound is never kept, and pushes nothing out.
  reset();
  ASSERT_EQ(list("huge"), NX_OK);
  ASSERT_EQ(list("huge"), NX_OK);
  EXPECT_EQ(n, 1200);
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 2 * 25);
  EXPECT_FALSE(held("huge"));
  EXPECT_TRUE(held("f1"));
  // A lower bound gives way at once.
  s.opt.dircache = 500;
  nx_dc_trim(&s);
  EXPECT_LE(nx_dc_used(&s).entries, 500);
  s.opt.dircache = 0;
  nx_dc_trim(&s);
  EXPECT_EQ(nx_dc_used(&s).folders, 0);
}

// A folder removed and made again under its name has a new handle: the lookup cache's
// old one is stale at the GETATTR, and the new folder is listed.
TEST_F(dircache, AStaleFolderHandleDropsTheFolder) {
  s.opt.use_cache = 1;
  ASSERT_EQ(list("small"), NX_OK);
  ASSERT_EQ(list("big"), NX_OK);
  ASSERT_EQ(nx_fake_remove("/export/small"), 0);
  ASSERT_EQ(nx_fake_add("/export", R"({"name":"small","children":[{"name":"z"}]})"), 0);
  reset();
  ASSERT_EQ(list("small"), NX_OK) << s.last_err;
  EXPECT_EQ(names(), std::vector<std::string>{"z"});
  EXPECT_EQ(calls(NFS3_GETATTR), 1); // stale
  EXPECT_EQ(calls(NFS3_LOOKUP), 1);  // walked again
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 1);
  EXPECT_FALSE(held("big")); // every cache went with the stale handle
}

TEST_F(dircache, HiddenModesApplyToTheKeptListing) {
  struct mode_case {
    int mode;
    std::vector<int> hidden; // in name order: .git .profile Zed été. été
  };
  ASSERT_EQ(list("mixed"), NX_OK);
  reset();
  for (const mode_case &c : {mode_case{0, {0, 0, 0, 0, 0}}, mode_case{1, {1, 0, 0, 0, 0}},
                             mode_case{2, {1, 1, 0, 0, 0}}}) {
    s.opt.hidden_mode = c.mode;
    ASSERT_EQ(list("mixed"), NX_OK);
    std::vector<int> got;
    for (int i = 0; i < n; i++)
      got.push_back(v[i].hidden);
    EXPECT_EQ(got, c.hidden) << "mode " << c.mode;
  }
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 0);
}

// An "auto" session hands out the same spellings from the cache as from the server, and
// each leads back to its name.
TEST_F(dircache, AutoNamesComeBackSpelledAsListed) {
  s.opt.charset = nx_charset_id("auto");
  ASSERT_GT(s.opt.charset, 0);
  ASSERT_EQ(nx_mount(&s, "/export"), NX_OK);
  ASSERT_EQ(list("mixed"), NX_OK);
  const std::vector<std::string> fresh = names();
  reset();
  ASSERT_EQ(list("mixed"), NX_OK);
  EXPECT_EQ(names(), fresh);
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 0);
  for (const std::string &name : fresh) {
    nx_fh fh;
    nx_attr a{};
    EXPECT_EQ(nx_resolve(&s, ("mixed/" + name).c_str(), &fh, &a), NX_OK) << name;
    EXPECT_EQ(fh.n, entry(name.c_str())->fh.n);
    EXPECT_EQ(memcmp(fh.d, entry(name.c_str())->fh.d, fh.n), 0) << name;
  }
}

// A folder listed again drops what the lookup cache and the spellings held below it of
// names it no longer has; with the directory cache off they stay as they are.
TEST_F(dircache, TheLookupCacheLosesWhatTheListingNoLongerHolds) {
  for (int on : {1, 0}) {
    SCOPED_TRACE(on);
    ASSERT_EQ(nx_fake_load(kTree), 0);
    ASSERT_EQ(nx_mount(&s, "/export"), NX_OK);
    s.opt.dircache = on ? 1000 : 0;
    s.opt.use_cache = 1;
    nx_fh fh;
    ASSERT_EQ(nx_resolve(&s, "small/sub/x", &fh, nullptr), NX_OK);
    ASSERT_EQ(nx_resolve(&s, "small/a", &fh, nullptr), NX_OK);
    ASSERT_EQ(list("small"), NX_OK);
    ASSERT_EQ(nx_fake_remove("/export/small/sub"), 0);
    ASSERT_EQ(list("small"), NX_OK);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cache_get(&s, "/small/sub", nullptr, nullptr), on ? 0 : 1);
    EXPECT_EQ(cache_get(&s, "/small/sub/x", nullptr, nullptr), on ? 0 : 1);
    EXPECT_EQ(cache_get(&s, "/small/a", nullptr, nullptr), 1);
    EXPECT_EQ(cache_get(&s, "/small", nullptr, nullptr), 1);
  }
}

TEST_F(dircache, MountAndStaleReadsEmptyIt) {
  ASSERT_EQ(list("small"), NX_OK);
  EXPECT_EQ(nx_dc_used(&s).folders, 1);
  ASSERT_EQ(nx_mount(&s, "/export"), NX_OK);
  EXPECT_EQ(nx_dc_used(&s).folders, 0);
}

// The kept form of a folder: at most 200 bytes per entry beyond its name's UTF-8 and
// raw bytes.
TEST_F(dircache, AKeptEntryCostsAtMost200BytesBeyondItsNames) {
  s.opt.dircache = 10000;
  ASSERT_EQ(list("huge"), NX_OK);
  const nx_dc_usage u = nx_dc_used(&s);
  ASSERT_EQ(u.entries, 1200);
  EXPECT_LE((u.bytes - u.name_bytes) / u.entries, 200);
}

} // namespace
