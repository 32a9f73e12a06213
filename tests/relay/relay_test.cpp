// The fault relay against a loopback echo server: bytes pass intact, and each fault
// command does what the fault tests rely on (the client sees a reset, a refusal, silence,
// a reply cut at an exact byte, a delay, a rate cap, a bottleneck queue whose bytes take
// their link time after their connection has been reset).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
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
    for (auto &t : workers_)
      t.join();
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

std::string random_bytes(size_t n, unsigned seed = 42) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s)
    c = static_cast<char>(rng());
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

// ---- the bottleneck queue ----

constexpr long long kRate = 1000000; // bytes per second of the capped link in these tests
constexpr long long kBurst = 16384;  // what the cap lets through at once after a pause

// Sends from a non-blocking socket as much as it takes without waiting, until `sent`
// reaches `limit`.
void send_ahead(int fd, const std::string &data, size_t &sent, size_t limit) {
  while (sent < limit) {
    size_t off = sent % data.size();
    ssize_t n = send(fd, data.data() + off, std::min<size_t>(65536, data.size() - off),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

// Keeps sending on fd until the relay has read `want` bytes from it (or 5 s have passed);
// returns the relay's counters at that moment.
std::map<std::string, long long> fill(kvtest::relay &relay, int fd, long long want, size_t &sent) {
  std::string data = random_bytes(1 << 20, 7);
  auto t0 = clock_type::now();
  std::map<std::string, long long> s;
  for (;;) {
    send_ahead(fd, data, sent, 64u << 20);
    s = relay.stats();
    if (s["up"] >= want || ms_since(t0) > 5000) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct reset_case {
  const char *name;
  std::vector<std::string> options;
  std::vector<std::string> commands; // sent before the burst
  bool peer_resets;                  // connection A ends by its own RST, not by "reset"
  bool waits;                        // B's byte waits for A's queued bytes
};

// Connection A fills the link's queue towards the target and is reset; connection B's first
// byte comes back only once A's queued bytes have taken their time on the link, and at
// once where there is no queue (none set, set to 0, or no cap for it to sit in front of).
TEST(RelayQueue, QueuedBytesOfAResetConnectionStillTakeTheirLinkTime) {
  const long long queue = 500000;
  const std::string rate = std::to_string(kRate), q = std::to_string(queue);
  const reset_case cases[] = {
      {"queue option, reset", {"--rate", rate, "--queue", q}, {}, false, true},
      {"queue option, peer resets", {"--rate", rate, "--queue", q}, {}, true, true},
      {"queue command, reset", {"--rate", rate}, {"queue " + q}, false, true},
      {"no queue", {"--rate", rate}, {}, false, false},
      {"queue 0", {"--rate", rate, "--queue", q}, {"queue 0"}, false, false},
      {"queue without a cap", {"--queue", q}, {}, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    echo_server echo;
    kvtest::relay relay{{echo.target()}, c.options};
    ASSERT_TRUE(relay.ok());
    for (auto &cmd : c.commands)
      ASSERT_EQ(relay.cmd(cmd), "ok");
    int a = dial(relay.port());
    ASSERT_GE(a, 0);
    fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    // More than the queue holds: with a queue, it is full and the link busy.
    auto before = fill(relay, a, queue + 65536, sent);
    ASSERT_GE(before["up"], queue + 65536) << "the relay read too little of the burst";

    if (c.peer_resets) {
      linger lg{1, 0};
      setsockopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      close(a);
    } else {
      ASSERT_EQ(relay.cmd("reset"), "ok");
    }
    auto t0 = clock_type::now();
    long long queued = relay.stats()["upqueue"]; // all of it A's, ahead of B
    int b = dial(relay.port());
    ASSERT_GE(b, 0);
    send(b, "x", 1, MSG_NOSIGNAL);
    EXPECT_EQ(read_some(b, 1), "x");
    long waited = ms_since(t0);
    auto after = relay.stats();
    close(b);
    if (!c.peer_resets) close(a);

    if (c.waits) {
      ASSERT_GE(queued, queue * 3 / 4) << "the queue was not full when A was reset";
      long least = static_cast<long>((queued - kBurst) * 1000 / kRate) - 30;
      EXPECT_GE(waited, least) << queued << " bytes were queued ahead of B";
      EXPECT_LT(waited, 4000);
      EXPECT_GE(after["dropped"], queued) << "A's queued bytes are dropped, not delivered";
      EXPECT_LE(after["upqueue"], queue);
    } else {
      EXPECT_EQ(queued, 0);
      EXPECT_LT(waited, 250) << "without a queue, B's byte does not wait for A's";
      EXPECT_EQ(after["dropped"], 0);
    }
  }
}

// The queue holds at most its size: beyond it the relay stops reading, so the sender's bytes
// wait on its side, and the relay has read no more than the queue plus what the link carried.
// "queue 0" lets the relay read ahead of the link again.
TEST(RelayQueue, BytesBeyondTheQueueWaitAtTheSender) {
  const long long queue = 262144;
  echo_server echo;
  kvtest::relay relay{{echo.target()},
                      {"--rate", std::to_string(kRate), "--queue", std::to_string(queue)}};
  ASSERT_TRUE(relay.ok());
  int a = dial(relay.port());
  ASSERT_GE(a, 0);
  fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
  std::string data = random_bytes(1 << 20, 9);
  size_t sent = 0;
  auto t0 = clock_type::now();
  while (ms_since(t0) < 400) {
    send_ahead(a, data, sent, 64u << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  send_ahead(a, data, sent, 64u << 20);
  auto s = relay.stats();
  long elapsed = ms_since(t0);
  EXPECT_LE(s["upqueue"], queue);
  EXPECT_GE(s["upqueue"], queue / 2) << "the sender had more than the queue holds";
  long long carried = kRate * (elapsed + 1) / 1000 + kBurst; // elapsed is rounded down
  EXPECT_LE(s["up"], queue + carried) << "the relay read beyond its queue";
  EXPECT_GT(static_cast<long long>(sent), s["up"] + 65536) << "nothing waited at the sender";

  // Without the queue, the relay reads ahead of the link as it always did (once A's bytes
  // still queued are through, so that they stay in order).
  ASSERT_EQ(relay.cmd("queue 0"), "ok");
  auto t1 = clock_type::now();
  long long bound = 0;
  while (ms_since(t1) < 3000) {
    send_ahead(a, data, sent, 64u << 20);
    s = relay.stats();
    bound = queue + kRate * ms_since(t0) / 1000 + kBurst;
    if (s["up"] > bound + (1 << 20)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(s["up"], bound + (1 << 20)) << "queue 0 still holds the relay to the link";
  EXPECT_EQ(s["upqueue"], 0);
  close(a);
}

// Through the queue, the bytes of several connections at once come back intact and in
// order (each its own), share the one link, are delivered rather than dropped, and still
// get the delay, which comes after the link.
TEST(RelayQueue, ConnectionsSharingTheQueueGetTheirBytesIntactAndDelayed) {
  echo_server echo;
  kvtest::relay relay{{echo.target()}, {"--rate", "20000000", "--queue", "65536", "--delay", "30"}};
  ASSERT_TRUE(relay.ok());
  constexpr int kConns = 3;
  constexpr size_t kSize = 1 << 20;
  int fds[kConns];
  std::string sent[kConns], back[kConns];
  for (int i = 0; i < kConns; ++i) {
    fds[i] = dial(relay.port());
    ASSERT_GE(fds[i], 0);
    sent[i] = random_bytes(kSize, 100 + static_cast<unsigned>(i));
  }
  auto t0 = clock_type::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < kConns; ++i)
    workers.emplace_back([&, i] {
      std::thread writer([&] { send(fds[i], sent[i].data(), kSize, MSG_NOSIGNAL); });
      back[i] = read_some(fds[i], kSize);
      writer.join();
    });
  for (auto &w : workers)
    w.join();
  long took = ms_since(t0);
  for (int i = 0; i < kConns; ++i)
    EXPECT_TRUE(back[i] == sent[i]) << "connection " << i;
  // 3 MiB each way over one 20 MB/s link: about 160 ms.
  EXPECT_GE(took, 140);
  auto t1 = clock_type::now();
  send(fds[0], "p", 1, MSG_NOSIGNAL);
  EXPECT_EQ(read_some(fds[0], 1), "p");
  EXPECT_GE(ms_since(t1), 58) << "a delay of 30 ms each way";
  auto s = relay.stats();
  EXPECT_EQ(s["upqueue"], 0);
  EXPECT_EQ(s["downqueue"], 0);
  EXPECT_EQ(s["dropped"], 0);
  for (int fd : fds)
    close(fd);
}

} // namespace
