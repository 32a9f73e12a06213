// Reading against the real server: random ranges of files byte-exact against the local
// copies at pipeline depths 1, 8 and 32 and several READ sizes, reads that cross or start
// at the end of a file, and READLINK of the test tree's symbolic links.
#include <unistd.h>

#include <random>

#include "client_server/real_session.h"

namespace {

using kvtest::real_server_env;
using kvtest::real_sess;
using kvtest::slurp;

struct open_file {
  std::string rel;
  nx_fh fh{};
  nx_attr a{};
  std::string local;
};

open_file open_remote(real_sess &rs, const std::string &rel) {
  open_file f;
  f.rel = rel;
  EXPECT_EQ(nx_resolve(&rs.s, rel.c_str(), &f.fh, &f.a), NX_OK) << rel << ": " << rs.err();
  f.local = slurp(real_server_env().local(rel));
  EXPECT_EQ(f.a.size, f.local.size()) << rel;
  return f;
}

struct pipeline_case {
  int depth;
  int rsize; // 0: the READ size FSINFO implies
};

void PrintTo(const pipeline_case &c, std::ostream *os) {
  *os << "depth " << c.depth << ", READ size "
      << (c.rsize ? std::to_string(c.rsize) : "from FSINFO");
}

class RealReadPipeline : public ::testing::TestWithParam<pipeline_case> {};

TEST_P(RealReadPipeline, RandomRangesAreByteExact) {
  KV_REQUIRE_REAL_SERVER();
  const pipeline_case c = GetParam();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  rs.s.opt.pipeline = c.depth;
  rs.s.opt.rsize_override = c.rsize;
  const uint64_t rsz = nx_rsize(&rs.s);
  std::vector<open_file> files;
  for (const char *rel : {"files/f3m.bin", "files/f1m_plus.bin", "files/f65537.bin",
                          "files/f4097.bin", "nested/a/mid.bin"})
    files.push_back(open_remote(rs, rel));
  ASSERT_FALSE(HasFailure());
  std::mt19937_64 rng(0x5eed0000u + static_cast<unsigned>(c.depth * 7 + c.rsize));
  std::vector<char> buf;
  for (int i = 0; i < 40; i++) {
    const open_file &f = files[rng() % files.size()];
    const uint64_t size = f.a.size;
    uint64_t off = rng() % size;
    uint32_t count = static_cast<uint32_t>(1 + rng() % (i % 4 == 0 ? 2 * size : 300000));
    buf.assign(count, '\x5a');
    int64_t before = rs.s.rpcs;
    int64_t got = nx_read(&rs.s, &f.fh, size, off, buf.data(), count, f.rel.c_str(), nullptr);
    const uint64_t want = std::min<uint64_t>(count, size - off);
    ASSERT_EQ(got, static_cast<int64_t>(want))
        << f.rel << " off " << off << " count " << count << ": " << rs.err();
    ASSERT_TRUE(memcmp(buf.data(), f.local.data() + off, want) == 0)
        << f.rel << " off " << off << " count " << count;
    // Bytes past the result are left alone.
    for (uint64_t k = want; k < count && k < want + 64; k++)
      ASSERT_EQ(buf[k], '\x5a');
    // One READ per rsize piece: the server never answered short.
    EXPECT_EQ(rs.s.rpcs - before, static_cast<int64_t>((want + rsz - 1) / rsz))
        << f.rel << " off " << off << " count " << count;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, RealReadPipeline,
                         ::testing::Values(pipeline_case{1, 0}, pipeline_case{8, 0},
                                           pipeline_case{32, 0}, pipeline_case{1, 4096},
                                           pipeline_case{8, 4096}, pipeline_case{32, 4096},
                                           pipeline_case{32, 32768}, pipeline_case{8, 1000}),
                         [](const auto &info) {
                           return "depth" + std::to_string(info.param.depth) + "_rsize" +
                                  std::to_string(info.param.rsize);
                         });

// Read-ahead against the real server: sequential reads of several sizes, seeks inside
// and outside the window, two nearby places in turn and two files alternately, each read
// byte-exact against the local copy.
struct readahead_case {
  int window;
  int rsize; // 0: the READ size FSINFO implies
};

void PrintTo(const readahead_case &c, std::ostream *os) {
  *os << "window " << c.window << ", READ size " << c.rsize;
}

class RealReadAhead : public ::testing::TestWithParam<readahead_case> {};

TEST_P(RealReadAhead, PatternsAreByteExact) {
  KV_REQUIRE_REAL_SERVER();
  const readahead_case c = GetParam();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  rs.s.opt.readahead = c.window;
  rs.s.opt.rsize_override = c.rsize;
  open_file big = open_remote(rs, "files/f3m.bin"), other = open_remote(rs, "files/f1m_plus.bin");
  ASSERT_FALSE(HasFailure());
  std::vector<char> buf;
  auto check = [&](const open_file &f, uint64_t off, uint32_t count) {
    buf.assign(count, '\x5a');
    int64_t got = nx_read(&rs.s, &f.fh, f.a.size, off, buf.data(), count, f.rel.c_str(), nullptr);
    const uint64_t want = off >= f.a.size ? 0 : std::min<uint64_t>(count, f.a.size - off);
    ASSERT_EQ(got, static_cast<int64_t>(want)) << f.rel << " off " << off << ": " << rs.err();
    ASSERT_TRUE(memcmp(buf.data(), f.local.data() + off, want) == 0) << f.rel << " off " << off;
  };
  for (uint32_t n : {32768u, 65536u, 262144u, 1048576u})
    for (uint64_t off = 0; off < big.a.size; off += n) check(big, off, n);
  std::mt19937_64 rng(0x7ead0000u + static_cast<unsigned>(c.window));
  uint64_t at = 0;
  for (int i = 0; i < 60; i++) {
    switch (i % 4) {
    case 0: at = rng() % big.a.size; break;             // anywhere
    case 1: at += 40000; break;                         // on
    case 2: at = at > 30000 ? at - 30000 : 0; break;    // a step back
    case 3: at += 1 + rng() % 3000000; break;           // ahead, inside or past the window
    }
    if (at >= big.a.size) at = big.a.size - 1;
    check(big, at, 1 + static_cast<uint32_t>(rng() % 200000));
    check(big, (at + 700000) % big.a.size, 50000); // the other nearby place
  }
  for (uint64_t off = 0; off < other.a.size; off += 65536) {
    check(other, off, 65536);
    check(big, off, 65536);
  }
  EXPECT_GT(rs.s.ra_hits, 0);
  EXPECT_GT(rs.s.ra_prefetched, 0);
}

// A viewer scrubbing (seeks, each followed by 1 MiB in 64 KiB reads) and a player reading
// the index first (64 KiB at the front, the end advised and read, then front to back),
// byte-exact against the local copy.
TEST_P(RealReadAhead, ScrubAndIndexFirstAreByteExact) {
  KV_REQUIRE_REAL_SERVER();
  const readahead_case c = GetParam();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  rs.s.opt.readahead = c.window;
  rs.s.opt.rsize_override = c.rsize;
  open_file big = open_remote(rs, "files/f3m.bin");
  ASSERT_FALSE(HasFailure());
  const uint64_t size = big.a.size;
  std::vector<char> buf;
  auto check = [&](uint64_t off, uint32_t count) {
    buf.assign(count, '\x5a');
    int64_t got = nx_read(&rs.s, &big.fh, size, off, buf.data(), count, big.rel.c_str(), nullptr);
    const uint64_t want = off >= size ? 0 : std::min<uint64_t>(count, size - off);
    ASSERT_EQ(got, static_cast<int64_t>(want)) << "off " << off << ": " << rs.err();
    ASSERT_TRUE(memcmp(buf.data(), big.local.data() + off, want) == 0) << "off " << off;
  };
  std::mt19937_64 rng(0x5c2b0000u + static_cast<unsigned>(c.window));
  for (int step = 0; step < 12; step++) {
    const uint64_t at = rng() % size;
    for (uint64_t off = at; off < at + (1 << 20) && off < size; off += 65536)
      check(off, 65536);
  }
  const int64_t hits = rs.s.ra_hits;
  constexpr uint64_t kTail = 1 << 20;
  ASSERT_EQ(nx_ra_advise(&rs.s, &big.fh, size, size - kTail, kTail), NX_OK);
  check(0, 65536);
  check(size - kTail, kTail);
  for (uint64_t off = 65536; off < size; off += 65536)
    check(off, 65536);
  EXPECT_GT(rs.s.ra_hits, hits);
}

INSTANTIATE_TEST_SUITE_P(Windows, RealReadAhead,
                         ::testing::Values(readahead_case{65536, 0}, readahead_case{1 << 20, 32768},
                                           readahead_case{8 << 20, 0},
                                           readahead_case{32 << 20, 131072}),
                         [](const auto &info) {
                           return "window" + std::to_string(info.param.window) + "_rsize" +
                                  std::to_string(info.param.rsize);
                         });

// Forwards to the socket transport and records how each batch went out, and whether every
// reply slot of a callv holds the reply to the request of that slot.
struct recording_tx {
  nx_tx outer{};
  nx_tx *inner = nx_tx_sockets();
  int calls = 0;
  std::vector<int> batches; // k of every callv
  int slot_mismatches = 0;

  recording_tx() {
    outer.ctx = this;
    outer.call = [](nx_tx *t, nx_xfer *x, nx_call *c) {
      auto *self = static_cast<recording_tx *>(t->ctx);
      self->calls++;
      self->inner->secure = t->secure;
      return self->inner->call(self->inner, x, c);
    };
    outer.callv = [](nx_tx *t, nx_xfer *x, nx_call *c, int k) {
      auto *self = static_cast<recording_tx *>(t->ctx);
      self->batches.push_back(k);
      self->inner->secure = t->secure;
      int r = self->inner->callv(self->inner, x, c, k);
      for (int i = 0; r == 0 && i < k; i++)
        if (c[i].rep.n < 4 || memcmp(c[i].rep.p, c[i].req.p, 4) != 0) self->slot_mismatches++;
      return r;
    };
    outer.secure = 1;
  }
  ~recording_tx() { inner->destroy(inner); }
  recording_tx(const recording_tx &) = delete;
  recording_tx &operator=(const recording_tx &) = delete;
};

struct batch_case {
  int depth;
  int rsize;
  uint32_t count;
  std::vector<int> batches; // k of each callv
  int calls;                // single calls (a lone request of a batch or depth 1)
};

TEST(RealRead, BatchesGoThroughCallvWithRepliesInTheirSlots) {
  KV_REQUIRE_REAL_SERVER();
  const batch_case cases[] = {
      {8, 32768, 1 << 20, {8, 8, 8, 8}, 0},
      {32, 4096, 1 << 20, {32, 32, 32, 32, 32, 32, 32, 32}, 0},
      {32, 4096, 140000, {32, 3}, 0},      // 34 full requests and a short one
      {8, 65536, 65537, {2}, 0},           // 65536 + 1
      {8, 0, 3 * (1 << 20) + 123, {4}, 0}, // the FSINFO READ size (1 MiB on ganesha)
      {1, 4096, 20000, {}, 5},
      {100, 4096, 1 << 20, {32, 32, 32, 32, 32, 32, 32, 32}, 0}, // depth capped at 32
      {0, 4096, 20000, {}, 5},                                   // and raised to 1
      {8, 4096, 4096, {}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " rsize " + std::to_string(c.rsize) +
                 " count " + std::to_string(c.count));
    recording_tx rec;
    real_sess rs;
    rs.s.tx->destroy(rs.s.tx);
    rs.s.tx = &rec.outer;
    rs.s.own_tx = 0;
    rs.secure = 1;
    ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
    rs.s.opt.pipeline = c.depth;
    rs.s.opt.rsize_override = c.rsize;
    open_file f = open_remote(rs, "files/f3m.bin");
    ASSERT_GE(f.a.size, c.count);
    rec.calls = 0;
    rec.batches.clear();
    std::string buf(c.count, '\0');
    int64_t got = nx_read(&rs.s, &f.fh, f.a.size, 0, buf.data(), c.count, f.rel.c_str(), nullptr);
    ASSERT_EQ(got, static_cast<int64_t>(c.count)) << rs.err();
    EXPECT_TRUE(buf == f.local.substr(0, c.count));
    EXPECT_EQ(rec.batches, c.batches);
    EXPECT_EQ(rec.calls, c.calls);
    EXPECT_EQ(rec.slot_mismatches, 0);
    nx_umount(&rs.s);
  }
}

TEST(RealRead, WholeFilesAtEveryDepth) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  rs.s.opt.rsize_override = 65536;
  for (const char *rel :
       {"files/f3m.bin", "files/f32768.bin", "files/f4096.bin", "files/one.bin"}) {
    open_file f = open_remote(rs, rel);
    for (int depth : {1, 8, 32}) {
      rs.s.opt.pipeline = depth;
      std::string buf(f.local.size(), '\0');
      int64_t got = nx_read(&rs.s, &f.fh, f.a.size, 0, buf.data(),
                            static_cast<uint32_t>(buf.size()), rel, nullptr);
      ASSERT_EQ(got, static_cast<int64_t>(f.local.size()))
          << rel << " depth " << depth << ": " << rs.err();
      EXPECT_TRUE(buf == f.local) << rel << " depth " << depth;
    }
  }
}

TEST(RealRead, AcrossAndAtTheEndOfAFile) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  rs.s.opt.rsize_override = 4096;
  open_file f = open_remote(rs, "files/f4097.bin");
  char buf[10000];
  struct end_case {
    uint64_t size_given; // the size the caller believes the file has
    uint64_t off;
    uint32_t count;
    int64_t want;
    int64_t rpcs;
  };
  const end_case cases[] = {
      {4097, 4000, 1000, 97, 1}, // crosses the end
      {4097, 4096, 5000, 1, 1},  // the last byte only
      {4097, 0, 10000, 4097, 2}, // a whole file smaller than the buffer
      {4097, 4097, 100, 0, 0},   // at the end: nothing is sent
      {4097, 9000, 100, 0, 0},   // past the end
      {4097, 100, 0, 0, 0},      // count 0
      {9000, 4000, 3000, 97, 1}, // server's eof ends a read the caller thought longer
      {9000, 4097, 3000, 0, 1},  // the server answers 0 bytes with eof
      {4097, UINT64_MAX - 10, 100, 0, 0},
  };
  for (const auto &c : cases) {
    memset(buf, 0x5a, sizeof buf);
    int64_t before = rs.s.rpcs;
    int64_t got = nx_read(&rs.s, &f.fh, c.size_given, c.off, buf, c.count, f.rel.c_str(), nullptr);
    EXPECT_EQ(got, c.want) << "off " << c.off << " count " << c.count << ": " << rs.err();
    EXPECT_EQ(rs.s.rpcs - before, c.rpcs) << "off " << c.off << " count " << c.count;
    if (got > 0) EXPECT_EQ(memcmp(buf, f.local.data() + c.off, static_cast<size_t>(got)), 0);
    if (got >= 0 && static_cast<size_t>(got) < sizeof buf)
      EXPECT_EQ(static_cast<unsigned char>(buf[got]), 0x5a);
  }
  open_file empty = open_remote(rs, "files/empty.bin");
  int64_t before = rs.s.rpcs;
  EXPECT_EQ(nx_read(&rs.s, &empty.fh, 0, 0, buf, 100, empty.rel.c_str(), nullptr), 0);
  EXPECT_EQ(rs.s.rpcs, before);
}

