// The GBK and Big5 double-byte tables: mapped-pair counts, the Big5 duplicates, and
// that every mapped pair survives decoding and encoding through the conversions.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Walks the two double-byte tables cell by cell, checks their shape, and sends pairs through
// nx_to_utf8 and nx_from_utf8. A table is a flat array ordered by lead and then trail, with zero
// for an unmapped pair; mapped turns indexes into pairs and entry goes the other way. That
// ascending order carries through the helpers, so the first pair found for a code point is also
// its lowest, the one the encoder is expected to choose.
struct Pair {
  unsigned char lead, trail;
  uint16_t cp;
};

// Each lead from 0x81 has a row of 191 trails, 0x40 to 0xFE. Index 16379 gives 16379 / 191 = 85
// and remainder 144, so lead 0xD6 and trail 0xD0.
std::vector<Pair> mapped(const uint16_t *tab) {
  std::vector<Pair> out;
  for (size_t i = 0; i < NX_DBCS_ENTRIES; ++i)
    if (tab[i])
      out.push_back({static_cast<unsigned char>(0x81 + i / 191),
                     static_cast<unsigned char>(0x40 + i % 191), tab[i]});
  return out;
}

// The caller must keep lead within 0x81 to 0xFE and trail within 0x40 to 0xFE, as nothing is
// checked here and other values would read the wrong cell or leave the table.
uint16_t entry(const uint16_t *tab, unsigned lead, unsigned trail) {
  return tab[(lead - 0x81) * 191 + (trail - 0x40)];
}

// Groups the pairs by code point and keeps the groups with more than one. Each list stays in
// ascending order, which the comparison with the expected lists relies on.
std::map<uint16_t, std::vector<unsigned>> duplicates(const uint16_t *tab) {
  std::map<uint16_t, std::vector<unsigned>> at;
  for (const Pair &p : mapped(tab))
    at[p.cp].push_back(p.lead << 8 | p.trail);
  std::map<uint16_t, std::vector<unsigned>> dups;
  for (auto &[cp, pairs] : at)
    if (pairs.size() > 1) dups[cp] = pairs;
  return dups;
}

TEST(DbcsTables, MappedPairCountsAndShape) {
  // 126 leads times 191 trails make 24066 cells, of two bytes each.
  EXPECT_EQ(NX_DBCS_ENTRIES, 24066u);
  EXPECT_EQ(sizeof nx_tab_gbk, 48132u);
  const auto gbk = mapped(nx_tab_gbk);
  const auto big5 = mapped(nx_tab_big5);
  EXPECT_EQ(gbk.size(), 21791u);
  EXPECT_EQ(big5.size(), 13752u);
  EXPECT_TRUE(duplicates(nx_tab_gbk).empty());

  for (const auto *tab : {nx_tab_gbk, nx_tab_big5})
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
      EXPECT_EQ(entry(tab, lead, 0x7F), 0) << std::hex << lead;
  // A surrogate has no valid UTF-8 form, so such an entry could not survive the round trip.
  for (const Pair &p : gbk)
    EXPECT_FALSE(p.cp >= 0xD800 && p.cp <= 0xDFFF);
  for (const Pair &p : big5) {
    EXPECT_GE(p.lead, 0xA1);
    EXPECT_LE(p.lead, 0xF9);
  }
  // User-defined GBK areas stay unmapped.
  for (unsigned trail = 0xA1; trail <= 0xFE; ++trail) {
    EXPECT_EQ(entry(nx_tab_gbk, 0xAA, trail), 0);
    EXPECT_EQ(entry(nx_tab_gbk, 0xFE, trail), 0);
  }
  // Known pairs pin down the index formula: counts alone would not notice cells that had changed
  // places.
  EXPECT_EQ(entry(nx_tab_gbk, 0xD6, 0xD0), 0x4E2D);
  EXPECT_EQ(entry(nx_tab_big5, 0xA4, 0xA4), 0x4E2D);
  EXPECT_EQ(entry(nx_tab_big5, 0xA3, 0xE1), 0x20AC);
  EXPECT_EQ(entry(nx_tab_big5, 0xF9, 0xFE), 0x2593);
}

