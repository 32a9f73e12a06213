// Bounded randomized robustness: random bytes into the XDR decoder, base64 decoding and
// both name conversions, checking the invariants each must keep on any input.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Each test seeds its own generator with this value plus 0, 1, 2 or 3, so a failing input comes
// back on the next run and no two tests share a stream.
constexpr unsigned kSeed = 20261222;
// The ids also index encoded in FromUtf8RefusesOrRoundTrips, so a charset added here needs a slot
// in that array.
const int kAll[] = {CS_UTF8, CS_GBK, CS_BIG5, CS_LATIN1, CS_ASCII};

std::string random_bytes(std::mt19937 &rng, size_t max_len) {
  std::uniform_int_distribution<size_t> len(0, max_len);
  // Drawn as int because the standard does not allow character types in uniform_int_distribution;
  // zero bytes are among the results.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(len(rng), '\0');
  for (char &c : s)
    c = static_cast<char>(byte(rng));
  return s;
}

// Appends one code point in the shortest form that holds it: 0x4E00 becomes E4 B8 80. Surrogates
// and values above 0x10FFFF are not checked, so callers must pass neither.
void put_utf8(std::string &s, uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Valid UTF-8 mixing ASCII, Latin-1, CJK, box drawing and astral code points.
std::string random_text(std::mt19937 &rng) {
  // Together the ranges reach all four UTF-8 lengths, and none holds NUL or a surrogate, so the
  // text is valid and survives being cut at a NUL. The upper bound of which must follow the number
  // of ranges.
  const struct {
    uint32_t lo, hi;
  } ranges[] = {{0x20, 0x7E}, {0xA0, 0xFF}, {0x4E00, 0x9FA5}, {0x2550, 0x2570}, {0x1F300, 0x1F5FF}};
  std::uniform_int_distribution<int> count(0, 6), which(0, 4);
  std::string s;
  for (int n = count(rng); n > 0; --n) {
    auto r = ranges[which(rng)];
    put_utf8(s, std::uniform_int_distribution<uint32_t>(r.lo, r.hi)(rng));
  }
  return s;
}

TEST(Robustness, DecoderStaysInBoundsOnRandomInput) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> op(0, 4);
  std::uniform_int_distribution<size_t> small(0, 40);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string in = random_bytes(rng, 64);
    // A heap copy of exactly the input size, so any read past it is caught by ASan.
    std::vector<unsigned char> buf(in.begin(), in.end());
    xdec d;
    xd_init(&d, buf.data(), buf.size());
    int prev_err = 0;
    for (int step = 0; step < 12; ++step) {
      const unsigned char *q = nullptr;
      size_t len = 0;
      switch (op(rng)) {
      case 0:
        (void)xd_u32(&d);
        break;
      case 1:
        (void)xd_u64(&d);
        break;
      case 2:
        (void)xd_bool(&d);
        break;
      case 3:
        q = xd_opaque(&d, &len, small(rng));
        break;
      default:
        // The fixed read has no length to report, so len is set here for the bounds check below,
        // which serves both opaque reads.
        len = small(rng);
        q = xd_opaque_fixed(&d, len);
        break;
      }
      ASSERT_LE(d.off, d.n);
      // Items take whole 4-byte units, padding included, and a failed read may not leave the
      // offset inside one.
      ASSERT_EQ(d.off % 4, 0u);
      ASSERT_TRUE(d.err >= 0 && d.err <= 2);
      // The code may still change from 2 to 1, so only a return to 0 is ruled out.
      if (prev_err) ASSERT_NE(d.err, 0) << "the error flag is sticky";
      if (q) {
        ASSERT_EQ(d.err, 0);
        ASSERT_GE(q, buf.data());
        ASSERT_LE(q + len, buf.data() + buf.size());
        // Volatile keeps the compiler from dropping the loop, whose reads let ASan check all bytes
        // the decoder handed out.
        volatile unsigned char sink = 0;
        for (size_t i = 0; i < len; ++i)
          sink = static_cast<unsigned char>(sink ^ q[i]);
      }
      prev_err = d.err;
    }
  }
}

