// Listings against servers that never finish or that send huge folders: a cookie handed
// back a second time ends the listing at once, and a 2,000,000-entry folder stays within
// a fixed number of bytes per entry in the client core.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>

#include <yyjson.h>

#include "hostile/hostile.h"
#include "kvffa.h"

namespace {

using namespace hostile;

constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[{"name":"d","children":[]}]}]})";

// A READDIR or READDIRPLUS reply: the entries (name, cookie) given, then eof.
void page(sim_front_reply &r, uint32_t xid, bool plus,
          const std::vector<std::pair<std::string, uint64_t>> &entries, bool eof) {
  xb x;
  x.accepted(xid).u32(NFS3_OK).u32(0).zeros(8); // status, no directory attributes, verifier
  uint64_t id = 5000;
  for (const auto &[name, cookie] : entries) {
    x.u32(1).u64(++id).opaque(name).u64(cookie);
    if (plus) x.u32(1).fattr(entry_attr(NF3REG, 1, id)).u32(1).opaque("FH" + std::to_string(id));
  }
  x.u32(0).u32(eof ? 1 : 0);
  send_reply(r, x);
}

// Which page a cookie asks for: each case maps the cookie the client sends to the
// entries of the page it gets (eof only where the case ends the folder).
struct cookie_case {
  const char *what;
  bool plus;
  std::map<uint64_t, std::vector<std::pair<std::string, uint64_t>>> pages;
  std::map<uint64_t, bool> eof;
  int code;          // of kvnfsc_list
  const char *label; // procedure named in the message, for a failure
  int repeated;      // the cookie the message names
  int64_t rpcs;      // LOOKUP of the folder, then the pages
};

TEST(HostileListing, CookieSeenBeforeEndsTheListingAtOnce) {
  const char *again = "%s: the server sent cookie %d again; the listing would never end";
  auto msg = [&](const char *label, int cookie) {
    char b[160];
    snprintf(b, sizeof b, again, label, cookie);
    return std::string(b);
  };
  const std::vector<cookie_case> cases = {
      {"the same cookie forever, no eof",
       true,
       {{0, {{"a", 7}}}, {7, {{"a", 7}}}},
       {},
       NX_EPROTO,
       "READDIRPLUS",
       7,
       1 + 2},
      {"the same cookie forever over READDIR",
       false,
       {{0, {{"a", 7}}}, {7, {{"a", 7}}}},
       {},
       NX_EPROTO,
       "READDIR",
       7,
       1 + 2},
      {"a cycle of two pages",
       true,
       {{0, {{"a", 1}}}, {1, {{"b", 2}}}, {2, {{"c", 1}}}},
       {},
       NX_EPROTO,
       "READDIRPLUS",
       1,
       1 + 3},
      {"cookie 0 handed back", true, {{0, {{"a", 0}}}}, {}, NX_EPROTO, "READDIRPLUS", 0, 1 + 1},
      {"falling cookies are fine",
       true,
       {{0, {{"a", 100}}}, {100, {{"b", 50}}}, {50, {{"c", 10}}}},
       {{50, true}},
       3,
       nullptr,
       0,
       1 + 3},
  };
  for (const cookie_case &c : cases) {
    SCOPED_TRACE(c.what);
    sim_front front;
    ASSERT_EQ(nx_fake_load(kTree), 0);
    if (!c.plus) ASSERT_EQ(nx_fake_fault("noplus", 1), 0);
    front.set_hook([&](const sim_front_call &call, sim_front_reply &r) {
      call_view v(call);
      if (!v.is_nfs(NFS3_READDIRPLUS) && !v.is_nfs(NFS3_READDIR)) return;
      nx_fh fh;
      (void)dec_fh(&v.args, &fh);
      const fnode *dir = nx_fake_by_fh(fh.d, fh.n);
      if (!dir || !dir->name || strcmp(reinterpret_cast<const char *>(dir->name), "d") != 0) return;
      uint64_t cookie = xd_u64(&v.args);
      auto it = c.pages.find(cookie);
      if (it == c.pages.end()) return; // the simulated server answers
      auto e = c.eof.find(cookie);
      page(r, v.xid, v.proc == NFS3_READDIRPLUS, it->second, e != c.eof.end() && e->second);
    });
    sim_front::hook_scope unhook{front};
    ASSERT_TRUE(front.start()) << front.error();
    ASSERT_EQ(kvnfsc_set_ports(front.mount_port(), front.nfs_port()), 0);
    ASSERT_EQ(kvnfsc_connect("127.0.0.1", 0, 0, 5000, 0), 0) << kvnfsc_last_error();
    ASSERT_EQ(kvnfsc_mount("/e"), 0) << kvnfsc_last_error();
    if (!c.plus) ASSERT_EQ(kvnfsc_list(""), 1); // the session learns READDIRPLUS is missing
    const int64_t before = kvnfsc_rpc_count();
    kvalloc::scope mem;
    EXPECT_EQ(kvnfsc_list("d"), c.code);
    EXPECT_EQ(kvnfsc_rpc_count() - before, c.rpcs);
    if (c.label) EXPECT_EQ(kvnfsc_last_error(), msg(c.label, c.repeated));
    if (kvalloc::available()) EXPECT_LT(mem.peak(), 64 * 1024);
    kvnfsc_disconnect();
    front.stop();
  }
}

