// Byte buffer growth, terminator and sticky out-of-memory flag; heap string copies.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Drives the nbuf calls and looks straight at the pointer, count, capacity and flag after each
// step, then checks the heap string copies. Capacity starts at 256 and doubles, and has to leave
// room for a terminator that the count leaves out. Once a growth fails, the flag makes later puts
// and reserves fail too, until nbuf_free or nbuf_init clears it. Most tests keep their buffer in a
// Buf so that it is freed on every way out.
struct Buf {
  nbuf b{};
  ~Buf() { nbuf_free(&b); }
};

TEST(Nbuf, EmptyPutCreatesTerminatedStorageOf256) {
  Buf w;
  // A null source is allowed with a count of zero, and the call still allocates, so the caller
  // gets a readable empty string.
  ASSERT_EQ(nbuf_put(&w.b, nullptr, 0), 0);
  ASSERT_NE(w.b.p, nullptr);
  EXPECT_EQ(w.b.n, 0u);
  EXPECT_EQ(w.b.cap, 256u);
  EXPECT_EQ(w.b.p[0], 0);
}

TEST(Nbuf, GrowsByDoublingAndKeepsContentsTerminated) {
  Buf w;
  std::string want;
  // 255 bytes plus the terminator fill 256 exactly; one more byte must double.
  std::string chunk(255, 'x');
  ASSERT_EQ(nbuf_puts(&w.b, chunk.c_str()), 0);
  want += chunk;
  EXPECT_EQ(w.b.cap, 256u);
  ASSERT_EQ(nbuf_put(&w.b, "y", 1), 0);
  want += 'y';
  EXPECT_EQ(w.b.cap, 512u);
  std::string big(3000, 'z');
  ASSERT_EQ(nbuf_put(&w.b, big.data(), big.size()), 0);
  want += big;
  // 256 + 3000 bytes and the terminator need 3257, so 512 doubles three times to 4096.
  EXPECT_EQ(w.b.cap, 4096u);
  EXPECT_EQ(w.b.n, want.size());
  EXPECT_STREQ(reinterpret_cast<char *>(w.b.p), want.c_str());
  EXPECT_GE(w.b.cap, w.b.n + 1);
}

TEST(Nbuf, EmptiedBufferIsReusedWithoutReallocating) {
  Buf w;
  ASSERT_EQ(nbuf_puts(&w.b, "first contents"), 0);
  unsigned char *p = w.b.p;
  // Setting the count to zero by hand is enough to empty the buffer; the storage and its capacity
  // stay for the next put.
  w.b.n = 0;
  ASSERT_EQ(nbuf_puts(&w.b, "ab"), 0);
  EXPECT_EQ(w.b.p, p);
  EXPECT_STREQ(reinterpret_cast<char *>(w.b.p), "ab");
}

TEST(Nbuf, ImpossibleGrowthSetsStickyOomAndKeepsContents) {
  Buf w;
  ASSERT_EQ(nbuf_puts(&w.b, "keep"), 0);
  // A count this large can never be allocated; the sum with n must not wrap either.
  EXPECT_EQ(nbuf_put(&w.b, "x", SIZE_MAX - 2), -1);
  // Had the sum wrapped, 4 + (SIZE_MAX - 2) would come to 1 and seem to fit in the 256 bytes.
  EXPECT_EQ(w.b.oom, 1);
  EXPECT_EQ(w.b.n, 4u);
  EXPECT_STREQ(reinterpret_cast<char *>(w.b.p), "keep");
  EXPECT_EQ(nbuf_put(&w.b, "a", 1), -1) << "oom must stay set";
  EXPECT_EQ(nbuf_put(&w.b, nullptr, 0), -1);
  EXPECT_EQ(w.b.n, 4u);

  // Here nothing is stored yet and the sum does not wrap, so the size itself has to be refused,
  // leaving the pointer null.
  Buf half;
  EXPECT_EQ(nbuf_put(&half.b, "x", static_cast<size_t>(PTRDIFF_MAX) + 1), -1);
  EXPECT_EQ(half.b.oom, 1);
  EXPECT_EQ(half.b.p, nullptr);
}

