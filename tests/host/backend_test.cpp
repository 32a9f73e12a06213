// The folder-access backend through the exported table, against the simulated server
// reached directly and through the HTTP bridge over the library's simulated I/O table.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/trees.h"
#include "host/host_dl.h"

using namespace hosttest;
using namespace kvtrees;

namespace {

// Drives one backend record through open, list, stat, locator and close, and compares the items,
// cursors, error codes and simulated server call counts with fixed expectations. The parameterised
// Backend fixture loads the tree, selects a transport and opens the context, and its tests run
// once per transport; BackendClosed starts from a closed context for the tests about opening and
// settings. The context lives in the library and is shared between tests, so the fixtures close it
// again and restore the socket transport. Listings go through page() and list_all(), which copy
// the items out before the next call can replace the memory behind them.
const char *kSettings = R"({"HostName":"nas"})";

// An owned copy of a listed item. The pointers in a kvffa_item lead into memory the backend may
// replace on its next call, so a test that compares two listings or keeps items across calls must
// hold the texts itself.
struct item_copy {
  uint32_t fields = 0;
  std::string name, path, locator;
  bool has_name = false, has_path = false;
  int is_folder = 0;
  int64_t size = 0, mtime_ms = 0;
};

// A null name or path becomes an empty string, with has_name and has_path keeping the difference.
// The locator is read only when its bit is set in fields, so an item without the bit compares
// equal to "".
item_copy copy_item(const kvffa_item &it) {
  item_copy c;
  c.fields = it.fields;
  c.has_name = it.name != nullptr;
  c.has_path = it.path != nullptr;
  c.name = it.name ? it.name : "";
  c.path = it.path ? it.path : "";
  c.locator = (it.fields & KVFFA_F_LOCATOR) && it.locator ? it.locator : "";
  c.is_folder = it.is_folder;
  c.size = it.size;
  c.mtime_ms = it.mtime_ms;
  return c;
}

// The count runs on for as long as the simulated server keeps it, so callers take a value before
// and after and compare the difference, not the number itself.
int64_t readdirplus_calls() {
  return L().kvnfsc_fake_calls(kProgNfs, kProcReaddirplus);
}

enum class mode { direct, bridge };

// Loads the tree, selects the transport and opens the backend.
class Backend : public ::testing::TestWithParam<mode> {
protected:
  // Stays null when SetUp stops before backend() is reached; TearDown still runs then and relies
  // on the null to skip the close.
  kvffa_backend *b = nullptr;

  void SetUp() override {
    KV_REQUIRE_LIB();
    ASSERT_EQ(L().kvnfsc_use_fake(kAdapterTree), 0) << L().kvnfsc_last_error();
    // Loading the tree comes first, then the switch to the bridge, and both precede open, so that
    // the connection opened below runs over the chosen transport.
    if (GetParam() == mode::bridge) ASSERT_EQ(L().kvnfsc_use_io(L().kvnfsc_io_fake()), 0);
    b = backend();
    ASSERT_EQ(b->open(b->ctx, kSettings), KVFFA_OK);
  }
  void TearDown() override {
    // The close may still have to unmount on the simulated server, so it comes before the switch
    // back to sockets.
    if (b) b->close(b->ctx);
    if (L().h) L().kvnfsc_use_sockets();
  }

  // One page into `out`; the page record is returned for its cursor fields.
  int page(const char *path, const char *cursor, size_t cap, std::vector<item_copy> *out,
           kvffa_page *pg_out = nullptr, const volatile int *cancel = nullptr) {
    // At least one element is allocated, so that a call with cap 0 still passes a real array and
    // tests only the cap.
    std::vector<kvffa_item> items(cap ? cap : 1);
    kvffa_page pg{};
    pg.struct_size = sizeof pg;
    pg.cursor = cursor;
    pg.items = items.data();
    pg.cap = cap;
    pg.cancel = cancel;
    int rc = b->list(b->ctx, path, &pg);
    out->clear();
    // On failure pg.count is still the 0 it was initialised with, which leaves `out` empty. The
    // second bound keeps the loop inside the array even if a count larger than cap came back.
    for (size_t i = 0; i < pg.count && i < cap; i++)
      out->push_back(copy_item(items[i]));
    // The items pointer in the returned record refers to the local vector and is dead once this
    // method returns; read the items from `out` and use only the counters and cursor of the
    // record.
    if (pg_out) *pg_out = pg;
    return rc;
  }

  // Follows the cursors until more is 0 and joins the pages. A failed page is reported with
  // EXPECT, since ASSERT cannot be used in a function returning a value, and what was gathered so
  // far is returned. The guard ends the loop if the backend kept announcing more pages.
  std::vector<item_copy> list_all(const char *path, size_t cap = 1000) {
    std::vector<item_copy> all, part;
    std::string cursor;
    for (int guard = 0; guard < 10000; guard++) {
      kvffa_page pg{};
      int rc = page(path, cursor.empty() ? nullptr : cursor.c_str(), cap, &part, &pg);
      EXPECT_EQ(rc, KVFFA_OK) << path;
      if (rc != KVFFA_OK) break;
      all.insert(all.end(), part.begin(), part.end());
      if (!pg.more) break;
      // Copied into a string because next_cursor is the backend's memory, and it is handed back to
      // the very call that may rewrite it.
      cursor = pg.next_cursor;
    }
    return all;
  }