TEST(Robustness, Base64OnRandomTextAndNoisyEncodings) {
  std::mt19937 rng(kSeed + 1);
  const std::string chars = "ABCZaz09+/-_= \r\n\t.*";
  std::uniform_int_distribution<size_t> pick(0, chars.size() - 1), noise(0, 5);
  for (int iter = 0; iter < 5000; ++iter) {
    std::string garbage = random_bytes(rng, 48);
    // The decoder takes a C string, so a NUL would end the input early and leave the rest
    // untested.
    std::replace(garbage.begin(), garbage.end(), '\0', 'A');
    for (size_t i = 0; i < garbage.size(); i += 2)
      garbage[i] = chars[pick(rng)];
    nbuf out{};
    int rc = nx_b64dec(garbage.c_str(), &out);
    ASSERT_TRUE(rc == 0 || rc == -1);
    // Four characters carry three bytes, so 48 characters may give at most 37 here, the extra one
    // allowing for rounding.
    ASSERT_LE(out.n, garbage.size() * 3 / 4 + 1);
    nbuf_free(&out);

    std::string plain = random_bytes(rng, 40);
    char *coded = nx_b64enc(plain.data(), plain.size());
    ASSERT_NE(coded, nullptr);
    std::string noisy;
    for (const char *c = coded; *c; ++c) {
      noisy += *c;
      // k runs from 0 to 5, so about half of the characters are followed by a space, CR or LF,
      // which the decoder has to skip.
      size_t k = noise(rng);
      if (k < 3) noisy += " \r\n="[k];
    }
    free(coded);
    ASSERT_EQ(nx_b64dec(noisy.c_str(), &out), 0) << noisy;
    ASSERT_EQ(std::string(reinterpret_cast<char *>(out.p), out.n), plain);
    nbuf_free(&out);
  }
}

TEST(Robustness, ToUtf8AlwaysGivesWellFormedText) {
  std::mt19937 rng(kSeed + 2);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string in = random_bytes(rng, 32);
    std::vector<unsigned char> buf(in.begin(), in.end());
    for (int cs : kAll) {
      char *s = nx_to_utf8(buf.data(), buf.size(), cs);
      ASSERT_NE(s, nullptr);
      // strlen stops at the first NUL, so the length check below also fails if a zero byte of the
      // input comes out as a NUL.
      size_t n = strlen(s);
      ASSERT_TRUE(nx_utf8_valid(s, n)) << testing::PrintToString(in) << " cs " << cs;
      ASSERT_GE(n, in.size()) << "every input byte yields at least one output byte";
      if (cs == CS_UTF8 && nx_utf8_valid(in.data(), in.size()))
        ASSERT_EQ(std::string(s, n), in) << "valid UTF-8 passes through unchanged";
      free(s);
    }
  }
}

TEST(Robustness, FromUtf8RefusesOrRoundTrips) {
  std::mt19937 rng(kSeed + 3);
  std::bernoulli_distribution use_text(0.5);
  int encoded[5] = {};
  for (int iter = 0; iter < 3000; ++iter) {
    // Random bytes are seldom valid UTF-8, so they mostly test refusal, while the generated text
    // feeds the round trip.
    std::string in = use_text(rng) ? random_text(rng) : random_bytes(rng, 16);
    in = in.c_str(); // the function takes a NUL-terminated string
    bool valid = nx_utf8_valid(in.data(), in.size());
    for (int cs : kAll) {
      size_t n = 0;
      char *enc = nx_from_utf8(in.c_str(), cs, &n);
      if (!valid) {
        ASSERT_EQ(enc, nullptr) << testing::PrintToString(in) << " cs " << cs;
        continue;
      }
      // UTF-8 can hold any valid input; the other charsets may refuse a character they lack, and
      // that sample is then skipped.
      if (cs == CS_UTF8) ASSERT_NE(enc, nullptr);
      if (!enc) continue;
      char *dec = nx_to_utf8(enc, n, cs);
      ASSERT_NE(dec, nullptr);
      ASSERT_EQ(std::string(dec), in) << "cs " << cs << ": what is sent must decode back";
      ++encoded[cs];
      free(dec);
      free(enc);
    }
  }
  // Refusals skip the round trip, so this count shows that each charset really went through it.
  for (int cs : kAll)
    EXPECT_GT(encoded[cs], 100) << "too few representable samples for cs " << cs;
}

} // namespace
