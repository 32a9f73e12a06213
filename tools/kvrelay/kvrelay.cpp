// kvrelay: a loopback TCP relay that forwards connections to a target and, on command,
// makes the faults of a real network: resets, refused connections, stalls, replies cut
// short, one-way delay, and a rate cap with a bottleneck queue. Used by the fault tests and
// the benchmarks.
// Usage and the command language are in tools/kvrelay/README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kQueueLimit = 8 * 1024 * 1024; // per direction, before reading stops
// The bottleneck queue sends bytes in frames of at most this size, each once the cap allows
// all of it: a frame arrives whole, and a fast link is not driven a few bytes at a time.
constexpr size_t kFrame = 16384;

int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void set_nonblock(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int port_of(const sockaddr_storage &a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_port
                                       : reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
}

// Closing with a zero linger time sends RST instead of FIN.
void close_with_reset(int fd) {
  if (fd < 0) return;
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
}

struct chunk {
  int64_t due_us;
  std::vector<char> data;
  size_t off = 0;
  // Has taken its link time in the bottleneck queue: the rate cap is not applied again.
  bool paid = false;
};

// One direction of a relayed connection: bytes read from one side wait here until their
// delay has passed, then go to the other side.
struct stream {
  std::deque<chunk> q;
  size_t queued = 0;
  size_t in_link = 0;    // bytes still in the bottleneck queue, not yet through the link
  bool eof_in = false;   // the sending side closed its end
  bool shut_out = false; // FIN passed on to the receiving side
  bool blocked = false;  // the last send would have blocked
};

// Token bucket shared by all connections of one direction; rate 0 means no cap.
struct bucket {
  double rate = 0;
  double tokens = 0;
  int64_t last_us = 0;
  double burst() const { return std::max(16384.0, rate / 200); }
  void refill(int64_t t) {
    if (rate <= 0) return;
    tokens = std::min(burst(), tokens + rate * static_cast<double>(t - last_us) / 1e6);
    last_us = t;
  }
  size_t allow(size_t want) const {
    if (rate <= 0) return want;
    return tokens < 1 ? 0 : std::min(want, static_cast<size_t>(tokens));
  }
  void take(size_t n) {
    if (rate > 0) tokens -= static_cast<double>(n);
  }
  // When at least `need` bytes may go again (need is at most the burst).
  int64_t next_us(double need = 1) const {
    if (rate <= 0 || tokens >= need) return 0;
    return last_us + static_cast<int64_t>((need - tokens) * 1e6 / rate) + 1;
  }
};

struct conn;

// The bottleneck queue in front of one direction of the capped link, shared by all
// connections in arrival order. Its bytes take their link time even when their connection
// has gone meanwhile (then they are dropped instead of delivered), as the frames in a
// wireless access point's queue do, so the connections behind them wait for it.
struct link_entry {
  conn *owner; // null once the connection has been erased
  std::vector<char> data;
  size_t off = 0;
};

struct link_queue {
  explicit link_queue(bool towards_client) : to_client(towards_client) {}
  bool to_client;
  std::deque<link_entry> q;
  size_t queued = 0;
  long long dropped = 0; // bytes that took their link time after their connection had gone
};

struct forward {
  int lfd = -1;
  int lport = 0;
  std::string target_text;
  sockaddr_storage target{};
  socklen_t target_len = 0;
};

struct conn {
  int cfd = -1; // the client's side
  int sfd = -1; // the target's side
  bool connecting = true;
  stream up;             // client to target
  stream down;           // target to client
  int64_t cut_left = -1; // bytes still allowed to the client before a cut (-1: no limit)
  bool cut = false;      // the reply was cut: only the client's side is left
  bool dead = false;
};

struct control_peer {
  int fd;
  std::string in;
};

struct relay {
  std::vector<forward> fwds;
  std::vector<std::unique_ptr<conn>> conns;
  int control_lfd = -1;
  bool use_stdin = true;
  std::string stdin_buf;
  std::vector<control_peer> peers;
  bool quit = false;
  std::vector<char> read_buf;
  // Rotates the order connections are read in, so that none takes the queue's room first.
  size_t turn = 0;

  int64_t delay_us = 0;
  bucket up_rate, down_rate;
  size_t queue_limit = 0; // bytes per direction in the bottleneck queue (0: no queue)
  link_queue up_link{false}, down_link{true};
  int64_t stall_until = 0;
  int64_t refuse_until = 0;
  bool refusing = false;
  int64_t cut_once = -1; // one-shot: bytes to the client before one connection is reset
  int64_t cut_every = 0; // every connection is reset after this many bytes to the client

  // Counters for "stats".
  long accepted = 0, reserved = 0, resets = 0;
  long long up_bytes = 0, down_bytes = 0;
  int last_port = 0;
};

bool stalled(const relay &r, int64_t t) {
  return t < r.stall_until;
}

void kill_conn(relay &r, conn &c) {
  if (c.dead) return;
  close_with_reset(c.cfd);
  close_with_reset(c.sfd);
  c.cfd = c.sfd = -1;
  c.dead = true;
  ++r.resets;
}

void close_conn(conn &c) {
  if (c.cfd >= 0) close(c.cfd);
  if (c.sfd >= 0) close(c.sfd);
  c.cfd = c.sfd = -1;
  c.dead = true;
}

// Ends a reply early: the client gets FIN right after the bytes it was allowed (a RST
// could make its kernel drop them unread), the target's side is reset, and whatever the
// client still sends is dropped until it closes.
void cut_conn(relay &r, conn &c) {
  shutdown(c.cfd, SHUT_WR);
  close_with_reset(c.sfd);
  c.sfd = -1;
  c.cut = true;
  c.down.q.clear();
  c.down.queued = 0;
  c.down.eof_in = c.down.shut_out = true;
  ++r.resets;
}

void reset_all(relay &r) {
  for (auto &c : r.conns)
    kill_conn(r, *c);
}

// Stop or resume listening without giving up the bound port: a connection attempt to a
// bound socket that does not listen is answered with RST (the client sees "refused").
void set_listening(relay &r, bool on) {
  for (auto &f : r.fwds) {
    if (on)
      listen(f.lfd, 128);
    else
      shutdown(f.lfd, SHUT_RD);
  }
  r.refusing = !on;
}

void accept_one(relay &r, forward &f) {
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  int cfd = accept(f.lfd, reinterpret_cast<sockaddr *>(&peer), &plen);
  if (cfd < 0) return;
  ++r.accepted;
  int port = port_of(peer);
  r.last_port = port;
  if (port < 1024) ++r.reserved;
  int sfd = socket(f.target.ss_family, SOCK_STREAM, 0);
  if (sfd < 0) {
    close_with_reset(cfd);
    return;
  }
  set_nonblock(cfd);
  set_nonblock(sfd);
  int one = 1;
  setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<conn>();
  c->cfd = cfd;
  c->sfd = sfd;
  c->cut_left = r.cut_every > 0 ? r.cut_every : -1;
  if (connect(sfd, reinterpret_cast<sockaddr *>(&f.target), f.target_len) == 0)
    c->connecting = false;
  else if (errno != EINPROGRESS) {
    // The target is down: the client sees its connection reset.
    kill_conn(r, *c);
    return;
  }
  r.conns.push_back(std::move(c));
}

void finish_connect(relay &r, conn &c) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(c.sfd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    kill_conn(r, c);
    return;
  }
  c.connecting = false;
}

