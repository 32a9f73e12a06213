// Read-ahead through the scripted transport's lanes: what sequential, random and seeking
// patterns fetch, windows of two files at once, other calls meanwhile, replies out of
// order, the end of the file, at most four windows, and faults while READs are in flight,
// each compared with the same reads made without read-ahead.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

#include "client/read_support.h"

using namespace kvtest;

namespace {

constexpr uint32_t kRs = kRaReadSize; // READ size
constexpr int kWindow = kRaWindow;    // 8 READs
constexpr uint64_t kSize = kRaFileSize;

TEST(ReadAhead, SequentialReadsAreServedFromLargerReadsAhead) {
  for (int vers : {3, 4})
    for (uint32_t n : {32768u, 65536u, 262144u, 1000000u}) {
      SCOPED_TRACE(testing::Message() << "v" << vers << ", reads of " << n);
      ra_session ss(kWindow, true, vers);
      size_t reads = 0, most_waiting = 0;
      for (uint64_t off = 0; off < kSize; off += n, reads++) {
        ASSERT_EQ(ss.read(off, n), int64_t(std::min<uint64_t>(n, kSize - off))) << ss.s.last_err;
        most_waiting = std::max(most_waiting, ss.t.waiting_on(1));
      }
      // The first read goes alone and exactly as asked; everything after it on lane 1.
      ASSERT_GE(ss.t.ncalls(), 2u);
      EXPECT_EQ(ss.t.calls[0].lane, -1);
      EXPECT_EQ(read_of(ss.t.parsed(0)), rq(0, n < kRs ? n : kRs));
      EXPECT_EQ(ss.in_place_reads(), n <= kRs ? 1u : size_t((n + kRs - 1) / kRs));
      for (size_t i = ss.in_place_reads(); i < ss.t.ncalls(); i++)
        EXPECT_EQ(ss.t.calls[i].lane, 1);
      // Nothing beyond the file, no byte asked twice, at most a window in flight.
      for (const read_req &r : reads_of(ss.t))
        EXPECT_LE(r.off + r.count, kSize);
      EXPECT_EQ(ss.asked(), kSize);
      EXPECT_LE(most_waiting, size_t(kWindow / kRs));
      EXPECT_EQ(ss.s.rpcs, int64_t(ss.t.ncalls()));
      EXPECT_GE(ss.s.ra_hits, int64_t(reads) - 3);
      EXPECT_GT(ss.s.ra_prefetched, 0);
      EXPECT_TRUE(ss.t.dropped_lanes.empty());
    }
}

TEST(ReadAhead, RandomReadsFetchWhatIsAskedAndNothingMore) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> offs;
  for (int i = 0; i < 200; i++)
    offs.push_back(rng() % (kSize - 262144));
  ra_session on, off(0);
  for (uint64_t o : offs) {
    ASSERT_EQ(on.read(o, 262144), 262144) << on.s.last_err;
    ASSERT_EQ(off.read(o, 262144), 262144) << off.s.last_err;
  }
  EXPECT_EQ(reads_of(on.t), reads_of(off.t));
  EXPECT_EQ(on.s.rpcs, off.s.rpcs);
  EXPECT_EQ(on.s.ra_prefetched, 0);
  EXPECT_EQ(on.t.waiting_on(1), 0u);
}

// Demuxers step back a little and read from two nearby places: reads that start inside
// what is fetched or in flight are served from it; a read elsewhere gives the window up.
TEST(ReadAhead, SeeksInsideTheWindowHitAndOutsideDropIt) {
  ra_session ss;
  struct step {
    uint64_t off;
    uint32_t n;
    bool in_place; // sent apart from the window
  };
  const std::vector<step> steps = {{0, 65536, true},        {65536, 65536, false},
                                   {131072, 65536, false},  {100000, 20000, false}, // back inside
                                   {400000, 65536, false},  // ahead, inside what is in flight
                                   {150000, 30000, false},  // the other nearby place
                                   {3000000, 65536, true},  // far away: the window goes
                                   {3065536, 65536, false}, // sequential again: a new window
                                   {3131072, 65536, false}};
  for (const step &st : steps) {
    SCOPED_TRACE(st.off);
    size_t before = ss.in_place_reads();
    ASSERT_EQ(ss.read(st.off, st.n), int64_t(st.n)) << ss.s.last_err;
    EXPECT_EQ(ss.in_place_reads() - before, st.in_place ? 1u : 0u);
  }
  EXPECT_EQ(ss.t.dropped_lanes, std::vector<int>{1}); // the far seek, with READs in flight
  EXPECT_EQ(ss.s.ra_hits, 5);
}