// A folder of `n` entries made up on the fly, 1500 to a READDIRPLUS page, named f0000000
// to f(n-1) in a scrambled order (so that sorting them is real work); every other call
// goes to the simulated server.
struct big_folder {
  std::atomic<uint64_t> n;
  std::atomic<int64_t> pages{0};
  std::atomic<uint64_t> per_page{1500};

  void hook(const sim_front_call &call, sim_front_reply &r) {
    call_view v(call);
    if (!v.is_nfs(NFS3_READDIRPLUS)) return;
    nx_fh fh;
    (void)dec_fh(&v.args, &fh);
    uint64_t cookie = xd_u64(&v.args);
    xb x;
    x.accepted(v.xid).u32(NFS3_OK).u32(0).zeros(8);
    uint64_t i = cookie;
    char name[16];
    for (; i < n && i < cookie + per_page; i++) {
      snprintf(name, sizeof name, "f%07" PRIu64, i * 7919 % n); // 7919 is prime to n
      x.u32(1).u64(i + 1).opaque(name).u64(i + 1);
      x.u32(1).fattr(entry_attr(NF3REG, i, i + 1)).u32(1).opaque(&i, sizeof i);
    }
    x.u32(0).u32(i >= n ? 1 : 0);
    send_reply(r, x);
    pages++;
  }
};

struct HostileBigListing : api_test {};

TEST_F(HostileBigListing, TwoMillionEntriesStayWithinTwoHundredBytesEachBeyondTheNames) {
  if (!kvalloc::available()) GTEST_SKIP() << "no allocation counter under the sanitizers";
  constexpr uint64_t kN = 2000000;
  big_folder big{kN};
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) { big.hook(c, r); });
  sim_front::hook_scope unhook{front};
  start(kTree);
  kvalloc::scope mem;
  ASSERT_EQ(kvnfsc_list(""), static_cast<int>(kN)) << kvnfsc_last_error();
  EXPECT_EQ(big.pages.load(), static_cast<int64_t>((kN + 1499) / 1500));
  EXPECT_EQ(kvnfsc_list_pages(), big.pages.load());
  const int64_t names = static_cast<int64_t>(kN) * 2 * 9; // name and raw bytes, NUL each
  const int64_t per_entry = (mem.peak() - names) / static_cast<int64_t>(kN);
  printf("listing of %" PRIu64 " entries: peak %" PRId64 " bytes, held %" PRId64 " bytes, %" PRId64
         " bytes per entry beyond the names\n",
         kN, mem.peak(), mem.held(), per_entry);
  EXPECT_GE(mem.held(), static_cast<int64_t>(kN * sizeof(nx_entry))); // the counter counts
  EXPECT_LE(per_entry, 200);
}

} // namespace

namespace {

// Names that need escaping come back from the listing text as they were, escaped the way
// the JSON library escapes them.
TEST_F(HostileBigListing, ListingTextEscapesNamesAsTheJsonLibraryDoes) {
  start(R"({"exports":[{"path":"/e","root":[{"name":"q\"b","size":1},{"name":"s\\d","size":2},
      {"name":"c\u0001\u001f","size":3},{"name":"del\u007f","size":4},{"name":"\u00e9\u2028","size":5},
      {"name":"t\tn\nr\rb\bf\f","size":6}]}]})");
  ASSERT_EQ(kvnfsc_list(""), 6) << kvnfsc_last_error();
  const std::string text = kvnfsc_list_json();
  for (const char *piece :
       {R"("name":"q\"b")", R"("name":"s\\d")", R"("name":"c\u0001\u001F")", "\"name\":\"del\x7f\"",
        R"("name":"t\tn\nr\rb\bf\f")", "\"name\":\"\xc3\xa9\xe2\x80\xa8\""})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << " in " << text;
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  ASSERT_NE(doc, nullptr) << text;
  yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(doc), "items");
  ASSERT_EQ(yyjson_arr_size(items), 6u);
  for (int i = 0; i < 6; i++) {
    const std::string item = kvnfsc_item_json(i);
    yyjson_doc *one = yyjson_read(item.data(), item.size(), 0);
    ASSERT_NE(one, nullptr) << item;
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(one), "name")),
                 yyjson_get_str(yyjson_obj_get(yyjson_arr_get(items, size_t(i)), "name")));
    yyjson_doc_free(one);
  }
  yyjson_doc_free(doc);
}