// A stream's bytes go through the bottleneck queue while there is one in front of a capped
// link, and until the bytes it has there are through, so that they stay in order.
bool via_link(const relay &r, const bucket &b, const stream &s) {
  return s.in_link > 0 || (r.queue_limit > 0 && b.rate > 0);
}

// How many bytes the bottleneck queue takes now; beyond it, bytes wait at their sender.
size_t link_room(const relay &r, const link_queue &l, const bucket &b) {
  if (r.queue_limit == 0 || b.rate <= 0 || l.queued >= r.queue_limit) return 0;
  return std::min(kReadChunk, r.queue_limit - l.queued);
}

bool may_read(const relay &r, const stream &s, const link_queue &l, const bucket &b) {
  if (!via_link(r, b, s)) return s.queued < kQueueLimit;
  return s.queued + s.in_link < kQueueLimit && link_room(r, l, b) > 0;
}

// The sender's socket woke the relay while the queue has no room for its bytes: a reset is
// passed on, and an end of stream with no bytes before it is noted; bytes wait.
void notice_end(relay &r, conn &c, int from, stream &s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(from, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
    kill_conn(r, c);
    return;
  }
  char byte;
  ssize_t n = recv(from, &byte, 1, MSG_PEEK);
  if (n == 0)
    s.eof_in = true;
  else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    kill_conn(r, c);
}

