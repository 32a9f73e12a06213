// "auto" sessions against the simulated server: a folder of UTF-8, GBK, Big5 and Latin-1
// names (the same text in up to three byte spellings among them) is listed with one
// spelling per name, and every spelling leads back to its name's bytes, in the session
// that listed it and in a fresh one that never did.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/sim_session.h"
#include "common/trees.h"

using namespace kvtest;
using kvtrees::kMixedClientTree;

namespace {

struct auto_sim : sim_session_test {
  nx_entry *v = nullptr;
  int n = 0;

  void TearDown() override {
    nx_entries_free(v, n);
    sim_session_test::TearDown();
  }
  void mount_as(const char *charset) {
    int cs = nx_charset_id(charset);
    ASSERT_GT(cs, 0);
    s.opt.charset = cs;
    ASSERT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 2000, 0), NX_OK);
    ASSERT_EQ(nx_mount(&s, "/export"), NX_OK) << s.last_err;
  }
  void list(const char *path) {
    nx_entries_free(v, n);
    v = nullptr;
    ASSERT_EQ(nx_list(&s, path, &v, &n, nullptr, nullptr), NX_OK) << s.last_err;
  }
  // Listed name -> the text of the file it names (or "<dir>").
  std::map<std::string, std::string> listed() const {
    std::map<std::string, std::string> r;
    for (int i = 0; i < n; i++)
      r[v[i].name] = v[i].a.type == NF3DIR ? "<dir>" : read_fh(v[i].fh, v[i].a.size);
    return r;
  }
  std::string read_fh(const nx_fh &fh, uint64_t size) const {
    std::string buf(static_cast<size_t>(size), '\0');
    auto *self = const_cast<nx_sess *>(&s);
    int64_t got = nx_read(self, &fh, size, 0, buf.data(), static_cast<uint32_t>(size), nullptr,
                          nullptr);
    return got == static_cast<int64_t>(size) ? buf : "<read failed>";
  }
  // The text of the file that `path` resolves to, or the failure.
  std::string read_path(const char *path) {
    nx_fh fh;
    nx_attr a;
    int rc = nx_resolve(&s, path, &fh, &a);
    if (rc != NX_OK) return "<" + std::string(s.last_err) + ">";
    return a.type == NF3DIR ? "<dir>" : read_fh(fh, a.size);
  }
  static int64_t calls(uint32_t proc) { return nx_fake_count(PROG_NFS, static_cast<int>(proc)); }
};

using Names = std::map<std::string, std::string>;

// In auto:gbk, "café.txt" has three byte spellings in the folder and "中文.txt" two: the
// UTF-8 one keeps the text (a lookup tries it first), the GBK one comes next, Latin-1 last.
const Names kGbkNames = {
    {"café.txt", "utf8 cafe"},
    {"café~8A219AED.txt", "gbk cafe"},
    {"café~B0ECBCAA.txt", "latin1 cafe"},
    {"中文.txt", "utf8 zhongwen"},
    {"中文~BFE237B7.txt", "gbk zhongwen"},
    {"いゅ.txt", "big5 zhongwen"},
    {"\xC2\x81ÿ.bin", "no charset"},
    {"plain.txt", "ascii"},
    {"café", "<dir>"},
};
// Plain "auto" reads the GBK and Big5 bytes of 中文 as 中文 (UTF-8, then GBK, then Big5
// keep the text in that order) and Latin-1 café as café. The pinyin é that GBK keeps at
// A8 A6 is a rare symbol there, while A8 A6 is 谷 in Big5, so the GBK café reads as
// Big5.
const Names kDetectedNames = {
    {"café.txt", "utf8 cafe"},
    {"café~B0ECBCAA.txt", "latin1 cafe"},
    {"caf谷.txt", "gbk cafe"},
    {"中文.txt", "utf8 zhongwen"},
    {"中文~BFE237B7.txt", "gbk zhongwen"},
    {"中文~5D68BC54.txt", "big5 zhongwen"},
    {"\xC2\x81ÿ.bin", "no charset"},
    {"plain.txt", "ascii"},
    {"café", "<dir>"},
};
// With the Latin-1 fallback the GBK and Big5 bytes are Latin-1 text, and only the
// Latin-1 café collides with the UTF-8 one.
const Names kLatinNames = {
    {"café.txt", "utf8 cafe"},
    {"café~B0ECBCAA.txt", "latin1 cafe"},
    {"caf¨¦.txt", "gbk cafe"},
    {"中文.txt", "utf8 zhongwen"},
    {"ÖÐÎÄ.txt", "gbk zhongwen"},
    {"¤¤¤å.txt", "big5 zhongwen"},
    {"\xC2\x81ÿ.bin", "no charset"},
    {"plain.txt", "ascii"},
    {"café", "<dir>"},
};

