// Pipelined reading and READLINK through the scripted transport: range clamps, batch
// shapes at every depth, replies answered out of order, short and malformed replies,
// busy retries and the once-per-call stale-handle recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "client/mcache.h"
#include "client/read_support.h"

using namespace kvtest;

namespace {

// Batches handed to callv, counted by wrapping the script's entry.
int g_batches = 0;
// Adds one per batch, however many requests it holds, and passes the call on unchanged. The count
// runs on across sessions, so a test sets g_batches to 0 before the read it measures.
int counting_callv(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
  g_batches++;
  return script_tx::s_callv(t, x, c, k);
}

// nx_read trusts the size it is given: it cuts the range there before sending anything, and a
// range that is empty after the cut returns 0 without a call. The expected requests show the
// split, e.g. 100000 bytes as three READs of 32768 and one of 1696.
TEST(ReadRange, ClampsToFileSizeAndSplitsByReadSize) {
  // With this size and an offset of top - 10, off + count would wrap round to 89. The clamp has to
  // compare the count with size - off, which is 10.
  const uint64_t top = UINT64_MAX;
  struct {
    const char *what;
    uint64_t size, off;
    uint32_t count;
    int64_t result;
    std::vector<read_req> reqs;
  } cases[] = {
      {"offset at the size", 600, 600, 10, 0, {}},
      {"offset past the size", 600, 700, 10, 0, {}},
      {"count 0", 600, 0, 0, 0, {}},
      {"range across the end", 600, 100, 1000, 500, {rq(100, 500)}},
      {"offset plus count overflows", top, top - 10, 100, 10, {rq(top - 10, 10)}},
      {"several requests, last one partial",
       100000,
       0,
       100000,
       100000,
       {rq(0, 32768), rq(32768, 32768), rq(65536, 32768), rq(98304, 1696)}},
      {"a file grown on the server is read only to the size given",
       1000,
       900,
       500,
       100,
       {rq(900, 100)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    script_session ss;
    // The server side holds more than the size the reader was given.
    ss.t.fallback = file_server(c.size == top ? top : c.size + 4096);
    // The 16 extra bytes give the check below something to look at even when the count is 0 or the
    // whole range is read.
    bytes buf(size_t(c.count) + 16, 0xEE);
    int64_t rpcs0 = ss.s.rpcs;
    int64_t got = nx_read(&ss.s, &kFile, c.size, c.off, buf.data(), c.count, nullptr, nullptr);
    // Fatal, because got is used as a length further down and a negative error code would turn
    // into a huge one.
    ASSERT_EQ(got, c.result) << ss.s.last_err;
    EXPECT_EQ(reads_of(ss.t), c.reqs);
    EXPECT_EQ(ss.s.rpcs - rpcs0, int64_t(c.reqs.size()));
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + got), expected(c.off, size_t(got)));
    for (size_t i = size_t(got); i < buf.size(); i++)
      ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
  }
}

// 1 MiB at 32768 bytes per READ is 32 requests, so depth 8 makes four batches and depths 32 and 64
// make one. Depth 0 behaves like depth 1, with no batch at all. The offset 12345 keeps the
// requests off any block boundary.
TEST(ReadPipeline, DepthsGiveIdenticalBytesInTheExpectedBatches) {
  const uint64_t size = 3 << 20, off = 12345;
  const uint32_t count = 1 << 20;
  struct {
    int depth;
    bool callv;
    int rsize_override;
    size_t calls;
    int batches; // through callv
  } cases[] = {
      {1, true, 0, 32, 0}, {8, true, 0, 32, 4},  {32, true, 0, 32, 1},    {64, true, 0, 32, 1},
      {0, true, 0, 32, 0}, {8, false, 0, 32, 0}, {8, true, 65536, 16, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "depth " << c.depth << " callv " << c.callv << " rsize " << c.rsize_override);
    script_session ss;
    ss.s.opt.pipeline = c.depth;
    ss.s.opt.rsize_override = c.rsize_override;
    ss.t.fallback = file_server(size);
    // Without callv the requests go out one by one through the single-call entry, so the depth
    // changes neither their number nor the bytes.
    if (c.callv)
      ss.t.tx.callv = &counting_callv;
    else
      ss.t.no_callv();
    g_batches = 0;
    bytes buf(count);
    ASSERT_EQ(nx_read(&ss.s, &kFile, size, off, buf.data(), count, nullptr, nullptr), count)
        << ss.s.last_err;
    EXPECT_TRUE(buf == expected(off, count));
    EXPECT_EQ(ss.t.ncalls(), c.calls);
    EXPECT_EQ(g_batches, c.batches);
    EXPECT_EQ(ss.s.rpcs, int64_t(c.calls));
    size_t batched = 0;
    for (const auto &r : ss.t.calls) {
      batched += r.batched;
      EXPECT_EQ(r.port, 2049);
      EXPECT_EQ(r.udp, 0);
    }
    // Either all requests go through callv or none does; a run never mixes the two ways.
    EXPECT_EQ(batched, c.batches ? c.calls : 0u);
    // Consecutive XIDs, one per request.
    for (size_t i = 1; i < ss.t.ncalls(); i++)
      EXPECT_EQ(ss.t.parsed(i).xid, ss.t.parsed(i - 1).xid + 1);
  }
}

// A transport whose server answers the requests of a batch from the last to the first,
// each reply landing in the slot of its own request (as matching by XID does).
int reversed_callv(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
  // Scripted answers are taken in the order of the calls, so the first one goes to the last
  // request of the batch. The call log is reversed in the same way.
  for (int i = k - 1; i >= 0; i--) {
    int rc = script_tx::s_call(t, x, &c[i]);
    if (rc != TX_OK) return rc;
  }
  return TX_OK;
}

// A broken transport that puts the first two replies of a batch into each other's slot.
int swapping_callv(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
  int rc = script_tx::s_callv(t, x, c, k);
  // Done only after the batch has succeeded, and a batch of one passes unchanged. Each reply is
  // intact in itself; only its XID no longer fits the request of its slot.
  if (rc == TX_OK && k >= 2) std::swap(c[0].rep, c[1].rep);
  return rc;
}

TEST(ReadPipeline, RepliesAnsweredOutOfOrderLandByXid) {
  script_session ss;
  ss.t.tx.callv = &reversed_callv;
  ss.t.fallback = file_server(1 << 20);
  // Answered first, the last request of the batch is the busy one.
  ss.t.on(status_reply(NFS3ERR_JUKEBOX));
  // The list of waits is shared by all tests, so it is emptied before a test that compares it.
  sleeps().clear();
  bytes buf(8 * 32768);
  ASSERT_EQ(nx_read(&ss.s, &kFile, 1 << 20, 0, buf.data(), uint32_t(buf.size()), nullptr, nullptr),
            int64_t(buf.size()))
      << ss.s.last_err;
  EXPECT_TRUE(buf == expected(0, buf.size()));
  EXPECT_EQ(sleeps(), std::vector<int>{50});
  std::vector<read_req> r = reads_of(ss.t);
  // Eight requests in the first pass, logged from the last to the first, and one more. The seven
  // good replies before the busy one in the range are all kept.
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[8], rq(7 * 32768, 32768)); // only the busy request was asked again
}