TEST_F(HostileBigListing, ListingTextTakesAboutTwiceItsSize) {
  if (!kvalloc::available()) GTEST_SKIP() << "no allocation counter under the sanitizers";
  big_folder big{200000};
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) { big.hook(c, r); });
  sim_front::hook_scope unhook{front};
  start(kTree);
  ASSERT_EQ(kvnfsc_list(""), 200000) << kvnfsc_last_error();
  kvalloc::scope mem;
  const size_t len = strlen(kvnfsc_list_json());
  ASSERT_GT(len, 200000u * 100);
  printf("listing text of 200000 entries: %zu bytes, peak %" PRId64 " bytes (%.2f times)\n", len,
         mem.peak(), double(mem.peak()) / double(len));
  EXPECT_LE(mem.peak(), static_cast<int64_t>(len) * 21 / 10);
}

} // namespace

namespace {

// The folder-access backend's first page of a 2,000,000-entry folder, against the core
// listing of the same folder: the page may cost little more than the listing itself.
TEST_F(HostileBigListing, BackendFirstPageCostsLittleMoreThanTheCoreListing) {
  if (!kvalloc::available()) GTEST_SKIP() << "no allocation counter under the sanitizers";
  constexpr uint64_t kN = 2000000;
  big_folder big{kN};
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) { big.hook(c, r); });
  sim_front::hook_scope unhook{front};
  start(kTree);
  int64_t core = 0;
  {
    kvalloc::scope mem;
    ASSERT_EQ(kvnfsc_list(""), static_cast<int>(kN)) << kvnfsc_last_error();
    core = mem.peak();
  }
  kvnfsc_disconnect(); // the exported API's listing goes

  auto *b = static_cast<kvffa_backend *>(kvnfsc_kvffa_backend());
  const std::string cfg =
      R"({"HostName":"127.0.0.1","UseSecuePort":false,"Path":"/e","MountPort":)" +
      std::to_string(front.mount_port()) + R"(,"NFSPort":)" + std::to_string(front.nfs_port()) +
      "}";
  ASSERT_EQ(b->open(b->ctx, cfg.c_str()), KVFFA_OK);
  std::vector<kvffa_item> items(64);
  kvffa_page pg{};
  pg.items = items.data();
  pg.cap = items.size();
  int64_t first = 0, between = 0;
  {
    kvalloc::scope mem;
    ASSERT_EQ(b->list(b->ctx, "/e//", &pg), KVFFA_OK);
    first = mem.peak();
    between = mem.held();
  }
  EXPECT_EQ(pg.count, 64u);
  EXPECT_EQ(pg.more, 1);
  printf("2,000,000 entries: core listing peak %" PRId64 " bytes; backend first page peak %" PRId64
         " (%.2f times), held between pages %" PRId64 "\n",
         core, first, double(first) / double(core), between);
  EXPECT_LE(first, core * 12 / 10);
  b->close(b->ctx);
}

} // namespace

namespace {

// A READDIRPLUS page larger than the 262144 bytes the call allows (plus the RPC header
// and status) is refused as it arrives; one within it is taken.
TEST_F(HostileBigListing, PageBeyondItsMaxcountIsRefusedAsItArrives) {
  constexpr size_t kLimit = 262144 + 424 + 4;
  big_folder big{1500};
  std::atomic<size_t> largest{0};
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    big.hook(c, r);
    if (r.bytes.size() > largest) largest = r.bytes.size();
  });
  sim_front::hook_scope unhook{front};
  start(kTree);
  EXPECT_EQ(kvnfsc_list(""), 1500) << kvnfsc_last_error();
  EXPECT_LE(largest.load(), kLimit);
  big.n = big.per_page = 3000; // the same entries, twice as many to the page
  largest = 0;
  const int64_t before = kvnfsc_rpc_count();
  kvalloc::scope mem;
  EXPECT_EQ(kvnfsc_list(""), NX_ELIMIT);
  EXPECT_GT(largest.load(), kLimit);
  EXPECT_STREQ(kvnfsc_last_error(), "reply record exceeds 262572 bytes");
  EXPECT_EQ(kvnfsc_rpc_count() - before, 1 + 1); // GETATTR of the root, then the page
  if (kvalloc::available()) EXPECT_LT(mem.peak(), 64 * 1024);
}

} // namespace