  // Folds the return code into the text, so one string comparison covers both, and a failed call
  // shows its code as "error N" in the test output.
  std::string locator(const char *path) {
    char buf[512];
    int rc = b->locator(b->ctx, path, buf, sizeof buf);
    return rc == KVFFA_OK ? std::string(buf) : "error " + std::to_string(rc);
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, Backend, ::testing::Values(mode::direct, mode::bridge),
                         [](const auto &info) {
                           // The names end up in the test identifiers, as in
                           // Transports/Backend.CursorRules/Bridge, which lets a filter pick one
                           // transport.
                           return info.param == mode::direct ? "Direct" : "Bridge";
                         });

TEST_P(Backend, RootListsEveryExportAsAFolder) {
  // The cast gives the three list elements one type; a bare nullptr beside string literals would
  // not let the compiler deduce the list.
  for (const char *root : {static_cast<const char *>(nullptr), "", "/"}) {
    SCOPED_TRACE(root ? root : "(null)");
    std::vector<item_copy> v = list_all(root);
    ASSERT_EQ(v.size(), 3u);
    const char *names[] = {"srv\xE2\x88\x95media", "\xE2\x88\x95", "data\xE2\x88\x95"};
    // An item's path is the export followed by "//": "/srv/media" gives "/srv/media//", "/" gives
    // "///" and "/data/" gives "/data///". The name drops the leading slash and shows the others
    // as U+2215, so "/data/" becomes "data" plus that character, while the export "/" keeps a
    // single one.
    const char *paths[] = {"/srv/media//", "///", "/data///"};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(v[i].name, names[i]);
      EXPECT_EQ(v[i].path, paths[i]);
      EXPECT_EQ(v[i].is_folder, 1);
      EXPECT_EQ(v[i].fields, 0u);
      EXPECT_EQ(v[i].size, -1);
      EXPECT_EQ(v[i].mtime_ms, -1);
    }
  }
}

TEST_P(Backend, FolderItemsCarryTheirFieldsAndLocators) {
  std::vector<item_copy> v = list_all("/srv/media//Movies");
  // Regular files carry 0x23, the link 0x03 and the folder 0x02. Only the 0x23 rows have a
  // locator, and the folder has no size, given as -1. In the locators, bytes outside the
  // unreserved set are percent-encoded one by one: "+" becomes %2B, "%" becomes %25 and the two
  // UTF-8 bytes of "é" become %C3%A9, while "~", "-" and "_" stay.
  struct want {
    const char *name;
    uint32_t fields;
    int folder;
    int64_t size;
    const char *locator;
  } w[] = {
      {"Big Film.mkv", 0x23, 0, 14, "nfs://nas/srv/media/Movies/Big%20Film.mkv"},
      {"Sub", 0x02, 1, -1, ""},
      {"a+b 100%.mkv", 0x23, 0, 16, "nfs://nas/srv/media/Movies/a%2Bb%20100%25.mkv"},
      {"caf\xC3\xA9.mkv", 0x23, 0, 8, "nfs://nas/srv/media/Movies/caf%C3%A9.mkv"},
      {"link", 0x03, 0, 12, ""},
      {"~x-y_z.mkv", 0x23, 0, 10, "nfs://nas/srv/media/Movies/~x-y_z.mkv"},
  };
  ASSERT_EQ(v.size(), std::size(w)) << "the hidden folder must be left out";
  for (size_t i = 0; i < v.size(); i++) {
    SCOPED_TRACE(w[i].name);
    EXPECT_EQ(v[i].name, w[i].name);
    EXPECT_EQ(v[i].path, std::string("/srv/media//Movies/") + w[i].name);
    EXPECT_EQ(v[i].fields, w[i].fields);
    EXPECT_EQ(v[i].is_folder, w[i].folder);
    EXPECT_EQ(v[i].size, w[i].size);
    EXPECT_EQ(v[i].locator, w[i].locator);
    EXPECT_GT(v[i].mtime_ms, 0);
  }
  // An empty folder is a success with no items; list_all() reports an error code separately, so
  // the two cannot be confused.
  EXPECT_TRUE(list_all("/srv/media//empty").empty());
}

// Listed paths are written in one spelling, however the folder was named in the call. Extra
// slashes count as separators here because they follow the folder name; directly after the "//"
// another slash would belong to the export, which is why that variant uses a backslash.
TEST_P(Backend, TrailingSlashAndBackslashNameTheSameFolder) {
  std::vector<item_copy> a = list_all("/srv/media//Movies");
  ASSERT_EQ(a.size(), 6u);
  for (const char *other :
       {"/srv/media//Movies/", "/srv/media//\\Movies\\", "/srv/media//Movies//"}) {
    SCOPED_TRACE(other);
    std::vector<item_copy> o = list_all(other);
    ASSERT_EQ(o.size(), a.size());
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_EQ(o[i].path, a[i].path);
      EXPECT_EQ(o[i].locator, a[i].locator);
    }
  }
}

