// Reading and READLINK against the simulated server: generated contents at random
// offsets and every pipeline depth, end-of-file handling, and the fault switches that
// act on READ.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "client/sim_session.h"

using namespace kvtest;

namespace {

// Has to match the size written in kTree, since the JSON text cannot use the constant; the first
// test asserts that they agree. It is no multiple of the 131072-byte READ size: 38 full READs
// cover 4980736 bytes and 19264 are left over.
constexpr uint64_t kBigSize = 5000000;

constexpr const char *kTree = R"({"exports":[{"path":"/export","root":[
  {"name":"media","children":[{"name":"movie.mkv","size":5000000}],"generate":301},
  {"name":"note.txt","text":"hello, world"},
  {"name":"secret.bin","size":1000,"deny":true},
  {"name":"ln","symlink":"media/movie.mkv"}]}]})";

struct read_sim : kvtest::sim_session_test {
  void SetUp() override { start_mounted(kTree, "/export"); }
  // A running count. A test that reads several times takes differences, while one with a single
  // nx_read can use the value as it is, because open() sends no READ.
  static int64_t reads() { return nx_fake_count(PROG_NFS, NFS3_READ); }

  struct opened {
    nx_fh fh{};
    nx_attr a{};
  };
  // Resolves over the wire and hands back handle and attributes together, because nx_read needs
  // the size to clamp the range. A failure is recorded without ending the test, as a fatal
  // assertion cannot be used in a function that returns a value.
  opened open(const char *path) {
    opened o;
    EXPECT_EQ(nx_resolve(&s, path, &o.fh, &o.a), NX_OK) << s.last_err;
    return o;
  }
  // The server's content rule for a file without text.
  static bytes rule(uint64_t fileid, uint64_t off, size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) {
      // 7 * o alone would repeat every 256 bytes; o / 256 shifts each block by one. At offset 256
      // the sum is 1792 + 1 + 31 * fileid, which leaves (1 + 31 * fileid) % 256.
      uint64_t o = off + i;
      b[i] = static_cast<unsigned char>((7 * o + o / 256 + 31 * fileid) % 256);
    }
    return b;
  }
};

TEST_F(read_sim, RandomRangesMatchTheContentRuleAtEveryDepth) {
  opened f = open("media/movie.mkv");
  ASSERT_EQ(f.a.size, kBigSize);
  EXPECT_EQ(nx_rsize(&s), 131072u); // the simulated server's preferred READ size
  // The fixed seed gives the same ranges on every run, so a failure can be repeated.
  std::mt19937_64 rng(20261222);
  // The second range asks for 5000 bytes where 1000 are left. The random ones start below kBigSize
  // and ask for at least one byte, so the expected length is never 0 and kBigSize - off cannot
  // wrap.
  std::vector<std::pair<uint64_t, uint32_t>> ranges = {{0, 1 << 20}, {kBigSize - 1000, 5000}};
  for (int i = 0; i < 10; i++)
    ranges.emplace_back(rng() % kBigSize, static_cast<uint32_t>(rng() % (3 << 20)) + 1);

  for (int depth : {1, 8, 32}) {
    SCOPED_TRACE(depth);
    s.opt.pipeline = depth;
    for (auto [off, count] : ranges) {
      SCOPED_TRACE(testing::Message() << off << "+" << count);
      uint64_t want = std::min<uint64_t>(count, kBigSize - off);
      bytes buf(count, 0xEE);
      int64_t before = reads();
      ASSERT_EQ(nx_read(&s, &f.fh, f.a.size, off, buf.data(), count, nullptr, nullptr),
                int64_t(want))
          << s.last_err;
      EXPECT_TRUE(bytes(buf.begin(), buf.begin() + int64_t(want)) == rule(f.a.fileid, off, want));
      // One READ for each started 131072 bytes, whatever the depth: 1000 bytes give 132071 /
      // 131072 = 1, and 1 MiB gives exactly 8.
      EXPECT_EQ(reads() - before, int64_t((want + 131071) / 131072));
      // The buffer is as long as the request, not the result, so bytes past the end of the file
      // must still hold the 0xEE fill.
      for (size_t i = want; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0xEE);
    }
  }
}