// Reads what one side sent into the stream towards the other side, or into the bottleneck
// queue of that direction.
void pull(relay &r, conn &c, int from, stream &s, link_queue &l, const bucket &b,
          long long &counter) {
  bool linked = via_link(r, b, s);
  size_t want = linked ? link_room(r, l, b) : kReadChunk;
  if (want == 0) {
    notice_end(r, c, from, s);
    return;
  }
  r.read_buf.resize(kReadChunk);
  ssize_t n = recv(from, r.read_buf.data(), want, 0);
  if (n > 0) {
    // Sized to what came: a queue of small messages must not hold a read chunk each.
    std::vector<char> buf(r.read_buf.begin(), r.read_buf.begin() + n);
    counter += n;
    if (!linked) {
      s.queued += static_cast<size_t>(n);
      s.q.push_back(chunk{now_us() + r.delay_us, std::move(buf)});
    } else if (!c.cut) { // after a cut, what the client sends is dropped
      s.in_link += static_cast<size_t>(n);
      l.queued += static_cast<size_t>(n);
      l.q.push_back(link_entry{&c, std::move(buf)});
    }
  } else if (n == 0) {
    s.eof_in = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    kill_conn(r, c); // a reset on one side is passed on to the other
  }
}

// Sends what is due of one stream; `to_client` marks the direction that cuts apply to.
void push(relay &r, conn &c, int to, stream &s, bucket &b, bool to_client, int64_t t) {
  s.blocked = false;
  if (c.cut) {
    s.q.clear();
    s.queued = 0;
    return;
  }
  if (stalled(r, t)) return;
  b.refill(t);
  while (!c.dead && !s.q.empty() && s.q.front().due_us <= t) {
    chunk &h = s.q.front();
    size_t want = h.paid ? h.data.size() - h.off : b.allow(h.data.size() - h.off);
    int64_t *cut = nullptr;
    if (to_client) cut = c.cut_left >= 0 ? &c.cut_left : (r.cut_once >= 0 ? &r.cut_once : nullptr);
    if (cut) want = std::min(want, static_cast<size_t>(*cut));
    if (want == 0 && !(cut && *cut == 0)) return;
    ssize_t n = want ? send(to, h.data.data() + h.off, want, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        s.blocked = true;
        return;
      }
      kill_conn(r, c);
      return;
    }
    auto sent = static_cast<size_t>(n);
    if (!h.paid) b.take(sent);
    h.off += sent;
    s.queued -= sent;
    if (cut) {
      *cut -= static_cast<int64_t>(sent);
      if (*cut == 0) {
        if (cut == &r.cut_once) r.cut_once = -1;
        cut_conn(r, c);
        return;
      }
    }
    if (h.off == h.data.size()) s.q.pop_front();
  }
  if (s.q.empty() && s.in_link == 0 && s.eof_in && !s.shut_out) {
    shutdown(to, SHUT_WR);
    s.shut_out = true;
  }
}