// Slot 0 now holds the answer to request 1. Its status and data would decode without complaint, so
// comparing the XID with the request of the slot is what keeps those bytes out of the wrong part
// of the buffer.
TEST(ReadPipeline, ReplyInTheWrongSlotIsAnXidMismatch) {
  script_session ss;
  ss.t.tx.callv = &swapping_callv;
  ss.t.fallback = file_server(1 << 20);
  bytes buf(4 * 32768);
  EXPECT_EQ(nx_read(&ss.s, &kFile, 1 << 20, 0, buf.data(), uint32_t(buf.size()), nullptr, nullptr),
            NX_EPROTO);
  EXPECT_STREQ(ss.s.last_err, "reply XID mismatch");
}

// Only an unbroken run of data from the start of a batch counts. When the second of four READs
// returns 16384 bytes, the replies after it are dropped and the next batch starts at 32768 + 16384
// = 49152. The 81920 bytes still missing make two full READs and one of 16384.
TEST(ReadShort, ShortAndEmptyRepliesEndContinueOrFailTheRead) {
  const uint32_t rs = 32768;
  // In the case of the shrunken file the server holds 32868 bytes. The second READ gets 100 of
  // them with eof set, which ends the read there with a short count; the replies behind it are
  // ignored and nothing more is sent.
  struct {
    const char *what;
    // Queues answers that are used up one per call, in order; after them the fallback serves the
    // full file.
    std::function<void(script_tx &)> script;
    int64_t result;
    std::vector<read_req> reqs;
    const char *msg = nullptr; // of a failure
  } cases[] = {
      {"half a request without eof continues from there",
       [](script_tx &t) { t.on(file_server(1 << 20)).on(file_server(1 << 20, rs / 2)); },
       4 * rs,
       {rq(0, rs), rq(rs, rs), rq(2 * rs, rs), rq(3 * rs, rs), // first batch; the rest dropped
        rq(rs + rs / 2, rs), rq(2 * rs + rs / 2, rs), rq(3 * rs + rs / 2, rs / 2)}},
      // Zero bytes without eof before the end of the file are no progress: asked again
      // once, then a failure, never the end of the file.
      {"zero bytes without eof once are asked again",
       [](script_tx &t) {
         // The third answer belongs to the request at 65536. The fourth request and the repeated
         // batch are served by the fallback.
         t.on(file_server(1 << 20)).on(file_server(1 << 20)).on(file_server(1 << 20, 0));
       },
       4 * rs,
       {rq(0, rs), rq(rs, rs), rq(2 * rs, rs), rq(3 * rs, rs), rq(2 * rs, rs), rq(3 * rs, rs)}},
      {"zero bytes without eof twice at the same offset fail",
       [](script_tx &t) {
         t.on(file_server(1 << 20)).on(file_server(1 << 20)).on(file_server(1 << 20, 0));
         // The first answer here still goes to the fourth request of the first batch. The second
         // meets the repeated request at 65536, so the same offset stays without data twice in a
         // row.
         t.on(file_server(1 << 20)).on(file_server(1 << 20, 0)); // the batch again from 2 * rs
       },
       NX_EPROTO,
       {rq(0, rs), rq(rs, rs), rq(2 * rs, rs), rq(3 * rs, rs), rq(2 * rs, rs), rq(3 * rs, rs)},
       "READ: no data and no end of file at offset 65536 of 1048576"},
      {"a file that shrank ends at its eof",
       [](script_tx &t) { t.on(file_server(1 << 20)).on(file_server(rs + 100)); },
       rs + 100,
       {rq(0, rs), rq(rs, rs), rq(2 * rs, rs), rq(3 * rs, rs)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    script_session ss;
    ss.s.opt.pipeline = 4;
    ss.t.fallback = file_server(1 << 20);
    c.script(ss.t);
    bytes buf(4 * rs, 0xEE);
    int64_t got = nx_read(&ss.s, &kFile, 1 << 20, 0, buf.data(), 4 * rs, nullptr, nullptr);
    ASSERT_EQ(got, c.result) << ss.s.last_err;
    // A failure is negative and cannot serve as a length, so the bytes are compared only after a
    // success.
    if (got >= 0) EXPECT_TRUE(bytes(buf.begin(), buf.begin() + got) == expected(0, size_t(got)));
    if (c.msg) EXPECT_STREQ(ss.s.last_err, c.msg);
    // The full list also shows what was not sent: after an eof or a second empty reply there is no
    // further READ.
    EXPECT_EQ(reads_of(ss.t), c.reqs);
  }
}

// Each case reads 100 bytes with a single READ, so one scripted body decides the result. A length
// over the decode limit gives NX_ELIMIT, a reply that does not decode gives NX_EPROTO, and a
// status word gives its own code.
TEST(ReadErrors, BadRepliesFailWithTheirMessages) {
  nx_attr fa = make_attr(NF3REG);
  struct {
    const char *what;
    bytes body; // results after the accepted header
    int code;
    const char *msg;
  } cases[] = {
      {"count word 100, 80 data bytes", read_body(0, 80, false, 100), NX_EPROTO,
       "READ: server returned more data than asked (80 > 100)"},
      {"more data than asked", read_body(0, 120, true), NX_EPROTO,
       "READ: server returned more data than asked (120 > 100)"},
      {"data over 4194304 bytes",
       [&] {
         xb x;
         // The length is one above the limit and no data follows it. The limit has to be tested
         // before the bytes are looked for, or this would be reported as malformed.
         x.u32(0).post_attr(&fa).u32(4194305).boolean(true).u32(4194305);
         return x.get();
       }(),
       NX_ELIMIT, "READ: a length in the reply exceeds the decode limit"},
      {"data cut short",
       [&] {
         xb x;
         // The data length promises 100 bytes but only one word of 4 follows.
         x.u32(0).post_attr(&fa).u32(100).boolean(true).u32(100).u32(0);
         return x.get();
       }(),
       NX_EPROTO, "READ: malformed reply"},
      {"eof word 7",
       [&] {
         xb x;
         // An XDR boolean is 0 or 1. The count and the data length are 0 and fit together, so the
         // eof word is the only thing wrong here.
         x.u32(0).post_attr(&fa).u32(0).u32(7).u32(0);
         return x.get();
       }(),
       NX_EPROTO, "READ: malformed reply"},
      {"attributes cut short",
       [] {
         xb x;
         // The flag says that attributes follow, but the body ends after their first word.
         x.u32(0).boolean(true).u32(1);
         return x.get();
       }(),
       NX_EPROTO, "READ: malformed reply"},
      {"no status word", bytes{}, NX_EPROTO, "READ: malformed reply"},
      {"access denied", nfs_err(NFS3ERR_ACCES), NX_EACCES, "READ: NFS3ERR_ACCES"},
      {"is a directory", nfs_err(NFS3ERR_ISDIR), NX_EISDIR, "READ: NFS3ERR_ISDIR"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    script_session ss;
    ss.t.ok(c.body);
    bytes buf(100);
    // A path is passed, so a stale-handle recovery would be possible; the single call shows that
    // these errors do not start one.
    EXPECT_EQ(nx_read(&ss.s, &kFile, 100, 0, buf.data(), 100, "f", nullptr), c.code);
    EXPECT_STREQ(ss.s.last_err, c.msg);
    EXPECT_EQ(ss.t.ncalls(), 1u); // none of these is retried
  }
}

// In each case the first request of a batch of four fails and the other three get good answers
// from the fallback. The failure at the front decides the result, and no bytes are returned for
// the rest.
TEST(ReadErrors, TransportAndHeaderFailuresAreNotRetried) {
  struct {
    const char *what;
    std::function<void(script_tx &)> script;
    int code;
    const char *msg;
  } cases[] = {
      {"transport text",
       [](script_tx &t) {
         t.fail(TX_ENET, "no reply from port 2049 (timeout or connection closed)");
       },
       NX_ENET, "no reply from port 2049 (timeout or connection closed)"},
      {"transport without text", [](script_tx &t) { t.fail(TX_ENET); }, NX_ENET,
       "transport failure"},
      {"oversized record",
       [](script_tx &t) { t.fail(TX_ETOOBIG, "reply record exceeds 8388608 bytes"); }, NX_ELIMIT,
       "reply record exceeds 8388608 bytes"},
      {"credential refused",
       [](script_tx &t) {
         // The transport itself succeeds here. The refusal sits in the RPC reply header, so it is
         // found while decoding and reported as NX_EAUTH.
         t.on([](const parsed_call &c, const bytes &) {
           return answer{TX_OK, denied_auth(c.xid, AUTH_BADCRED), {}};
         });
       },
       NX_EAUTH, "RPC authentication error (auth_stat 1)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    script_session ss;
    ss.s.opt.pipeline = 4;
    c.script(ss.t);
    ss.t.fallback = file_server(1 << 20);
    bytes buf(4 * 32768);
    EXPECT_EQ(nx_read(&ss.s, &kFile, 1 << 20, 0, buf.data(), uint32_t(buf.size()), "f", nullptr),
              c.code);
    EXPECT_STREQ(ss.s.last_err, c.msg);
    // The four requests of the batch are out before the first reply is judged, so four calls mean
    // that nothing was sent afterwards.
    EXPECT_EQ(ss.t.ncalls(), 4u);
  }
}

// Sent one by one, a batch can stop early: the second request fails, so the third and fourth stay
// unsent. The data of the first does not become a short result; the whole read returns the error.
TEST(ReadErrors, WithoutCallvTheFirstTransportFailureStopsTheBatch) {
  script_session ss;
  ss.s.opt.pipeline = 4;
  ss.t.no_callv();
  ss.t.on(file_server(1 << 20)).fail(TX_ENET, "connection to port 2049 lost");
  ss.t.fallback = file_server(1 << 20);
  bytes buf(4 * 32768);
  EXPECT_EQ(nx_read(&ss.s, &kFile, 1 << 20, 0, buf.data(), uint32_t(buf.size()), "f", nullptr),
            NX_ENET);
  EXPECT_STREQ(ss.s.last_err, "connection to port 2049 lost");
  EXPECT_EQ(ss.t.ncalls(), 2u); // the other two were never sent
  EXPECT_EQ(ss.s.rpcs, 4);      // but the batch was counted as handed over
}

// The two replies before the busy one give 65536 bytes that are kept. The next batch starts at
// that offset and asks again for the five requests behind it as well, although they had been
// answered.
TEST(ReadBusy, JukeboxOnTheThirdRequestKeepsTheFirstTwo) {
  script_session ss;
  sleeps().clear();
  ss.t.fallback = file_server(1 << 20);
  ss.t.on(file_server(1 << 20)).on(file_server(1 << 20)).on(status_reply(NFS3ERR_JUKEBOX));
  bytes buf(8 * 32768);
  ASSERT_EQ(nx_read(&ss.s, &kFile, 1 << 20, 0, buf.data(), uint32_t(buf.size()), nullptr, nullptr),
            int64_t(buf.size()));
  EXPECT_TRUE(buf == expected(0, buf.size()));
  EXPECT_EQ(sleeps(), std::vector<int>{50});
  std::vector<read_req> r = reads_of(ss.t);
  ASSERT_EQ(r.size(), 14u); // 8, then 6 from the third request on
  EXPECT_EQ(r[8], rq(2 * 32768, 32768));
  EXPECT_EQ(r[13], rq(7 * 32768, 32768));
  // The busy answer stays recorded although the read succeeded.
  EXPECT_STREQ(ss.s.last_err, "READ: NFS3ERR_JUKEBOX");
}

// Five busy answers are waited out, each wait twice as long as the one before, 1550 ms in total.
// The sixth fails the read at once, without another wait.
TEST(ReadBusy, SixthJukeboxInOneCallFails) {
  script_session ss;
  sleeps().clear();
  // One request at a time, so each busy answer stands for exactly one call.
  ss.s.opt.pipeline = 1;
  for (int i = 0; i < 6; i++)
    ss.t.on(status_reply(NFS3ERR_JUKEBOX));
  ss.t.fallback = file_server(1 << 20);
  bytes buf(1000);
  EXPECT_EQ(nx_read(&ss.s, &kFile, 1 << 20, 0, buf.data(), 1000, nullptr, nullptr), NX_ESERVER);
  EXPECT_STREQ(ss.s.last_err, "READ: NFS3ERR_JUKEBOX");
  EXPECT_EQ(sleeps(), (std::vector<int>{50, 100, 200, 400, 800}));
  EXPECT_EQ(ss.t.ncalls(), 6u);

  // The budget is per call: the next read may be busy five times again.
  sleeps().clear();
  ss.t.calls.clear();
  for (int i = 0; i < 5; i++)
    ss.t.on(status_reply(NFS3ERR_JUKEBOX));
  EXPECT_EQ(nx_read(&ss.s, &kFile, 1 << 20, 0, buf.data(), 1000, nullptr, nullptr), 1000);
  EXPECT_EQ(sleeps().size(), 5u);
}

// The status has to be acted on before the rest of the body is decoded. Otherwise the missing
// attributes would turn a passing condition into a malformed reply.
TEST(ReadBusy, JukeboxWithATruncatedRestIsStillRetried) {
  script_session ss;
  sleeps().clear();
  ss.t.ok(bytes{0, 0, 0x27, 0x18}); // NFS3ERR_JUKEBOX and nothing after it
  ss.t.fallback = file_server(1 << 20);
  bytes buf(1000);
  EXPECT_EQ(nx_read(&ss.s, &kFile, 1 << 20, 0, buf.data(), 1000, nullptr, nullptr), 1000);
  EXPECT_EQ(sleeps(), std::vector<int>{50});
}

// After the stale answer the path "d/f" is walked again with two LOOKUPs, the new handle is stored
// through the last argument, and the read goes on from the stale request. The first 32768 bytes,
// read with the old handle, are kept.
TEST(ReadStale, PathIsResolvedAgainOnceAndTheNewHandleWrittenBack) {
  script_session ss;
  ss.s.opt.use_cache = 1;
  nx_attr fa = make_attr(NF3REG, 1 << 20);
  nx_fh dir = make_fh("d"), unrelated = make_fh("u");
  // Has nothing to do with the file being read. It is there so that the test can see the recovery
  // empty the whole cache and not just the entries on the path.
  cache_put(&ss.s, "/x/y", &unrelated, &fa);
  const nx_fh fresh = make_fh("file-2");
  const bytes fresh_bytes(fresh.d, fresh.d + fresh.n);
  ss.t.fallback = file_server(1 << 20);
  // The first batch of four is answered before any reply is looked at: the second one is stale.
  ss.t.on(file_server(1 << 20))
      .on(status_reply(NFS3ERR_STALE))
      .on(file_server(1 << 20))
      .on(file_server(1 << 20));
  nx_attr da = make_attr(NF3DIR);
  // The lookup answers are queued behind those of the first batch, because answers are used up in
  // call order: four READs, then "d", then "f".
  ss.t.on([&](const parsed_call &c, const bytes &) {
    return answer{TX_OK, cat(accepted(c.xid), lookup_ok(dir, &da)), {}};
  });
  ss.t.on([&](const parsed_call &c, const bytes &) {
    return answer{TX_OK, cat(accepted(c.xid), lookup_ok(fresh, &fa)), {}};
  });

  nx_fh slot = kFile; // the open-file record, also the handle read with
  bytes buf(4 * 32768);
  ss.s.opt.pipeline = 4;
  ASSERT_EQ(nx_read(&ss.s, &slot, 1 << 20, 0, buf.data(), uint32_t(buf.size()), "d/f", &slot),
            int64_t(buf.size()))
      << ss.s.last_err;
  EXPECT_TRUE(buf == expected(0, buf.size()));
  EXPECT_EQ(bytes(slot.d, slot.d + slot.n), fresh_bytes);
  std::vector<read_req> r = reads_of(ss.t);
  // Four READs of the first batch and three repeated ones. The two LOOKUPs are left out by
  // reads_of, so index 4 is the first READ with the new handle.
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[4], rq(32768, 32768, fresh_bytes)); // re-read from the stale request on
  EXPECT_EQ(r[6], rq(3 * 32768, 32768, fresh_bytes));
  // The cache was emptied; only the re-resolved prefixes are in it.
  ASSERT_EQ(ss.s.mc->ncache, 2);
  EXPECT_STREQ(ss.s.mc->cache[0].path, "/d");
  EXPECT_STREQ(ss.s.mc->cache[1].path, "/d/f");
}

// NFS3ERR_BADHANDLE is treated like NFS3ERR_STALE, and the recovery is allowed once per call. The
// three calls are READ, LOOKUP and READ; the slot keeps the handle from the lookup even though the
// read fails.
TEST(ReadStale, SecondStaleFailsAndKeepsTheFirstReplacement) {
  script_session ss;
  nx_attr fa = make_attr(NF3REG, 1 << 20);
  const nx_fh fresh = make_fh("file-2");
  ss.t.on(status_reply(NFS3ERR_STALE))
      .on([&](const parsed_call &c, const bytes &) {
        return answer{TX_OK, cat(accepted(c.xid), lookup_ok(fresh, &fa)), {}};
      })
      .on(status_reply(NFS3ERR_BADHANDLE));
  nx_fh slot = kFile;
  bytes buf(1000);
  EXPECT_EQ(nx_read(&ss.s, &slot, 1 << 20, 0, buf.data(), 1000, "f", &slot), NX_ESTALE);
  EXPECT_STREQ(ss.s.last_err, "READ: NFS3ERR_BADHANDLE");
  EXPECT_EQ(bytes(slot.d, slot.d + slot.n), bytes(fresh.d, fresh.d + fresh.n));
  EXPECT_EQ(ss.t.ncalls(), 3u);
}

TEST(ReadStale, WithoutPathOrWhenThePathIsGoneTheHandleStays) {
  {
    script_session ss;
    ss.t.on(status_reply(NFS3ERR_STALE));
    nx_fh slot = kFile;
    bytes buf(1000);
    // Without a path there is nothing to look up, so the stale answer is final after one call.
    EXPECT_EQ(nx_read(&ss.s, &slot, 1 << 20, 0, buf.data(), 1000, nullptr, &slot), NX_ESTALE);
    EXPECT_STREQ(ss.s.last_err, "READ: NFS3ERR_STALE");
    EXPECT_EQ(ss.t.ncalls(), 1u);
  }
  {
    script_session ss;
    ss.t.on(status_reply(NFS3ERR_STALE)).ok(nfs_err(NFS3ERR_NOENT, false));
    nx_fh slot = kFile;
    bytes buf(1000);
    // The failed lookup does not change the code, which stays NX_ESTALE for the caller; only the
    // message tells that the name is gone.
    EXPECT_EQ(nx_read(&ss.s, &slot, 1 << 20, 0, buf.data(), 1000, "f", &slot), NX_ESTALE);
    EXPECT_STREQ(ss.s.last_err, "LOOKUP: NFS3ERR_NOENT"); // the resolver's message
    EXPECT_EQ(bytes(slot.d, slot.d + slot.n), kFileBytes);
  }
}

// ---- READLINK --------------------------------------------------------------------

bytes readlink_body(const std::string &target) {
  nx_attr la = make_attr(NF3LNK);
  xb x;
  x.u32(NFS3_OK).post_attr(&la).opaque(target);
  return x.get();
}

TEST(Readlink, TargetIsReturnedAsUtf8) {
  script_session ss;
  ss.s.opt.charset = CS_LATIN1;
  nx_attr la = make_attr(NF3LNK);
  // The byte E9 is an e with an acute accent in Latin-1 and becomes the two bytes C3 A9 in UTF-8.
  // The session's charset controls this conversion.
  ss.t.ok(lookup_ok(make_fh("lnk"), &la)).ok(readlink_body("../caf\xE9/x"));
  char *t = nullptr;
  ASSERT_EQ(nx_readlink(&ss.s, "lnk", &t), NX_OK) << ss.s.last_err;
  EXPECT_STREQ(t, "../caf\xC3\xA9/x");
  free(t);
  // Call 0 is the LOOKUP, call 1 the READLINK. Its argument must be the handle that the lookup
  // returned.
  parsed_call c = ss.t.parsed(1);
  EXPECT_EQ(c.proc, NFS3_READLINK);
  xdec d = c.args();
  size_t n = 0;
  const unsigned char *p = xd_opaque(&d, &n, 64);
  EXPECT_EQ(bytes(p, p + n), bytes({'l', 'n', 'k'}));
}

TEST(Readlink, FailuresLeaveNoString) {
  nx_attr la = make_attr(NF3LNK);
  nx_attr fa = make_attr(NF3REG);
  struct {
    const char *what;
    nx_attr attr;
    std::optional<bytes> body; // READLINK results; none when no READLINK may be sent
    int code;
    const char *msg;
  } cases[] = {
      {"regular file", fa, std::nullopt, NX_EINVAL, "not a symbolic link"},
      {"target of 4096 bytes", la, readlink_body(std::string(4096, 't')), NX_OK, ""},
      {"target of 4097 bytes", la, readlink_body(std::string(4097, 't')), NX_ELIMIT,
       "READLINK: a length in the reply exceeds the decode limit"},
      {"target cut short", la,
       [] {
         xb x;
         // Announces a target of 10 bytes and carries only 4.
         x.u32(0).boolean(false).u32(10).u32(0);
         return x.get();
       }(),
       NX_EPROTO, "READLINK: malformed reply"},
      {"status", la, nfs_err(NFS3ERR_ACCES), NX_EACCES, "READLINK: NFS3ERR_ACCES"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    script_session ss;
    ss.t.ok(lookup_ok(make_fh("x"), &c.attr));
    if (c.body) ss.t.ok(*c.body);
    // A marker that is neither null nor usable. A failing call has to store null itself for the
    // check below to pass, so callers need not initialise the pointer.
    char *t = reinterpret_cast<char *>(1);
    EXPECT_EQ(nx_readlink(&ss.s, "x", &t), c.code);
    // Without a READLINK body in the table, the type from the lookup must end the call before a
    // second request is sent.
    EXPECT_EQ(ss.t.ncalls(), c.body ? 2u : 1u);
    if (c.code == NX_OK) {
      ASSERT_NE(t, nullptr);
      // The longest target accepted is 4096 bytes and the terminating zero comes on top of it.
      // This length belongs to the only successful row, so another one would need its own value.
      EXPECT_EQ(strlen(t), 4096u);
      free(t);
    } else {
      EXPECT_EQ(t, nullptr);
      EXPECT_STREQ(ss.s.last_err, c.msg);
    }
  }
}

} // namespace
