// Small loopback servers for the transport tests: blocking socket helpers, record-marking
// reads and writes, and an RPC-shaped echo server on its own thread with counters.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/tx_calls.h"
#include "transport/transport.h"

namespace kvt {

using bytes = std::vector<unsigned char>;

inline int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline void put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline uint32_t get32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A message of len bytes (len >= 4) starting with the XID, the rest filled with a
// pattern derived from the XID so that mixed-up replies are noticed.
inline bytes msg(uint32_t xid, size_t len) {
  bytes b(len);
  if (len >= 4) put32(b.data(), xid);
  for (size_t i = 4; i < len; ++i)
    b[i] = static_cast<unsigned char>(xid * 31 + i);
  return b;
}

inline bytes nbuf_bytes(const nbuf &b) {
  return bytes(b.p, b.p + b.n);
}

inline bool read_n(int fd, void *p, size_t n) {
  auto *at = static_cast<unsigned char *>(p);
  while (n) {
    ssize_t r = recv(fd, at, n, 0);
    if (r <= 0) return false;
    at += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool write_n(int fd, const void *p, size_t n) {
  auto *at = static_cast<const unsigned char *>(p);
  while (n) {
    ssize_t r = send(fd, at, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    at += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool write_fragment(int fd, const void *p, size_t len, bool last) {
  unsigned char h[4];
  put32(h, static_cast<uint32_t>(len) | (last ? 0x80000000u : 0));
  return write_n(fd, h, 4) && write_n(fd, p, len);
}

// One record; `frags` gives the sizes of the leading fragments, the rest goes last.
inline bool write_record(int fd, const bytes &b, const std::vector<size_t> &frags = {}) {
  size_t off = 0;
  for (size_t f : frags) {
    if (!write_fragment(fd, b.data() + off, f, false)) return false;
    off += f;
  }
  return write_fragment(fd, b.data() + off, b.size() - off, true);
}

// A whole record with its fragments joined; `frag_count` receives how many there were.
inline std::optional<bytes> read_record(int fd, int *frag_count = nullptr) {
  bytes out;
  int count = 0;
  for (;;) {
    unsigned char h[4];
    if (!read_n(fd, h, 4)) return std::nullopt;
    uint32_t w = get32(h);
    size_t len = w & 0x7fffffffu;
    size_t at = out.size();
    out.resize(at + len);
    if (len && !read_n(fd, out.data() + at, len)) return std::nullopt;
    ++count;
    if (w & 0x80000000u) break;
  }
  if (frag_count) *frag_count = count;
  return out;
}

inline int listen_tcp(int family, int *port) {
  int fd = socket(family, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

// Whether the IPv6 loopback address can be bound here: machines and containers may run
// with IPv6 switched off, and then the IPv6 cases have nothing to reach.
inline bool ipv6_loopback_available() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

#define KV_REQUIRE_IPV6()                                                                          \
  do {                                                                                             \
    if (!kvt::ipv6_loopback_available())                                                           \
      GTEST_SKIP() << "the IPv6 loopback address ::1 cannot be bound on this machine";             \
  } while (0)

inline int bind_udp(int *port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline int peer_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// Time-out for loopback calls and waits that must succeed: generous, because a loaded
// machine or a sanitizer build can leave a test's server thread unscheduled for a while.
constexpr int kSureMs = 10000;

inline bool wait_until(const std::function<bool()> &pred, int ms = kSureMs) {
  int64_t end = mono_ms() + ms;
  while (!pred()) {
    if (mono_ms() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A thread running a test's own server script; joined when the object goes away.
struct script {
  std::thread th;
  explicit script(std::function<void()> f) : th(std::move(f)) {}
  ~script() {
    if (th.joinable()) th.join();
  }
};

// Echo server: every request record is answered with reply_to(request), which carries
// the request's XID. Counts connections, requests per connection and connections that
// the client closed.
class rpc_server {
public:
  explicit rpc_server(int family = AF_INET) {
    lfd_ = listen_tcp(family, &port_);
    if (pipe(cmd_) != 0) cmd_[0] = cmd_[1] = -1;
    th_ = std::thread([this] { loop(); });
  }
  ~rpc_server() {
    command('q');
    th_.join();
    close(lfd_);
    close(cmd_[0]);
    close(cmd_[1]);
  }
  int port() const { return port_; }
  bool listening() const { return lfd_ >= 0; }
  int accepts() const { return accepts_; }
  int peer_closes() const { return peer_closes_; }
  std::vector<int> requests_per_conn() {
    std::lock_guard<std::mutex> g(mu_);
    return per_conn_;
  }
  std::vector<int> peer_ports() {
    std::lock_guard<std::mutex> g(mu_);
    return peer_ports_;
  }
  // Closes every accepted connection from the server's side and waits until it is done.
  void close_all() { command('c'); }

  // Up to 64 leading bytes of the request (its XID first), "RPLY" and the request's
  // length: short, so that large requests cannot fill both directions of a connection.
  static bytes reply_to(const bytes &req) {
    bytes r(req.begin(), req.begin() + static_cast<long>(std::min<size_t>(req.size(), 64)));
    unsigned char n[4];
    put32(n, static_cast<uint32_t>(req.size()));
    r.insert(r.end(), {'R', 'P', 'L', 'Y', n[0], n[1], n[2], n[3]});
    return r;
  }

private:
  struct client {
    int fd;
    size_t index;
  };

  void command(char c) {
    std::unique_lock<std::mutex> g(mu_);
    done_ = false;
    if (write(cmd_[1], &c, 1) != 1) return;
    cv_.wait(g, [this] { return done_; });
  }

  void ack() {
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    cv_.notify_all();
  }

  void loop() {
    std::vector<client> clients;
    for (;;) {
      std::vector<pollfd> fds{{cmd_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
      for (const client &c : clients)
        fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char c = 0;
        if (read(cmd_[0], &c, 1) == 1 && (c == 'c' || c == 'q')) {
          for (const client &cl : clients)
            close(cl.fd);
          clients.clear();
        }
        ack();
        if (c == 'q') return;
        continue;
      }
      if (fds[1].revents) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd >= 0) {
          std::lock_guard<std::mutex> g(mu_);
          clients.push_back({fd, per_conn_.size()});
          per_conn_.push_back(0);
          peer_ports_.push_back(peer_port(fd));
          ++accepts_;
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        client &c = clients[i - 2];
        auto req = read_record(c.fd);
        if (req) {
          std::lock_guard<std::mutex> g(mu_);
          ++per_conn_[c.index]; // before replying, so the client never sees it lag
        }
        if (!req || !write_record(c.fd, reply_to(*req))) {
          close(c.fd);
          c.fd = -1;
          ++peer_closes_;
        }
      }
      std::erase_if(clients, [](const client &c) { return c.fd < 0; });
    }
  }

  int lfd_ = -1, port_ = 0;
  int cmd_[2] = {-1, -1};
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<int> accepts_{0}, peer_closes_{0};
  std::vector<int> per_conn_, peer_ports_;
};

// A listener whose connections a test's script serves by hand.
struct listener {
  int fd = -1, port = 0;
  listener() { fd = listen_tcp(AF_INET, &port); }
  ~listener() { close(fd); }
  listener(const listener &) = delete;
  listener &operator=(const listener &) = delete;
  int accept_one() const { return accept(fd, nullptr, nullptr); }
  bool pending(int ms) const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
};

// Owns a transport for one test.
struct tx_guard {
  nx_tx *t;
  explicit tx_guard(nx_tx *tx) : t(tx) {}
  ~tx_guard() {
    if (t && t->destroy) t->destroy(t);
  }
  nx_tx *operator->() const { return t; }
};

// Owns reply buffers for one test.
struct replies {
  std::vector<nbuf> b;
  explicit replies(size_t k) : b(k, nbuf{}) {}
  ~replies() {
    for (nbuf &x : b)
      nbuf_free(&x);
  }
  nbuf *data() { return b.data(); }
  nbuf &operator[](size_t i) { return b[i]; }
};

using kvtx::call_over;
using kvtx::last_err;
using kvtx::last_err_text;
using kvtx::terms_to;

// A batch of TCP requests through callv.
inline int call_batch(nx_tx *t, const char *host, int port, int timeout_ms,
                      const std::vector<bytes> &reqs, replies &rep) {
  std::vector<const unsigned char *> p;
  std::vector<size_t> n;
  for (const bytes &r : reqs) {
    p.push_back(r.data());
    n.push_back(r.size());
  }
  return kvtx::callv_raw(t, host, port, timeout_ms, p.data(), n.data(), static_cast<int>(reqs.size()),
                         rep.data());
}

// One call through call; max_reply and single_attempt as the engine would set them.
inline int call_one(nx_tx *t, const char *host, int port, int udp, int timeout_ms, const bytes &req,
                    nbuf *rep, size_t max_reply = 0, int single_attempt = 0) {
  return kvtx::call_raw(t, host, port, udp, timeout_ms, req.data(), req.size(), rep, max_reply,
                        single_attempt);
}

inline std::string port_msg(const char *fmt, int port) {
  char buf[256];
  snprintf(buf, sizeof buf, fmt, port);
  return buf;
}

} // namespace kvt