// The folder holds 250 files, so a cap of 100 gives pages of 100, 100 and 50. The cursor is the
// decimal index of the next item: "100" after the first page, "200" after the second and null
// after the last.
TEST_P(Backend, PagesComeFromOneFetchOfTheListing) {
  std::vector<item_copy> v;
  kvffa_page pg{};
  int64_t before = readdirplus_calls();
  ASSERT_EQ(page("/srv/media//many", nullptr, 100, &v, &pg), KVFFA_OK);
  int64_t after_first = readdirplus_calls();
  EXPECT_GT(after_first, before);
  ASSERT_EQ(v.size(), 100u);
  EXPECT_EQ(pg.count, 100u);
  EXPECT_EQ(pg.more, 1);
  ASSERT_NE(pg.next_cursor, nullptr);
  EXPECT_STREQ(pg.next_cursor, "100");
  EXPECT_EQ(v[0].name, "f000000.bin");
  EXPECT_EQ(v[99].name, "f000099.bin");

  // The cursor text must outlive the next call, which gets it as input and also overwrites pg.
  std::string cur = pg.next_cursor;
  ASSERT_EQ(page("/srv/media//many", cur.c_str(), 100, &v, &pg), KVFFA_OK);
  ASSERT_EQ(v.size(), 100u);
  EXPECT_EQ(pg.more, 1);
  ASSERT_NE(pg.next_cursor, nullptr);
  EXPECT_STREQ(pg.next_cursor, "200");
  EXPECT_EQ(v[0].name, "f000100.bin");
  // File number n of this folder is n bytes long, so the size confirms that the attributes belong
  // to the same item as the name.
  EXPECT_EQ(v[0].size, 100);
  EXPECT_EQ(v[0].fields, 0x23u);

  cur = pg.next_cursor;
  ASSERT_EQ(page("/srv/media//many", cur.c_str(), 100, &v, &pg), KVFFA_OK);
  ASSERT_EQ(v.size(), 50u);
  EXPECT_EQ(pg.more, 0);
  EXPECT_EQ(pg.next_cursor, nullptr);
  EXPECT_EQ(v[49].name, "f000249.bin");
  EXPECT_EQ(v[49].size, 249);
  EXPECT_EQ(readdirplus_calls(), after_first) << "later pages must not refetch";

  // A folder that fills the page exactly must end there: 100 items with cap 100 give more 0, not a
  // cursor to an empty page.
  ASSERT_EQ(page("/srv/media//hundred", nullptr, 100, &v, &pg), KVFFA_OK);
  EXPECT_EQ(v.size(), 100u);
  EXPECT_EQ(pg.more, 0);
  EXPECT_EQ(pg.next_cursor, nullptr);
}

// With the directory cache on, a host paging back and forth through folders has each
// listed once: starting a folder over, or coming back to one, costs a GETATTR.
TEST_P(Backend, PagingBackAndForthListsEachFolderOnce) {
  // SetUp opened the context without a directory cache; the setting is read at open, so the
  // context is closed and opened again.
  b->close(b->ctx);
  ASSERT_EQ(b->open(b->ctx, R"({"HostName":"nas","DirCache":1000})"), KVFFA_OK);
  std::vector<item_copy> v;
  kvffa_page pg{};
  const int64_t before = readdirplus_calls();
  ASSERT_EQ(page("/srv/media//many", nullptr, 100, &v, &pg), KVFFA_OK);
  const int64_t per_listing = readdirplus_calls() - before;
  EXPECT_GT(per_listing, 0);
  const int64_t getattrs = L().kvnfsc_fake_calls(kProgNfs, 1);
  for (int pass = 0; pass < 3; pass++) {
    // pg was last filled by a first page of the folder "many", either before the loop or at the
    // end of the previous pass, so the cursor is "100" in every pass.
    std::string cur = pg.next_cursor ? pg.next_cursor : "";
    ASSERT_EQ(page("/srv/media//many", cur.c_str(), 100, &v, &pg), KVFFA_OK);
    EXPECT_EQ(v[0].name, "f000100.bin");
    ASSERT_EQ(page("/srv/media//hundred", nullptr, 100, &v, &pg), KVFFA_OK);
    EXPECT_EQ(v.size(), 100u);
    ASSERT_EQ(page("/srv/media//many", nullptr, 100, &v, &pg), KVFFA_OK);
    EXPECT_EQ(v[0].name, "f000000.bin");
  }
  // many and hundred (102 entries with "." and "..": 3 pages) listed once each; every
  // later start of a folder is one GETATTR (the first pass met hundred for the first
  // time), and a cursor into the folder held pages from it without a call.
  EXPECT_EQ(readdirplus_calls() - before, per_listing + 3);
  // The first pass spends one GETATTR, on returning to "many"; the second and third spend two
  // each, one for "hundred" and one for "many". That makes 5.
  EXPECT_EQ(L().kvnfsc_fake_calls(kProgNfs, 1) - getattrs, 1 + 2 + 2);
}