// Two files read in turn keep a window each, on lanes of their own.
TEST(ReadAhead, TwoFilesReadAlternatelyKeepTheirWindows) {
  ra_session ss;
  const nx_fh other = make_fh("file-2");
  const bytes other_bytes(other.d, other.d + other.n);
  constexpr uint64_t kShift = 5000;
  responder plain = file_server(kSize);
  ss.t.fallback = [&](const parsed_call &c, const bytes &req) {
    read_req r = read_args(c);
    if (r.fh != other_bytes) return plain(c, req);
    uint32_t got = static_cast<uint32_t>(std::min<uint64_t>(r.count, kSize - r.off));
    return answer{
        TX_OK, cat(accepted(c.xid), read_body(r.off + kShift, got, r.off + got >= kSize)), {}};
  };
  for (uint64_t off = 0; off < 2000000; off += 65536) {
    ASSERT_EQ(ss.read(off, 65536), 65536) << ss.s.last_err;
    bytes buf(65536);
    ASSERT_EQ(nx_read(&ss.s, &other, kSize, off, buf.data(), 65536, nullptr, nullptr), 65536);
    EXPECT_TRUE(buf == expected(off + kShift, 65536));
  }
  std::map<int, std::set<bytes>> fh_by_lane;
  for (const auto &c : ss.t.calls)
    if (c.lane >= 0) fh_by_lane[c.lane].insert(read_args(parse_call(c.req)).fh);
  EXPECT_EQ(fh_by_lane, (std::map<int, std::set<bytes>>{{1, {kFileBytes}}, {2, {other_bytes}}}));
  EXPECT_EQ(ss.in_place_reads(), 2u);
  EXPECT_TRUE(ss.t.dropped_lanes.empty());
}

// A call made between reads is answered at once: nothing on the lane is read first, and
// the window carries on afterwards.
TEST(ReadAhead, OtherCallsBetweenReadsDoNotWaitForTheWindow) {
  ra_session ss;
  ASSERT_EQ(ss.read(0, 65536), 65536);
  ASSERT_EQ(ss.read(65536, 65536), 65536);
  const size_t waiting = ss.t.waiting_on(1);
  ASSERT_GT(waiting, 0u);
  nx_attr fa = make_attr(NF3REG, kSize);
  ss.t.ok(getattr_ok(fa));
  nx_attr got{};
  ASSERT_EQ(getattr(&ss.s, &kFile, &got), NX_OK) << ss.s.last_err;
  EXPECT_EQ(got.size, kSize);
  EXPECT_EQ(ss.t.calls.back().lane, -1);
  EXPECT_EQ(ss.t.waiting_on(1), waiting);
  const int64_t hits = ss.s.ra_hits;
  ASSERT_EQ(ss.read(131072, 65536), 65536);
  EXPECT_EQ(ss.s.ra_hits, hits + 1);
  EXPECT_EQ(ss.in_place_reads(), 1u);
}

TEST(ReadAhead, RepliesOutOfOrderLandInTheirChunks) {
  for (bool newest_first : {true, false}) {
    ra_session ss;
    std::mt19937 rng(5);
    ss.t.pick = [&](const std::vector<size_t> &v) {
      return newest_first ? v.size() - 1 : size_t(rng() % v.size());
    };
    for (uint64_t off = 0; off < kSize; off += 50000)
      ASSERT_EQ(ss.read(off, 50000), int64_t(std::min<uint64_t>(50000, kSize - off)))
          << ss.s.last_err;
    EXPECT_EQ(ss.asked(), kSize);
  }
}

