// Charset names, UTF-8 validation, and file-name conversion in both directions for
// every charset, with the failures that keep a wrong name from reaching the server; the
// "auto" charset.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string to_utf8(const std::string &bytes, int cs) {
  char *s = nx_to_utf8(bytes.data(), bytes.size(), cs);
  EXPECT_NE(s, nullptr);
  std::string r = s ? s : "<null>";
  free(s);
  return r;
}

// The encoded bytes, or "<fail>" when the conversion refuses.
std::string from_utf8(const std::string &text, int cs) {
  size_t n = 12345;
  char *s = nx_from_utf8(text.c_str(), cs, &n);
  if (!s) return "<fail>";
  std::string r(s, n);
  EXPECT_EQ(s[n], 0) << "result must be terminated after the counted bytes";
  free(s);
  return r;
}

const std::string kFffd = "\xEF\xBF\xBD";
const int kAll[] = {CS_UTF8, CS_GBK, CS_BIG5, CS_LATIN1, CS_ASCII};

TEST(CharsetId, EveryNameFormAndItsNormalisation) {
  const struct {
    const char *name;
    int id;
  } cases[] = {
      {nullptr, CS_UTF8},
      {"", CS_UTF8},
      {"utf8", CS_UTF8},
      {"UTF-8", CS_UTF8},
      {"utf_8", CS_UTF8},
      {"65001", CS_UTF8},
      {"gbk", CS_GBK},
      {"GB-2312", CS_GBK},
      {"gb2312", CS_GBK},
      {"936", CS_GBK},
      {"CP936", CS_GBK},
      {"GB18030", CS_GBK},
      {"54936", CS_GBK},
      {"Big-5", CS_BIG5},
      {"big5", CS_BIG5},
      {"CP950", CS_BIG5},
      {"950", CS_BIG5},
      {"Latin-1", CS_LATIN1},
      {"ISO-8859-1", CS_LATIN1},
      {"iso_8859_1", CS_LATIN1},
      {"28591", CS_LATIN1},
      {"Windows-1252", CS_LATIN1},
      {"1252", CS_LATIN1},
      {"cp1252", CS_LATIN1},
      {"ascii", CS_ASCII},
      {"US-ASCII", CS_ASCII},
      {"20127", CS_ASCII},
      {" u t f - 8 ", CS_UTF8},
      {"utf-16", -1},
      {"utf", -1},
      {"utf8x", -1},
      {"latin 2", -1},
      {"\xC3\xA9", -1},
      {"-", -1},
      {"Ｕtf8", -1},
      // Only the first 31 kept characters count; separators are not counted.
      {"utf8---------------------------------------", CS_UTF8},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaautf8", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(nx_charset_id(c.name), c.id) << (c.name ? c.name : "NULL");
}

TEST(Utf8Valid, WellFormedAndBrokenSequences) {
  const struct {
    std::string bytes;
    int valid;
  } cases[] = {
      {"", 1},
      {"plain", 1},
      {"\xC3\xA9", 1},
      {"\xE4\xB8\xAD\xE6\x96\x87", 1},
      {"\xF0\x9F\x8E\xAC", 1},
      {"\xF4\x8F\xBF\xBF", 1},
      {"\xEF\xBF\xBF", 1},
      {"\xED\x9F\xBF", 1},
      {std::string("a\0b", 3), 0},
      {"\x80", 0},
      {"\xBF", 0},
      {"\xC0\xAF", 0},
      {"\xC1\xBF", 0},
      {"\xC3", 0},
      {"\xC3\x41", 0},
      {"\xE0\x9F\xBF", 0},
      {"\xED\xA0\x80", 0},
      {"\xED\xBF\xBF", 0},
      {"\xE4\xB8", 0},
      {"\xF0\x8F\xBF\xBF", 0},
      {"\xF4\x90\x80\x80", 0},
      {"\xF5\x80\x80\x80", 0},
      {"\xF8\x88\x80\x80\x80", 0},
      {"\xFE", 0},
      {"\xFF", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(nx_utf8_valid(c.bytes.data(), c.bytes.size()), c.valid)
        << testing::PrintToString(c.bytes);
  // The count bounds the check: a sequence cut by the count is broken.
  EXPECT_EQ(nx_utf8_valid("\xE4\xB8\xAD", 2), 0);
  EXPECT_EQ(nx_utf8_valid("ab\xFF", 2), 1);
}

TEST(ToUtf8, DecodesEveryCharset) {
  const struct {
    std::string bytes;
    int cs;
    std::string text;
  } cases[] = {
      {"\xD6\xD0\xCE\xC4", CS_GBK, "中文"},
      {"\xA4\xA4\xA4\xE5", CS_BIG5, "中文"},
      {"a\xFF"
       "b",
       CS_UTF8, "a" + kFffd + "b"},
      {"\xE4\xB8\xAD.mkv", CS_UTF8, "中.mkv"},
      {"\xF0\x9F\x8E\xAC", CS_UTF8, "\xF0\x9F\x8E\xAC"},
      // Each byte of a broken or overlong sequence becomes one replacement.
      {"\xE4\xB8"
       "x",
       CS_UTF8, kFffd + kFffd + "x"},
      {"\xC0\xAF", CS_UTF8, kFffd + kFffd},
      {"\xED\xA0\x80", CS_UTF8, kFffd + kFffd + kFffd},
      {"\x80", CS_GBK, "€"},
      {"\xA3\xE1", CS_BIG5, "€"},
      {"\x80", CS_BIG5, kFffd},
      // A lead without a usable trail is replaced and the next byte decoded by itself.
      {"\xD6", CS_GBK, kFffd},
      {"\xD6"
       "1",
       CS_GBK, kFffd + "1"},
      {"\xD6"
       "A",
       CS_GBK, "\xE8\xAB\xA5"}, // 0x41 is a valid trail
      {"\xD6\x7F", CS_GBK, kFffd + "\x7F"},
      {"\xD6\xFF", CS_GBK, kFffd + kFffd},
      {"\xFF\xA1", CS_GBK, kFffd + kFffd},
      {"\xAA\xA1", CS_GBK, kFffd + kFffd}, // user-defined area, unmapped
      {"\xD6\xD0\xD6", CS_GBK, "中" + kFffd},
      {"\xA1\x40"
       "a",
       CS_BIG5,
       "\xE3\x80\x80"
       "a"}, // ideographic space
      {"\x81\x40", CS_BIG5, kFffd + "@"},
      {"caf\xE9", CS_LATIN1, "café"},
      {"\x80\x9F\xFF", CS_LATIN1, "\xC2\x80\xC2\x9F\xC3\xBF"},
      {"caf\xE9", CS_ASCII, "caf?"},
      {"\x80\xFF", CS_ASCII, "??"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(to_utf8(c.bytes, c.cs), c.text) << testing::PrintToString(c.bytes) << " cs " << c.cs;
}

TEST(ToUtf8, NulAndEmptyInputInEveryCharset) {
  for (int cs : kAll) {
    EXPECT_EQ(to_utf8(std::string("a\0b", 3), cs), "a" + kFffd + "b") << cs;
    EXPECT_EQ(to_utf8("", cs), "") << cs;
    char *s = nx_to_utf8(nullptr, 0, cs);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    free(s);
  }
}

TEST(FromUtf8, EncodesEveryCharset) {
  const struct {
    std::string text;
    int cs;
    std::string bytes; // "<fail>" when the text has no encoding
  } cases[] = {
      {"中文.mkv", CS_GBK, "\xD6\xD0\xCE\xC4.mkv"},
      {"中文.mkv", CS_BIG5, "\xA4\xA4\xA4\xE5.mkv"},
      {"中文.mkv", CS_UTF8, "中文.mkv"},
      {"€", CS_GBK, "\x80"},
      {"€", CS_BIG5, "\xA3\xE1"},
      {"€", CS_LATIN1, "<fail>"},
      {"€", CS_ASCII, "<fail>"},
      {"é", CS_LATIN1, "\xE9"},
      {"é", CS_ASCII, "<fail>"},
      {"\xC2\x80\xC3\xBF", CS_LATIN1, "\x80\xFF"},
      {"Ā", CS_LATIN1, "<fail>"},
      {"\xE5\x8D\x81", CS_BIG5, "\xA2\xCC"}, // U+5341, also at 0xA451
      {"\xE2\x95\x90", CS_BIG5, "\xA2\xA4"}, // U+2550, also at 0xF9F9
      {"中", CS_LATIN1, "<fail>"},
      {"가", CS_BIG5, "<fail>"}, // Hangul has no Big5 pair
      {"\xF0\x9F\x8E\xAC", CS_UTF8, "\xF0\x9F\x8E\xAC"},
      {"\xF0\x9F\x8E\xAC", CS_GBK, "<fail>"},
      {"\xF0\x9F\x8E\xAC", CS_BIG5, "<fail>"},
      {"\xEE\x80\x80", CS_GBK, "<fail>"}, // private use: the user-defined areas are not mapped
      {"plain ascii", CS_ASCII, "plain ascii"},
      {"plain ascii", CS_BIG5, "plain ascii"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(from_utf8(c.text, c.cs), c.bytes) << c.text << " cs " << c.cs;
}

TEST(FromUtf8, InvalidTextFailsForEveryCharset) {
  const std::string bad[] = {"a\xC0\xAF"
                             "b",
                             "\xED\xA0\x80", "\xFF", "\xE4\xB8", "x\x80"};
  for (int cs : kAll)
    for (const std::string &text : bad)
      EXPECT_EQ(from_utf8(text, cs), "<fail>") << testing::PrintToString(text) << " cs " << cs;
}

TEST(FromUtf8, EmptyTextGivesAnEmptyCountedString) {
  for (int cs : kAll) {
    size_t n = 99;
    char *s = nx_from_utf8("", cs, &n);
    ASSERT_NE(s, nullptr) << cs;
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s[0], 0);
    free(s);
  }
  EXPECT_EQ(nx_from_utf8(nullptr, CS_UTF8, nullptr), nullptr);
}

TEST(Conversions, LatinOneRoundTripsEveryByte) {
  std::string all;
  for (int c = 1; c < 256; ++c)
    all += static_cast<char>(c);
  std::string text = to_utf8(all, CS_LATIN1);
  EXPECT_TRUE(nx_utf8_valid(text.data(), text.size()));
  EXPECT_EQ(from_utf8(text, CS_LATIN1), all);
}

// ---- "auto": its names, the rule that gives each name (each "/" part) of any bytes one
// spelling, the validity count behind it, the Windows-1252 fallback, and the byte
// spellings that a lookup of a spelled name tries.

std::vector<std::string> spellings(const char *text, int cs) {
  nx_spellings sp;
  EXPECT_EQ(nx_auto_spellings(text, cs, &sp), 0);
  std::vector<std::string> r;
  for (int i = 0; i < sp.count; i++)
    r.emplace_back(sp.b[i], sp.n[i]);
  nx_spellings_free(&sp);
  return r;
}

TEST(AutoCharsetId, AutoAndItsFallbacks) {
  const struct {
    const char *name;
    int id;
  } cases[] = {
      // Plain "auto" detects each name's charset; "auto:latin1" keeps the Latin-1 fallback.
      {"auto", CS_AUTO | CS_DETECT},
      {"AUTO", CS_AUTO | CS_DETECT},
      {"auto:gbk", CS_AUTO | CS_GBK},
      {"Auto:GB-2312", CS_AUTO | CS_GBK},
      {"auto:big5", CS_AUTO | CS_BIG5},
      {"auto:CP950", CS_AUTO | CS_BIG5},
      {"auto:latin1", CS_AUTO | CS_LATIN1},
      {"auto:ISO-8859-1", CS_AUTO | CS_LATIN1},
      // Within "auto" the code-page-1252 names are Windows-1252 itself ...
      {"auto:cp1252", CS_AUTO | CS_CP1252},
      {"auto:Windows-1252", CS_AUTO | CS_CP1252},
      {"auto:1252", CS_AUTO | CS_CP1252},
      // ... while on their own they keep meaning Latin-1.
      {"cp1252", CS_LATIN1},
      {"auto:", -1},
      {"auto:utf8", -1},
      {"auto:ascii", -1},
      {"auto:auto", -1},
      {"auto:klingon", -1},
      {"autogbk", -1},
      {"auto;gbk", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(nx_charset_id(c.name), c.id) << c.name;
}

// The resolution rule: valid UTF-8 stays UTF-8, anything else is decoded with the fallback
// when every byte is valid there, and as Latin-1 otherwise; "valid" tells whether the
// name needed that last resort (the count a host is told).
TEST(AutoDecode, EveryNameGetsOneSpelling) {
  const struct {
    const char *what;
    std::string bytes;
    const char *charset;
    const char *spelled;
    bool valid;
  } cases[] = {
      {"UTF-8 in every auto", "caf\xC3\xA9", "auto", "café", true},
      {"UTF-8 that is also valid GBK stays UTF-8", "caf\xC3\xA9", "auto:gbk", "café", true},
      {"Latin-1 with the Latin-1 fallback", "caf\xE9", "auto:latin1", "café", true},
      {"Latin-1 read as Windows-1252 in plain auto", "caf\xE9", "auto", "café", true},
      {"Latin-1 that fails GBK (lead at the end)", "caf\xE9", "auto:gbk", "café", false},
      {"Latin-1 that fails Big5", "caf\xE9.txt", "auto:big5", "café.txt", false},
      {"GBK with the GBK fallback", "\xD6\xD0\xCE\xC4", "auto:gbk", "中文", true},
      {"GBK bytes are valid Big5 too", "\xD6\xD0\xCE\xC4", "auto:big5", "笢恅", true},
      {"GBK bytes with the Latin-1 fallback", "\xD6\xD0\xCE\xC4", "auto:latin1", "ÖÐÎÄ", true},
      {"GBK detected in plain auto", "\xD6\xD0\xCE\xC4", "auto", "中文", true},
      {"Big5 detected in plain auto", "\xA4\xA4\xA4\xE5", "auto", "中文", true},
      {"Latin-1 that is valid GBK detected as Latin", "No\xEBl", "auto", "Noël", true},
      {"GBK and Big5 read the pair equally well", "\xA1\xBC", "auto", "〖", false},
      {"Big5 with the Big5 fallback", "\xA4\xA4\xA4\xE5", "auto:big5", "中文", true},
      {"Big5 bytes are valid GBK too", "\xA4\xA4\xA4\xE5", "auto:gbk", "いゅ", true},
      {"Latin-1 letters that pair up as GBK", "\xC4rger.txt", "auto:gbk", "膔ger.txt", true},
      {"cp1252 quotes", "\x93q\x94", "auto:cp1252", "“q”", true},
      {"the same bytes as Latin-1 controls", "\x93q\x94", "auto:latin1", "\xC2\x93q\xC2\x94", true},
      {"Windows-1252 quotes detected in plain auto", "\x93q\x94", "auto", "“q”", true},
      {"plain auto: no reading, so Latin-1", "\x81\xFF", "auto", "\xC2\x81ÿ", false},
      {"GBK euro byte", "\x80", "auto:gbk", "€", true},
      {"cp1252 euro byte", "\x80", "auto:cp1252", "€", true},
      {"0x80 fails Big5", "\x80", "auto:big5", "\xC2\x80", false},
      {"bytes that fail UTF-8, GBK, Big5 and cp1252", "\x81\xFF", "auto:gbk", "\xC2\x81ÿ", false},
      {"... Big5", "\x81\xFF", "auto:big5", "\xC2\x81ÿ", false},
      {"... cp1252 (0x81 is undefined there)", "\x81\xFF", "auto:cp1252", "\xC2\x81ÿ", false},
      {"each part of a path on its own", "dir\xE9/\xD6\xD0/ok", "auto:gbk", "diré/中/ok", false},
      {"a NUL byte is never valid", std::string("a\0b", 3), "auto",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"empty", "", "auto:gbk", "", true},
  };
  for (const auto &c : cases) {
    int cs = nx_charset_id(c.charset);
    ASSERT_GE(cs, 0) << c.charset;
    EXPECT_EQ(to_utf8(c.bytes, cs), c.spelled) << c.what;
    EXPECT_EQ(nx_name_valid(c.bytes.data(), c.bytes.size(), cs), c.valid ? 1 : 0) << c.what;
  }
}

// The single charsets answer the validity question by their own bytes.
TEST(NameValid, SingleCharsets) {
  const struct {
    std::string bytes;
    int cs;
    bool valid;
  } cases[] = {
      {"plain", CS_ASCII, true},      {"caf\xE9", CS_ASCII, false},
      {"caf\xE9", CS_LATIN1, true},   {"caf\xE9", CS_UTF8, false},
      {"\xD6\xD0", CS_GBK, true},     {"\xD6", CS_GBK, false},
      {"\xD6\x30", CS_GBK, false},    {"\x80", CS_GBK, true},
      {"\x80", CS_BIG5, false},       {"\xA3\xE1", CS_BIG5, true},
      {"\x9D", CS_CP1252, false},     {"\x9C", CS_CP1252, true},
      {"\xFF", CS_GBK, false},        {std::string("\0", 1), CS_LATIN1, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(nx_name_valid(c.bytes.data(), c.bytes.size(), c.cs), c.valid ? 1 : 0)
        << c.bytes << " in " << c.cs;
}

// Windows-1252 as a fallback: its 27 characters at 0x80-0x9F both ways, Latin-1 above.
TEST(Cp1252, TableBothWays) {
  int mapped = 0;
  for (unsigned b = 0x80; b <= 0xFF; b++) {
    const std::string byte(1, static_cast<char>(b));
    std::string text = to_utf8(byte, CS_CP1252);
    size_t n = 0;
    char *back = nx_from_utf8(text.c_str(), CS_CP1252, &n);
    bool defined = b >= 0xA0 || nx_tab_cp1252[b - 0x80] != 0;
    if (!defined) {
      EXPECT_EQ(text, "\xEF\xBF\xBD") << b;
      free(back);
      continue;
    }
    mapped += b < 0xA0;
    ASSERT_NE(back, nullptr) << b;
    EXPECT_EQ(std::string(back, n), byte) << b;
    free(back);
  }
  EXPECT_EQ(mapped, 27);
  EXPECT_EQ(to_utf8("\x80\x85\x96\x97\x99", CS_CP1252), "€…–—™");
  size_t n = 0;
  EXPECT_EQ(nx_from_utf8("\xC2\x93", CS_CP1252, &n), nullptr) << "U+0093 is no cp1252 character";
}

// "auto" sends UTF-8 wherever one encoding is asked for.
TEST(AutoEncode, GivesTheUtf8Bytes) {
  size_t n = 0;
  char *b = nx_from_utf8("中文.mkv", CS_AUTO | CS_GBK, &n);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b, n), "中文.mkv");
  free(b);
  EXPECT_EQ(nx_from_utf8("\xC0\xAF", CS_AUTO | CS_GBK, &n), nullptr);
}

// The byte spellings a lookup tries, in order; each decodes back to the text, so a bytes
// spelling that the session would show as another name is never sent.
TEST(AutoSpellings, CandidatesInLookupOrder) {
  using V = std::vector<std::string>;
  const struct {
    const char *text;
    const char *charset;
    V expected;
  } cases[] = {
      {"café", "auto", V{"caf\xC3\xA9", "caf\xE9"}},
      {"café", "auto:gbk", V{"caf\xC3\xA9", "caf\xA8\xA6", "caf\xE9"}},
      {"中文", "auto:gbk", V{"中文", "\xD6\xD0\xCE\xC4"}},
      {"中文", "auto:big5", V{"中文", "\xA4\xA4\xA4\xE5"}},
      {"中文", "auto:latin1", V{"中文"}},
      // Its Latin-1 bytes D6 D0 CE C4 are GBK for 中文, so they are no spelling of it.
      {"ÖÐÎÄ", "auto:gbk", V{"ÖÐÎÄ"}},
      {"ÖÐÎÄ", "auto:latin1", V{"ÖÐÎÄ", "\xD6\xD0\xCE\xC4"}},
      // Plain "auto": UTF-8, GBK, Big5, Windows-1252, Latin-1, each when detection reads
      // it back as the same text.
      {"中文", "auto", V{"中文", "\xD6\xD0\xCE\xC4", "\xA4\xA4\xA4\xE5"}},
      // Detection reads D6 D0 CE C4 as GBK 中文, but before it plain "auto" showed those
      // bytes as ÖÐÎÄ, so a bookmark of that spelling still tries them, last.
      {"ÖÐÎÄ", "auto", V{"ÖÐÎÄ", "\xD6\xD0\xCE\xC4"}},
      // The quotes have bytes in GBK, Big5 and Windows-1252, and each reads back as “q”.
      {"“q”", "auto", V{"“q”", "\xA1\xB0q\xA1\xB1", "\xA1\xA7q\xA1\xA8", "\x93q\x94"}},
      {"“q”", "auto:cp1252", V{"“q”", "\x93q\x94"}},
      {"plain.txt", "auto:gbk", V{"plain.txt"}},
      {"\xFF", "auto", V{}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(spellings(c.text, nx_charset_id(c.charset)), c.expected)
        << c.text << " " << c.charset;
}

} // namespace
