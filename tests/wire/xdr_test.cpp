// XDR encoder and decoder: the byte layout of each item, and the decoder's error states.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Owns a buffer and an encoder that points at it. A copy's encoder would still write to the first
// object's buffer and both destructors would free the same memory, so pass it by reference.
struct Enc {
  nbuf b{};
  xenc e{&b};
  ~Enc() { nbuf_free(&b); }
  Bytes bytes() const { return b.p ? Bytes(b.p, b.p + b.n) : Bytes{}; }
};

// The items take 4, 8, 12 and 4 bytes: "abcde" is a length word, five bytes and three of padding,
// and the empty string is a length word alone.
TEST(XdrEncode, ReferenceItemsDecodeBack) {
  Enc w;
  xe_u32(&w.e, 0x01020304);
  xe_u64(&w.e, 0x1122334455667788ULL);
  xe_opaque(&w.e, "abcde", 5);
  xe_string(&w.e, "");
  const Bytes want = {1, 2, 3,   4,   0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0,
                      0, 5, 'a', 'b', 'c',  'd',  'e',  0,    0,    0,    0,    0,    0, 0};
  EXPECT_EQ(w.bytes(), want);

  xdec d;
  xd_init(&d, w.b.p, w.b.n);
  EXPECT_EQ(xd_u32(&d), 0x01020304u);
  EXPECT_EQ(xd_u64(&d), 0x1122334455667788ULL);
  size_t len = 99;
  const unsigned char *q = xd_opaque(&d, &len, 16);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(std::memcmp(q, "abcde", 5), 0);
  EXPECT_EQ(q, w.b.p + 16) << "opaque data must point into the input, not a copy";
  // An empty item still gives a non-null pointer, which tells it apart from a failed read.
  ASSERT_NE(xd_opaque(&d, &len, 16), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(d.off, 28u);
  EXPECT_TRUE(xd_ok(&d));
  // All 28 bytes are used up, so this read returns 0 and sets the error; the value alone does not
  // show the failure.
  EXPECT_EQ(xd_u32(&d), 0u);
  EXPECT_EQ(d.err, 1);
  EXPECT_FALSE(xd_ok(&d));
}

TEST(XdrEncode, OpaqueIsPaddedToAMultipleOfFour) {
  const unsigned char data[5] = {9, 8, 7, 6, 5};
  for (size_t count = 0; count <= 5; ++count) {
    Enc fixed, counted;
    xe_opaque_fixed(&fixed.e, data, count);
    xe_opaque(&counted.e, data, count);
    // Rounds up to a multiple of four: 0 stays 0, 1 to 4 give 4, and 5 gives 8.
    size_t padded = (count + 3) / 4 * 4;
    Bytes want(data, data + count);
    want.resize(padded, 0);
    EXPECT_EQ(fixed.bytes(), want) << count;
    // The length word holds the count without padding, and as it is big-endian a count this small
    // fits in its last byte.
    Bytes head = {0, 0, 0, static_cast<unsigned char>(count)};
    head.insert(head.end(), want.begin(), want.end());
    EXPECT_EQ(counted.bytes(), head) << count;
  }
  Enc s;
  xe_string(&s.e, "nfs");
  EXPECT_EQ(s.bytes(), (Bytes{0, 0, 0, 3, 'n', 'f', 's', 0}));
}

TEST(XdrEncode, ItemsAreDroppedOnceTheBufferIsOutOfMemory) {
  Enc w;
  xe_u32(&w.e, 7);
  // Set by hand to stand for a failed allocation; the word written before it must stay as it was.
  w.b.oom = 1;
  xe_u32(&w.e, 1);
  xe_u64(&w.e, 2);
  xe_opaque(&w.e, "abc", 3);
  xe_string(&w.e, "x");
  EXPECT_EQ(w.bytes(), (Bytes{0, 0, 0, 7}));
}

// One decoding scenario: input words, then the steps' expected outcome.
struct DecodeCase {
  const char *name;
  Bytes input;
  size_t max;         // limit for the opaque read
  const void *result; // nullptr expected, or non-null marker
  // 1 means the input is short or malformed, 2 that the length exceeds the caller's limit.
  int err;
  // 4 when the length word was read but its data refused, 0 when the length word itself was cut
  // short.
  size_t off;
};

// Only its address is used, to mark a case that expects a pointer.
const int kNonNull = 0;

TEST(XdrDecode, OpaqueErrorStates) {
  // The largest length is paired with the largest limit so that the bounds check has to catch it:
  // rounding 0xFFFFFFFF up to a multiple of four in 32 bits would wrap to 0 and seem to fit.
  const DecodeCase cases[] = {
      {"length over the limit", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, 4, nullptr, 2, 4},
      {"limit is inclusive", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, 5, &kNonNull, 0, 12},
      {"data shorter than the length", {0, 0, 0, 100, 1, 2, 3, 4}, 1000, nullptr, 1, 4},
      {"padding missing", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0}, 16, nullptr, 1, 4},
      {"largest length, largest limit",
       {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4},
       SIZE_MAX,
       nullptr,
       1,
       4},
      {"length itself truncated", {0, 0, 0}, 16, nullptr, 1, 0},
      {"padding of any value is skipped", {0, 0, 0, 1, 'z', 0xAA, 0xBB, 0xCC}, 16, &kNonNull, 0, 8},
  };
  for (const DecodeCase &c : cases) {
    xdec d;
    xd_init(&d, c.input.data(), c.input.size());
    // A marker value, so that a store through len on a limit error shows.
    size_t len = 12345;
    const unsigned char *q = xd_opaque(&d, &len, c.max);
    EXPECT_EQ(q != nullptr, c.result != nullptr) << c.name;
    EXPECT_EQ(d.err, c.err) << c.name;
    EXPECT_EQ(d.off, c.off) << c.name;
    if (c.err == 2) EXPECT_EQ(len, 12345u) << c.name << ": nothing stored through len";
    if (q) EXPECT_EQ(q, c.input.data() + 4) << c.name;
  }
}