TEST(ReadAhead, EndOfFileEndsTheWindowAndReadsBeyondSendNothing) {
  constexpr uint64_t kSmall = 300000;
  ra_session ss;
  ss.t.fallback = file_server(kSmall);
  uint64_t total = 0;
  for (uint64_t off = 0; off < kSmall; off += 65536) {
    int64_t r = ss.read(off, 65536, kSmall);
    ASSERT_GT(r, 0) << ss.s.last_err;
    total += uint64_t(r);
  }
  EXPECT_EQ(total, kSmall);
  const size_t calls = ss.t.ncalls();
  EXPECT_EQ(ss.read(kSmall, 65536, kSmall), 0);
  EXPECT_EQ(ss.read(kSmall + 5, 65536, kSmall), 0);
  EXPECT_EQ(ss.t.ncalls(), calls);
  EXPECT_EQ(ss.asked(), kSmall);
  // A file whose server says eof before the size taken at open: the read ends there.
  ra_session shrunk;
  shrunk.t.fallback = file_server(200000);
  EXPECT_EQ(shrunk.read(0, 65536, kSmall), 65536);
  EXPECT_EQ(shrunk.read(65536, 65536, kSmall), 65536);
  EXPECT_EQ(shrunk.read(131072, 131072, kSmall), 200000 - 131072);
}

// Four files streamed in turn keep a window each; a fifth takes the window (and lane) of
// the one read least recently. Closing gives a window up.
TEST(ReadAhead, AtMostFourWindowsAndCloseReleasesOne) {
  ra_session ss;
  std::vector<nx_fh> files;
  for (int i = 0; i < 5; i++)
    files.push_back(make_fh("file-" + std::to_string(i)));
  auto read_file = [&](const nx_fh &f, uint64_t off) {
    bytes buf(65536);
    ASSERT_EQ(nx_read(&ss.s, &f, kSize, off, buf.data(), 65536, nullptr, nullptr), 65536);
    EXPECT_TRUE(buf == expected(off, 65536));
  };
  uint64_t most = 0;
  for (uint64_t off = 0; off < 1000000; off += 65536)
    for (int i = 0; i < 4; i++) {
      read_file(files[size_t(i)], off);
      most = std::max(most, ss.waiting_bytes());
    }
  EXPECT_LE(most, uint64_t(NX_LANES) * kWindow);
  EXPECT_GE(ss.s.ra_hits, 4 * (1000000 / 65536 - 1) - 4);
  std::map<int, std::set<bytes>> fh_by_lane;
  for (const auto &c : ss.t.calls)
    if (c.lane >= 0) fh_by_lane[c.lane].insert(read_args(parse_call(c.req)).fh);
  ASSERT_EQ(fh_by_lane.size(), 4u);
  for (const auto &[lane, fhs] : fh_by_lane)
    EXPECT_EQ(fhs.size(), 1u) << lane;
  EXPECT_TRUE(ss.t.dropped_lanes.empty());
  // The fifth file: file-0 was read least recently and gives its window up.
  const int lane0 = [&] {
    for (const auto &[lane, fhs] : fh_by_lane)
      if (fhs.count(bytes(files[0].d, files[0].d + files[0].n))) return lane;
    return 0;
  }();
  read_file(files[4], 0);
  EXPECT_EQ(ss.t.dropped_lanes, std::vector<int>{lane0});
  read_file(files[4], 65536);
  EXPECT_EQ(ss.t.calls.back().lane, lane0);
  EXPECT_EQ(read_args(parse_call(ss.t.calls.back().req)).fh,
            bytes(files[4].d, files[4].d + files[4].n));

  ra_session one;
  ASSERT_EQ(one.read(0, 65536), 65536);
  ASSERT_EQ(one.read(65536, 65536), 65536);
  ASSERT_GT(one.t.waiting_on(1), 0u);
  nx_ra_forget(&one.s, &kFile);
  EXPECT_EQ(one.t.dropped_lanes, std::vector<int>{1});
  EXPECT_EQ(one.t.waiting_on(1), 0u);
}

TEST(ReadAhead, TransportsThatAnswerInPlaceReadAsWithout) {
  ra_session on(kWindow, false), off(0, false);
  for (uint64_t o : {0ull, 65536ull, 131072ull, 2000000ull, 2065536ull}) {
    ASSERT_EQ(on.read(o, 65536), 65536);
    ASSERT_EQ(off.read(o, 65536), 65536);
  }
  EXPECT_EQ(reads_of(on.t), reads_of(off.t));
  EXPECT_EQ(on.s.rpcs, off.s.rpcs);
  EXPECT_EQ(on.s.ra, nullptr);
}

// ---- Faults while READs are in flight --------------------------------------------------

constexpr uint64_t kFaultAt = 1048576 + 5000;