TEST_F(auto_sim, EveryNameHasOneSpellingThatLeadsBackToItsBytes) {
  const struct {
    const char *charset;
    const Names *names;
  } cases[] = {
      {"auto:gbk", &kGbkNames}, {"auto:latin1", &kLatinNames}, {"auto", &kDetectedNames}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.charset);
    start(kMixedClientTree);
    mount_as(c.charset);
    list("mixed");
    ASSERT_EQ(listed(), *c.names);
    // The listing session goes straight to the bytes: one LOOKUP per component.
    for (const auto &[name, text] : *c.names) {
      fault("reset_counts", 0);
      EXPECT_EQ(read_path(("mixed/" + name).c_str()), text) << name;
      EXPECT_EQ(calls(NFS3_LOOKUP), 2) << name;
      EXPECT_EQ(calls(NFS3_READDIRPLUS), 0) << name;
    }
    nx_sess_free(&s);

    // A session that never listed the folder (a bookmark) finds each name too.
    for (const auto &[name, text] : *c.names) {
      start(kMixedClientTree);
      mount_as(c.charset);
      EXPECT_EQ(read_path(("mixed/" + name).c_str()), text) << name;
      nx_sess_free(&s);
    }
    nx_sess_init(&s);
  }
}

TEST_F(auto_sim, NeverListedPathsTryEachSpellingBeforeListing) {
  start(kMixedClientTree);
  mount_as("auto:gbk");
  const struct {
    const char *path;
    const char *text;
    int lookups;  // over all components
    int listings; // READDIRPLUS pages
  } cases[] = {
      // The UTF-8 bytes first: the UTF-8 twin of a GBK name wins, as in a listing.
      {"mixed/café.txt", "utf8 cafe", 2, 0},
      {"mixed/中文.txt", "utf8 zhongwen", 2, 0},
      // The GBK spelling of いゅ is the Big5 bytes of 中文: UTF-8 misses, GBK hits.
      {"mixed/いゅ.txt", "big5 zhongwen", 3, 0},
      {"中文/测试.txt", "inner gbk", 4, 0},
      // UTF-8 and GBK miss, Latin-1 hits, in both components.
      {"mixed/café/thé.txt", "inner latin1", 7, 0},
      // A distinct spelling has no bytes of its own: its UTF-8 and GBK bytes miss (its
      // Latin-1 bytes E9 7E are GBK for another text, so they are not tried), then the
      // folder is listed (its LOOKUP, one page) and the name found there is looked up.
      {"mixed/café~B0ECBCAA.txt", "latin1 cafe", 5, 1},
      // An ASCII name is its own only spelling and never the spelling of another name.
      {"mixed/nothing.txt", "<LOOKUP: NFS3ERR_NOENT>", 2, 0},
      {"mixed/néant.txt", "<LOOKUP: NFS3ERR_NOENT>", 4, 1},
  };
  for (const auto &c : cases) {
    cache_clear(&s); // forgets the folders listed for earlier cases
    fault("reset_counts", 0);
    EXPECT_EQ(read_path(c.path), c.text) << c.path;
    EXPECT_EQ(calls(NFS3_LOOKUP), c.lookups) << c.path;
    EXPECT_EQ(calls(NFS3_READDIRPLUS), c.listings) << c.path;
  }
}

// Plain "auto" tries UTF-8, GBK, Big5, Windows-1252 and Latin-1 bytes, each but the last
// only when detection reads it back as the same text, so its LOOKUP counts differ from
// auto:gbk's.
TEST_F(auto_sim, NeverListedPathsInPlainAutoTryTheDetectedSpellings) {
  start(kMixedClientTree);
  mount_as("auto");
  const struct {
    const char *path;
    const char *text;
    int lookups;
    int listings;
  } cases[] = {
      {"mixed/中文.txt", "utf8 zhongwen", 2, 0},
      // UTF-8 misses, GBK hits, in both components (the Big5 bytes are not tried).
      {"中文/测试.txt", "inner gbk", 4, 0},
      // UTF-8 misses, Windows-1252 hits: GBK's bytes for é (A8 A6) read as Big5 谷 and
      // Big5 has no é, so neither is tried; Latin-1's bytes are Windows-1252's.
      {"mixed/café/thé.txt", "inner latin1", 5, 0},
      // A bookmark from before detection: the GBK bytes of 中文 were shown as Latin-1
      // ÖÐÎÄ; its UTF-8 bytes miss, its Latin-1 bytes (tried although detection reads
      // them as 中文) hit.
      {"mixed/ÖÐÎÄ.txt", "gbk zhongwen", 3, 0},
      // Its UTF-8 and Windows-1252 bytes miss, then the folder is listed (its LOOKUP).
      {"mixed/néant.txt", "<LOOKUP: NFS3ERR_NOENT>", 4, 1},
  };
  for (const auto &c : cases) {
    cache_clear(&s);
    fault("reset_counts", 0);
    EXPECT_EQ(read_path(c.path), c.text) << c.path;
    EXPECT_EQ(calls(NFS3_LOOKUP), c.lookups) << c.path;
    EXPECT_EQ(calls(NFS3_READDIRPLUS), c.listings) << c.path;
  }
}


