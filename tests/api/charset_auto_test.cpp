// The "auto" charset through the exported functions, straight and through the HTTP bridge:
// set by kvnfsc_set_charset and by the settings document, every listed item of a folder
// of mixed charsets opens, stats and reads as itself, kvnfsc_list_invalid_count tells
// how many names each charset leaves invalid and kvnfsc_list_plausible_count how many
// read plausibly.
#include <map>
#include <string>

#include <yyjson.h>

#include "api/api_support.h"
#include "common/trees.h"

using namespace apitest;
using kvtrees::kMixedApiTree;

namespace {

class ApiAuto : public sim_test {
protected:
  void SetUp() override {
    KV_REQUIRE_DL();
    reset_library();
    ASSERT_EQ(select_sim(GetParam(), kMixedApiTree), 0) << S(KV_DL(kvnfsc_last_error)());
  }
  void connect_as(const char *charset) {
    ASSERT_EQ(KV_DL(kvnfsc_set_charset)(charset), 0) << charset;
    ASSERT_EQ(connect_sim(), 0) << S(KV_DL(kvnfsc_last_error)());
    ASSERT_EQ(KV_DL(kvnfsc_mount)("/share"), 0) << S(KV_DL(kvnfsc_last_error)());
  }
  // Listed name -> the text read through kvnfsc_open of "mixed/NAME".
  std::map<std::string, std::string> open_every_item() {
    std::map<std::string, std::string> seen;
    const int n = KV_DL(kvnfsc_list)("mixed");
    EXPECT_GT(n, 0) << S(KV_DL(kvnfsc_last_error)());
    for (int i = 0; i < n; i++) {
      // One call: a second one would replace the kept string the first pointer names.
      const std::string item = S(KV_DL(kvnfsc_item_json)(i));
      yyjson_doc *d = yyjson_read(item.data(), item.size(), 0);
      std::string name = S(yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "name")));
      yyjson_doc_free(d);
      const std::string rel = "mixed/" + name;
      EXPECT_NE(*KV_DL(kvnfsc_stat_json)(rel.c_str()), '\0') << rel;
      const int h = KV_DL(kvnfsc_open)(rel.c_str());
      seen[name] = h > 0 ? read_all(h) : "<open failed: " + S(KV_DL(kvnfsc_last_error)()) + ">";
      if (h > 0) KV_DL(kvnfsc_close)(h);
    }
    return seen;
  }
};

