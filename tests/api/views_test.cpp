// JSON views against the simulated server, straight and through the HTTP bridge:
// exports, listings with hidden entries, items, stat objects, file-system limits, the
// legacy block size and the lifetime of handed-out strings.
#include <string>

#include "api/api_support.h"

using namespace apitest;

namespace {

// Checks the JSON texts the API hands out against exact expected strings, running each
// parameterized test once directly and once through the bridge. The fixture supplies a connection
// but no mount, so tests that list or stat call mount_media first, while the export list works
// before it. A listing call fills one stored listing, which the item, count, page and JSON calls
// then read, so the order of calls decides what they return. Pointers handed out are kept across
// out-of-range or failed calls to show that these leave the earlier text alone. The block size
// table at the end needs no connection.
class ApiViews : public sim_test {};

// Builds the whole object in the library's key order and without spaces, because the tests compare
// complete strings. The time is the constant 1700000000123, so only nodes with that time can be
// compared this way. name and path are pasted without JSON escaping, so a caller has to pass them
// already escaped. mode is printed in decimal: 0644 becomes 420 and 0755 becomes 493.
std::string entry(const char *name, const char *path, bool folder, const char *kind, long long size,
                  long long fileid, bool hidden, int mode) {
  return std::string(R"({"name":")") + name + R"(","path":")" + path + R"(","folder":)" +
         (folder ? "true" : "false") + R"(,"kind":")" + kind + R"(","size":)" +
         std::to_string(size) + R"(,"mtime_ms":1700000000123,"fileid":)" + std::to_string(fileid) +
         R"(,"hidden":)" + (hidden ? "true" : "false") + R"(,"mode":)" + std::to_string(mode) + "}";
}

TEST_P(ApiViews, ExportListIsStoredUntilTheNextConnect) {
  ASSERT_EQ(KV_DL(kvnfsc_exports)(), 3) << KV_DL(kvnfsc_last_error)();
  EXPECT_STREQ(KV_DL(kvnfsc_export_json)(0), R"({"path":"/media","groups":["10.0.0.0/8","*"]})");
  EXPECT_STREQ(KV_DL(kvnfsc_export_json)(1), R"({"path":"/other","groups":[]})");
  // The raw pointer is kept next to a copy of its text, so the comparison after the two
  // out-of-range calls notices if either wrote over it.
  const char *last = KV_DL(kvnfsc_export_json)(2);
  const std::string copy = last;
  EXPECT_EQ(copy, R"({"path":"/","groups":[]})");
  // Out of range: the empty string, and the string handed out before stays valid.
  EXPECT_STREQ(KV_DL(kvnfsc_export_json)(-1), "");
  EXPECT_STREQ(KV_DL(kvnfsc_export_json)(3), "");
  EXPECT_EQ(std::string(last), copy);
  // A mount keeps the list, a connect drops it.
  mount_media();
  EXPECT_STREQ(KV_DL(kvnfsc_export_json)(1), R"({"path":"/other","groups":[]})");
  ASSERT_EQ(connect_sim(), 0);
  EXPECT_STREQ(KV_DL(kvnfsc_export_json)(0), "");
  // A failed fetch leaves no list behind.
  ASSERT_EQ(KV_DL(kvnfsc_exports)(), 3);
  // The fault is armed after a fetch that stored three exports, so the empty string at the end
  // shows that the failure discarded a list that was there.
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("huge_len", 1), 0);
  EXPECT_EQ(KV_DL(kvnfsc_exports)(), KVNFSC_ELIMIT);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(),
               "MOUNTPROC3_EXPORT: a length in the reply exceeds the decode limit");
  EXPECT_STREQ(KV_DL(kvnfsc_export_json)(0), "");
}