TEST_P(Backend, CursorRules) {
  std::vector<item_copy> v;
  kvffa_page pg{};
  // Puts "many" into the backend's held listing. The rows below run in order and each depends on
  // the folder the previous one left there, so they cannot be reordered freely.
  ASSERT_EQ(page("/srv/media//many", nullptr, 10, &v, &pg), KVFFA_OK);
  // A purely numeric cursor for the held folder continues without a fetch; other text, or another
  // folder, fetches again. Leading digits still count: "5x" with cap 2 refetches, starts at 5 and
  // returns "7" as the next cursor, while "abc" has no digits and starts at 0. An index at or past
  // the end is an empty last page, not an error.
  struct row {
    const char *what, *path, *cursor;
    size_t cap;
    bool refetch;
    size_t count;
    const char *first;
    int more;
    const char *next;
  } rows[] = {
      {"cap 0 hands the cursor back", "/srv/media//many", "7", 0, false, 0, nullptr, 1, "7"},
      {"cursor continues the cached listing", "/srv/media//many", "240", 100, false, 10,
       "f000240.bin", 0, nullptr},
      {"not a number restarts at 0", "/srv/media//many", "abc", 3, true, 3, "f000000.bin", 1, "3"},
      {"trailing junk refetches but keeps the number", "/srv/media//many", "5x", 2, true, 2,
       "f000005.bin", 1, "7"},
      {"cursor of another path fetches that path", "/srv/media//hundred", "5", 1, true, 1,
       "h000005.bin", 1, "6"},
      {"cursor at the end", "/srv/media//hundred", "100", 10, false, 0, nullptr, 0, nullptr},
      {"cursor past the end", "/srv/media//hundred", "5000", 10, false, 0, nullptr, 0, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    int64_t before = readdirplus_calls();
    ASSERT_EQ(page(r.path, r.cursor, r.cap, &v, &pg), KVFFA_OK);
    EXPECT_EQ(readdirplus_calls() > before, r.refetch);
    EXPECT_EQ(pg.count, r.count);
    if (r.first) {
      ASSERT_FALSE(v.empty());
      EXPECT_EQ(v[0].name, r.first);
    }
    EXPECT_EQ(pg.more, r.more);
    if (r.next) {
      ASSERT_NE(pg.next_cursor, nullptr);
      EXPECT_STREQ(pg.next_cursor, r.next);
    } else {
      EXPECT_EQ(pg.next_cursor, nullptr);
    }
  }
}

TEST_P(Backend, CancelFlagStopsFillingButKeepsTheFetch) {
  std::vector<item_copy> v;
  kvffa_page pg{};
  // Set before the call, so the cancellation is already visible when the first item would be
  // filled in. The listing has been fetched by then, which the call count below proves.
  volatile int cancel = 1;
  int64_t before = readdirplus_calls();
  EXPECT_EQ(page("/srv/media//many", nullptr, 100, &v, &pg, &cancel), KVFFA_E_CANCELLED);
  EXPECT_EQ(pg.count, 0u);
  EXPECT_GT(readdirplus_calls(), before);
  before = readdirplus_calls();
  cancel = 0;
  // The cursor "0" asks to continue the held listing at its first item, so the retry gets its full
  // page without another server call.
  ASSERT_EQ(page("/srv/media//many", "0", 100, &v, &pg, &cancel), KVFFA_OK);
  EXPECT_EQ(pg.count, 100u);
  EXPECT_EQ(readdirplus_calls(), before) << "the cancelled call's listing stays cached";
}

TEST_P(Backend, StatDescribesEachKindOfItem) {
  // Stat returns the path exactly as it was given, trailing slashes and backslashes included,
  // while the name is only the last component. An export has a modification time here, which the
  // listing of exports does not give. The folder ".hidden" can be reached by stat although
  // listings leave it out.
  struct row {
    const char *path, *name;
    int folder;
    uint32_t fields;
    int64_t size;
    const char *locator;
  } rows[] = {
      {"/srv/media//", "srv\xE2\x88\x95media", 1, 0x02, -1, nullptr},
      {"///", "\xE2\x88\x95", 1, 0x02, -1, nullptr},
      {"/data///", "data\xE2\x88\x95", 1, 0x02, -1, nullptr},
      {"/srv/media//Movies/", "Movies", 1, 0x02, -1, nullptr},
      {"/srv/media//Movies/Big Film.mkv", "Big Film.mkv", 0, 0x23, 14,
       "nfs://nas/srv/media/Movies/Big%20Film.mkv"},
      {"/srv/media//Movies\\Big Film.mkv", "Big Film.mkv", 0, 0x23, 14,
       "nfs://nas/srv/media/Movies/Big%20Film.mkv"},
      {"/srv/media//Movies//Big Film.mkv/", "Big Film.mkv", 0, 0x23, 14, nullptr},
      {"/srv/media//Movies/link", "link", 0, 0x03, 12, nullptr},
      {"/srv/media//Movies/.hidden", ".hidden", 1, 0x02, -1, nullptr},
      {"///a+b.mkv", "a+b.mkv", 0, 0x23, 2, "nfs://nas/a%2Bb.mkv"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    kvffa_item it{};
    ASSERT_EQ(b->stat(b->ctx, r.path, &it), KVFFA_OK);
    EXPECT_STREQ(it.name, r.name);
    EXPECT_STREQ(it.path, r.path);
    EXPECT_EQ(it.is_folder, r.folder);
    EXPECT_EQ(it.fields, r.fields);
    EXPECT_EQ(it.size, r.size);
    EXPECT_GT(it.mtime_ms, 0);
    // A null locator in a row means it is not compared; for those rows the fields value alone is
    // checked.
    if (r.locator) EXPECT_STREQ(it.locator, r.locator);
  }
  // The root is the exception to the path being returned as given: null, "" and "/" all come back
  // as "/", with an empty name and no fields set.
  for (const char *root : {static_cast<const char *>(nullptr), "", "/"}) {
    kvffa_item it{};
    ASSERT_EQ(b->stat(b->ctx, root, &it), KVFFA_OK);
    EXPECT_STREQ(it.name, "");
    EXPECT_STREQ(it.path, "/");
    EXPECT_EQ(it.is_folder, 1);
    EXPECT_EQ(it.fields, 0u);
    EXPECT_EQ(it.size, -1);
    EXPECT_EQ(it.mtime_ms, -1);
  }
}

TEST_P(Backend, FailuresLeaveTheItemAndTheConnection) {
  // A path needs an export, "//" and the rest. "/srv/media" lacks the separator, "//x" has an
  // empty export and "srv//x" names none that exists, so all are not found. A ".." component or a
  // control character makes the path invalid instead.
  struct row {
    const char *path;
    int code;
  } rows[] = {
      {"/srv/media//Movies/missing.mkv", KVFFA_E_NOTFOUND},
      {"srv//x", KVFFA_E_NOTFOUND},
      {"//x", KVFFA_E_NOTFOUND},
      {"/srv/media", KVFFA_E_NOTFOUND},
      {"/nothere//x", KVFFA_E_NOTFOUND},
      {"/srv/media///Movies", KVFFA_E_NOTFOUND}, // the export "/srv/media/"
      {"/srv/media//top.txt/x", KVFFA_E_NOTFOUND},
      {"/srv/media//Movies/../top.txt", KVFFA_E_INVALID},
      {"/srv/media//Mo\tvies", KVFFA_E_INVALID},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    kvffa_item it{};
    // Marker values that a successful call would overwrite. Finding them unchanged shows that a
    // failing stat or list writes neither the item nor the count and more fields of the page.
    it.name = "untouched";
    it.fields = 0x77;
    EXPECT_EQ(b->stat(b->ctx, r.path, &it), r.code);
    EXPECT_STREQ(it.name, "untouched");
    EXPECT_EQ(it.fields, 0x77u);
    kvffa_item items[4];
    kvffa_page pg{};
    pg.items = items;
    pg.cap = 4;
    pg.count = 42;
    pg.more = 7;
    EXPECT_EQ(b->list(b->ctx, r.path, &pg), r.code);
    EXPECT_EQ(pg.count, 42u);
    EXPECT_EQ(pg.more, 7);
  }
  EXPECT_EQ(list_all("/srv/media//Movies").size(), 6u) << "a failure does not close";
}

TEST_P(Backend, LocatorBufferRules) {
  const std::string want = "nfs://nas/srv/media/Movies/Big%20Film.mkv";
  const char *file = "/srv/media//Movies/Big Film.mkv";
  std::vector<char> buf(want.size() + 1, 'Z');
  // The size passed is the text length without room for the terminator, one byte too few. The
  // whole buffer is then compared, so a truncated text would be noticed too.
  EXPECT_EQ(b->locator(b->ctx, file, buf.data(), want.size()), KVFFA_E_INVALID);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(want.size() + 1, 'Z'));
  ASSERT_EQ(b->locator(b->ctx, file, buf.data(), buf.size()), KVFFA_OK);
  EXPECT_STREQ(buf.data(), want.c_str());

  // Shared by all the refused calls below and checked once after them. The last one asks for a
  // file that does not exist with a buffer too small for any locator, and still gets "not found":
  // a failed lookup is reported before the size matters.
  char small[8] = "keep";
  EXPECT_EQ(b->locator(b->ctx, "/srv/media//Movies", small, sizeof small), KVFFA_E_INVALID);
  EXPECT_EQ(b->locator(b->ctx, "/srv/media//", small, sizeof small), KVFFA_E_INVALID);
  EXPECT_EQ(b->locator(b->ctx, "/", small, sizeof small), KVFFA_E_INVALID);
  EXPECT_EQ(b->locator(b->ctx, nullptr, small, sizeof small), KVFFA_E_INVALID);
  EXPECT_EQ(b->locator(b->ctx, file, nullptr, 100), KVFFA_E_INVALID);
  EXPECT_EQ(b->locator(b->ctx, file, small, 0), KVFFA_E_INVALID);
  EXPECT_EQ(b->locator(b->ctx, "/srv/media//Movies/nope", small, sizeof small), KVFFA_E_NOTFOUND);
  EXPECT_STREQ(small, "keep");

  // Asked for directly, a symbolic link does get a locator, although listings and stat do not set
  // the locator bit for it.
  EXPECT_EQ(locator("/srv/media//Movies/link"), "nfs://nas/srv/media/Movies/link");
  EXPECT_EQ(locator("/srv/media//Movies\\caf\xC3\xA9.mkv"),
            "nfs://nas/srv/media/Movies/caf%C3%A9.mkv");
  // The export "/data/" already ends in a slash; the locator joins it to the file name with a
  // single one.
  EXPECT_EQ(locator("/data///f.txt"), "nfs://nas/data/f.txt");
}

// Every path the listing writes splits back into the item it describes.
TEST_P(Backend, ListedPathsStatBackToTheSameItems) {
  // Works as a stack of folders still to list, starting from the root. Each checked folder is
  // pushed, so the walk covers the exports and the folders below them.
  std::vector<std::string> folders = {""};
  size_t checked = 0;
  while (!folders.empty()) {
    std::string f = folders.back();
    folders.pop_back();
    for (const item_copy &i : list_all(f.c_str())) {
      SCOPED_TRACE(i.path);
      // These two folders are neither checked nor pushed, which keeps their hundreds of generated
      // files out of the count.
      if (i.path.find("many") != std::string::npos || i.path.find("hundred") != std::string::npos)
        continue;
      kvffa_item it{};
      int rc = b->stat(b->ctx, i.path.c_str(), &it);
      if (i.name == "denied") {
        // The server lists the folder but refuses what is inside; stat still works.
        EXPECT_EQ(rc, KVFFA_OK);
        // Skipping here also keeps the folder off the stack; listing it would fail inside
        // list_all().
        continue;
      }
      ASSERT_EQ(rc, KVFFA_OK);
      EXPECT_EQ(it.name, i.name);
      EXPECT_EQ(it.is_folder, i.is_folder);
      // Only what the listing claims is compared. An export is listed with no fields, yet stat
      // finds its modification time, so an unconditional comparison would fail.
      if (i.fields & KVFFA_F_SIZE) EXPECT_EQ(it.size, i.size);
      if (i.fields & KVFFA_F_MTIME) EXPECT_EQ(it.mtime_ms, i.mtime_ms);
      if (i.fields & KVFFA_F_LOCATOR) EXPECT_EQ(std::string(it.locator), i.locator);
      if (i.is_folder) folders.push_back(i.path);
      checked++;
    }
  }
  EXPECT_EQ(checked, 17u); // every visible item of the tree outside the generated folders
}

// A locator handed out names the file the listing describes: resolved back to export
// and path, the file read through the exported API has the tree's bytes.
TEST_P(Backend, LocatorsResolveBackToTheListedFile) {
  std::vector<std::string> exports;
  // Cuts the closing "//" off each export's item path to get the export itself: "/data///" becomes
  // "/data/".
  for (const item_copy &e : list_all(nullptr))
    exports.push_back(e.path.substr(0, e.path.size() - 2));
  std::map<std::string, std::string> seen; // virtual path -> locator
  for (const char *folder : {"/srv/media//Movies", "/srv/media//", "///", "///Movies", "/data///"})
    for (const item_copy &i : list_all(folder))
      if (i.fields & KVFFA_F_LOCATOR) seen[i.path] = i.locator;
  // Guards the loop below against passing on too few files: the number of locators must equal the
  // number of known texts.
  ASSERT_EQ(seen.size(), adapter_tree_texts().size());
  for (const auto &[vpath, loc] : seen) {
    SCOPED_TRACE(vpath + " -> " + loc);
    auto want = adapter_tree_texts().find(vpath);
    ASSERT_NE(want, adapter_tree_texts().end());
    locator_parts lp = parse_locator(loc);
    ASSERT_TRUE(lp.ok);
    EXPECT_EQ(lp.host, "nas");
    EXPECT_EQ(lp.query, "");
    std::string exp, rel;
    ASSERT_TRUE(resolve_locator(lp, exports, &exp, &rel));
    // Joining export and remainder with "//" must give the listed path again. That detects a split
    // at the wrong export, which matters because "/" is an export as well and is a prefix of the
    // others.
    EXPECT_EQ(exp + "//" + rel, vpath);
    // The file is read over a separate session of the exported API, connected, mounted and
    // disconnected for each locator, so the result does not rest on the backend's own mount.
    ASSERT_EQ(L().kvnfsc_connect_json(kSettings), 0) << L().kvnfsc_last_error();
    ASSERT_EQ(L().kvnfsc_mount(exp.c_str()), 0) << L().kvnfsc_last_error();
    std::string got;
    ASSERT_TRUE(read_file(rel, &got)) << L().kvnfsc_last_error();
    EXPECT_EQ(got, want->second);
    L().kvnfsc_disconnect();
  }
}

// The mount is kept while one export is used, changed for another, released at close.
TEST_P(Backend, MountFollowsTheExportInUse) {
  // Program 100005 is the MOUNT protocol of ONC RPC, where procedure 1 mounts and procedure 3
  // unmounts.
  auto mounts = [] { return L().kvnfsc_fake_calls(100005, 1); };
  auto umounts = [] { return L().kvnfsc_fake_calls(100005, 3); };
  int64_t m0 = mounts(), u0 = umounts();
  list_all("/srv/media//Movies");
  kvffa_item it{};
  ASSERT_EQ(b->stat(b->ctx, "/srv/media//top.txt", &it), KVFFA_OK);
  EXPECT_EQ(locator("/srv/media//top.txt"), "nfs://nas/srv/media/top.txt");
  // List, stat and locator all worked in one export, so a single mount serves the three of them.
  EXPECT_EQ(mounts() - m0, 1);
  list_all(nullptr);
  EXPECT_EQ(mounts() - m0, 1) << "the list of exports needs no mount";
  list_all("/data///");
  EXPECT_EQ(mounts() - m0, 2);
  // Moving to another export unmounts the previous one; the close below then unmounts the second,
  // giving 2. TearDown closes once more, which does nothing on a closed context.
  EXPECT_EQ(umounts() - u0, 1);
  b->close(b->ctx);
  EXPECT_EQ(umounts() - u0, 2);
  EXPECT_EQ(b->stat(b->ctx, "/", &it), KVFFA_E_NOTOPEN);
}

TEST_P(Backend, RefusedMountAndFolderMapToAccess) {
  std::vector<item_copy> v;
  EXPECT_EQ(page("/srv/media//denied", nullptr, 4, &v), KVFFA_E_ACCESS);
  // The first refusal came from the folder itself, this one from the mount; both give the same
  // code. After the fault is lifted the same open context mounts and lists, so no reopening is
  // needed.
  ASSERT_EQ(L().kvnfsc_fake_set_fault("mount_deny", 1), 0);
  EXPECT_EQ(page("/data///", nullptr, 4, &v), KVFFA_E_ACCESS);
  ASSERT_EQ(L().kvnfsc_fake_set_fault("mount_deny", 0), 0);
  EXPECT_EQ(page("/data///", nullptr, 4, &v), KVFFA_OK);
  EXPECT_EQ(v.size(), 2u);
}

// A library as loaded: the backend's one context starts closed, close is harmless.
TEST(BackendFresh, ContextStartsClosed) {
  // The other tests open and close the context of the shared library, so only a separately loaded
  // instance can show the state it starts in.
  std::unique_ptr<kvdl::instance> inst = kvdl::fresh_instance();
  ASSERT_TRUE(inst && inst->ok());
  lib fresh;
  ASSERT_TRUE(fresh.load(*inst)) << fresh.error;
  auto *fb = static_cast<kvffa_backend *>(fresh.kvnfsc_kvffa_backend());
  ASSERT_NE(fb, nullptr);
  kvffa_item it{};
  kvffa_page pg{};
  char buf[32] = "keep";
  EXPECT_EQ(fb->list(fb->ctx, nullptr, &pg), KVFFA_E_NOTOPEN);
  EXPECT_EQ(fb->stat(fb->ctx, "/", &it), KVFFA_E_NOTOPEN);
  EXPECT_EQ(fb->locator(fb->ctx, "/a//b", buf, sizeof buf), KVFFA_E_NOTOPEN);
  fb->close(fb->ctx);
  fb->close(fb->ctx);
  EXPECT_EQ(fb->stat(fb->ctx, "/", &it), KVFFA_E_NOTOPEN);
  EXPECT_STREQ(buf, "keep");
}

// ---- Without a running connection --------------------------------------------------

class BackendClosed : public ::testing::Test {
protected:
  kvffa_backend *b = nullptr;
  void SetUp() override {
    KV_REQUIRE_LIB();
    ASSERT_EQ(L().kvnfsc_use_fake(kAdapterTree), 0);
    b = backend();
    // Earlier tests use the same context, so it is closed here instead of assuming that it already
    // is.
    b->close(b->ctx);
  }
  void TearDown() override {
    if (b) b->close(b->ctx);
    if (L().h) {
      // Cleared here and not in the test that sets it, so the fault is lifted even when an
      // assertion ends that test early.
      L().kvnfsc_fake_set_fault("pmap_dead", 0);
      L().kvnfsc_use_sockets();
    }
  }
};

TEST_F(BackendClosed, TableIsOneStaticRecord) {
  kvffa_backend *again = backend();
  EXPECT_EQ(again, b);
  // Compares the size recorded by the library with the structure these tests were compiled
  // against, so a difference in layout shows up here.
  EXPECT_EQ(b->struct_size, sizeof(kvffa_backend));
  EXPECT_STREQ(b->id, "nfs");
  EXPECT_EQ(b->capabilities, 2u);
  EXPECT_NE(b->ctx, nullptr);
  EXPECT_EQ(again->ctx, b->ctx);
}

TEST_F(BackendClosed, OperationsBeforeOpenSayNotOpen) {
  b->close(b->ctx);
  kvffa_item it{};
  kvffa_page pg{};
  char buf[64] = "keep";
  EXPECT_EQ(b->list(b->ctx, "/", &pg), KVFFA_E_NOTOPEN);
  // The open state is checked before the arguments: a null page gives "not open" here, but
  // "invalid" once the context is open.
  EXPECT_EQ(b->list(b->ctx, "/", nullptr), KVFFA_E_NOTOPEN);
  EXPECT_EQ(b->stat(b->ctx, "/", &it), KVFFA_E_NOTOPEN);
  EXPECT_EQ(b->locator(b->ctx, "/x//y", buf, sizeof buf), KVFFA_E_NOTOPEN);
  EXPECT_STREQ(buf, "keep");
}

TEST_F(BackendClosed, RejectedOpenLeavesItClosed) {
  struct row {
    const char *cfg;
    int code;
  } rows[] = {
      {nullptr, KVFFA_E_CONFIG},
      {"not json", KVFFA_E_CONFIG},
      {"[]", KVFFA_E_CONFIG},
      {R"({"Path":"/srv/media"})", KVFFA_E_CONFIG},
      {R"({"HostName":"nas","NFSVersion":"v5"})", KVFFA_E_CONFIG},
      {R"({"HostName":"nas","Encoding":"klingon"})", KVFFA_E_CONFIG},
      {R"({"HostName":"bad host"})", KVFFA_E_INVALID},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.cfg ? r.cfg : "(null)");
    // A working session is opened before each rejected one, so the stat below shows that a failed
    // open also ends the session that was there before.
    ASSERT_EQ(b->open(b->ctx, kSettings), KVFFA_OK);
    EXPECT_EQ(b->open(b->ctx, r.cfg), r.code);
    kvffa_item it{};
    EXPECT_EQ(b->stat(b->ctx, "/", &it), KVFFA_E_NOTOPEN);
  }
}

