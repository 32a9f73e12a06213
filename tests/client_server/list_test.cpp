// Directory listing against the real server: the 100000-entry folder (complete, byte-sorted,
// many pages, timed), READDIRPLUS and READDIR giving the same result, hidden marking, odd
// names, and names stored as Latin-1 and GBK bytes listed and opened through their charset.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "client_server/real_session.h"

namespace {

using kvtest::list_into;
using kvtest::listing;
using kvtest::local_names;
using kvtest::real_server_env;
using kvtest::real_sess;

TEST(RealList, HundredThousandEntriesCompleteSortedAndPaged) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  const std::string dir = real_server_env().get("BIG_DIR", "big100k");
  const int count = real_server_env().get_int("BIG_COUNT", 100000);
  listing l;
  // Connecting and mounting already cost calls, so the listing is measured as a difference from
  // this count.
  int64_t before = rs.s.rpcs;
  auto t0 = std::chrono::steady_clock::now();
  list_into(&rs.s, dir.c_str(), l);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(l.rc, NX_OK) << rs.err();
  std::printf("listing %s (%d entries): %.0f ms, %d pages, %lld RPCs, READDIRPLUS %d\n",
              dir.c_str(), l.n, ms, l.pages, static_cast<long long>(rs.s.rpcs - before),
              l.used_plus);
  // Fatal on purpose: the checks below index the listing up to count - 1.
  ASSERT_EQ(l.n, count);
  EXPECT_EQ(l.used_plus, 1);
  EXPECT_GT(l.pages, 10);
  // resolve (LOOKUP + no GETATTR) plus one call per page: no completion lookups were needed
  EXPECT_EQ(rs.s.rpcs - before, 1 + l.pages);
  char want[16];
  // Stops after five wrong entries; otherwise one shifted name would report nearly every one of
  // the 100000.
  int bad = 0;
  for (int i = 0; i < l.n && bad < 5; i++) {
    // Zero padding makes byte order equal to number order, so entry i must be the name built from
    // i: entry 42 is "e000042". A missing, doubled or misplaced entry shows up as a mismatch.
    std::snprintf(want, sizeof want, "e%06d", i);
    const nx_entry &e = l.v[i];
    // Seven bytes of name, and the compare covers eight so that the terminating NUL after the raw
    // bytes is checked too.
    bool ok = std::string(e.name) == want && e.rawn == 7 && memcmp(e.raw, want, 8) == 0 &&
              e.has_attr == 1 && e.a.type == 1 && e.a.size == 0 && e.has_fh == 1 && e.fh.n > 0 &&
              e.hidden == 0;
    if (!ok) {
      ADD_FAILURE() << "entry " << i << ": " << e.name << " type " << e.a.type << " size "
                    << e.a.size << " has_fh " << e.has_fh;
      bad++;
    }
  }
  // A few entries' handles and file ids agree with the server's own LOOKUP and the disk.
  for (int i : {0, 4242, 77777, count - 1}) {
    std::snprintf(want, sizeof want, "e%06d", i);
    struct stat st {};
    ASSERT_EQ(stat(real_server_env().local(dir + "/" + want).c_str(), &st), 0);
    // The fixed indexes reach 77777, so a BIG_COUNT set in the environment has to be larger than
    // that.
    EXPECT_EQ(l.v[i].a.fileid, st.st_ino) << want;
    nx_fh fh{};
    ASSERT_EQ(nx_resolve(&rs.s, (dir + "/" + want).c_str(), &fh, nullptr), NX_OK) << rs.err();
    EXPECT_EQ(fh.n, l.v[i].fh.n) << want;
    EXPECT_EQ(memcmp(fh.d, l.v[i].fh.d, fh.n), 0) << want;
  }
}

// Compares two listings entry by entry (name, raw bytes, attributes that do not move).
void expect_same_listing(const listing &a, const listing &b) {
  // A failing ASSERT leaves only this helper, not the calling test. It also keeps the loop from
  // indexing past the end of b.
  ASSERT_EQ(a.n, b.n);
  for (int i = 0; i < a.n; i++) {
    SCOPED_TRACE(a.v[i].name);
    EXPECT_STREQ(a.v[i].name, b.v[i].name);
    EXPECT_EQ(a.v[i].rawn, b.v[i].rawn);
    EXPECT_EQ(memcmp(a.v[i].raw, b.v[i].raw, a.v[i].rawn + 1), 0);
    EXPECT_EQ(a.v[i].a.type, b.v[i].a.type);
    EXPECT_EQ(a.v[i].a.size, b.v[i].a.size);
    EXPECT_EQ(a.v[i].a.fileid, b.v[i].a.fileid);
    EXPECT_EQ(a.v[i].a.mtime_s, b.v[i].a.mtime_s);
    EXPECT_EQ(a.v[i].a.mode, b.v[i].a.mode);
    // Both sides must have handles, although plain READDIR returns none: the LOOKUP made for each
    // entry fills them in.
    EXPECT_EQ(a.v[i].has_fh, 1);
    EXPECT_EQ(b.v[i].has_fh, 1);
    EXPECT_EQ(a.v[i].fh.n, b.v[i].fh.n);
    EXPECT_EQ(memcmp(a.v[i].fh.d, b.v[i].fh.d, a.v[i].fh.n), 0);
  }
}

