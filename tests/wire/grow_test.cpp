// Growable arrays (nx_resize, nx_room): every appended element lands in allocated room,
// earlier elements survive each growth, and a refused size leaves the array as it was.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Appends 0..count-1 one at a time through an array that keeps only its count; under
// AddressSanitizer a missing growth is a heap overflow, here also a wrong value.
TEST(Grow, CountOnlyArrayHoldsEveryAppend) {
  for (int count : {1, 3, 4, 5, 8, 9, 64, 65, 1000}) {
    int *v = nullptr;
    int n = 0;
    for (int i = 0; i < count; i++) {
      ASSERT_TRUE(nx_room(v, n)) << count;
      v[n++] = i;
    }
    for (int i = 0; i < count; i++)
      ASSERT_EQ(v[i], i) << count;
    free(v);
  }
}

TEST(Grow, CapacityArrayDoublesFromItsFirstSize) {
  long *v = nullptr;
  size_t n = 0, cap = 0;
  std::vector<size_t> caps;
  for (size_t i = 0; i < 40; i++) {
    ASSERT_TRUE(nx_room(v, n, cap, size_t{5}));
    if (caps.empty() || caps.back() != cap) caps.push_back(cap);
    v[n++] = static_cast<long>(i);
  }
  EXPECT_EQ(caps, (std::vector<size_t>{5, 10, 20, 40}));
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(v[i], static_cast<long>(i));
  free(v);
}

TEST(Grow, ResizeRefusesAnOverflowingSizeAndFreesAtZero) {
  int *v = nullptr;
  ASSERT_TRUE(nx_resize(v, 3));
  v[0] = 7;
  int *before = v;
  EXPECT_FALSE(nx_resize(v, SIZE_MAX / sizeof(int) + 1));
  EXPECT_EQ(v, before);
  EXPECT_EQ(v[0], 7);
  EXPECT_TRUE(nx_resize(v, 0));
  EXPECT_EQ(v, nullptr);
}

} // namespace
