// The time-out as the whole budget of one TCP exchange, the host's cancel flag, and how
// a connection that failed is closed.
#include <gtest/gtest.h>

#include "transport/servers.h"

using namespace kvt;

namespace {

constexpr const char *kLoop = "127.0.0.1";

// Takes one request on c and stays silent until the client gives up on the connection.
void take_and_stay_silent(int c) {
  (void)read_record(c);
  pollfd p{c, POLLIN, 0};
  (void)poll(&p, 1, kSureMs);
}

// Waits up to ms for the peer's end of fd; true when it came as RST, false for FIN or
// nothing.
bool ended_with_reset(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) < 0 && errno == ECONNRESET;
}

struct cancel_flag {
  volatile int v = 0;
  cancel_flag() { nx_set_cancel(&v); }
  ~cancel_flag() { nx_set_cancel(nullptr); }
};

// A server answers one call, then takes the next on the cached connection and says
// nothing more. Before, the reused connection's failure was retried with a fresh
// deadline and the call took twice its time-out.
TEST(TcpBudget, SilentServerOnACachedConnectionFailsAtTheTimeOut) {
  listener l;
  std::atomic<bool> reset_seen{false};
  script srv([&] {
    int c = l.accept_one();
    if (auto r = read_record(c)) write_record(c, *r);
    (void)read_record(c);
    reset_seen = ended_with_reset(c, kSureMs);
    close(c);
  });
  tx_guard t(nx_tx_sockets());
  nbuf rep{};
  ASSERT_EQ(call_one(t.t, kLoop, l.port, 0, kSureMs, msg(1, 8), &rep), 0) << last_err();
  int64_t start = mono_ms();
  EXPECT_EQ(call_one(t.t, kLoop, l.port, 0, 400, msg(2, 8), &rep), TX_ENET);
  int64_t took = mono_ms() - start;
  EXPECT_GE(took, 390);
  EXPECT_LT(took, 500);
  EXPECT_EQ(last_err(), port_msg("no reply from port %d (timeout or connection closed)", l.port));
  srv.th.join();
  EXPECT_TRUE(reset_seen) << "a connection given up must end with RST, not hold its port";
  EXPECT_FALSE(l.pending(50)) << "the exhausted exchange opened a second connection";
  nbuf_free(&rep);
}

// The reused connection is closed by the server 300 ms into the call, before any reply;
// the one retry gets a new connection on which the server stays silent. The retry only
// has what is left of the 600 ms.
TEST(TcpBudget, TheRetryOnANewConnectionHasOnlyWhatIsLeft) {
  listener l;
  script srv([&] {
    int c = l.accept_one();
    if (auto r = read_record(c)) write_record(c, *r);
    (void)read_record(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(c);
    int d = l.accept_one();
    take_and_stay_silent(d);
    close(d);
  });
  tx_guard t(nx_tx_sockets());
  nbuf rep{};
  ASSERT_EQ(call_one(t.t, kLoop, l.port, 0, kSureMs, msg(1, 8), &rep), 0) << last_err();
  int64_t start = mono_ms();
  EXPECT_EQ(call_one(t.t, kLoop, l.port, 0, 600, msg(2, 8), &rep), TX_ENET);
  int64_t took = mono_ms() - start;
  EXPECT_GE(took, 590);
  EXPECT_LT(took, 700) << "the retry was given a fresh time-out";
  nbuf_free(&rep);
}

TEST(Cancel, TheFlagEndsAWaitForAReplyWithinASlice) {
  listener l;
  script srv([&] {
    int c = l.accept_one();
    take_and_stay_silent(c);
    close(c);
  });
  cancel_flag flag;
  tx_guard t(nx_tx_sockets());
  nbuf rep{};
  script setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag.v = 1;
  });
  int64_t start = mono_ms();
  EXPECT_EQ(call_one(t.t, kLoop, l.port, 0, kSureMs, msg(1, 8), &rep), TX_ENET);
  int64_t took = mono_ms() - start;
  EXPECT_GE(took, 195);
  EXPECT_LT(took, 200 + NX_CANCEL_SLICE_MS + 60);
  EXPECT_TRUE(nx_cancelled());
  nbuf_free(&rep);
}

TEST(Cancel, PauseEndsEarlyAndAClearedFlagLetsItRun) {
  cancel_flag flag;
  int64_t start = mono_ms();
  EXPECT_TRUE(nx_pause_ms(120));
  EXPECT_GE(mono_ms() - start, 115);
  script setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag.v = 1;
  });
  start = mono_ms();
  EXPECT_FALSE(nx_pause_ms(5000));
  int64_t took = mono_ms() - start;
  EXPECT_GE(took, 95);
  EXPECT_LT(took, 100 + NX_CANCEL_SLICE_MS + 60);
  start = mono_ms();
  EXPECT_FALSE(nx_pause_ms(5000)) << "a set flag ends every wait at once";
  EXPECT_LT(mono_ms() - start, 10);
}

} // namespace