struct outcome {
  std::vector<int64_t> results;
  std::vector<bytes> data;
  std::vector<bytes> handles; // the open-file record's handle after each read
  bool operator==(const outcome &) const = default;
};

struct fault_case {
  const char *name;
  // Installs the server's behaviour; `lane_of` tells the lane of the call being answered.
  std::function<void(ra_session &, std::function<int()> lane_of)> arm;
  bool same_failure_text; // the failure recorded last is also the same
  bool v3_only = false;   // scripts calls other than READ in v3's terms
};

bool covers(const read_req &r, uint64_t at) {
  return r.off <= at && at < r.off + r.count;
}

outcome run_fault(const fault_case &fc, int window, int vers, std::string *last_err) {
  ra_session ss(window, true, vers);
  fc.arm(ss, [&ss] { return ss.t.calls[ss.t.current].lane; });
  outcome o;
  nx_fh slot = kFile;
  for (uint64_t off = 0; off < 2097152; off += 65536) {
    bytes buf(65536);
    const nx_fh fh = slot;
    int64_t r = nx_read(&ss.s, &fh, kSize, off, buf.data(), 65536, "f", &slot);
    o.results.push_back(r);
    buf.resize(r > 0 ? size_t(r) : 0);
    o.data.push_back(buf);
    o.handles.emplace_back(slot.d, slot.d + slot.n);
  }
  *last_err = std::to_string(ss.s.last_code) + " " + ss.s.last_err;
  // With a window, the fault met a READ that was in flight ahead of the reads.
  if (window) {
    bool met = false;
    for (const auto &c : ss.t.calls) {
      const std::optional<read_req> r = read_of(parse_call(c.req));
      met |= c.lane > 0 && r && r->off + r->count > kFaultAt - 4096;
    }
    EXPECT_TRUE(met) << fc.name;
  }
  return o;
}

TEST(ReadAheadFaults, InFlightFaultsGiveTheResultOfReadingWithout) {
  const nx_fh fresh = make_fh("file-new");
  const bytes fresh_bytes(fresh.d, fresh.d + fresh.n);
  constexpr uint64_t kNewContent = 99;
  // Answers READs from the file with one fault at kFaultAt.
  auto with = [](std::function<std::optional<answer>(const parsed_call &, const read_req &)> f) {
    return [f](ra_session &ss, std::function<int()>) {
      responder plain = file_server(kSize);
      ss.t.fallback = [f, plain](const parsed_call &c, const bytes &req) {
        if (c.proc == NFS3_READ)
          if (auto a = f(c, read_args(c))) return *a;
        return plain(c, req);
      };
    };
  };
  auto status_at = [&](uint32_t st, int times) {
    auto left = std::make_shared<int>(times);
    return with([st, left](const parsed_call &c, const read_req &r) -> std::optional<answer> {
      if (!covers(r, kFaultAt) || *left == 0) return {};
      --*left;
      return answer{TX_OK, cat(accepted(c.xid), nfs_err(st)), {}};
    });
  };
  auto short_at = [&](bool zero) {
    return with([zero](const parsed_call &c, const read_req &r) -> std::optional<answer> {
      if (!covers(r, kFaultAt)) return {};
      uint32_t got = zero ? 0 : uint32_t(kFaultAt - r.off);
      return answer{TX_OK, cat(accepted(c.xid), read_body(r.off, got, false)), {}};
    });
  };
  const std::vector<fault_case> cases = {
      {"jukebox twice", status_at(NFS3ERR_JUKEBOX, 2), false},
      {"jukebox always", status_at(NFS3ERR_JUKEBOX, -1), true},
      {"io error", status_at(NFS3ERR_IO, -1), true},
      {"short without eof", short_at(false), true},
      {"nothing without eof", short_at(true), true},
      {"lane connection lost",
       [](ra_session &ss, std::function<int()> lane_of) {
         responder plain = file_server(kSize);
         auto once = std::make_shared<bool>(true);
         ss.t.fallback = [=](const parsed_call &c, const bytes &req) {
           if (lane_of() > 0 && *once && covers(read_args(c), kFaultAt)) {
             *once = false;
             return answer{TX_ENET, {}, "connection reset"};
           }
           return plain(c, req);
         };
       },
       true},
      {"stale handle, path resolves again",
       [&](ra_session &ss, std::function<int()>) {
         nx_attr fa = make_attr(NF3REG, kSize);
         ss.t.fallback = [=](const parsed_call &c, const bytes &) {
           if (c.proc == NFS3_LOOKUP)
             return answer{TX_OK, cat(accepted(c.xid), lookup_ok(fresh, &fa)), {}};
           read_req r = read_args(c);
           if (r.fh == fresh_bytes) {
             uint32_t got = uint32_t(std::min<uint64_t>(r.count, kSize - r.off));
             return answer{
                 TX_OK, cat(accepted(c.xid), read_body(r.off + kNewContent, got, false)), {}};
           }
           // The old handle no longer reaches the file's second MiB: whoever asks there
           // first, the window ahead or the read itself, is told it is stale.
           if (r.off + r.count > 1048576)
             return answer{TX_OK, cat(accepted(c.xid), nfs_err(NFS3ERR_STALE)), {}};
           uint32_t got = uint32_t(std::min<uint64_t>(r.count, kSize - r.off));
           return answer{TX_OK, cat(accepted(c.xid), read_body(r.off, got, false)), {}};
         };
       },
       true, true},
  };
  for (int vers : {3, 4})
    for (const fault_case &fc : cases) {
      if (vers == 4 && fc.v3_only) continue;
      SCOPED_TRACE(testing::Message() << "v" << vers << ": " << fc.name);
      std::string err_off, err_on;
      outcome without = run_fault(fc, 0, vers, &err_off);
      outcome with_ra = run_fault(fc, kWindow, vers, &err_on);
      EXPECT_EQ(with_ra.results, without.results);
      EXPECT_TRUE(with_ra.data == without.data);
      EXPECT_EQ(with_ra.handles, without.handles);
      if (fc.same_failure_text) EXPECT_EQ(err_on, err_off);
    }
}