TEST_P(ApiViews, ListingDropsHiddenEntriesAndWritesTheDocumentedObjects) {
  mount_media();
  ASSERT_EQ(KV_DL(kvnfsc_list)("Movies"), 4) << KV_DL(kvnfsc_last_error)();
  EXPECT_EQ(KV_DL(kvnfsc_list_hidden_count)(), 1); // the folder .sub
  EXPECT_EQ(KV_DL(kvnfsc_list_pages)(), 1);
  EXPECT_EQ(KV_DL(kvnfsc_list_used_plus)(), 1);
  // The file .hidden.mkv stays, with hidden false, since the default mode drops only folders. 4
  // visible entries and 1 hidden make up the folder's 5.
  const std::string items =
      entry(".hidden.mkv", "Movies/.hidden.mkv", false, "file", 10, 1004, false, 420) + "," +
      entry("a.mkv", "Movies/a.mkv", false, "file", 11, kFileidA, false, 420) + "," +
      entry("b.mkv", "Movies/b.mkv", false, "file", 600, 1007, false, 420) + "," +
      entry("big.bin", "Movies/big.bin", false, "file", 300000, 1006, false, 420);
  EXPECT_EQ(S(KV_DL(kvnfsc_list_json)()), R"({"path":"Movies","items":[)" + items +
                                              R"(],"hidden":1,"pages":1,"readdirplus":true})");
  // Indexes count visible entries only: .sub would sort to index 1, but with it dropped a.mkv has
  // that place.
  EXPECT_EQ(S(KV_DL(kvnfsc_item_json)(1)),
            entry("a.mkv", "Movies/a.mkv", false, "file", 11, kFileidA, false, 420));
  const char *item = KV_DL(kvnfsc_item_json)(3);
  const std::string copy = item;
  EXPECT_STREQ(KV_DL(kvnfsc_item_json)(-1), "");
  EXPECT_STREQ(KV_DL(kvnfsc_item_json)(4), "");
  EXPECT_EQ(std::string(item), copy);
}

TEST_P(ApiViews, HiddenModesDecideWhatAListingDrops) {
  mount_media();
  // Each row adds up to the same 5 entries: mode 0 drops nothing, mode 1 the folder .sub, and mode
  // 2 the file .hidden.mkv as well.
  struct {
    int mode, visible, hidden;
  } cases[] = {{0, 5, 0}, {1, 4, 1}, {2, 3, 2}};
  for (auto &c : cases) {
    ASSERT_EQ(KV_DL(kvnfsc_set_hidden_mode)(c.mode), 0);
    EXPECT_EQ(KV_DL(kvnfsc_list)("Movies"), c.visible) << c.mode;
    EXPECT_EQ(KV_DL(kvnfsc_list_hidden_count)(), c.hidden) << c.mode;
  }
  // Mode 0 shows the hidden folder; a folder is written with size -1.
  ASSERT_EQ(KV_DL(kvnfsc_set_hidden_mode)(0), 0);
  ASSERT_EQ(KV_DL(kvnfsc_list)("Movies"), 5);
  // The listing writes hidden as false here despite the leading dot, whereas a stat object marks
  // such a folder as hidden even in mode 0.
  EXPECT_EQ(S(KV_DL(kvnfsc_item_json)(1)),
            entry(".sub", "Movies/.sub", true, "folder", -1, 1005, false, 493));
  // Only hidden entries: nothing visible, all counted.
  ASSERT_EQ(KV_DL(kvnfsc_set_hidden_mode)(1), 0);
  EXPECT_EQ(KV_DL(kvnfsc_list)("onlyhidden"), 0);
  EXPECT_STREQ(KV_DL(kvnfsc_list_json)(),
               R"({"path":"onlyhidden","items":[],"hidden":2,"pages":1,"readdirplus":true})");
}

