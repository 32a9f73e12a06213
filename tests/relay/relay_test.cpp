// The fault relay against a loopback echo server: bytes pass intact, and each fault
// command does what the fault tests rely on (the client sees a reset, a refusal, silence,
// a reply cut at an exact byte, a delay, a rate cap).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/relay.h"

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

// Echoes every byte back on each connection, one thread per connection.
class echo_server {
public:
  echo_server() {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lfd_, 64);
    socklen_t l = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { run(); });
  }
  ~echo_server() {
    stop_ = true;
    shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    for (auto &t : workers_) t.join();
    close(lfd_);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

private:
  void run() {
    while (!stop_) {
      int c = accept(lfd_, nullptr, nullptr);
      if (c < 0) return;
      workers_.emplace_back([this, c] {
        char buf[65536];
        for (;;) {
          pollfd p{c, POLLIN, 0};
          if (stop_ || poll(&p, 1, 100) < 0) break;
          if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0 || send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        close(c);
      });
    }
  }
  int lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Connects to 127.0.0.1:port; returns the fd, or -errno.
int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until `want` bytes, end of stream or an error; `err` gets errno of a failure.
std::string read_some(int fd, size_t want, int *err = nullptr) {
  std::string got;
  char buf[65536];
  while (got.size() < want) {
    ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) {
      if (err) *err = n < 0 ? errno : 0;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string random_bytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(rng());
  return s;
}

class RelayTest : public ::testing::Test {
protected:
  echo_server echo;
  kvtest::relay relay{{echo.target()}};
  void SetUp() override { ASSERT_TRUE(relay.ok()) << "kvrelay did not start"; }
  // Sends `data` on fd from a thread while reading the echo back.
  std::string round_trip(int fd, const std::string &data) {
    std::thread writer([&] { send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    std::string back = read_some(fd, data.size());
    writer.join();
    return back;
  }
};

TEST_F(RelayTest, ForwardsBytesIntactAndPassesEndOfStream) {
  int fd = dial(relay.port());
  ASSERT_GE(fd, 0);
  std::string data = random_bytes(3 << 20);
  EXPECT_TRUE(round_trip(fd, data) == data);
  shutdown(fd, SHUT_WR);
  int err = -1;
  EXPECT_EQ(read_some(fd, 1, &err), "");
  EXPECT_EQ(err, 0) << "the echo server's FIN should arrive as end of stream";
  close(fd);
}

TEST_F(RelayTest, ResetEndsEveryConnectionWithRstAndLaterConnectionsWork) {
  int a = dial(relay.port()), b = dial(relay.port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(round_trip(a, "x"), "x");
  EXPECT_EQ(round_trip(b, "y"), "y");
  EXPECT_EQ(relay.cmd("reset"), "ok");
  for (int fd : {a, b}) {
    int err = 0;
    EXPECT_EQ(read_some(fd, 1, &err), "");
    EXPECT_EQ(err, ECONNRESET);
    close(fd);
  }
  int c = dial(relay.port());
  ASSERT_GE(c, 0);
  EXPECT_EQ(round_trip(c, "z"), "z");
  close(c);
}

TEST_F(RelayTest, RefuseTurnsConnectionsAwayForItsTimeOnTheSamePort) {
  int kept = dial(relay.port());
  ASSERT_GE(kept, 0);
  // Accepted by the relay before the refusal (a connection still in the backlog is reset).
  ASSERT_EQ(round_trip(kept, "first"), "first");
  auto t0 = clock_type::now();
  ASSERT_EQ(relay.cmd("refuse 400"), "ok");
  EXPECT_EQ(dial(relay.port()), -ECONNREFUSED);
  EXPECT_EQ(round_trip(kept, "still"), "still") << "refuse leaves open connections alone";
  int fd;
  while ((fd = dial(relay.port())) < 0 && ms_since(t0) < 3000)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long took = ms_since(t0);
  ASSERT_GE(fd, 0);
  EXPECT_GE(took, 380);
  EXPECT_LT(took, 1500);
  EXPECT_EQ(round_trip(fd, "back"), "back");
  close(fd);
  close(kept);
}

TEST_F(RelayTest, DownResetsAndRefuses) {
  int fd = dial(relay.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(relay.cmd("down 300"), "ok");
  int err = 0;
  EXPECT_EQ(read_some(fd, 1, &err), "");
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_EQ(dial(relay.port()), -ECONNREFUSED);
  close(fd);
}

TEST_F(RelayTest, StallHoldsBytesForItsTimeThenDeliversThem) {
  int fd = dial(relay.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(relay.cmd("stall 400"), "ok");
  auto t0 = clock_type::now();
  std::string data = random_bytes(100000);
  EXPECT_TRUE(round_trip(fd, data) == data);
  EXPECT_GE(ms_since(t0), 380);
  close(fd);
}

TEST_F(RelayTest, CutDeliversExactlyTheAllowedBytesOnceThenEndsThatConnection) {
  int fd = dial(relay.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(relay.cmd("cut 1000"), "ok");
  std::string data = random_bytes(5000);
  send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  std::string got = read_some(fd, data.size());
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_TRUE(got == data.substr(0, 1000));
  close(fd);
  int next = dial(relay.port());
  ASSERT_GE(next, 0);
  EXPECT_TRUE(round_trip(next, data) == data) << "cut is one-shot";
  close(next);
}

TEST_F(RelayTest, CutallCutsEveryConnectionUntilCleared) {
  ASSERT_EQ(relay.cmd("cutall 10"), "ok");
  for (int i = 0; i < 3; ++i) {
    int fd = dial(relay.port());
    ASSERT_GE(fd, 0);
    send(fd, "0123456789abcdef", 16, MSG_NOSIGNAL);
    EXPECT_EQ(read_some(fd, 16), "0123456789");
    close(fd);
  }
  ASSERT_EQ(relay.cmd("clear"), "ok");
  int fd = dial(relay.port());
  EXPECT_EQ(round_trip(fd, "0123456789abcdef"), "0123456789abcdef");
  close(fd);
}

TEST_F(RelayTest, DelayAppliesToEachDirection) {
  int fd = dial(relay.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(relay.cmd("delay 60"), "ok");
  auto t0 = clock_type::now();
  EXPECT_EQ(round_trip(fd, "ping"), "ping");
  long rtt = ms_since(t0);
  EXPECT_GE(rtt, 118);
  EXPECT_LT(rtt, 1000);
  close(fd);
}

TEST_F(RelayTest, RateCapsThroughput) {
  int fd = dial(relay.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(relay.cmd("rate 4000000"), "ok");
  std::string data = random_bytes(2000000);
  auto t0 = clock_type::now();
  EXPECT_TRUE(round_trip(fd, data) == data);
  long took = ms_since(t0);
  // 2 MB at 4 MB/s in each direction takes about 500 ms (a burst of 20 KB aside).
  EXPECT_GE(took, 450);
  EXPECT_LT(took, 2000);
  close(fd);
}

TEST_F(RelayTest, StatsCountConnectionsAndBytes) {
  for (int i = 0; i < 2; ++i) {
    int fd = dial(relay.port());
    EXPECT_EQ(round_trip(fd, "abcd"), "abcd");
    close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto s = relay.stats();
  EXPECT_EQ(s["accepted"], 2);
  EXPECT_EQ(s["up"], 8);
  EXPECT_EQ(s["down"], 8);
  EXPECT_GT(s["lastport"], 0);
  EXPECT_EQ(relay.cmd("bogus"), "error unknown command bogus");
}

TEST(RelayControl, StartOptionsAndTheControlPortSetFaults) {
  echo_server echo;
  kvtest::relay relay{{echo.target()}, {"--delay", "40", "--control", "0"}};
  ASSERT_TRUE(relay.ok());
  ASSERT_GT(relay.control_port(), 0);
  int fd = dial(relay.port());
  ASSERT_GE(fd, 0);
  auto t0 = clock_type::now();
  send(fd, "a", 1, MSG_NOSIGNAL);
  EXPECT_EQ(read_some(fd, 1), "a");
  EXPECT_GE(ms_since(t0), 78) << "--delay 40 gives a round trip of 80 ms";

  int ctl = dial(relay.control_port());
  ASSERT_GE(ctl, 0);
  const char cmds[] = "delay 0\nstats\nquit\n";
  send(ctl, cmds, sizeof cmds - 1, MSG_NOSIGNAL);
  std::string answers = read_some(ctl, 1 << 16);
  EXPECT_EQ(answers.rfind("ok\nok accepted=1 ", 0), 0u) << answers;
  EXPECT_NE(answers.find("\nok\n"), std::string::npos) << "quit is answered";
  close(ctl);
  close(fd);
}

TEST(RelayTarget, ATargetThatIsDownResetsTheClient) {
  int port;
  {
    echo_server gone;
    port = gone.port();
  }
  kvtest::relay relay{{"127.0.0.1:" + std::to_string(port)}};
  ASSERT_TRUE(relay.ok());
  int fd = dial(relay.port());
  ASSERT_GE(fd, 0);
  int err = 0;
  EXPECT_EQ(read_some(fd, 1, &err), "");
  EXPECT_EQ(err, ECONNRESET);
  close(fd);
}

} // namespace
