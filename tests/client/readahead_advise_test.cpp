// Advised ranges and the statistics view of read-ahead through the scripted transport's
// lanes: ranges outside, inside and overlapping the window, cut at the end of the file and
// to the window's memory, at most four per file, faults while their READs are in flight,
// and what the statistics say of a window; the faults and the statistics over NFS v4.0 too.
#include <gtest/gtest.h>

#include <memory>

#include "client/read_support.h"

using namespace kvtest;

namespace {

constexpr uint32_t kRs = kRaReadSize;
constexpr int kWindow = kRaWindow;
constexpr uint64_t kSize = kRaFileSize;

uint64_t total(const std::vector<read_req> &v) {
  uint64_t n = 0;
  for (const read_req &r : v)
    n += r.count;
  return n;
}

// The index at the end: advised after the first read, fetched at once on the file's lane
// without waiting, then read from what came; the window at the front starts as if the
// end had not been read at all.
TEST(ReadAheadAdvise, ARangeOutsideTheWindowIsFetchedAtOnceAndServesItsReads) {
  for (int vers : {3, 4}) {
    SCOPED_TRACE(vers);
    ra_session ss(kWindow, true, vers);
    ASSERT_EQ(ss.read(0, 65536), 65536);
    const size_t mark = ss.t.ncalls();
    const uint64_t tail = kSize - 300000;
    ASSERT_EQ(ss.advise(tail, 300000), NX_OK);
    const std::vector<read_req> sent = ss.reads_since(mark);
    ASSERT_EQ(sent, (std::vector<read_req>{rq(tail, kRs), rq(tail + kRs, kRs),
                                           rq(tail + 2 * kRs, 300000 - 2 * kRs)}));
    EXPECT_EQ(ss.t.waiting_on(1), 3u); // sent, none waited for
    for (size_t i = mark; i < ss.t.ncalls(); i++)
      EXPECT_EQ(ss.t.calls[i].lane, 1);
    const size_t after_advice = ss.t.ncalls();
    ASSERT_EQ(ss.read(tail, 200000), 200000);
    ASSERT_EQ(ss.read(tail + 200000, 100000), 100000);
    EXPECT_EQ(ss.t.ncalls(), after_advice); // both served from the advised range
    // Front to back: sequential with the first read, a window on the same lane.
    for (uint64_t off = 65536; off < 1048576; off += 65536)
      ASSERT_EQ(ss.read(off, 65536), 65536);
    EXPECT_EQ(ss.in_place_reads(), 1u);
    EXPECT_TRUE(ss.t.dropped_lanes.empty());
    // The range was read to its end and released: reading it again goes the ordinary way.
    const size_t in_place = ss.in_place_reads();
    ASSERT_EQ(ss.read(tail, 65536), 65536);
    EXPECT_EQ(ss.in_place_reads(), in_place + 1);
  }
}

struct clip_case {
  const char *name;
  uint64_t off, len;
  std::vector<read_req> want; // empty: nothing is sent
};

// What a hint asks of the server: nothing the window already holds or fetches, nothing
// past the end of the file, no more than the window's memory.
TEST(ReadAheadAdvise, RangesAreCutToWhatTheWindowLacksTheFileAndTheMemory) {
  // The window after reads at 0 and 65536 covers [65536, 327680): the 64 KiB asked, 64 KiB,
  // then 128 KiB once the first was read whole.
  const std::vector<clip_case> cases = {
      {"inside the window", 70000, 100000, {}},
      {"overlapping its end", 300000, 100000, {rq(327680, 400000 - 327680)}},
      {"overlapping its start", 0, 70000, {rq(0, 65536)}},
      {"crossing the end of the file", kSize - 1000, 1 << 20, {rq(kSize - 1000, 1000)}},
      {"past the end of the file", kSize + 5, 10, {}},
      {"empty", 2000000, 0, {}},
      {"larger than the window's memory",
       2000000,
       4 << 20,
       {rq(2000000, kRs), rq(2000000 + kRs, kRs), rq(2000000 + 2 * kRs, kRs),
        rq(2000000 + 3 * kRs, kRs), rq(2000000 + 4 * kRs, kRs),
        rq(2000000 + 5 * kRs, 786432 - 5 * kRs)}},
  };
  for (const clip_case &cc : cases) {
    SCOPED_TRACE(cc.name);
    ra_session ss;
    ASSERT_EQ(ss.read(0, 65536), 65536);
    ASSERT_EQ(ss.read(65536, 65536), 65536);
    ASSERT_EQ(ss.reads_since(0).back(), rq(196608, 131072)); // the window as described
    const size_t mark = ss.t.ncalls();
    EXPECT_EQ(ss.advise(cc.off, cc.len), NX_OK);
    EXPECT_EQ(ss.reads_since(mark), cc.want);
    // Whatever was advised reads back right, and the window carries on.
    if (!cc.want.empty()) {
      const read_req &r = cc.want.front();
      ASSERT_EQ(ss.read(r.off, r.count), int64_t(r.count));
    }
    ASSERT_EQ(ss.read(131072, 65536), 65536);
  }
}

// A file keeps four advised ranges: a fifth takes the place of the oldest, whose reads then
// go the ordinary way; the others are served from what was fetched.
TEST(ReadAheadAdvise, AtMostFourRangesPerFileTheOldestGivesWay) {
  ra_session ss;
  ASSERT_EQ(ss.read(0, 65536), 65536);
  const uint64_t at[] = {600000, 1200000, 1800000, 2400000, 3000000};
  for (uint64_t a : at)
    ASSERT_EQ(ss.advise(a, 65536), NX_OK);
  EXPECT_EQ(ss.t.waiting_on(1), 5u); // the oldest's READ is still due: dropped when it comes
  for (size_t i = 1; i < 5; i++) {
    const size_t calls = ss.t.ncalls();
    ASSERT_EQ(ss.read(at[i], 65536), 65536);
    EXPECT_EQ(ss.t.ncalls(), calls) << at[i];
  }
  const size_t in_place = ss.in_place_reads();
  ASSERT_EQ(ss.read(at[0], 65536), 65536);
  EXPECT_EQ(ss.in_place_reads(), in_place + 1);
}

// With read-ahead off, or a transport that answers in place, a hint sends nothing.
TEST(ReadAheadAdvise, WithoutReadAheadAHintDoesNothing) {
  for (auto [window, lanes] : {std::pair{0, true}, std::pair{kWindow, false}}) {
    ra_session ss(window, lanes);
    ASSERT_EQ(ss.read(0, 65536), 65536);
    const size_t calls = ss.t.ncalls();
    EXPECT_EQ(ss.advise(kSize - 300000, 300000), NX_OK);
    EXPECT_EQ(ss.t.ncalls(), calls);
    EXPECT_EQ(ss.s.ra, nullptr);
  }
}

// Faults that meet an advised READ in flight give the read of that range the result of
// reading without read-ahead; a seek that gives the window up asks the advised READs it
// closed the lane on again.
TEST(ReadAheadAdvise, FaultsInFlightGiveTheResultOfReadingWithout) {
  constexpr uint64_t kTail = kSize - 300000;
  struct fault {
    const char *name;
    std::function<answer(const parsed_call &, const bytes &, int lane)> serve;
  };
  auto from_file = file_server(kSize);
  auto on_lane = [&](std::function<std::optional<answer>(const parsed_call &)> f) {
    auto once = std::make_shared<bool>(true);
    return [=](const parsed_call &c, const bytes &req, int lane) {
      if (lane > 0 && *once && read_args(c).off == kTail)
        if (auto a = f(c)) {
          *once = false;
          return *a;
        }
      return from_file(c, req);
    };
  };
  const std::vector<fault> cases = {
      {"io error",
       [=](const parsed_call &c, const bytes &req, int lane) {
         if (read_args(c).off <= kTail && kTail < read_args(c).off + read_args(c).count)
           return answer{TX_OK, cat(accepted(c.xid), nfs_err(NFS3ERR_IO)), {}};
         (void)lane;
         return from_file(c, req);
       }},
      {"jukebox once", on_lane([](const parsed_call &c) -> std::optional<answer> {
         return answer{TX_OK, cat(accepted(c.xid), nfs_err(NFS3ERR_JUKEBOX)), {}};
       })},
      {"lane lost", on_lane([](const parsed_call &) -> std::optional<answer> {
         return answer{TX_ENET, {}, "connection reset"};
       })},
      {"short without eof", on_lane([](const parsed_call &c) -> std::optional<answer> {
         return answer{TX_OK, cat(accepted(c.xid), read_body(kTail, 1000, false)), {}};
       })},
  };
  for (int vers : {3, 4})
    for (const fault &f : cases) {
      SCOPED_TRACE(testing::Message() << "v" << vers << ": " << f.name);
      std::vector<int64_t> results[2];
      std::vector<bytes> data[2];
      for (int with : {0, 1}) {
        ra_session ss(with ? kWindow : 0, true, vers);
        ss.t.fallback = [&ss, &f](const parsed_call &c, const bytes &req) {
          return f.serve(c, req, ss.t.calls[ss.t.current].lane);
        };
        ASSERT_EQ(ss.read(0, 65536), 65536);
        EXPECT_EQ(ss.advise(kTail, 300000), NX_OK);
        for (uint64_t off : {kTail, kTail + 100000, uint64_t(65536)}) {
          bytes buf(100000);
          int64_t r = nx_read(&ss.s, &kFile, kSize, off, buf.data(), 100000, nullptr, nullptr);
          results[with].push_back(r);
          buf.resize(r > 0 ? size_t(r) : 0);
          data[with].push_back(buf);
        }
      }
      EXPECT_EQ(results[1], results[0]);
      EXPECT_TRUE(data[1] == data[0]);
    }

  // A far seek with the window's READs and the advised ones in flight on the same lane.
  ra_session ss;
  ASSERT_EQ(ss.read(0, 65536), 65536);
  ASSERT_EQ(ss.read(65536, 65536), 65536);
  ASSERT_EQ(ss.advise(kTail, 300000), NX_OK);
  ASSERT_EQ(ss.read(2000000, 65536), 65536); // gives the window up
  EXPECT_EQ(ss.t.dropped_lanes, std::vector<int>{1});
  EXPECT_EQ(ss.t.waiting_on(1), 3u); // the advised READs, asked again
  const size_t calls = ss.t.ncalls();
  ASSERT_EQ(ss.read(kTail, 300000), 300000);
  EXPECT_EQ(ss.t.ncalls(), calls);
}

// The statistics view of one file's window: hits and misses, bytes in flight as the
// transport holds them, fetched bytes ahead of the last read, and zeros where read-ahead
// cannot work.
TEST(ReadAheadStats, FieldsDescribeTheWindow) {
  for (int vers : {3, 4}) {
    SCOPED_TRACE(vers);
    ra_session ss(kWindow, true, vers);
    nx_ra_file_stats st = nx_ra_stats(&ss.s, &kFile);
    EXPECT_TRUE(st.readahead);
    EXPECT_EQ(st.hits + st.misses + int64_t(st.in_flight + st.ahead + st.window), 0);
    ASSERT_EQ(ss.read(0, 65536), 65536);     // miss: ordinary read
    ASSERT_EQ(ss.read(65536, 65536), 65536); // miss: starts the window
    for (uint64_t off = 131072; off < 1048576; off += 65536)
      ASSERT_EQ(ss.read(off, 65536), 65536);
    ASSERT_EQ(ss.read(984040, 1000), 1000); // a step back into the last read: a hit
    st = nx_ra_stats(&ss.s, &kFile);
    EXPECT_EQ(st.misses, 2);
    EXPECT_EQ(st.hits, 15);
    EXPECT_EQ(st.in_flight, ss.waiting_bytes());
    EXPECT_GT(st.in_flight, 0u);
    EXPECT_EQ(st.window, uint64_t(kWindow));
    // The scripted replies come only when waited for: what is fetched past the last read is
    // the rest of the chunk that served it.
    EXPECT_GT(st.ahead, 0u);
    EXPECT_LT(st.ahead, uint64_t(kRs));
    EXPECT_EQ((985040 + st.ahead) % 65536, 0u); // the window's READs end on 64 KiB steps
    // Another file has no window yet; read-ahead off gives all zeros.
    const nx_fh other = make_fh("other");
    EXPECT_EQ(nx_ra_stats(&ss.s, &other).hits, 0);
    ra_session off(0, true, vers);
    ASSERT_EQ(off.read(0, 65536), 65536);
    ASSERT_EQ(off.read(65536, 65536), 65536);
    st = nx_ra_stats(&off.s, &kFile);
    EXPECT_FALSE(st.readahead);
    EXPECT_EQ(st.hits + st.misses + int64_t(st.in_flight + st.ahead + st.window), 0);
  }
}

} // namespace