TEST_F(BackendClosed, ServerThatDoesNotAnswerIsAnIoFailure) {
  ASSERT_EQ(L().kvnfsc_fake_set_fault("pmap_dead", 1), 0);
  // Open contacts the server at once, so a dead port mapper fails the open itself and leaves the
  // context closed.
  EXPECT_EQ(b->open(b->ctx, kSettings), KVFFA_E_IO);
  kvffa_item it{};
  EXPECT_EQ(b->stat(b->ctx, "/", &it), KVFFA_E_NOTOPEN);
}

TEST_F(BackendClosed, BadPageRecordsAreRefused) {
  ASSERT_EQ(b->open(b->ctx, kSettings), KVFFA_OK);
  kvffa_page pg{};
  pg.cap = 5; // no items array
  EXPECT_EQ(b->list(b->ctx, "/", &pg), KVFFA_E_INVALID);
  EXPECT_EQ(b->list(b->ctx, "/", nullptr), KVFFA_E_INVALID);
  EXPECT_EQ(b->stat(b->ctx, "/", nullptr), KVFFA_E_INVALID);
  // With cap 0 no array is needed. Nothing is filled in, and the reply says that more follows from
  // cursor "0", the place where the listing would start.
  pg.cap = 0;
  EXPECT_EQ(b->list(b->ctx, "/", &pg), KVFFA_OK);
  EXPECT_EQ(pg.more, 1);
  ASSERT_NE(pg.next_cursor, nullptr);
  EXPECT_STREQ(pg.next_cursor, "0");
}