TEST(RealList, ReaddirWithCompletionLookupsEqualsReaddirplus) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  for (const char *dir : {"dir250", "names", "links", "nested"}) {
    SCOPED_TRACE(dir);
    // The previous round left this at 1, and the session is shared by all four folders.
    rs.s.no_plus = 0;
    listing plus;
    list_into(&rs.s, dir, plus);
    ASSERT_EQ(plus.rc, NX_OK) << rs.err();
    EXPECT_EQ(plus.used_plus, 1);
    // Compared without sorting, so the order of the listing is checked along with the names.
    EXPECT_EQ(plus.raw_names(), local_names(real_server_env().local(dir)));
    rs.s.no_plus = 1;
    listing plain;
    // Counted afresh, so that the calls of the READDIRPLUS listing on the same session are left
    // out.
    int64_t before = rs.s.rpcs;
    list_into(&rs.s, dir, plain);
    ASSERT_EQ(plain.rc, NX_OK) << rs.err();
    EXPECT_EQ(plain.used_plus, 0);
    // resolve, the pages, then one LOOKUP per entry (ganesha's LOOKUP carries attributes)
    EXPECT_EQ(rs.s.rpcs - before, 1 + plain.pages + plain.n);
    expect_same_listing(plus, plain);
  }
}

TEST(RealList, Dir250MatchesTheDisk) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  listing l;
  list_into(&rs.s, "dir250", l);
  ASSERT_EQ(l.rc, NX_OK) << rs.err();
  ASSERT_EQ(l.n, 250);
  for (int i = 0; i < l.n; i++) {
    char want[16];
    // As in the big folder, the padding ties index to name: entry 7 is "f007.txt".
    std::snprintf(want, sizeof want, "f%03d.txt", i);
    EXPECT_STREQ(l.v[i].name, want);
    struct stat st {};
    ASSERT_EQ(stat(real_server_env().local(std::string("dir250/") + want).c_str(), &st), 0);
    EXPECT_EQ(l.v[i].a.size, static_cast<uint64_t>(st.st_size)) << want;
    EXPECT_EQ(l.v[i].a.fileid, st.st_ino) << want;
  }
}

TEST(RealList, EmptyFolderAndNonFolders) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  listing empty;
  list_into(&rs.s, "nested/empty_dir", empty);
  ASSERT_EQ(empty.rc, NX_OK) << rs.err();
  EXPECT_EQ(empty.n, 0);
  // Even an empty folder costs one call, since only the server's reply can tell that nothing
  // follows.
  EXPECT_EQ(empty.pages, 1);
  // The second path is a symbolic link: listing does not follow a link in the last place, so it
  // fails just like a regular file.
  for (const char *p : {"files/hello.txt", "links/to_dir"}) {
    listing l;
    list_into(&rs.s, p, l);
    EXPECT_EQ(l.rc, NX_ENOTDIR) << p;
    EXPECT_STREQ(rs.s.last_err, "not a directory") << p;
    // After a failure the outputs hold no entries, so a caller that ignores the code sees an empty
    // listing, not stale data.
    EXPECT_EQ(l.v, nullptr);
    EXPECT_EQ(l.n, 0);
  }
  listing missing;
  list_into(&rs.s, "nested/nope", missing);
  EXPECT_EQ(missing.rc, NX_ENOENT);
}

TEST(RealList, HiddenMarkingByMode) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  // In byte order, as the listing returns them: '$' (0x24), '.' (0x2E), '@' (0x40), then letters;
  // "visible.txt" precedes "visible_dir" because '.' is below '_'.
  const std::vector<std::string> all = {"$dollar",   "$file.txt",   ".git",
                                        ".hidden",   ".profile",    "@at",
                                        "@file.txt", "visible.txt", "visible_dir"};
  struct mode_case {
    int mode;
    std::vector<std::string> hidden;
  };
  // Mode 0 marks nothing and mode 2 marks each name here that starts with '$', '.' or '@'. Mode 1
  // marks only some of those, leaving out "$file.txt", ".profile" and "@file.txt".
  const mode_case cases[] = {
      {0, {}},
      {1, {"$dollar", ".git", ".hidden", "@at"}},
      {2, {"$dollar", "$file.txt", ".git", ".hidden", ".profile", "@at", "@file.txt"}},
  };
  for (const auto &c : cases) {
    // Changed on a mounted session: the option takes effect at the next listing, without a new
    // mount.
    rs.s.opt.hidden_mode = c.mode;
    listing l;
    list_into(&rs.s, "hidden", l);
    ASSERT_EQ(l.rc, NX_OK) << rs.err();
    // Marking only sets a flag. The full list of names stays the same in each mode, and leaving
    // hidden entries out is up to the caller.
    EXPECT_EQ(l.names(), all) << "mode " << c.mode;
    std::vector<std::string> marked;
    for (int i = 0; i < l.n; i++)
      if (l.v[i].hidden) marked.emplace_back(l.v[i].name);
    EXPECT_EQ(marked, c.hidden) << "mode " << c.mode;
  }
}