TEST_P(ApiViews, FailedListingEmptiesTheStoreButKeepsPagesAndPlus) {
  mount_media();
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("page", 7), 0);
  ASSERT_EQ(KV_DL(kvnfsc_list)("gen"), 120) << KV_DL(kvnfsc_last_error)();
  // 17 full pages carry 119 entries and the last 3 need an 18th.
  EXPECT_EQ(KV_DL(kvnfsc_list_pages)(), 18); // 122 entries with "." and "..", 7 a page
  EXPECT_EQ(KV_DL(kvnfsc_list)("nope"), KVNFSC_ENOENT);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "LOOKUP: NFS3ERR_NOENT");
  // The failed lookup clears the path, the items and the hidden count, while 18 and true are left
  // over from listing gen.
  EXPECT_STREQ(KV_DL(kvnfsc_list_json)(),
               R"({"path":"","items":[],"hidden":0,"pages":18,"readdirplus":true})");
  EXPECT_EQ(KV_DL(kvnfsc_list)("file.txt"), KVNFSC_ENOTDIR);
  EXPECT_EQ(KV_DL(kvnfsc_list)("denied"), KVNFSC_EACCES);
  EXPECT_EQ(KV_DL(kvnfsc_list)("a/../b"), KVNFSC_EUNSAFE);
  EXPECT_EQ(KV_DL(kvnfsc_list_pages)(), 18);
  // Without READDIRPLUS the listing falls back to READDIR.
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("noplus", 1), 0);
  ASSERT_EQ(KV_DL(kvnfsc_list)("Movies"), 4);
  EXPECT_EQ(KV_DL(kvnfsc_list_used_plus)(), 0);
  EXPECT_NE(S(KV_DL(kvnfsc_list_json)()).find(R"("readdirplus":false})"), std::string::npos);
  // A mount clears the stored listing.
  mount_media();
  EXPECT_STREQ(KV_DL(kvnfsc_item_json)(0), "");
}

TEST_P(ApiViews, ListedPathsAreJoinedRelativeToTheExportRoot) {
  mount_media();
  // The cast gives the braced list a single element type; a bare nullptr beside string literals
  // would not compile. All three spellings name the export root.
  for (const char *root : {static_cast<const char *>(nullptr), "", "/"}) {
    ASSERT_EQ(KV_DL(kvnfsc_list)(root), 8) << S(root);
    EXPECT_NE(S(KV_DL(kvnfsc_item_json)(0)).find(R"("name":".dot.txt","path":".dot.txt",)"),
              std::string::npos)
        << KV_DL(kvnfsc_item_json)(0);
  }
  ASSERT_EQ(KV_DL(kvnfsc_list)("/Movies\\"), 4);
  const std::string lj = KV_DL(kvnfsc_list_json)();
  EXPECT_EQ(
      lj.rfind(R"({"path":"/Movies\\","items":[{"name":".hidden.mkv","path":"Movies/.hidden.mkv",)",
               0),
      0u)
      << lj;
  // Two leading backslashes and two trailing slashes collapse in the same way.
  ASSERT_EQ(KV_DL(kvnfsc_list)("\\\\Movies//"), 4);
  EXPECT_NE(S(KV_DL(kvnfsc_item_json)(1)).find(R"("path":"Movies/a.mkv")"), std::string::npos);
}

TEST_P(ApiViews, NamesAreDecodedFromTheServerCharset) {
  mount_media();
  ASSERT_EQ(KV_DL(kvnfsc_list)("zh"), 1);
  // Not UTF-8: every bad byte becomes U+FFFD, and the object is still valid JSON.
  EXPECT_NE(S(KV_DL(kvnfsc_item_json)(0)).find("\xEF\xBF\xBD"), std::string::npos);
  // The folder is listed again after the change, so the item text comes from names decoded with
  // the new charset.
  ASSERT_EQ(KV_DL(kvnfsc_set_charset)("gbk"), 0);
  ASSERT_EQ(KV_DL(kvnfsc_list)("zh"), 1);
  EXPECT_NE(S(KV_DL(kvnfsc_item_json)(0)).find(R"("name":"中文.mkv","path":"zh/中文.mkv",)"),
            std::string::npos)
      << KV_DL(kvnfsc_item_json)(0);
  // The UTF-8 path is converted back for the lookup.
  EXPECT_NE(S(KV_DL(kvnfsc_stat_json)("zh/中文.mkv")).find(R"("size":1,)"), std::string::npos)
      << KV_DL(kvnfsc_last_error)();
}

