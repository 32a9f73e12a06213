// Charset names, UTF-8 validation, and file-name conversion in both directions for
// every charset, with the failures that keep a wrong name from reaching the server.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

} // namespace