// One folder of names stored in a legacy charset, and what each name is in UTF-8.
struct charset_case {
  int charset;
  const char *codec; // for messages
  const char *dir;
  // May be given in any order; the test sorts a copy before comparing.
  std::vector<std::string> utf8_names;
};

TEST(RealList, LegacyCharsetNamesListAndOpen) {
  KV_REQUIRE_REAL_SERVER();
  const charset_case cases[] = {
      {CS_LATIN1,
       "Latin-1",
       "latin1",
       {"café.txt", "Ärger.txt", "naïve", "ñandú.bin", "plain.txt"}},
      {CS_GBK, "GBK", "gbk", {"中文.txt", "测试目录", "数据.bin", "plain.txt"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.codec);
    // A new session for each case, because the charset is chosen when mounting.
    real_sess rs;
    ASSERT_EQ(rs.mount(c.charset), NX_OK) << rs.err();
    listing l;
    list_into(&rs.s, c.dir, l);
    ASSERT_EQ(l.rc, NX_OK) << rs.err();
    // The raw bytes are the ones on disk; the names are their UTF-8 forms.
    auto raw = l.raw_names();
    // The listing is ordered by the UTF-8 names, which need not be the order of the raw bytes. In
    // GBK 测 (B2 E2) sorts before 中 (D6 D0), while in UTF-8 中 (E4...) comes before 测 (E6...).
    std::sort(raw.begin(), raw.end());
    EXPECT_EQ(raw, local_names(real_server_env().local(c.dir)));
    std::vector<std::string> want = c.utf8_names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(l.names(), want);
    for (int i = 0; i < l.n; i++) {
      const nx_entry &e = l.v[i];
      size_t n = 0;
      // Converts the shown name back to the server's bytes. The result is a heap block that the
      // caller frees, with its length in n.
      char *back = nx_from_utf8(e.name, c.charset, &n);
      ASSERT_NE(back, nullptr) << e.name;
      EXPECT_EQ(std::string(back, n), std::string(e.raw, e.rawn)) << e.name;
      free(back);
      std::string rel = std::string(c.dir) + "/" + e.name;
      if (e.a.type == 1) {
        // Each file holds its own name in UTF-8 and a newline.
        EXPECT_EQ(read_small(rs, rel), std::string(e.name) + "\n");
      } else {
        EXPECT_EQ(e.a.type, 2u) << e.name;
        // Reading a file below the folder shows that a converted name also works in the middle of
        // a path, not just at its end.
        EXPECT_EQ(read_small(rs, rel + "/inner.txt"), "inner\n");
      }
    }
  }
}

TEST(RealList, LegacyNamesAreNotFoundAsUtf8) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(CS_UTF8), NX_OK) << rs.err();
  nx_fh fh{};
  // Sent as UTF-8 bytes, which are not the Latin-1 bytes stored on disk.
  EXPECT_EQ(nx_resolve(&rs.s, "latin1/café.txt", &fh, nullptr), NX_ENOENT) << rs.err();
  EXPECT_EQ(nx_resolve(&rs.s, "gbk/中文.txt", &fh, nullptr), NX_ENOENT) << rs.err();
  // ASCII letters have the same bytes in both charsets, so this name opens even in the wrong
  // session.
  EXPECT_EQ(nx_resolve(&rs.s, "latin1/plain.txt", &fh, nullptr), NX_OK) << rs.err();
  // A Latin-1 session cannot send a name outside Latin-1.
  real_sess latin;
  ASSERT_EQ(latin.mount(CS_LATIN1), NX_OK) << latin.err();
  int64_t before = latin.s.rpcs;
  EXPECT_EQ(nx_resolve(&latin.s, "gbk/中文.txt", &fh, nullptr), NX_ECHARSET);
  EXPECT_STREQ(latin.s.last_err, "a path component is not representable in the server charset");
  // Components are converted one at a time as the walk reaches them: "gbk" is sent, then the
  // Chinese name fails before its own LOOKUP.
  EXPECT_EQ(latin.s.rpcs - before, 1) << "only the LOOKUP of gbk";
}

TEST(RealList, OddUtf8NamesRoundTrip) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  listing l;
  list_into(&rs.s, "names", l);
  ASSERT_EQ(l.rc, NX_OK) << rs.err();
  auto local = local_names(real_server_env().local("names"));
  // In a UTF-8 session the shown names are the stored bytes themselves, so they are compared with
  // the disk without conversion.
  ASSERT_EQ(l.names(), local);
  for (int i = 0; i < l.n; i++)
    EXPECT_EQ(read_small(rs, std::string("names/") + l.v[i].name), std::string(l.v[i].name) + "\n");
}

} // namespace
