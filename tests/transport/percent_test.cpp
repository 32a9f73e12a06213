// kelvane_percent_encode from the host I/O header, called from C++ and from C.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "kelvane-io.h"

// Checks the encoder two ways: fixed input and output pairs run through both a C++ call and this C
// wrapper, then a rule applied to every non-zero byte. Each result is a heap string the test
// releases with free.
extern "C" char *kv_percent_encode_from_c(const char *s);

namespace {

struct pe_case {
  const char *in;
  const char *out;
};

// Multi-byte UTF-8 is escaped byte by byte, so the two bytes C3 A9 become %C3%A9.
const pe_case kCases[] = {
    {"", ""},
    {"AZaz09-._~", "AZaz09-._~"},
    {" ", "%20"},
    {"a b/c?d=e&f+g", "a%20b%2Fc%3Fd%3De%26f%2Bg"},
    {"%", "%25"},
    {"\x01\x1f\x7f", "%01%1F%7F"},
    {"\xff\x80", "%FF%80"},
    {"caf\xc3\xa9", "caf%C3%A9"},
    {"\xe6\x97\xa5\xe6\x9c\xac", "%E6%97%A5%E6%9C%AC"},
    {"\xf0\x9f\x8e\xac.mkv", "%F0%9F%8E%AC.mkv"},
    {"!*'();:@$,[]#\\", "%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D%23%5C"},
};

TEST(PercentEncode, UnreservedKeptEverythingElseUppercaseHex) {
  // The unary plus turns the lambda into a plain function pointer, giving both list elements one
  // type.
  for (auto *encode :
       {+[](const char *s) { return kelvane_percent_encode(s); }, kv_percent_encode_from_c}) {
    for (const pe_case &c : kCases) {
      SCOPED_TRACE(c.in);
      char *r = encode(c.in);
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r, c.out);
      free(r);
    }
  }
}

TEST(PercentEncode, EveryByteValue) {
  std::string all;
  // Starts at 1 because a zero byte would end the C string.
  for (int b = 1; b < 256; ++b)
    all.push_back(static_cast<char>(b));
  char *r = kelvane_percent_encode(all.c_str());
  ASSERT_NE(r, nullptr);
  std::string out = r;
  free(r);
  size_t at = 0;
  for (int b = 1; b < 256; ++b) {
    // The b < 128 test keeps a locale's high letters out of the unreserved set.
    bool keep = isalnum(b) && b < 128 ? true : b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      ASSERT_EQ(out[at], static_cast<char>(b)) << b;
      at += 1;
    } else {
      char want[4];
      snprintf(want, sizeof want, "%%%02X", b);
      ASSERT_EQ(out.substr(at, 3), want) << b;
      at += 3;
    }
  }
  // 66 kept bytes and 189 escaped ones make 633; a mismatch means trailing output.
  EXPECT_EQ(at, out.size());
}

} // namespace