TEST(DbcsTables, TheTenBig5DuplicatesEncodeToTheLowerPair) {
  const std::map<uint16_t, std::vector<unsigned>> want = {
      {0x2550, {0xA2A4, 0xF9F9}}, {0x255E, {0xA2A5, 0xF9E9}}, {0x2561, {0xA2A7, 0xF9EB}},
      {0x256A, {0xA2A6, 0xF9EA}}, {0x256D, {0xA27E, 0xF9FA}}, {0x256E, {0xA2A1, 0xF9FB}},
      {0x256F, {0xA2A3, 0xF9FD}}, {0x2570, {0xA2A2, 0xF9FC}}, {0x5341, {0xA2CC, 0xA451}},
      {0x5345, {0xA2CE, 0xA4CA}}};
  EXPECT_EQ(duplicates(nx_tab_big5), want);
  for (const auto &[cp, pairs] : want) {
    // Both pairs of a duplicate are tried: A4 51 decodes to U+5341, which must come back as A2 CC.
    for (unsigned pair : pairs) {
      const unsigned char in[2] = {static_cast<unsigned char>(pair >> 8),
                                   static_cast<unsigned char>(pair)};
      char *text = nx_to_utf8(in, 2, CS_BIG5);
      ASSERT_NE(text, nullptr);
      size_t n = 0;
      char *back = nx_from_utf8(text, CS_BIG5, &n);
      ASSERT_NE(back, nullptr) << std::hex << pair;
      ASSERT_EQ(n, 2u);
      // The casts come before the shift because plain char may be signed, and a negative byte
      // would spoil the combined value.
      EXPECT_EQ(static_cast<unsigned char>(back[0]) << 8 | static_cast<unsigned char>(back[1]),
                pairs[0])
          << std::hex << "U+" << cp << " from " << pair;
      free(text);
      free(back);
    }
  }
}

// Decodes every mapped pair to its UTF-8 code point and encodes it back: the same pair
// (or, for a Big5 duplicate, the lower one).
void round_trip_all(int cs, const uint16_t *tab) {
  std::map<uint16_t, unsigned> lowest;
  // emplace leaves an existing key alone, so the first and therefore lowest pair stays for each
  // code point.
  for (const Pair &p : mapped(tab))
    lowest.emplace(p.cp, p.lead << 8 | p.trail);
  size_t checked = 0;
  for (const Pair &p : mapped(tab)) {
    const unsigned char in[2] = {p.lead, p.trail};
    char *text = nx_to_utf8(in, 2, cs);
    // A failed ASSERT returns from this helper only, which is why it has to return void.
    ASSERT_NE(text, nullptr);
    std::string s(text);
    free(text);
    ASSERT_TRUE(nx_utf8_valid(s.data(), s.size()));
    ASSERT_GE(s.size(), 2u) << "a double-byte pair never decodes to ASCII";
    size_t n = 0;
    char *back = nx_from_utf8(s.c_str(), cs, &n);
    ASSERT_NE(back, nullptr) << std::hex << (p.lead << 8 | p.trail);
    ASSERT_EQ(n, 2u);
    unsigned got = static_cast<unsigned char>(back[0]) << 8 | static_cast<unsigned char>(back[1]);
    free(back);
    ASSERT_EQ(got, lowest[p.cp]) << std::hex << (p.lead << 8 | p.trail);
    ++checked;
  }
  EXPECT_EQ(checked, mapped(tab).size());
}

TEST(DbcsTables, EveryGbkPairRoundTrips) {
  round_trip_all(CS_GBK, nx_tab_gbk);
}

TEST(DbcsTables, EveryBig5PairRoundTrips) {
  round_trip_all(CS_BIG5, nx_tab_big5);
}

TEST(DbcsTables, UnmappedPairsDecodeToReplacementThenTheTrailAlone) {
  for (int cs : {CS_GBK, CS_BIG5}) {
    const uint16_t *tab = cs == CS_GBK ? nx_tab_gbk : nx_tab_big5;
    for (size_t i = 0; i < NX_DBCS_ENTRIES; ++i) {
      if (tab[i]) continue;
      const unsigned char in[2] = {static_cast<unsigned char>(0x81 + i / 191),
                                   static_cast<unsigned char>(0x40 + i % 191)};
      char *text = nx_to_utf8(in, 2, cs);
      ASSERT_NE(text, nullptr);
      std::string s(text);
      free(text);
      ASSERT_EQ(s.substr(0, 3), "\xEF\xBF\xBD") << std::hex << i;
      // Decoding the trail by itself supplies the expected tail, whatever it turns out to be: for
      // GBK, 0x7F stays as it is, 0x80 becomes the euro sign and 0xA1 a second replacement.
      char *tail = nx_to_utf8(in + 1, 1, cs);
      ASSERT_NE(tail, nullptr);
      ASSERT_EQ(s.substr(3), tail) << std::hex << i;
      free(tail);
    }
  }
}

} // namespace