TEST_F(BackendClosed, SettingsThatFixOneExport) {
  ASSERT_EQ(b->open(b->ctx, R"({"HostName":"nas","Path":"/srv/media"})"), KVFFA_OK);
  std::vector<kvffa_item> items(20);
  kvffa_page pg{};
  pg.items = items.data();
  pg.cap = items.size();
  // With an export fixed in the settings, the root lists that export's content instead of the
  // exports. The items keep their full paths, so they can be passed back as usual, and paths in
  // other exports are not found.
  for (const char *root : {static_cast<const char *>(nullptr), "", "/"}) {
    pg.cursor = nullptr;
    ASSERT_EQ(b->list(b->ctx, root, &pg), KVFFA_OK);
    ASSERT_EQ(pg.count, 6u); // Movies, denied, empty, hundred, many, top.txt
    EXPECT_STREQ(items[0].name, "Movies");
    EXPECT_STREQ(items[0].path, "/srv/media//Movies");
    EXPECT_STREQ(items[5].locator, "nfs://nas/srv/media/top.txt");
  }
  EXPECT_EQ(b->list(b->ctx, "/data///", &pg), KVFFA_E_NOTFOUND);
  kvffa_item it{};
  EXPECT_EQ(b->stat(b->ctx, "///a+b.mkv", &it), KVFFA_E_NOTFOUND);
  ASSERT_EQ(b->stat(b->ctx, "", &it), KVFFA_OK);
  EXPECT_STREQ(it.path, "/");
  EXPECT_EQ(it.fields, 0u);
  ASSERT_EQ(b->stat(b->ctx, "/srv/media//top.txt", &it), KVFFA_OK);
  EXPECT_EQ(it.size, 5);
}