TEST_P(ApiViews, StatObjectsNameTheBaseAndMarkHiddenNames) {
  mount_media();
  // path repeats the argument and name is its last component, or "/" for the root: null and ""
  // give an empty path, "/" gives "/".
  EXPECT_EQ(S(KV_DL(kvnfsc_stat_json)("")), entry("/", "", true, "folder", -1, 1001, false, 493));
  EXPECT_EQ(S(KV_DL(kvnfsc_stat_json)(nullptr)),
            entry("/", "", true, "folder", -1, 1001, false, 493));
  EXPECT_EQ(S(KV_DL(kvnfsc_stat_json)("/")), entry("/", "/", true, "folder", -1, 1001, false, 493));
  EXPECT_EQ(S(KV_DL(kvnfsc_stat_json)("Movies/a.mkv")),
            entry("a.mkv", "Movies/a.mkv", false, "file", 11, kFileidA, false, 420));
  EXPECT_EQ(S(KV_DL(kvnfsc_stat_json)("Movies/")),
            entry("Movies", "Movies/", true, "folder", -1, 1002, false, 493));
  // The link itself is described, not its target. Mode 511 is 0777.
  EXPECT_EQ(S(KV_DL(kvnfsc_stat_json)("link")),
            entry("link", "link", false, "symlink", 12, 1008, false, 511));
  // A dot folder is marked hidden in all three modes, a dot file only in mode 2. The leading
  // backslash in the file's argument is a separator and not part of the name that is judged.
  for (int mode = 0; mode <= 2; mode++) {
    ASSERT_EQ(KV_DL(kvnfsc_set_hidden_mode)(mode), 0);
    EXPECT_NE(S(KV_DL(kvnfsc_stat_json)(".dotdir")).find(R"("hidden":true)"), std::string::npos)
        << mode;
    const bool file_hidden =
        S(KV_DL(kvnfsc_stat_json)("\\.dot.txt")).find(R"("hidden":true)") != std::string::npos;
    EXPECT_EQ(file_hidden, mode == 2) << mode;
  }
  EXPECT_NE(
      S(KV_DL(kvnfsc_stat_json)("\\.dot.txt")).find(R"({"name":".dot.txt","path":"\\.dot.txt",)"),
      std::string::npos);
  // A failed stat returns "" and leaves the string handed out before alone.
  const char *prev = KV_DL(kvnfsc_stat_json)("file.txt");
  const std::string copy = prev;
  EXPECT_STREQ(KV_DL(kvnfsc_stat_json)("missing"), "");
  EXPECT_EQ(KV_DL(kvnfsc_last_code)(), KVNFSC_ENOENT);
  EXPECT_EQ(std::string(prev), copy);
}

TEST_P(ApiViews, FileSystemObjectNeedsAMount) {
  EXPECT_STREQ(KV_DL(kvnfsc_fsinfo_json)(), "");
  EXPECT_EQ(KV_DL(kvnfsc_last_code)(), KVNFSC_ENOTCONN);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "not mounted");
  mount_media();
  EXPECT_STREQ(KV_DL(kvnfsc_fsinfo_json)(),
               R"({"rtmax":1048576,"rtpref":131072,"rtmult":4096,"wtmax":1048576,"wtpref":131072,)"
               R"("dtpref":32768,"maxfilesize":281474976710655,"properties":27,"rsize":131072,)"
               R"("pipeline":8,"legacy_block":65336,"mount_port":20048,"nfs_port":2049,)"
               R"("secure_port_fell_back":false})");
}

INSTANTIATE_TEST_SUITE_P(Sim, ApiViews, ::testing::Values(via::direct, via::bridge), via_name);

TEST(ApiViewsPure, LegacyBlockSize) {
  KV_REQUIRE_DL();
  // want starts from the smaller of r and w. Above 65336 it is cut to 65336 (65337 gives 65336);
  // from 8001 up to 65336 it loses 200 (65336 gives 65136, 8001 gives 7801); 8000 stays, and -1 is
  // raised to 8000. So 9000 with 8500 gives 8500 - 200 = 8300.
  struct {
    int r, w, want;
  } cases[] = {{65336, 65336, 65136},   {65337, 65337, 65336},
               {32768, 1048576, 32568}, {8001, 8001, 7801},
               {8000, 65536, 8000},     {65537, 65537, 65336},
               {9000, 8500, 8300},      {65337, 65336, 65136},
               {-1, 100000, 8000},      {2147483647, 2147483647, 65336}};
  for (auto &c : cases)
    EXPECT_EQ(KV_DL(kvnfsc_legacy_block_size)(c.r, c.w), c.want) << c.r << " " << c.w;
}

} // namespace