TEST(XdrDecode, FixedOpaqueBoundsAndStickyError) {
  const Bytes in = {1, 2, 3, 0, 5, 6, 7};
  xdec d;
  xd_init(&d, in.data(), in.size());
  EXPECT_EQ(xd_opaque_fixed(&d, 3), in.data());
  EXPECT_EQ(d.off, 4u);
  EXPECT_EQ(xd_opaque_fixed(&d, 3), nullptr) << "3 data bytes but no padding byte";
  EXPECT_EQ(d.err, 1);

  // A fixed read after a limit error returns NULL and leaves err at 2.
  const Bytes over = {0, 0, 0, 9, 1, 2, 3, 4};
  xd_init(&d, over.data(), over.size());
  size_t len;
  EXPECT_EQ(xd_opaque(&d, &len, 8), nullptr);
  EXPECT_EQ(d.err, 2);
  // Four bytes are left, enough for this read, so the null comes from the earlier error and not
  // from the bounds.
  EXPECT_EQ(xd_opaque_fixed(&d, 4), nullptr);
  EXPECT_EQ(d.err, 2);
  EXPECT_EQ(d.off, 4u);
}

TEST(XdrDecode, ReadsAfterAnErrorFailAndTurnItIntoMalformed) {
  // Length 9 breaks the limit of 8 used below. The words after it would decode as non-zero values
  // or a one-byte opaque, so a reader that ignored the error would be noticed.
  const Bytes over = {0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  using Read = void (*)(xdec *);
  const Read reads[] = {
      [](xdec *d) { EXPECT_EQ(xd_u32(d), 0u); },
      [](xdec *d) { EXPECT_EQ(xd_u64(d), 0u); },
      [](xdec *d) { EXPECT_EQ(xd_bool(d), 0); },
      [](xdec *d) {
        size_t l;
        EXPECT_EQ(xd_opaque(d, &l, 100), nullptr);
      },
  };
  for (Read r : reads) {
    xdec d;
    xd_init(&d, over.data(), over.size());
    size_t len;
    ASSERT_EQ(xd_opaque(&d, &len, 8), nullptr);
    ASSERT_EQ(d.err, 2);
    r(&d);
    EXPECT_EQ(d.err, 1);
    EXPECT_EQ(d.off, 4u) << "a failed read must not advance";
  }
}

TEST(XdrDecode, BoolAcceptsOnlyZeroAndOne) {
  const Bytes in = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1};
  xdec d;
  xd_init(&d, in.data(), in.size());
  EXPECT_EQ(xd_bool(&d), 1);
  EXPECT_EQ(xd_bool(&d), 0);
  EXPECT_TRUE(xd_ok(&d));
  // The word 2 reads as 0, the same as a real false, so callers need xd_ok to tell them apart.
  EXPECT_EQ(xd_bool(&d), 0);
  EXPECT_FALSE(xd_ok(&d));
  EXPECT_EQ(d.off, 12u) << "the bad value is consumed";
  // The word left is a valid 1, yet the earlier error makes this read 0.
  EXPECT_EQ(xd_bool(&d), 0);
  EXPECT_EQ(d.err, 1);
}

TEST(XdrDecode, U64WithATruncatedLowHalf) {
  const Bytes in = {0, 0, 0, 7, 0xFF, 0xFF};
  xdec d;
  xd_init(&d, in.data(), in.size());
  // The high word 7 is read and kept, the missing low word counts as 0, and the offset stays after
  // the high word.
  EXPECT_EQ(xd_u64(&d), 7ULL << 32);
  EXPECT_EQ(d.err, 1);
  EXPECT_EQ(d.off, 4u);
}

TEST(XdrDecode, EmptyInput) {
  xdec d;
  // A null pointer with size 0 is a valid start; the error appears only at the first read.
  xd_init(&d, nullptr, 0);
  EXPECT_TRUE(xd_ok(&d));
  EXPECT_EQ(xd_u32(&d), 0u);
  EXPECT_EQ(d.err, 1);
}

} // namespace
