// What the benchmark programs share: failing with a message, clocks, medians, lists of
// numbers, "--name value" options, and the control connection of the relay (kvrelay).
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace kvbench {

// Ends the program at once (threads may still run): "PROGRAM: what: detail".
[[noreturn]] inline void die(const char *what, const std::string &detail) {
  fflush(stdout);
  fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, detail.c_str());
  _exit(1);
}

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of the process, user and system.
inline double cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The median, the mean of the middle two for an even count; 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "1,4,10" as numbers; empty items are skipped.
inline std::vector<long> split(const std::string &s) {
  std::vector<long> v;
  for (size_t a = 0; a <= s.size();) {
    size_t b = s.find(',', a);
    if (b == std::string::npos) b = s.size();
    if (b > a) v.push_back(strtol(s.substr(a, b - a).c_str(), nullptr, 10));
    a = b + 1;
  }
  return v;
}

struct option {
  const char *name;
  std::function<void(const char *)> set;
};

// Binds a name to a field: text as it is, a whole number, or a flag that "1" sets.
template <class T> option opt(const char *name, T &to) {
  return {name, [&to](const char *v) {
            if constexpr (std::is_same_v<T, std::string>)
              to = v;
            else if constexpr (std::is_same_v<T, bool>)
              to = strcmp(v, "1") == 0;
            else
              to = static_cast<T>(strtoll(v, nullptr, 10));
          }};
}

inline void parse_options(int argc, char **argv, std::initializer_list<option> opts) {
  for (int i = 1; i < argc; i += 2) {
    const option *o = nullptr;
    for (const option &x : opts)
      if (strcmp(x.name, argv[i]) == 0) o = &x;
    if (!o || i + 1 >= argc) {
      fprintf(stderr, "%s: %s: %s\n", argv[0], o ? "no value after" : "unknown option", argv[i]);
      exit(2);
    }
    o->set(argv[i + 1]);
  }
}

// The relay's control connection on 127.0.0.1: one command a line, answered by one line
// that starts with "ok" (anything else ends the program). Port 0 makes none.
struct relay_control {
  int fd = -1;
  explicit relay_control(int port) {
    if (!port) return;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      die("relay", "no control port");
  }
  relay_control(const relay_control &) = delete;
  relay_control &operator=(const relay_control &) = delete;
  ~relay_control() {
    if (fd >= 0) close(fd);
  }
  // The answer line, without its newline.
  std::string cmd(const std::string &line) {
    const std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("relay", "write");
    std::string out;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
      out += c;
    if (out.rfind("ok", 0) != 0) die("relay", out);
    return out;
  }
  // A round trip of rtt_ms, half each way, and a rate cap in bytes/s (0: none).
  void link(double rtt_ms, long cap) {
    cmd("delay " + std::to_string(rtt_ms / 2.0));
    cmd("rate " + std::to_string(cap));
  }
};

} // namespace kvbench
