// Base64 encoding vectors, and the decoder's tolerance of padding, spaces and the URL-safe
// alphabet, its refusal of other characters, and that it appends to what the buffer holds.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Runs the encoder and decoder over fixed vectors, then feeds encoded text back through the
// decoder. Encoded text arrives as a heap string that enc copies and frees. Decoded bytes go into
// an nbuf held by a Buf, whose destructor frees it even when an ASSERT leaves the test early.
struct Buf {
  nbuf b{};
  ~Buf() { nbuf_free(&b); }
  std::string str() const { return b.p ? std::string(reinterpret_cast<char *>(b.p), b.n) : ""; }
};

std::string enc(const std::string &s) {
  char *e = nx_b64enc(s.data(), s.size());
  EXPECT_NE(e, nullptr);
  std::string r = e ? e : "";
  free(e);
  return r;
}

TEST(Base64, EncodesTheStandardVectors) {
  const struct {
    const char *plain, *coded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff\xbf", "+/+/"}};
  for (const auto &c : cases)
    EXPECT_EQ(enc(c.plain), c.coded) << c.plain;
}

TEST(Base64, DecodesWhatItEncodesForEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all += static_cast<char>(255 - i);
  // Lengths 0 to 8 go one by one, so each remainder modulo 3 is met; then steps of 37 give 45, 82
  // and so on up to 230.
  for (size_t len = 0; len <= all.size(); len += (len < 8 ? 1 : 37)) {
    std::string plain = all.substr(0, len);
    std::string coded = enc(plain);
    // Each started group of three bytes costs four characters: length 4 gives (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(coded.size(), (len + 2) / 3 * 4);
    Buf out;
    ASSERT_EQ(nx_b64dec(coded.c_str(), &out.b), 0);
    EXPECT_EQ(out.str(), plain) << len;
  }
}

TEST(Base64, DecodingSkipsPaddingAndLineBreaksAnywhere) {
  const struct {
    const char *coded, *plain;
  } cases[] = {
      {"QQ", "A"},
      {"Q Q==\r\n", "A"},
      {"QQ==", "A"},
      {"Zm9v\nYmFy\n", "foobar"},
      {"Zm=9vYg", "foob"},
      {"", ""},
      {"====", ""},
      {"Q", ""}, // six pending bits are dropped
      {"-_-_", "\xfb\xff\xbf"},
      {"+_-/", "\xfb\xff\xbf"},
  };
  // QQ carries twelve bits: eight make the A, and the four left over are no error.
  for (const auto &c : cases) {
    Buf out;
    EXPECT_EQ(nx_b64dec(c.coded, &out.b), 0) << c.coded;
    EXPECT_EQ(out.str(), c.plain) << c.coded;
  }
}

TEST(Base64, DecodingStopsAtAnInvalidCharacterKeepingWhatCameBefore) {
  const struct {
    const char *coded, *before;
  } cases[] = {{"Zm9v\tYmFy", "foo"}, {"\t", ""},      {"Zm9v*", "foo"},
               {"Zm9v.", "foo"},      {"Zm\x80", "f"}, {"Zm9v\v", "foo"}};
  // Whole bytes are stored before the bad character is met: Zm carries twelve bits, so the f is
  // already there when 0x80 fails.
  for (const auto &c : cases) {
    Buf out;
    EXPECT_EQ(nx_b64dec(c.coded, &out.b), -1) << c.coded;
    EXPECT_EQ(out.str(), c.before) << c.coded;
  }
}

TEST(Base64, DecodingAppendsToExistingContents) {
  Buf out;
  ASSERT_EQ(nbuf_puts(&out.b, "head:"), 0);
  ASSERT_EQ(nx_b64dec("Zm9vYmFy", &out.b), 0);
  EXPECT_EQ(out.str(), "head:foobar");
  EXPECT_EQ(out.b.p[out.b.n], 0);
}

TEST(Base64, DecodingIntoAnOutOfMemoryBufferFails) {
  Buf out;
  out.b.oom = 1;
  // The flag alone must make the append fail, as no allocation has been tried yet.
  EXPECT_EQ(nx_b64dec("Zm9v", &out.b), -1);
  EXPECT_EQ(nx_b64dec("", &out.b), 0) << "nothing to append, nothing to fail";
}

} // namespace