// When the stream has something to do next (kNever: nothing).
int64_t stream_wake(const relay &r, const stream &s, const bucket &b) {
  if (s.q.empty() || s.blocked) return kNever;
  const chunk &h = s.q.front();
  return std::max({h.due_us, h.paid ? 0 : b.next_us(), r.stall_until});
}

// Passes the head of the bottleneck queue through the link at the rate cap. What has taken
// its link time goes on to its connection after the delay, or is dropped if that has gone.
void transmit(relay &r, link_queue &l, bucket &b, int64_t t) {
  if (l.q.empty() || stalled(r, t)) return;
  b.refill(t);
  while (!l.q.empty()) {
    link_entry &e = l.q.front();
    size_t rest = e.data.size() - e.off;
    size_t n = b.allow(rest);
    if (n < std::min(rest, kFrame)) return;
    b.take(n);
    l.queued -= n;
    conn *c = e.owner;
    stream *s = c ? (l.to_client ? &c->down : &c->up) : nullptr;
    if (s) s->in_link -= n;
    if (s && !c->dead && !c->cut) {
      chunk piece{t + r.delay_us, {}, 0, true};
      if (e.off == 0 && n == e.data.size())
        piece.data = std::move(e.data);
      else
        piece.data.assign(e.data.begin() + static_cast<ptrdiff_t>(e.off),
                          e.data.begin() + static_cast<ptrdiff_t>(e.off + n));
      s->queued += n;
      s->q.push_back(std::move(piece));
    } else {
      l.dropped += static_cast<long long>(n);
    }
    e.off += n;
    if (e.off >= e.data.size()) l.q.pop_front();
  }
}

int64_t link_wake(const relay &r, const link_queue &l, const bucket &b) {
  if (l.q.empty()) return kNever;
  const link_entry &e = l.q.front();
  double need = static_cast<double>(std::min(e.data.size() - e.off, kFrame));
  return std::max(b.next_us(need), r.stall_until);
}

// Bytes of connections about to be erased keep their place in the queue without an owner.
void orphan_queued(relay &r) {
  for (link_queue *l : {&r.up_link, &r.down_link})
    for (link_entry &e : l->q)
      if (e.owner && e.owner->dead) e.owner = nullptr;
}