TEST_F(read_sim, GeneratedFileEndsAtItsEof) {
  opened f = open("media/f000300.bin");
  ASSERT_EQ(f.a.size, 300u);
  bytes buf(100);
  // 300 - 256 leaves 44 bytes of the 100 asked for.
  ASSERT_EQ(nx_read(&s, &f.fh, f.a.size, 256, buf.data(), 100, nullptr, nullptr), 44);
  EXPECT_EQ(buf[0], static_cast<unsigned char>((7 * 256 + 1 + 31 * f.a.fileid) % 256));
  EXPECT_TRUE(bytes(buf.begin(), buf.begin() + 44) == rule(f.a.fileid, 256, 44));

  opened t = open("note.txt");
  bytes tb(64);
  ASSERT_EQ(nx_read(&s, &t.fh, t.a.size, 7, tb.data(), 64, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(tb.begin(), tb.begin() + 5), "world");
}

TEST_F(read_sim, BusyAnswersOnTheLastRequestsOfABatchAreRetried) {
  opened f = open("media/movie.mkv");
  // The depth equals the number of READs, so the whole range goes out as one batch.
  s.opt.pipeline = 8;
  // The simulated server answers a batch from its last request, so these three land on
  // requests 8, 7 and 6; the read goes on from the sixth request.
  fault("jukebox", 3);
  const uint32_t count = 8 * 131072;
  bytes buf(count);
  ASSERT_EQ(nx_read(&s, &f.fh, f.a.size, 0, buf.data(), count, nullptr, nullptr), count)
      << s.last_err;
  EXPECT_TRUE(buf == rule(f.a.fileid, 0, count));
  // Three busy answers cost a single wait, since the batch is resumed once from its first busy
  // request. Requests 1 to 5 are kept and 6 to 8 sent again, hence 8 + 3 READs.
  EXPECT_EQ(sleeps(), std::vector<int>{50});
  EXPECT_EQ(reads(), 8 + 3);
}

TEST_F(read_sim, StaleHandleIsRecoveredThroughThePathOnce) {
  opened f = open("media/movie.mkv");
  s.opt.pipeline = 4;
  fault("stale", 1);
  int64_t lookups = nx_fake_count(PROG_NFS, NFS3_LOOKUP);
  nx_fh slot = f.fh;
  // Changing one byte makes slot differ from the live handle, so the memcmp below can only hold if
  // the recovery wrote to it.
  slot.d[slot.n - 1] ^= 0x5A; // whatever the reader held, the recovery writes the live handle
  nx_fh held = f.fh;
  const uint32_t count = 4 * 131072;
  bytes buf(count);
  ASSERT_EQ(nx_read(&s, &held, f.a.size, 0, buf.data(), count, "media/movie.mkv", &slot), count)
      << s.last_err;
  EXPECT_TRUE(buf == rule(f.a.fileid, 0, count));
  // One LOOKUP for each component of the path, media and then movie.mkv.
  EXPECT_EQ(nx_fake_count(PROG_NFS, NFS3_LOOKUP), lookups + 2);
  EXPECT_EQ(memcmp(slot.d, f.fh.d, f.fh.n), 0);

  // The second stale answer meets the handle that was just looked up again. The recovery is used
  // up for this call, so the read fails.
  fault("stale", 2);
  EXPECT_EQ(nx_read(&s, &f.fh, f.a.size, 0, buf.data(), 1000, "media/movie.mkv", nullptr),
            NX_ESTALE);
  EXPECT_STREQ(s.last_err, "READ: NFS3ERR_STALE");
}

TEST_F(read_sim, FaultsThatFailARead) {
  struct {
    const char *what;
    int code;
    const char *msg;
  } cases[] = {
      {"bad_count", NX_EPROTO, "READ: malformed reply"},
      {"garbage", NX_EPROTO, "reply XID mismatch"},
      {"drop", NX_ENET, "fake: connection to port 2049 refused"},
  };
  opened f = open("media/movie.mkv");
  s.opt.reconnect = 0; // with it on, a dropped call is sent again (reconnect tests)
  for (const auto &c : cases) {
    for (int depth : {1, 8}) {
      SCOPED_TRACE(testing::Message() << c.what << " depth " << depth);
      s.opt.pipeline = depth;
      fault(c.what, 1);
      bytes buf(1 << 20);
      EXPECT_EQ(nx_read(&s, &f.fh, f.a.size, 0, buf.data(), 1 << 20, "media/movie.mkv", nullptr),
                c.code);
      EXPECT_STREQ(s.last_err, c.msg);
      // Set back to 0 so that the second read shows the same session is still usable after the
      // failure.
      fault(c.what, 0);
      EXPECT_EQ(nx_read(&s, &f.fh, f.a.size, 0, buf.data(), 1 << 20, nullptr, nullptr), 1 << 20);
    }
  }
}

// Resolving succeeds for both names and the refusal comes from READ itself, as the message prefix
// shows: nx_read passes on the server's verdict without checking the file type first.
TEST_F(read_sim, DeniedFileDirectoryAndLink) {
  opened d = open("secret.bin");
  bytes buf(100);
  EXPECT_EQ(nx_read(&s, &d.fh, d.a.size, 0, buf.data(), 100, nullptr, nullptr), NX_EACCES);
  EXPECT_STREQ(s.last_err, "READ: NFS3ERR_ACCES");
  opened m = open("media");
  EXPECT_EQ(nx_read(&s, &m.fh, m.a.size, 0, buf.data(), 100, nullptr, nullptr), NX_EISDIR);
  EXPECT_STREQ(s.last_err, "READ: NFS3ERR_ISDIR");
}

TEST_F(read_sim, SymbolicLinks) {
  char *t = nullptr;
  ASSERT_EQ(nx_readlink(&s, "ln", &t), NX_OK) << s.last_err;
  EXPECT_STREQ(t, "media/movie.mkv");
  // On success the string belongs to the caller. On failure the pointer is set to null, which the
  // next call shows by overwriting the freed value.
  free(t);
  int64_t before = nx_fake_count(PROG_NFS, NFS3_READLINK);
  EXPECT_EQ(nx_readlink(&s, "note.txt", &t), NX_EINVAL);
  EXPECT_STREQ(s.last_err, "not a symbolic link");
  EXPECT_EQ(t, nullptr);
  // The type is known from the attributes of the lookup, so a regular file is refused without
  // sending a READLINK.
  EXPECT_EQ(nx_fake_count(PROG_NFS, NFS3_READLINK), before);
  EXPECT_EQ(nx_readlink(&s, "missing", &t), NX_ENOENT);
}

} // namespace