TEST_P(ApiAuto, EveryListedItemOpensAsItself) {
  using M = std::map<std::string, std::string>;
  const struct {
    const char *charset;
    M items;
  } cases[] = {
      {"auto", kvtrees::mixed_api_auto_reading()},
      {"auto:latin1", M{{"café.txt", "utf8 cafe"},
                        {"café~B0ECBCAA.txt", "latin1 cafe"},
                        {"中文.txt", "utf8 zhongwen"},
                        {"ÖÐÎÄ.txt", "gbk zhongwen"},
                        {"¤¤¤å.txt", "big5 zhongwen"},
                        {"\xC2\x93q.txt", "cp1252 quote"},
                        {"\xC2\x81ÿ.bin", "no charset"},
                        {"plain.txt", "ascii"}}},
      {"auto:gbk", M{{"café.txt", "utf8 cafe"},
                     {"café~B0ECBCAA.txt", "latin1 cafe"},
                     {"中文.txt", "utf8 zhongwen"},
                     {"中文~BFE237B7.txt", "gbk zhongwen"},
                     {"いゅ.txt", "big5 zhongwen"},
                     {"搎.txt", "cp1252 quote"}, // 93 71 is a GBK pair
                     {"\xC2\x81ÿ.bin", "no charset"},
                     {"plain.txt", "ascii"}}},
      {"auto:cp1252", M{{"café.txt", "utf8 cafe"},
                        {"café~B0ECBCAA.txt", "latin1 cafe"},
                        {"中文.txt", "utf8 zhongwen"},
                        {"ÖÐÎÄ.txt", "gbk zhongwen"},
                        {"¤¤¤å.txt", "big5 zhongwen"},
                        {"“q.txt", "cp1252 quote"},
                        {"\xC2\x81ÿ.bin", "no charset"},
                        {"plain.txt", "ascii"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.charset);
    connect_as(c.charset);
    EXPECT_EQ(open_every_item(), c.items);
    KV_DL(kvnfsc_disconnect)();
  }
}

// The count behind kvnfs's hint: for the session's charset (NULL) and for any named one.
TEST_P(ApiAuto, InvalidNamesOfTheLastListing) {
  EXPECT_EQ(KV_DL(kvnfsc_list_invalid_count)(nullptr), 0) << "no listing yet";
  connect_as(nullptr);
  ASSERT_EQ(KV_DL(kvnfsc_list)("mixed"), 8);
  const struct {
    const char *charset;
    int invalid;
  } cases[] = {
      {nullptr, 5}, // the default UTF-8 session: Latin-1, GBK, Big5, cp1252, no charset
      {"utf-8", 5},
      {"ascii", 7}, // only plain.txt is ASCII
      // Both UTF-8 names are valid GBK too, and so are the GBK, Big5 and quote bytes.
      {"gbk", 3},
      {"big5", 4},
      {"latin1", 0},
      {"cp1252", 0}, // cp1252 alone is Latin-1
      {"auto", 1},   // the .bin: no reading is plausible
      {"auto:latin1", 0},
      {"auto:gbk", 2}, // Latin-1 café, the .bin
      {"auto:big5", 3},
      {"auto:cp1252", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(KV_DL(kvnfsc_list_invalid_count)(c.charset), c.invalid) << S(c.charset);
  EXPECT_EQ(KV_DL(kvnfsc_list_invalid_count)("klingon"), KVNFSC_ECHARSET);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "unknown charset");

  // In an auto session NULL asks about its own fallback.
  KV_DL(kvnfsc_disconnect)();
  connect_as("auto:gbk");
  ASSERT_EQ(KV_DL(kvnfsc_list)("mixed"), 8);
  EXPECT_EQ(KV_DL(kvnfsc_list_invalid_count)(nullptr), 2);
}

// The count behind kvnfs's advice: names that read plausibly, not just validly.
TEST_P(ApiAuto, PlausibleNamesOfTheLastListing) {
  EXPECT_EQ(KV_DL(kvnfsc_list_plausible_count)(nullptr), 0) << "no listing yet";
  connect_as(nullptr);
  ASSERT_EQ(KV_DL(kvnfsc_list)("mixed"), 8);
  const struct {
    const char *charset;
    int plausible;
  } cases[] = {
      {nullptr, 3}, // the UTF-8 names and plain.txt
      {"utf-8", 3},
      {"ascii", 1},
      // UTF-8 café as GBK 茅 and as Big5 矇 after a letter, the Big5 bytes as GBK kana and
      // the GBK ones as Big5 (at the limit) pass; the quote as GBK 搎 does not.
      {"gbk", 4},
      {"big5", 4},
      // Latin-1 café only: the UTF-8 bytes as Ã©, GBK and Big5 as runs of accented
      // capitals and symbols, and the C1 quote are not plausible.
      {"latin1", 2},
      {"cp1252", 2},
      {"auto", 7}, // all but the .bin
      {"auto:latin1", 4},
      {"auto:gbk", 5},
      {"auto:big5", 5},
      {"auto:cp1252", 5},
  };
  for (const auto &c : cases)
    EXPECT_EQ(KV_DL(kvnfsc_list_plausible_count)(c.charset), c.plausible) << S(c.charset);
  EXPECT_EQ(KV_DL(kvnfsc_list_plausible_count)("klingon"), KVNFSC_ECHARSET);

  KV_DL(kvnfsc_disconnect)();
  connect_as("auto");
  ASSERT_EQ(KV_DL(kvnfsc_list)("mixed"), 8);
  EXPECT_EQ(KV_DL(kvnfsc_list_plausible_count)(nullptr), 7);
  EXPECT_EQ(KV_DL(kvnfsc_list_invalid_count)(nullptr), 1);
}

// "Encoding" takes the same names as kvnfsc_set_charset.
TEST_P(ApiAuto, SettingsDocumentSelectsAuto) {
  ASSERT_EQ(KV_DL(kvnfsc_connect_json)(
                R"({"HostName":"sim","Path":"/share","Encoding":"auto:gbk","UseSecuePort":false})"),
            0)
      << S(KV_DL(kvnfsc_last_error)());
  const int h = KV_DL(kvnfsc_open)("mixed/中文~BFE237B7.txt");
  ASSERT_GT(h, 0) << S(KV_DL(kvnfsc_last_error)());
  EXPECT_EQ(read_all(h), "gbk zhongwen");
  KV_DL(kvnfsc_close)(h);
  EXPECT_NE(KV_DL(kvnfsc_connect_json)(R"({"HostName":"sim","Encoding":"auto:utf8"})"), 0);
  EXPECT_STREQ(KV_DL(kvnfsc_decode_filename)("caf\xE9", 4, "auto:gbk"), "café");
}

INSTANTIATE_TEST_SUITE_P(Sim, ApiAuto, ::testing::Values(via::direct, via::bridge), via_name);

} // namespace