void reply(int fd, const std::string &text) {
  std::string line = text + "\n";
  if (fd < 0) {
    fputs(line.c_str(), stdout);
    fflush(stdout);
    return;
  }
  (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// Parses a number argument; false when it is missing or not a number.
bool arg_number(const char *p, double &v) {
  if (!p || !*p) return false;
  char *end = nullptr;
  v = strtod(p, &end);
  return end != p && *end == '\0' && v >= 0;
}

std::string stats_text(const relay &r) {
  long active = 0;
  for (auto &c : r.conns)
    if (!c->dead) ++active;
  char buf[320];
  snprintf(buf, sizeof buf,
           "ok accepted=%ld reserved=%ld active=%ld resets=%ld up=%lld down=%lld lastport=%d"
           " upqueue=%zu downqueue=%zu dropped=%lld",
           r.accepted, r.reserved, active, r.resets, r.up_bytes, r.down_bytes, r.last_port,
           r.up_link.queued, r.down_link.queued, r.up_link.dropped + r.down_link.dropped);
  return buf;
}

std::string run_command(relay &r, const std::string &line) {
  char cmd[32] = {0}, argbuf[64] = {0};
  int got = sscanf(line.c_str(), "%31s %63s", cmd, argbuf);
  if (got < 1) return "";
  std::string c = cmd;
  double v = 0;
  bool has = got == 2 && arg_number(argbuf, v);
  int64_t t = now_us();
  auto ms = static_cast<int64_t>(v * 1000);
  if (c == "reset") {
    reset_all(r);
  } else if (c == "refuse" || c == "down") {
    if (!has) return "error " + c + " needs MS";
    if (c == "down") reset_all(r);
    r.refuse_until = t + ms;
    if (ms > 0 && !r.refusing) set_listening(r, false);
    if (ms == 0 && r.refusing) set_listening(r, true);
  } else if (c == "stall") {
    if (!has) return "error stall needs MS";
    r.stall_until = ms > 0 ? t + ms : 0;
  } else if (c == "cut") {
    if (!has) return "error cut needs BYTES";
    r.cut_once = static_cast<int64_t>(v);
  } else if (c == "cutall") {
    if (!has) return "error cutall needs BYTES";
    r.cut_every = static_cast<int64_t>(v);
  } else if (c == "delay") {
    if (!has) return "error delay needs MS";
    r.delay_us = ms;
  } else if (c == "rate") {
    if (!has) return "error rate needs BYTES_PER_S";
    for (bucket *b : {&r.up_rate, &r.down_rate})
      *b = bucket{v, 0, t};
  } else if (c == "queue") {
    if (!has) return "error queue needs BYTES";
    r.queue_limit = static_cast<size_t>(v);
  } else if (c == "clear") {
    r.refuse_until = 0;
    if (r.refusing) set_listening(r, true); // connections are taken once "ok" is out
    r.stall_until = 0;
    r.cut_once = -1;
    r.cut_every = 0;
    r.delay_us = 0;
    r.up_rate = r.down_rate = bucket{};
  } else if (c == "stats") {
    return stats_text(r);
  } else if (c == "quit") {
    r.quit = true;
  } else {
    return "error unknown command " + c;
  }
  return "ok";
}

// Runs every complete line in `buf`, answering on fd (-1: stdout).
void run_lines(relay &r, std::string &buf, int fd) {
  size_t nl;
  while ((nl = buf.find('\n')) != std::string::npos) {
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string ans = run_command(r, line);
    if (!ans.empty()) reply(fd, ans);
  }
}

// Reads from a control source; false at end of input.
bool read_control(relay &r, int fd, std::string &buf, int reply_fd) {
  char tmp[4096];
  ssize_t n = read(fd, tmp, sizeof tmp);
  if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
  buf.append(tmp, static_cast<size_t>(n));
  run_lines(r, buf, reply_fd);
  return true;
}

bool resolve(const std::string &host, const std::string &port, sockaddr_storage &out,
             socklen_t &len) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
  memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  freeaddrinfo(res);
  return true;
}

int bound_socket(const sockaddr_storage &a, socklen_t alen) {
  int fd = socket(a.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&a), alen) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Binds a listener on `port` (0: any free port); returns the fd, -1 on failure. The port
// is always bound by number: a socket bound to port 0 loses its port when it stops
// listening, and "refuse" must get the same port back.
int listen_on(const std::string &bind_addr, int &port) {
  sockaddr_storage a{};
  socklen_t alen = 0;
  if (!resolve(bind_addr, std::to_string(port), a, alen)) return -1;
  int probe = -1;
  if (port == 0) {
    probe = bound_socket(a, alen);
    socklen_t l = sizeof a;
    if (probe < 0 || getsockname(probe, reinterpret_cast<sockaddr *>(&a), &l) != 0) {
      if (probe >= 0) close(probe);
      return -1;
    }
  }
  int fd = bound_socket(a, alen);
  if (probe >= 0) close(probe);
  if (fd < 0) return -1;
  if (listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  port = port_of(a);
  set_nonblock(fd);
  return fd;
}

// "[LPORT=]HOST:PORT"
bool add_forward(relay &r, const std::string &bind_addr, const std::string &arg) {
  forward f;
  std::string rest = arg;
  int lport = 0;
  if (auto eq = rest.find('='); eq != std::string::npos) {
    lport = atoi(rest.substr(0, eq).c_str());
    rest = rest.substr(eq + 1);
  }
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = rest.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!resolve(host, rest.substr(colon + 1), f.target, f.target_len)) return false;
  f.lfd = listen_on(bind_addr, lport);
  if (f.lfd < 0) return false;
  f.lport = lport;
  f.target_text = rest;
  r.fwds.push_back(std::move(f));
  return true;
}

void usage() {
  fputs("usage: kvrelay --forward [LPORT=]HOST:PORT [--forward ...] [--bind ADDR]\n"
        "               [--delay MS] [--rate BYTES_PER_S] [--queue BYTES] [--control PORT]\n"
        "Commands (stdin, or lines on the control port): reset | refuse MS | down MS |\n"
        "  stall MS | cut BYTES | cutall BYTES | delay MS | rate BYTES_PER_S |\n"
        "  queue BYTES | clear | stats | quit\n",
        stderr);
}

int64_t min_wake(relay &r, int64_t t) {
  int64_t wake = kNever;
  if (r.refusing) wake = std::min(wake, r.refuse_until);
  if (stalled(r, t)) wake = std::min(wake, r.stall_until);
  wake =
      std::min({wake, link_wake(r, r.up_link, r.up_rate), link_wake(r, r.down_link, r.down_rate)});
  for (auto &c : r.conns) {
    if (c->dead || c->connecting) continue;
    wake = std::min(wake, stream_wake(r, c->up, r.up_rate));
    wake = std::min(wake, stream_wake(r, c->down, r.down_rate));
  }
  return wake;
}

void serve(relay &r) {
  while (!r.quit) {
    int64_t t = now_us();
    if (r.refusing && t >= r.refuse_until) set_listening(r, true);
    transmit(r, r.up_link, r.up_rate, t);
    transmit(r, r.down_link, r.down_rate, t);
    for (auto &c : r.conns) {
      if (c->dead || c->connecting) continue;
      push(r, *c, c->sfd, c->up, r.up_rate, false, t);
      if (!c->dead) push(r, *c, c->cfd, c->down, r.down_rate, true, t);
      if (!c->dead && ((c->up.shut_out && c->down.shut_out) || (c->cut && c->up.eof_in)))
        close_conn(*c);
    }
    if (std::any_of(r.conns.begin(), r.conns.end(), [](auto &c) { return c->dead; }))
      orphan_queued(r);
    std::erase_if(r.conns, [](const std::unique_ptr<conn> &c) { return c->dead; });

    // Poll set: control sources first, then listeners, then the connections.
    std::vector<pollfd> pfd;
    std::vector<int> kind; // 0 stdin, 1 control listener, 2 control peer, 3 listener, 4 conn
    std::vector<size_t> index;
    auto add = [&](int fd, short ev, int k, size_t i) {
      pfd.push_back(pollfd{fd, ev, 0});
      kind.push_back(k);
      index.push_back(i);
    };
    if (r.use_stdin) add(0, POLLIN, 0, 0);
    if (r.control_lfd >= 0) add(r.control_lfd, POLLIN, 1, 0);
    for (size_t i = 0; i < r.peers.size(); ++i)
      add(r.peers[i].fd, POLLIN, 2, i);
    if (!r.refusing)
      for (size_t i = 0; i < r.fwds.size(); ++i)
        add(r.fwds[i].lfd, POLLIN, 3, i);
    ++r.turn;
    for (size_t j = 0; j < r.conns.size(); ++j) {
      size_t i = (j + r.turn) % r.conns.size();
      conn &c = *r.conns[i];
      short cev = 0, sev = 0;
      if (!c.up.eof_in && may_read(r, c.up, r.up_link, r.up_rate)) cev |= POLLIN;
      if (!c.connecting && !c.down.eof_in && may_read(r, c.down, r.down_link, r.down_rate))
        sev |= POLLIN;
      if (c.connecting || c.up.blocked) sev |= POLLOUT;
      if (c.down.blocked) cev |= POLLOUT;
      add(c.cfd, cev, 4, i * 2);
      add(c.sfd, sev, 4, i * 2 + 1);
    }
    int64_t wake = min_wake(r, t);
    timespec ts{}, *tsp = nullptr;
    if (wake != kNever) {
      int64_t d = std::max<int64_t>(0, wake - t);
      ts.tv_sec = d / 1000000;
      ts.tv_nsec = (d % 1000000) * 1000;
      tsp = &ts;
    }
    if (ppoll(pfd.data(), pfd.size(), tsp, nullptr) < 0 && errno != EINTR) return;

    for (size_t k = 0; k < pfd.size() && !r.quit; ++k) {
      short re = pfd[k].revents;
      if (!re) continue;
      switch (kind[k]) {
      case 0:
        if (!read_control(r, 0, r.stdin_buf, -1)) r.quit = true; // the owner has gone
        break;
      case 1: {
        int fd = accept(r.control_lfd, nullptr, nullptr);
        if (fd >= 0) r.peers.push_back(control_peer{fd, {}});
        break;
      }
      case 2: {
        control_peer &p = r.peers[index[k]];
        if (!read_control(r, p.fd, p.in, p.fd)) {
          close(p.fd);
          p.fd = -1;
        }
        break;
      }
      case 3:
        accept_one(r, r.fwds[index[k]]);
        break;
      default: {
        conn &c = *r.conns[index[k] / 2];
        if (c.dead) break;
        bool server_side = index[k] % 2 == 1;
        if (server_side) {
          if (c.connecting) {
            if (re & (POLLOUT | POLLERR | POLLHUP)) finish_connect(r, c);
            break;
          }
          if (re & (POLLIN | POLLERR | POLLHUP))
            pull(r, c, c.sfd, c.down, r.down_link, r.down_rate, r.down_bytes);
        } else if (re & (POLLIN | POLLERR | POLLHUP)) {
          pull(r, c, c.cfd, c.up, r.up_link, r.up_rate, r.up_bytes);
        }
        break;
      }
      }
    }
    std::erase_if(r.peers, [](const control_peer &p) { return p.fd < 0; });
  }
}

} // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  relay r;
  std::string bind_addr = "127.0.0.1";
  std::vector<std::string> specs;
  int control_port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        exit(2);
      }
      return argv[++i];
    };
    double v = 0;
    if (a == "--forward") {
      specs.push_back(value());
    } else if (a == "--bind") {
      bind_addr = value();
    } else if (a == "--delay" && arg_number(value().c_str(), v)) {
      r.delay_us = static_cast<int64_t>(v * 1000);
    } else if (a == "--rate" && arg_number(value().c_str(), v)) {
      r.up_rate = r.down_rate = bucket{v, 0, now_us()};
    } else if (a == "--queue" && arg_number(value().c_str(), v)) {
      r.queue_limit = static_cast<size_t>(v);
    } else if (a == "--control") {
      control_port = atoi(value().c_str());
    } else {
      usage();
      return 2;
    }
  }
  if (specs.empty()) {
    usage();
    return 2;
  }
  for (auto &s : specs) {
    if (!add_forward(r, bind_addr, s)) {
      fprintf(stderr, "kvrelay: cannot forward %s\n", s.c_str());
      return 1;
    }
    printf("forward %d %s\n", r.fwds.back().lport, r.fwds.back().target_text.c_str());
  }
  if (control_port >= 0) {
    r.control_lfd = listen_on(bind_addr, control_port);
    if (r.control_lfd < 0) {
      fprintf(stderr, "kvrelay: cannot listen on control port\n");
      return 1;
    }
    r.use_stdin = false;
    printf("control %d\n", control_port);
  }
  printf("ready\n");
  fflush(stdout);
  serve(r);
  reset_all(r);
  return 0;
}
