// Fault switches of the simulated server acting exactly as often as their counts say, on
// the procedures and programs they name, and the replies they send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim_util.h"

using namespace simtest;

namespace {

// Arms the fault switches of an in-process simulated server, sends it encoded RPC calls and checks
// which of them are hit. The fixture loads a fresh tree before each test; a test then sets a
// switch, sends calls through handle, and reads the reply bytes, the call counters and the
// remaining switch value. The switches live in the shared server state, so the order of calls
// within a test decides which call uses up a count.
constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[
    {"name":"d","children":[{"name":"f","size":1000}]},{"name":"g","children":[],"generate":60}]}]})";

class SimFaults : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(nx_fake_load(kTree), 0); }
  static bytes nfs_call(uint32_t proc, const fnode *n, uint32_t xid = 77) {
    xb a;
    a.fh(n);
    if (proc == NFS3_LOOKUP) a.opaque("f");
    if (proc == NFS3_READ) a.u64(0).u32(10);
    // Both listing calls start at cookie 0 with a zero verifier. READDIR takes a single count by
    // the protocol, so its second 4096 is surplus.
    if (proc == NFS3_READDIR || proc == NFS3_READDIRPLUS) a.u64(0).u64(0).u32(4096).u32(4096);
    return rpc_call(xid, PROG_NFS, 3, proc, a.get());
  }
  // The nfsstat3 of an accepted NFS reply, or -1 when the reply is not one.
  static int64_t status_of(const result &r) {
    // Six header words and the status take 7 * 4 = 28 bytes. Anything shorter, such as the garbage
    // reply, yields -1 before it is parsed.
    if (r.rc != 0 || r.rep.size() < 28) return -1;
    reply p(r.rep);
    for (int i = 0; i < 5; i++)
      (void)p.u32();
    if (p.u32() != ACCEPT_SUCCESS) return -1;
    return p.u32();
  }
};

bool is_garbage(const result &r) {
  return r.rc == 0 && r.rep == bytes{0, 0, 'g', 'a', 'r', 'b', 'a', 'g', 'e'};
}

TEST_F(SimFaults, CountSwitchesActExactlyAsOftenAsTheirCount) {
  struct row {
    const char *sw;
    uint32_t proc;
    const char *path;
    bool counted; // whether the affected calls reach the counters
  } rows[] = {
      {"jukebox", NFS3_GETATTR, "d/f", true}, {"jukebox", NFS3_READDIR, "d", true},
      {"stale", NFS3_READ, "d/f", true},      {"stale", NFS3_READDIRPLUS, "d", true},
      {"drop", NFS3_GETATTR, "d/f", false},   {"garbage", NFS3_FSINFO, "d", true},
  };
  for (const row &w : rows) {
    for (int count : {1, 3}) {
      SCOPED_TRACE(std::string(w.sw) + " " + std::to_string(count) + " proc " +
                   std::to_string(w.proc));
      // The reload resets the call counters; without it the totals of earlier rounds would add up.
      ASSERT_EQ(nx_fake_load(kTree), 0);
      ASSERT_EQ(nx_fake_fault(w.sw, count), 0);
      // Two calls beyond the count show that the switch turns itself off: for count 1, call 0 is
      // hit and calls 1 and 2 are not.
      for (int i = 0; i < count + 2; i++) {
        result r = handle(2049, nfs_call(w.proc, node_at(0, w.path)));
        bool hit = i < count;
        if (std::strcmp(w.sw, "jukebox") == 0)
          EXPECT_EQ(status_of(r) == NFS3ERR_JUKEBOX, hit) << i;
        else if (std::strcmp(w.sw, "stale") == 0)
          EXPECT_EQ(status_of(r) == NFS3ERR_STALE, hit) << i;
        else if (std::strcmp(w.sw, "drop") == 0)
          EXPECT_EQ(r.rc == -1, hit) << i;
        else
          EXPECT_EQ(is_garbage(r), hit) << i;
        if (!hit) EXPECT_EQ(status_of(r), NFS3_OK) << i;
      }
      // A dropped call never reaches the counters, so only the two clean calls remain; the other
      // switches let all count + 2 calls be counted.
      EXPECT_EQ(nx_fake_count(PROG_NFS, static_cast<int>(w.proc)), w.counted ? count + 2 : 2);
      const fserver *F = nx_fake_state();
      EXPECT_EQ(F->jukebox + F->stale + F->drop + F->garbage, 0);
    }
  }
}

