// Handles at their own length: the record holds a v4 handle of up to 128 bytes while v3
// decoding keeps its 64-byte bound, and a listing's entries and the directory cache keep
// each handle after the entry's name bytes, so an entry costs no more than when every
// entry carried a 64-byte handle record.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "client/sim_session.h"
#include "client/v4.h"

using namespace kvtest;

namespace {

std::string handle_bytes(size_t n, unsigned char seed) {
  std::string h(n, '\0');
  for (size_t i = 0; i < n; i++)
    h[i] = static_cast<char>(seed + 7 * i);
  return h;
}

nx_fh make_handle(size_t n, unsigned char seed) {
  nx_fh fh{};
  const std::string b = handle_bytes(n, seed);
  memcpy(fh.d, b.data(), n);
  fh.n = static_cast<uint32_t>(n);
  return fh;
}

std::string bytes_of(const nx_fh_ref &r) {
  return std::string(reinterpret_cast<const char *>(r.d), r.n);
}

TEST(Handles, V3DecodesUpTo64BytesAndV4UpTo128) {
  struct row {
    int (*dec)(xdec *, nx_fh *);
    size_t len;
    bool ok;
  } rows[] = {{dec_fh, 64, true},   {dec_fh, 65, false},   {dec_fh4, 64, true},
              {dec_fh4, 128, true}, {dec_fh4, 129, false}, {dec_fh4, 0, true}};
  for (const row &r : rows) {
    nbuf_guard b;
    xenc e{&b.b};
    const std::string h = handle_bytes(r.len, 3);
    xe_opaque(&e, h.data(), h.size());
    xdec d;
    xd_init(&d, b.b.p, b.b.n);
    nx_fh fh{};
    EXPECT_EQ(r.dec(&d, &fh) != 0, r.ok) << r.len;
    if (!r.ok) continue;
    EXPECT_EQ(fh.n, r.len);
    EXPECT_EQ(memcmp(fh.d, h.data(), r.len), 0);
  }
}

// An entry as listings kept it before handles went to the raw bytes.
struct entry_with_record {
  char *name;
  char *raw;
  size_t rawn;
  int has_attr;
  nx_attr a;
  int has_fh;
  struct {
    unsigned char d[NX_FHSIZE];
    uint32_t n;
  } fh;
  int hidden;
};

TEST(Handles, AnEntryKeepsItsHandleAfterItsNameBytes) {
  // With a handle of up to 56 bytes in its raw bytes an entry costs no more than the
  // one that held a 64-byte record; a longer one costs its own length.
  EXPECT_LE(sizeof(nx_entry) + 56, sizeof(entry_with_record));
  nx_entry e{};
  const nx_fh h = make_handle(NX_FHSIZE4, 9);
  ASSERT_TRUE(nx_entry_set_raw(&e, "name", 4, &h));
  EXPECT_EQ(e.rawn, 4u);
  EXPECT_STREQ(e.raw, "name");
  EXPECT_EQ(e.has_fh, 1);
  EXPECT_EQ(bytes_of(e.fh), handle_bytes(NX_FHSIZE4, 9));
  const nx_fh back = e.fh; // the reference reads as a record
  EXPECT_EQ(back.n, NX_FHSIZE4);
  EXPECT_EQ(memcmp(back.d, h.d, h.n), 0);
  // Without a handle, then with one a LOOKUP found.
  ASSERT_TRUE(nx_entry_set_raw(&e, "other", 5, nullptr));
  EXPECT_EQ(e.has_fh, 0);
  EXPECT_EQ(e.fh.n, 0u);
  const nx_fh later = make_handle(100, 1);
  ASSERT_TRUE(nx_entry_set_fh(&e, &later));
  EXPECT_STREQ(e.raw, "other");
  EXPECT_EQ(bytes_of(e.fh), handle_bytes(100, 1));
  free(e.raw);
}

TEST(Handles, TheDirectoryCacheGivesBackEachHandleWhole) {
  nx_sess s;
  nx_sess_init(&s);
  s.opt.dircache = 1000;
  const size_t lens[] = {0, 16, 64, 100, 128};
  std::vector<nx_entry> v(sizeof lens / sizeof lens[0]);
  for (size_t i = 0; i < v.size(); i++) {
    const std::string name = "f" + std::to_string(i);
    v[i].name = nx_strdup(name.c_str());
    const nx_fh h = make_handle(lens[i], static_cast<unsigned char>(i));
    ASSERT_TRUE(nx_entry_set_raw(&v[i], name.data(), name.size(), &h));
    v[i].has_attr = 1;
    v[i].a.type = NF3REG;
  }
  const nx_fh dir = make_handle(NX_FHSIZE4, 77);
  nx_dir_stamp da{};
  da.a.type = NF3DIR;
  da.a.mtime_s = da.a.ctime_s = 1000000000;
  nx_dc_keep(&s, "", &dir, &da, true, v.data(), static_cast<int>(v.size()), 1, 1, nx_now_ms());
  nx_entry *out = nullptr;
  int n = 0, pages = 0, plus = 0;
  ASSERT_EQ(nx_dc_take(&s, &dir, &da, &out, &n, &pages, &plus), 1);
  ASSERT_EQ(n, static_cast<int>(v.size()));
  nx_dc_dir *lent = nx_dc_lend(&s, &dir, &da);
  ASSERT_NE(lent, nullptr);
  for (int i = 0; i < n; i++) {
    const std::string want = handle_bytes(lens[i], static_cast<unsigned char>(i));
    EXPECT_EQ(out[i].has_fh, 1);
    EXPECT_EQ(bytes_of(out[i].fh), want) << lens[i];
    EXPECT_STREQ(out[i].raw, out[i].name);
    nx_entry k{};
    nx_dc_entry(lent, i, &k);
    EXPECT_EQ(bytes_of(k.fh), want) << lens[i];
    EXPECT_EQ(std::string(k.raw, k.rawn), std::string(out[i].name));
  }
  nx_dc_release(lent);
  nx_entries_free(out, n);
  for (nx_entry &e : v) {
    free(e.name);
    free(e.raw);
  }
  nx_sess_free(&s);
}

// Over v4 a listing's entries carry the handles READDIR brought, at their length.
struct v4_handles : sim_session_test {};

TEST_F(v4_handles, ListedHandlesAreTheLookupHandles) {
  start(
      R"({"exports":[{"path":"/e","root":[{"name":"a","text":"x"},{"name":"d","children":[]}]}]})");
  fault("v4", 1);
  s.opt.nfs_version = 4;
  ASSERT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 2000, 0), NX_OK) << s.last_err;
  ASSERT_EQ(nx_mount(&s, "/e"), NX_OK) << s.last_err;
  nx_entry *v = nullptr;
  int n = 0;
  ASSERT_EQ(nx_list(&s, "", &v, &n, nullptr, nullptr), NX_OK) << s.last_err;
  ASSERT_EQ(n, 2);
  for (int i = 0; i < n; i++) {
    nx_fh fh{};
    nx_attr a{};
    ASSERT_EQ(nx_resolve(&s, v[i].name, &fh, &a), NX_OK);
    EXPECT_EQ(bytes_of(v[i].fh), std::string(reinterpret_cast<const char *>(fh.d), fh.n));
  }
  nx_entries_free(v, n);
}

} // namespace