TEST(RealRead, ReadingAFolderHandleFailsWithTheServersStatus) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  nx_fh fh{};
  ASSERT_EQ(nx_resolve(&rs.s, "nested", &fh, nullptr), NX_OK) << rs.err();
  char buf[100];
  int64_t got = nx_read(&rs.s, &fh, 4096, 0, buf, sizeof buf, "nested", nullptr);
  EXPECT_EQ(got, NX_EISDIR) << rs.err();
  EXPECT_STREQ(rs.s.last_err, "READ: NFS3ERR_ISDIR");
}

TEST(RealReadlink, TargetsMatchTheDisk) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  for (const char *rel : {"links/to_file", "links/to_dir", "links/dangling"}) {
    char local[4096];
    ssize_t n = readlink(real_server_env().local(rel).c_str(), local, sizeof local);
    ASSERT_GT(n, 0) << rel;
    char *target = nullptr;
    ASSERT_EQ(nx_readlink(&rs.s, rel, &target), NX_OK) << rel << ": " << rs.err();
    EXPECT_EQ(std::string(target), std::string(local, static_cast<size_t>(n))) << rel;
    free(target);
  }
  char *target = reinterpret_cast<char *>(1);
  int64_t before = rs.s.rpcs;
  EXPECT_EQ(nx_readlink(&rs.s, "files/hello.txt", &target), NX_EINVAL);
  EXPECT_EQ(target, nullptr);
  EXPECT_STREQ(rs.s.last_err, "not a symbolic link");
  EXPECT_EQ(rs.s.rpcs - before, 2) << "the LOOKUPs of the path and no READLINK";
  // The link's own attributes, not its target's.
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&rs.s, "links/to_file", &fh, &a), NX_OK);
  EXPECT_EQ(a.type, 5u);
  EXPECT_EQ(a.size, 18u);
}

} // namespace