TEST(Nbuf, ReserveDoublesFrom256AndKeepsStoredBytes) {
  Buf w;
  ASSERT_EQ(nbuf_reserve(&w.b, 1), 0);
  EXPECT_EQ(w.b.cap, 256u);
  EXPECT_EQ(w.b.n, 0u);
  // Bytes written past n by the owner stay where they are across growth.
  std::memcpy(w.b.p, "abcd", 4);
  ASSERT_EQ(nbuf_reserve(&w.b, 257), 0);
  EXPECT_EQ(w.b.cap, 512u);
  EXPECT_EQ(std::memcmp(w.b.p, "abcd", 4), 0);
  unsigned char *p = w.b.p;
  ASSERT_EQ(nbuf_reserve(&w.b, 300), 0) << "enough room already";
  EXPECT_EQ(w.b.p, p);
  EXPECT_EQ(w.b.cap, 512u);
  ASSERT_EQ(nbuf_reserve(&w.b, 5000), 0);
  // Doubling from 512 passes 4096, which is still below 5000, and stops at 8192.
  EXPECT_EQ(w.b.cap, 8192u);
  EXPECT_EQ(w.b.n, 0u);
}

TEST(Nbuf, ImpossibleReserveSetsStickyOomAndKeepsStorage) {
  Buf w;
  ASSERT_EQ(nbuf_puts(&w.b, "keep"), 0);
  EXPECT_EQ(nbuf_reserve(&w.b, static_cast<size_t>(PTRDIFF_MAX) + 1), -1);
  EXPECT_EQ(w.b.oom, 1);
  EXPECT_EQ(w.b.cap, 256u);
  EXPECT_STREQ(reinterpret_cast<char *>(w.b.p), "keep");
  EXPECT_EQ(nbuf_reserve(&w.b, 1), -1) << "oom must stay set";
}

TEST(Nbuf, GuardHandsOverOrFreesItsStorage) {
  unsigned char *kept = nullptr;
  {
    nbuf_guard g;
    EXPECT_EQ(g.b.p, nullptr);
    ASSERT_EQ(nbuf_puts(&g.b, "mine"), 0);
    // After release the storage belongs to the caller, who frees it with free; the emptied guard
    // has nothing left to free at the end of the block.
    kept = g.release();
    EXPECT_EQ(g.b.p, nullptr);
    EXPECT_EQ(g.b.n, 0u);
    EXPECT_EQ(g.b.cap, 0u);
  }
  EXPECT_STREQ(reinterpret_cast<char *>(kept), "mine");
  std::free(kept);
  // Storage still held when the guard goes is freed (the sanitizer build checks for leaks).
  nbuf_guard g;
  ASSERT_EQ(nbuf_puts(&g.b, "freed with the guard"), 0);
}

TEST(Nbuf, FreeAndInitClearEverything) {
  nbuf b{};
  ASSERT_EQ(nbuf_puts(&b, "abc"), 0);
  // Sets the flag by hand, so the put after nbuf_free succeeds only if freeing cleared it.
  b.oom = 1;
  nbuf_free(&b);
  EXPECT_EQ(b.p, nullptr);
  EXPECT_EQ(b.n, 0u);
  EXPECT_EQ(b.cap, 0u);
  EXPECT_EQ(b.oom, 0);
  ASSERT_EQ(nbuf_puts(&b, "again"), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(b.p), "again");
  nbuf_free(&b);

  nbuf junk;
  // Fills the struct with garbage so that nbuf_init has to write each field itself. The pointer is
  // not a real one, so it must not be freed first.
  std::memset(&junk, 0x5A, sizeof junk);
  nbuf_init(&junk);
  EXPECT_EQ(junk.p, nullptr);
  EXPECT_EQ(junk.n, 0u);
  EXPECT_EQ(junk.cap, 0u);
  EXPECT_EQ(junk.oom, 0);
}

TEST(Strings, DupCopiesAndHandlesNull) {
  EXPECT_EQ(nx_strdup(nullptr), nullptr);
  const char src[] = "name";
  char *d = nx_strdup(src);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, src);
  EXPECT_STREQ(d, "name");
  free(d);
  d = nx_strdup("");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "");
  free(d);
}

TEST(Strings, NdupCopiesExactlyNBytesEvenPastANul) {
  const char src[] = {'a', 0, 'b', 'c', 'd'};
  // The source has no terminator and a fifth byte, so d[4] is zero only if the copy adds its own
  // and stops after four.
  char *d = nx_strndup(src, 4);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::memcmp(d, "a\0bc", 4), 0);
  EXPECT_EQ(d[4], 0);
  free(d);
  d = nx_strndup(nullptr, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d[0], 0);
  free(d);
}

} // namespace
