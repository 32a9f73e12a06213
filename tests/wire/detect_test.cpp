// Detection for plain "auto": the generated cost tables cover exactly the pairs the
// charset tables map, the readings' costs follow the rules they are made of, and
// plausibility in each single charset answers as kvnfs's advice needs.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

int cost_of(const uint8_t *costs, unsigned lead, unsigned trail) {
  return costs[(lead - 0x81) * 191 + (trail - 0x40)];
}

TEST(PlausibleTables, CoverExactlyTheMappedPairs) {
  for (size_t i = 0; i < NX_DBCS_ENTRIES; i++) {
    EXPECT_EQ(nx_plaus_gbk[i] != 0, nx_tab_gbk[i] != 0) << "GBK entry " << i;
    EXPECT_EQ(nx_plaus_big5[i] != 0, nx_tab_big5[i] != 0) << "Big5 entry " << i;
  }
  // Common characters cost less than rare ones, in the script that writes them: 的 and
  // 中 against GB 2312 level 2 and the Big5 less frequent range; 們 (traditional) costs
  // more in GBK than 们, and less in Big5 than in GBK.
  const int gbk_de = cost_of(nx_plaus_gbk, 0xB5, 0xC4);     // 的
  const int gbk_zhong = cost_of(nx_plaus_gbk, 0xD6, 0xD0);  // 中
  const int gbk_level2 = cost_of(nx_plaus_gbk, 0xF7, 0xFE); // 齄, the last of level 2
  EXPECT_LT(gbk_de, gbk_zhong);
  EXPECT_LT(gbk_zhong + 8, gbk_level2);
  const int big5_zhong = cost_of(nx_plaus_big5, 0xA4, 0xA4); // 中
  const int big5_rare = cost_of(nx_plaus_big5, 0xF9, 0xD5);  // the last less frequent one
  EXPECT_LT(big5_zhong + 8, big5_rare);
  const int gbk_men_simplified = cost_of(nx_plaus_gbk, 0xC3, 0xC7);  // 们
  const int gbk_men_traditional = cost_of(nx_plaus_gbk, 0x82, 0x83); // 們
  const int big5_men = cost_of(nx_plaus_big5, 0xAD, 0xCC);           // 們
  EXPECT_LT(gbk_men_simplified, gbk_men_traditional);
  EXPECT_LT(big5_men, gbk_men_traditional);
}

// The Latin rules: an accented letter among letters is cheap, beside other high bytes,
// alone or as a capital after a small letter dearer; Windows-1252 punctuation is cheap,
// C1 controls cost more than random bytes.
TEST(Readings, LatinCostsFollowTheirRules) {
  const struct {
    const char *bytes;
    int cs;
    int valid;
    bool plausible;
    const char *what;
  } cases[] = {
      {"caf\xE9", CS_CP1252, 1, true, "é after letters"},
      {"No\xEBl", CS_CP1252, 1, true, "ë between letters"},
      {"Gr\xF6\xDF"
       "e",
       CS_CP1252, 1, true, "two accented letters side by side"},
      {"\xD6\xD0\xCE\xC4", CS_CP1252, 1, false, "four accented capitals in a row (GBK 中文)"},
      {"It\x92s", CS_CP1252, 1, true, "right single quote"},
      {"a \x96 b", CS_CP1252, 1, true, "en dash between spaces"},
      {"\x81", CS_CP1252, 0, false, "undefined in Windows-1252"},
      {"It\x92s", CS_LATIN1, 1, false, "the same byte is a C1 control in Latin-1"},
      {"x\xA4\xA4y", CS_LATIN1, 1, false, "currency signs inside a word"},
      {"plain", CS_LATIN1, 1, true, "ASCII costs nothing"},
  };
  for (const auto &c : cases) {
    const nx_reading r = nx_read_part(c.bytes, strlen(c.bytes), c.cs);
    EXPECT_EQ(r.valid, c.valid) << c.what;
    EXPECT_EQ(nx_plausible(r), c.plausible) << c.what << ": " << r.cost << "/" << r.budget;
  }
  const nx_reading mid = nx_read_part("caf\xE9s", 5, CS_CP1252);
  const nx_reading alone = nx_read_part("caf \xE9 s", 7, CS_CP1252);
  const nx_reading upper = nx_read_part("caf\xC9s", 5, CS_CP1252);
  EXPECT_LT(mid.cost, alone.cost);
  EXPECT_LT(mid.cost, upper.cost);
}

