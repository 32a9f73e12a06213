// Reserved source ports (1023 down to 600) on a shared machine: every closed connection
// holds its port in TIME-WAIT for about 60 s, so parallel test runs (or other programs) can
// use up the whole range for a while. Tests that check that a reserved port was obtained
// wait for some to be free first, instead of failing on the transport's fallback.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kvtest {

// How many of the ports 1023..600 a new TCP socket could bind right now.
inline int reserved_ports_free() {
  int n = 0;
  for (int p = 600; p <= 1023; ++p) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) ++n;
    close(fd);
  }
  return n;
}

// Waits until at least `want` reserved ports are free, at most `max_ms` (longer than
// TIME-WAIT lasts); returns the number free at the end. Only root can bind them here.
inline int await_reserved_ports(int want = 24, int max_ms = 90000) {
  if (geteuid() != 0) return 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  int n = reserved_ports_free();
  while (n < want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    n = reserved_ports_free();
  }
  return n;
}

} // namespace kvtest