// Export paths in other charsets: the export list shows their spellings, and mounting a
// spelling reaches the export's bytes: through a byte spelling that the server accepts,
// or through the export list when it accepts none (the second Big5 pair of U+2550).
TEST_F(auto_sim, ExportPathsKeepTheirBytes) {
  constexpr const char *kExports = R"({"exports":[
    {"path":"hex:2f636166e9","root":[{"name":"a.txt","text":"latin1 export"}]},
    {"path":"hex:2fd6d0cec4","root":[{"name":"a.txt","text":"gbk export"}]},
    {"path":"hex:2ff9f9","root":[{"name":"a.txt","text":"big5 export"}]}]})";
  const struct {
    const char *charset;
    const char *path;
    int mnt_calls;
    int export_calls;
  } cases[] = {
      {"auto:gbk", "/café", 3, 0}, // UTF-8 and GBK refused, Latin-1 mounted
      {"auto:gbk", "/中文", 2, 0},
      // UTF-8 and the first pair A2A4 refused; the list gives F9F9, which mounts.
      {"auto:big5", "/═", 3, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    start(kExports);
    s.opt.charset = nx_charset_id(c.charset);
    ASSERT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 2000, 0), NX_OK);
    nx_export *x = nullptr;
    int nx = 0;
    ASSERT_EQ(nx_exports(&s, &x, &nx), NX_OK);
    bool listed = false;
    for (int i = 0; i < nx; i++)
      listed = listed || std::string(x[i].path) == c.path;
    nx_exports_free(x, nx);
    EXPECT_TRUE(listed);
    fault("reset_counts", 0);
    ASSERT_EQ(nx_mount(&s, c.path), NX_OK) << s.last_err;
    EXPECT_EQ(nx_fake_count(PROG_MOUNT, MNT3_MNT), c.mnt_calls);
    EXPECT_EQ(nx_fake_count(PROG_MOUNT, MNT3_EXPORT), c.export_calls);
    EXPECT_EQ(s.last_code, NX_OK) << s.last_err;
    EXPECT_NE(read_path("a.txt").find("export"), std::string::npos) << read_path("a.txt");
    nx_sess_free(&s);
  }
  nx_sess_init(&s);
  // A spelling that no export has fails as the server refused it.
  start(kExports);
  s.opt.charset = nx_charset_id("auto:gbk");
  ASSERT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 2000, 0), NX_OK);
  EXPECT_EQ(nx_mount(&s, "/ninguno"), NX_ENOENT) << s.last_err;
}


// A symbolic link whose name is Latin-1 is reached by its spelling, and its target's
// parts are decoded one by one like names.
TEST_F(auto_sim, LinksAreReachedAndReadBySpelling) {
  start(R"({"exports":[{"path":"/export","root":[
    {"name":"hex:6c69e96e","symlink":"caf\u00e9/th\u00e9.txt"}]}]})");
  mount_as("auto");
  char *target = nullptr;
  ASSERT_EQ(nx_readlink(&s, "lién", &target), NX_OK) << s.last_err;
  EXPECT_STREQ(target, "café/thé.txt");
  free(target);
}


// A name of 250 GBK bytes spells as 375 bytes of UTF-8, over the 255 bytes a component of
// a single-charset session may have; an auto session opens it by that spelling.
TEST_F(auto_sim, LongNamesOpenByTheirLongerSpelling) {
  std::string gbk, text;
  for (int i = 0; i < 125; i++) {
    gbk += "d6d0";
    text += "中";
  }
  const std::string tree = R"({"exports":[{"path":"/export","root":[{"name":"hex:)" + gbk +
                           R"(","text":"long"}]}]})";
  start(tree.c_str());
  mount_as("auto:gbk");
  list("");
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::string(v[0].name), text);
  EXPECT_EQ(read_path(text.c_str()), "long");
  EXPECT_EQ(read_path((text + std::string(400, 'x')).c_str()),
            "<a path component is longer than 774 bytes>");
  nx_sess_free(&s);
  start(tree.c_str());
  mount_as("gbk");
  EXPECT_EQ(read_path(text.c_str()), "<a path component is longer than 255 bytes>");
}

} // namespace