// A name holding a backslash would give a locator of another file: it gets none.
TEST_F(BackendClosed, NameWithABackslashGetsNoLocator) {
  // The JSON text writes the backslash as an escape, so the name holds a single one. A backslash
  // in a path separates folders, so "/x//a\b.mkv" would lead to b.mkv inside the folder "a", which
  // is a different file.
  ASSERT_EQ(L().kvnfsc_use_fake(R"({"exports":[{"path":"/x","root":[
      {"name":"a","children":[{"name":"b.mkv","text":"right"}]},
      {"name":"a\\b.mkv","text":"wrong"}]}]})"),
            0);
  ASSERT_EQ(b->open(b->ctx, kSettings), KVFFA_OK);
  std::vector<kvffa_item> items(4);
  kvffa_page pg{};
  pg.items = items.data();
  pg.cap = items.size();
  ASSERT_EQ(b->list(b->ctx, "/x//", &pg), KVFFA_OK);
  ASSERT_EQ(pg.count, 2u);
  EXPECT_STREQ(items[1].name, "a\\b.mkv");
  EXPECT_EQ(items[1].fields, KVFFA_F_SIZE | KVFFA_F_MTIME);
  char buf[128];
  ASSERT_EQ(b->locator(b->ctx, "/x//a/b.mkv", buf, sizeof buf), KVFFA_OK);
  EXPECT_STREQ(buf, "nfs://nas/x/a/b.mkv");
}