// Double-byte readings: the table's cost, more for a character wedged into a Latin word;
// a lone lead byte or an unmapped pair makes the reading invalid.
TEST(Readings, DoubleByteCostsAndValidity) {
  const nx_reading zhongwen = nx_read_part("\xD6\xD0\xCE\xC4", 4, CS_GBK);
  ASSERT_TRUE(zhongwen.valid);
  EXPECT_EQ(zhongwen.cost, cost_of(nx_plaus_gbk, 0xD6, 0xD0) + cost_of(nx_plaus_gbk, 0xCE, 0xC4));
  EXPECT_EQ(zhongwen.budget, 4 * NX_PLAUSIBLE_PER_BYTE);
  EXPECT_TRUE(nx_plausible(zhongwen));
  // "Noël" in GBK is "No", the pair EB 6C, then nothing: the pair's trail is a letter.
  const nx_reading noel = nx_read_part("No\xEBl", 4, CS_GBK);
  ASSERT_TRUE(noel.valid);
  EXPECT_GT(noel.cost, cost_of(nx_plaus_gbk, 0xEB, 0x6C));
  EXPECT_FALSE(nx_plausible(noel));
  // A Big5 pair whose trail byte is a letter, after a Chinese character: no penalty.
  const nx_reading dianying = nx_read_part("\xB9\x71\xBC\x76", 4, CS_BIG5);
  EXPECT_EQ(dianying.cost, cost_of(nx_plaus_big5, 0xB9, 0x71) + cost_of(nx_plaus_big5, 0xBC, 0x76));
  EXPECT_FALSE(nx_read_part("\xD6", 1, CS_GBK).valid);
  EXPECT_FALSE(nx_read_part("\xA3\xE1\x80", 3, CS_BIG5).valid);
  EXPECT_FALSE(nx_read_part(std::string("\xD6\xD0\0", 3).data(), 3, CS_GBK).valid);
}

TEST(Detect, PicksTheMostPlausibleReading) {
  const struct {
    std::string bytes;
    int cs;
    int tie;
    int plausible;
  } cases[] = {
      {"\xD6\xD0\xCE\xC4.txt", CS_GBK, 0, 1},        // 中文 in GBK
      {"\xA4\xA4\xA4\xE5.txt", CS_BIG5, 0, 1},       // 中文 in Big5 (GBK: kana)
      {"\xB9q\xBCv.mkv", CS_BIG5, 0, 1},             // 電影 in Big5, trails q and v
      {"Am\xE9lie", CS_CP1252, 0, 1},                // valid GBK and Big5 too
      {"\x93quoted\x94", CS_CP1252, 0, 1},           // GBK reads 搎 and 鬰
      {"\xA1\xBC", CS_GBK, 1, 1},                    // 〖 in GBK, □ in Big5: a tie
      {"\x81\xFF.bin", CS_LATIN1, 0, 0},             // no reading is valid
      {"\xFE\xFE\xFE\xFE\xFE\xFE", CS_LATIN1, 0, 0}, // valid Latin-1 only, as noise
      {std::string("a\0b", 3), CS_LATIN1, 0, 0},
  };
  for (const auto &c : cases) {
    const nx_detected d = nx_detect_part(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(d.cs, c.cs) << c.bytes;
    EXPECT_EQ(d.tie, c.tie) << c.bytes;
    EXPECT_EQ(d.plausible, c.plausible) << c.bytes;
  }
}

// Plausibility by charset, as kvnfsc_list_plausible_count counts it; "auto:X" part by
// part, plain "auto" as its validity (one plausible reading, no tie).
TEST(NamePlausible, EachCharsetAndAuto) {
  const struct {
    std::string bytes;
    const char *charset;
    int plausible;
  } cases[] = {
      {"caf\xC3\xA9", "utf-8", 1},
      {"caf\xE9", "utf-8", 0},
      {"plain", "ascii", 1},
      {"\xD6\xD0\xCE\xC4", "gbk", 1},
      {"\xD6\xD0\xCE\xC4", "latin1", 0}, // valid, but four capitals in a row
      {"\xD6\xD0\xCE\xC4", "auto:cp1252", 0},
      {"No\xEBl", "gbk", 0}, // valid GBK, read as nonsense
      {"No\xEBl", "auto:gbk", 0},
      {"No\xEBl", "latin1", 1},
      {"It\x92s", "latin1", 0}, // a C1 control
      {"It\x92s", "auto:cp1252", 1},
      {"\xD6\xD0/No\xEBl", "auto", 1}, // each part read its own way
      {"\xD6\xD0/\x81\xFF", "auto", 0},
      {"\xA1\xBC", "auto", 0}, // a tie
      {"\xA1\xBC", "auto:gbk", 1},
  };
  for (const auto &c : cases) {
    const int cs = nx_charset_id(c.charset);
    ASSERT_GE(cs, 0) << c.charset;
    EXPECT_EQ(nx_name_plausible(c.bytes.data(), c.bytes.size(), cs), c.plausible)
        << c.bytes << " in " << c.charset;
  }
}

} // namespace
