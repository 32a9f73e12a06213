// The loopback TCP limit the streaming figures are measured against: 1 GiB sent from one
// thread to another over 127.0.0.1 in 1 MiB writes and reads, no NFS. Prints MB/s and the
// CPU time per MiB of the whole process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Each round opens a fresh listener, starts a sender thread that accepts one connection, and reads
// in the main thread until the sender closes its end. Wall and CPU time are taken around the read
// loop, after the connection is made. The speeds of the rounds are sorted for a median.
constexpr size_t kTotal = size_t(1) << 30, kBlock = 1 << 20;

[[noreturn]] void die(const char *what) {
  perror(what);
  exit(1);
}

double cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 3;
  std::vector<double> mbs;
  double cpu_per_mib = 0;
  for (int round = 0; round < rounds; round++) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still 0, so bind lets the kernel pick a free one; getsockname writes it
    // back for connect below.
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      die("listen");
    std::thread sender([&] {
      int s = accept(l, nullptr, nullptr);
      if (s < 0) die("accept");
      std::vector<char> buf(kBlock, 'x');
      for (size_t sent = 0; sent < kTotal;) {
        // A write may take fewer bytes than asked, so only n is counted; the min trims the last
        // request to end exactly at kTotal.
        ssize_t n = write(s, buf.data(), std::min(kBlock, kTotal - sent));
        if (n <= 0) die("write");
        sent += size_t(n);
      }
      // Ends the reader's loop: its read returns 0 only once this side is closed.
      close(s);
    });
    int c = socket(AF_INET, SOCK_STREAM, 0);
    int rcv = 4 << 20, one = 1; // as the library's sockets
    // Set before connect, as TCP agrees the window scale in the handshake.
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) die("connect");
    std::vector<char> buf(kBlock);
    const double c0 = cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    size_t got = 0;
    for (ssize_t n; (n = read(c, buf.data(), kBlock)) > 0;)
      got += size_t(n);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double c1 = cpu_s();
    sender.join();
    close(c);
    close(l);
    if (got != kTotal) die("short transfer");
    mbs.push_back(double(got) / 1e6 / secs);
    // 0.512 s of CPU over 1024 MiB gives 0.5 ms/MiB. Each round overwrites this, so the last
    // round's value is printed.
    cpu_per_mib = (c1 - c0) * 1e3 / (double(got) / 1048576);
  }
  std::sort(mbs.begin(), mbs.end());
  printf(
      "loopback TCP limit (1 GiB thread to thread over 127.0.0.1, no NFS): %.0f MB/s median of %d"
      " (CPU %.2f ms/MiB for both ends)\n",
      mbs[mbs.size() / 2], rounds, cpu_per_mib);
  return 0;
}