// The log: one debug line per READ, on the lanes as in place, and a lane lost mid-stream
// as a warning with its reconnect, while nothing fails.
TEST(ReadAheadLog, EveryCallHasItsLineAndALostLaneIsAWarning) {
  struct sink {
    std::vector<std::pair<int, std::string>> lines;
    static void cb(int level, const char *line, void *arg) {
      static_cast<sink *>(arg)->lines.emplace_back(level, line);
    }
    size_t count(int level, const std::string &part) const {
      size_t n = 0;
      for (const auto &l : lines)
        n += l.first == level && l.second.find(part) != std::string::npos;
      return n;
    }
  } log;
  ASSERT_TRUE(nx_log_set(sink::cb, &log, NX_LOG_DEBUG));
  ra_session ss;
  responder plain = file_server(kSize);
  auto once = std::make_shared<bool>(true);
  ss.t.fallback = [&ss, once, plain](const parsed_call &c, const bytes &req) {
    if (ss.t.calls[ss.t.current].lane > 0 && *once && covers(read_args(c), kFaultAt)) {
      *once = false;
      return answer{TX_ENET, {}, "connection reset"};
    }
    return plain(c, req);
  };
  for (uint64_t off = 0; off < kSize; off += 65536)
    ASSERT_EQ(ss.read(off, 65536), int64_t(std::min<uint64_t>(65536, kSize - off)))
        << ss.s.last_err;
  nx_log_set(nullptr, nullptr, 0);
  EXPECT_FALSE(*once) << "the fault was met";
  EXPECT_EQ(log.count(NX_LOG_DEBUG, "call NFSPROC3_READ xid="), ss.t.ncalls());
  // Each call sent ends in a reply, or in a line that says it was lost or given up.
  const size_t lost = log.count(NX_LOG_DEBUG, "lost with its connection, sent again");
  EXPECT_GE(lost, 1u);
  EXPECT_EQ(log.count(NX_LOG_DEBUG, "NFS3_OK") + lost + log.count(NX_LOG_DEBUG, "given up"),
            ss.t.ncalls());
  EXPECT_EQ(log.count(NX_LOG_WARN, "connection to 127.0.0.1 port 2049 lost: connection reset"), 1u);
  EXPECT_EQ(log.count(NX_LOG_WARN, "reconnected to 127.0.0.1 port 2049"), 1u);
  EXPECT_EQ(log.count(NX_LOG_ERROR, ""), 0u);
}

} // namespace