// The locator's authority and query follow the settings.
TEST_F(BackendClosed, LocatorFollowsTheSettings) {
  // An IPv6 address is put in brackets. NFSPort appears both in the authority and in the query,
  // MountPort only in the query, and the order is mountport, nfsport, uid, gid. Numbers may be
  // given as strings, spaces around the host are dropped, and ids of 0 add nothing.
  struct row {
    const char *cfg, *want;
  } rows[] = {
      {R"({"HostName":"fe80::1","NFSPort":2049,"UserID":1000,"GroupID":100})",
       "nfs://[fe80::1]:2049/a%2Bb.mkv?nfsport=2049&uid=1000&gid=100"},
      {R"({"HostName":"nas","GroupID":100})", "nfs://nas/a%2Bb.mkv?gid=100"},
      {R"({"HostName":"nas","MountPort":20048,"UserID":1000})",
       "nfs://nas/a%2Bb.mkv?mountport=20048&uid=1000"},
      {R"({"HostName":"nas","MountPort":"20048","NFSPort":2049,"UserID":-7,"GroupID":"5"})",
       "nfs://nas:2049/a%2Bb.mkv?mountport=20048&nfsport=2049&uid=-7&gid=5"},
      {R"({"HostName":"  nas  ","UserID":0,"GroupID":0})", "nfs://nas/a%2Bb.mkv"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.cfg);
    ASSERT_EQ(b->open(b->ctx, r.cfg), KVFFA_OK);
    char buf[256];
    ASSERT_EQ(b->locator(b->ctx, "///a+b.mkv", buf, sizeof buf), KVFFA_OK);
    EXPECT_STREQ(buf, r.want);
    kvffa_item it{};
    ASSERT_EQ(b->stat(b->ctx, "///a+b.mkv", &it), KVFFA_OK);
    EXPECT_STREQ(it.locator, r.want);
  }
}

// A v4 session's locators say vers=4, so that whoever reads one back speaks v4 to the
// server too (over v4 the simulated server's pseudo root is its export "/").
TEST_F(BackendClosed, LocatorsOfAV4SessionCarryTheVersion) {
  // Must be on before the opens below, since the version is settled when connecting.
  ASSERT_EQ(L().kvnfsc_fake_set_fault("v4", 1), 0);
  struct row {
    const char *cfg, *want;
  } rows[] = {
      {R"({"HostName":"nas","NFSVersion":"v4"})", "nfs://nas/a%2Bb.mkv?vers=4"},
      {R"({"HostName":"nas","NFSVersion":4,"UserID":1000})", "nfs://nas/a%2Bb.mkv?uid=1000&vers=4"},
      {R"({"HostName":"nas","NFSVersion":"v3"})", "nfs://nas/a%2Bb.mkv"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.cfg);
    ASSERT_EQ(b->open(b->ctx, r.cfg), KVFFA_OK);
    kvffa_item it{};
    ASSERT_EQ(b->stat(b->ctx, "///a+b.mkv", &it), KVFFA_OK);
    EXPECT_STREQ(it.locator, r.want);
  }
  // TearDown lifts only the pmap_dead fault, so this one is switched off here for the tests that
  // follow.
  ASSERT_EQ(L().kvnfsc_fake_set_fault("v4", 0), 0);
}

} // namespace
