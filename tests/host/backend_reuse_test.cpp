// The folder-access backend given back the texts it handed out: a listed item's path
// names the folder to list next, a stat result's path is stat'ed again.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/trees.h"
#include "host/host_dl.h"

using namespace hosttest;
using namespace kvtrees;

namespace {

class BackendReuse : public ::testing::Test {
protected:
  kvffa_backend *b = nullptr;
  void SetUp() override {
    KV_REQUIRE_LIB();
    ASSERT_EQ(L().kvnfsc_use_fake(kAdapterTree), 0) << L().kvnfsc_last_error();
    b = backend();
    ASSERT_EQ(b->open(b->ctx, R"({"HostName":"nas"})"), KVFFA_OK);
  }
  void TearDown() override {
    if (b) b->close(b->ctx);
    if (L().h) L().kvnfsc_use_sockets();
  }
};

int64_t readdirplus_calls() {
  return L().kvnfsc_fake_calls(kProgNfs, kProcReaddirplus);
}

// Browsing down: each folder is listed by the path its item carries, a pointer into
// the cached listing that this very call replaces.
TEST_F(BackendReuse, FolderListedByTheItemPathOfTheCachedListing) {
  std::vector<kvffa_item> a(10), c(10);
  kvffa_page pa{};
  pa.items = a.data();
  pa.cap = a.size();
  ASSERT_EQ(b->list(b->ctx, nullptr, &pa), KVFFA_OK);
  ASSERT_EQ(pa.count, 3u);
  ASSERT_STREQ(a[0].path, "/srv/media//");

  kvffa_page pc{};
  pc.items = c.data();
  pc.cap = c.size();
  ASSERT_EQ(b->list(b->ctx, a[0].path, &pc), KVFFA_OK);
  ASSERT_EQ(pc.count, 6u);
  EXPECT_STREQ(c[0].path, "/srv/media//Movies");
  EXPECT_STREQ(c[4].path, "/srv/media//many");

  // The same again one level down, into a folder paged in several calls: the cached
  // listing must be keyed by the folder's path, so that its cursor continues it.
  std::vector<kvffa_item> m(100);
  kvffa_page pm{};
  pm.items = m.data();
  pm.cap = m.size();
  ASSERT_EQ(b->list(b->ctx, c[4].path, &pm), KVFFA_OK);
  ASSERT_EQ(pm.count, 100u);
  ASSERT_EQ(pm.more, 1);
  ASSERT_NE(pm.next_cursor, nullptr);
  EXPECT_STREQ(m[0].name, "f000000.bin");
  int64_t before = readdirplus_calls();
  pm.cursor = pm.next_cursor;
  ASSERT_EQ(b->list(b->ctx, "/srv/media//many", &pm), KVFFA_OK);
  EXPECT_EQ(pm.count, 100u);
  EXPECT_STREQ(m[0].name, "f000100.bin");
  EXPECT_EQ(readdirplus_calls(), before) << "the cursor continues the cached listing";
}

// Refreshing an item: stat of the path the last stat handed out.
TEST_F(BackendReuse, StatOfThePathTheLastStatHandedOut) {
  struct row {
    const char *path, *name;
    uint32_t fields;
  } rows[] = {
      {"/srv/media//Movies/Big Film.mkv", "Big Film.mkv", 0x23},
      {"/srv/media//", "srv\xE2\x88\x95media", 0x02},
      {"/", "", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    kvffa_item it{};
    ASSERT_EQ(b->stat(b->ctx, r.path, &it), KVFFA_OK);
    for (int round = 0; round < 2; round++) {
      kvffa_item again{};
      ASSERT_EQ(b->stat(b->ctx, it.path, &again), KVFFA_OK);
      EXPECT_STREQ(again.path, r.path);
      EXPECT_STREQ(again.name, r.name);
      EXPECT_EQ(again.fields, r.fields);
      it = again;
    }
  }
  // The locator of the path a stat handed out.
  kvffa_item it{};
  ASSERT_EQ(b->stat(b->ctx, "/srv/media//top.txt", &it), KVFFA_OK);
  char buf[128];
  ASSERT_EQ(b->locator(b->ctx, it.path, buf, sizeof buf), KVFFA_OK);
  EXPECT_STREQ(buf, "nfs://nas/srv/media/top.txt");
}

} // namespace
