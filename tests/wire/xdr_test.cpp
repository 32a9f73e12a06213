// XDR encoder and decoder: the byte layout of each item, and the decoder's error states.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Buf {
  nbuf b{};
  xenc e{&b};
  ~Buf() { nbuf_free(&b); }
  std::vector<unsigned char> bytes() const { return {b.p, b.p + b.n}; }
};

TEST(Xdr, EncodesThenDecodesTheReferenceItems) {
  Buf w;
  xe_u32(&w.e, 0x01020304);
  xe_u64(&w.e, 0x1122334455667788ULL);
  xe_opaque(&w.e, "abcde", 5);
  xe_string(&w.e, "");
  const std::vector<unsigned char> want = {1,    2,    3,    4,    0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                           0x77, 0x88, 0,    0,    0,    5,    'a',  'b',  'c',  'd',
                                           'e',  0,    0,    0,    0,    0,    0,    0};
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
  EXPECT_EQ(q, w.b.p + 16) << "opaque data must point into the input";
  ASSERT_NE(xd_opaque(&d, &len, 16), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(d.off, 28u);
  EXPECT_TRUE(xd_ok(&d));
  EXPECT_EQ(xd_u32(&d), 0u);
  EXPECT_EQ(d.err, 1);
}

} // namespace