TEST_F(SimFaults, JukeboxReplyLayoutAndWhatItSkips) {
  ASSERT_EQ(nx_fake_fault("jukebox", 1), 0);
  // Calls without a handle leave the count alone.
  EXPECT_EQ(handle(2049, rpc_call(1, PROG_NFS, 3, NFS3_NULL)).rc, 0);
  EXPECT_EQ(handle(2049, rpc_call(1, PROG_NFS, 3, NFS3_GETATTR)).rc, 0); // GARBAGE_ARGS
  xb m;
  m.opaque("/e");
  EXPECT_EQ(handle(20048, rpc_call(1, PROG_MOUNT, 3, MNT3_MNT, m.get())).rc, 0);
  // The three calls above carried no NFS handle, so the single unit is still there for the LOOKUP.
  EXPECT_EQ(nx_fake_state()->jukebox, 1);
  result r = handle(2049, nfs_call(NFS3_LOOKUP, node_at(0, "d"), 0x99));
  reply p(r.rep);
  expect_accepted(p, 0x99, ACCEPT_SUCCESS);
  EXPECT_EQ(p.u32(), NFS3ERR_JUKEBOX);
  EXPECT_EQ(p.u32(), 0u);
  EXPECT_EQ(p.u32(), 0u);
  EXPECT_TRUE(p.at_end());
  // A handle naming no node still consumes the count.
  ASSERT_EQ(nx_fake_fault("jukebox", 1), 0);
  xb bad;
  // The length is passed because the zero bytes would otherwise end the handle after its six
  // letters.
  bad.opaque("FAKEFH\0\0\0\0\0\0\0\0\0\0", 16);
  // The fault is applied before the handle is resolved. The repeated call finds the count at 0 and
  // fails on the handle instead.
  EXPECT_EQ(status_of(handle(2049, rpc_call(2, PROG_NFS, 3, NFS3_GETATTR, bad.get()))),
            NFS3ERR_JUKEBOX);
  EXPECT_EQ(status_of(handle(2049, rpc_call(2, PROG_NFS, 3, NFS3_GETATTR, bad.get()))),
            NFS3ERR_STALE);
  // Negative counts do not act.
  ASSERT_EQ(nx_fake_fault("jukebox", -2), 0);
  EXPECT_EQ(status_of(handle(2049, nfs_call(NFS3_GETATTR, node_at(0, "d/f")))), NFS3_OK);
  EXPECT_EQ(nx_fake_state()->jukebox, -2);
}

TEST_F(SimFaults, StaleLeavesOtherProceduresAlone) {
  ASSERT_EQ(nx_fake_fault("stale", 1), 0);
  // None of these four procedures is touched by the switch, which acts on READ and READDIRPLUS.
  for (uint32_t proc : {NFS3_READDIR, NFS3_GETATTR, NFS3_LOOKUP, NFS3_FSINFO})
    EXPECT_EQ(status_of(handle(2049, nfs_call(proc, node_at(0, "d")))), NFS3_OK) << proc;
  EXPECT_EQ(nx_fake_state()->stale, 1);
  result r = handle(2049, nfs_call(NFS3_READDIRPLUS, node_at(0, "d")));
  reply p(r.rep);
  expect_accepted(p, 77, ACCEPT_SUCCESS);
  EXPECT_EQ(p.u32(), NFS3ERR_STALE);
  EXPECT_EQ(p.u32(), 0u);
  EXPECT_TRUE(p.at_end());
}

TEST_F(SimFaults, DropAndGarbageActOnEveryProgram) {
  ASSERT_EQ(nx_fake_fault("drop", 2), 0);
  // The two drops are spent on different programs, which shows that they share one count.
  EXPECT_EQ(handle(111, rpc_call(1, PROG_PMAP, 2, 0)).rc, -1);
  EXPECT_EQ(handle(20048, rpc_call(1, PROG_MOUNT, 3, 0)).rc, -1);
  EXPECT_EQ(handle(111, rpc_call(1, PROG_PMAP, 2, 0)).rc, 0);
  EXPECT_EQ(nx_fake_count(PROG_PMAP, 0), 1);
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, 0), 0);

  // Garbage acts while its count is not 0, also on calls that would be refused.
  ASSERT_EQ(nx_fake_fault("garbage", -2), 0);
  EXPECT_TRUE(is_garbage(handle(111, rpc_call(1, PROG_PMAP, 2, 0))));
  EXPECT_TRUE(is_garbage(handle(9999, rpc_call(1, PROG_MOUNT, 3, 0))));
  // Two garbage replies took the count from -2 to -4: it moves away from 0 and so would not stop
  // soon by itself.
  EXPECT_EQ(nx_fake_state()->garbage, -4);
  ASSERT_EQ(nx_fake_fault("garbage", INT32_MIN), 0);
  EXPECT_TRUE(is_garbage(handle(111, rpc_call(1, PROG_PMAP, 2, 0))));
  // One step below the smallest value wraps round to the largest, leaving the switch on until it
  // is set to 0.
  EXPECT_EQ(nx_fake_state()->garbage, INT32_MAX);
  ASSERT_EQ(nx_fake_fault("garbage", 0), 0);
  EXPECT_EQ(handle(9999, rpc_call(1, PROG_MOUNT, 3, 0)).rc, -1);
}

} // namespace
