// Test-only front end of the simulated server: a poll loop on one background thread
// serving TCP records and UDP datagrams of 127.0.0.1 from nx_fake_handle.
#include "common/sim_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// 16 MiB, the limit for one request record put together from its fragments.
constexpr size_t kMaxRecord = 16u << 20;

int bind_lo(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Not set for UDP: on Linux, sockets that both set it can share a port, while start() relies on
  // bind failing for a taken one.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Writes a fragment header and its bytes with as few system calls as the socket allows, so
// that a small reply leaves in one segment instead of waiting behind a delayed ACK.
bool send_fragment(int fd, const unsigned char (&head)[4], const unsigned char *p, size_t n) {
  iovec iov[2] = {{const_cast<unsigned char *>(head), 4}, {const_cast<unsigned char *>(p), n}};
  iovec *at = iov;
  int cnt = n ? 2 : 1;
  while (cnt > 0) {
    msghdr mh{};
    mh.msg_iov = at;
    mh.msg_iovlen = static_cast<decltype(mh.msg_iovlen)>(cnt);
    // A closed peer gives an error here instead of SIGPIPE. The send timeout set in run() also
    // ends up as a failure, and the connection is then dropped.
    ssize_t k = sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    auto done = static_cast<size_t>(k);
    // Steps over what was sent. With a 4-byte header and 100 bytes of data, k = 50 uses up the
    // header and leaves the data entry 46 bytes further on with 54 to go.
    while (cnt > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --cnt;
    }
    if (cnt > 0) {
      at->iov_base = static_cast<unsigned char *>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return true;
}

uint32_t be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

} // namespace

// One mutex for all fronts in the process, so their calls into the simulated server run one at a
// time.
std::mutex &sim_front::server_mutex() {
  static std::mutex m;
  return m;
}

sim_front::sim_front(std::vector<int> sim_ports) {
  for (int p : sim_ports)
    ls_.push_back(listener{p});
}

sim_front::~sim_front() {
  stop();
}

int sim_front::port(size_t i) const {
  return i < ls_.size() ? ls_[i].port : 0;
}

// May be called while the thread runs; a request already being answered keeps the copy of the hook
// it took.
void sim_front::set_hook(sim_front_hook hook) {
  std::lock_guard<std::mutex> g(hook_mu_);
  hook_ = std::move(hook);
}

bool sim_front::start() {
  if (thread_.joinable()) return true;
  for (listener &l : ls_) {
    // A TCP port that is also free for UDP.
    for (int attempt = 0; attempt < 50 && l.udp < 0; attempt++) {
      // The kernel picks the TCP port and UDP then asks for the same number. If that is taken, the
      // TCP socket is closed and another port is tried.
      l.tcp = bind_lo(SOCK_STREAM, 0);
      if (l.tcp < 0) break;
      l.port = bound_port(l.tcp);
      l.udp = bind_lo(SOCK_DGRAM, l.port);
      if (l.udp < 0) {
        close(l.tcp);
        l.tcp = -1;
      }
    }
    if (l.tcp < 0 || l.udp < 0) {
      err_ = "cannot bind a TCP and UDP port pair on 127.0.0.1";
      stop();
      return false;
    }
  }
  if (pipe(wake_) != 0) {
    err_ = "pipe() failed";
    stop();
    return false;
  }
  // Started last, since run() reads the listeners and the wake pipe without a lock.
  thread_ = std::thread([this] { run(); });
  return true;
}

// Also cleans up after a partly failed start(), and a second call finds nothing to do. It must not
// be called from the hook, which runs on the thread joined here.
void sim_front::stop() {
  if (thread_.joinable()) {
    // The byte makes poll() return in run(). Sockets are closed only after the join, because until
    // then the thread uses them.
    char c = 0;
    while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (conn &c : conns_)
    close(c.fd);
  conns_.clear();
  for (listener &l : ls_) {
    if (l.tcp >= 0) close(l.tcp);
    if (l.udp >= 0) close(l.udp);
    l.tcp = l.udp = -1;
  }
  for (int &fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

sim_front_reply sim_front::answer(int index, bool udp, const unsigned char *req, size_t n) {
  sim_front_reply r;
  int sim_port = ls_[static_cast<size_t>(index)].sim_port;
  {
    std::lock_guard<std::mutex> g(server_mutex());
    nbuf rep{};
    r.rc = nx_fake_handle(sim_port, udp ? 1 : 0, req, n, &rep);
    // The reply is copied out because `rep` is freed before the lock is released.
    if (r.rc == 0 && rep.p) r.bytes.assign(rep.p, rep.p + rep.n);
    nbuf_free(&rep);
  }
  r.what = r.rc == 0  ? sim_front_reply::send
           : r.rc < 0 ? sim_front_reply::close
                      : sim_front_reply::silence;
  sim_front_hook hook;
  {
    std::lock_guard<std::mutex> g(hook_mu_);
    // The hook is copied and then called without the lock, so it can itself call set_hook()
    // without a deadlock.
    hook = hook_;
  }
  if (hook) hook(sim_front_call{index, sim_port, udp, req, n}, r);
  calls_++;
  return r;
}

void sim_front::serve_udp(listener &l, int index) {
  std::vector<unsigned char> buf(65536);
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t k = recvfrom(l.udp, buf.data(), buf.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr *>(&from), &flen);
  if (k < 0) return;
  sim_front_reply r = answer(index, true, buf.data(), static_cast<size_t>(k));
  // A datagram has no connection to close, so close and silence both mean that nothing is sent.
  if (r.what == sim_front_reply::send)
    sendto(l.udp, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from),
           flen);
}

// Does one recv and answers every record it completes. An unfinished fragment waits in `in`,
// finished fragments of an open record in `record`. False tells run() to close the connection.
bool sim_front::serve_tcp(conn &c) {
  unsigned char buf[65536];
  ssize_t k = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (k < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (k == 0) return false;
  c.in.insert(c.in.end(), buf, buf + k);
  size_t off = 0;
  while (c.in.size() - off >= 4) {
    // The top bit marks the last fragment and the other 31 bits hold its length: 0x80000028 is a
    // last fragment of 40 bytes, which moves `off` on by 44.
    uint32_t head = be32(c.in.data() + off);
    size_t len = head & 0x7FFFFFFFu;
    // Checked on the announced length, before the fragment has arrived, so `in` does not grow
    // towards an oversized one.
    if (c.record.size() + len > kMaxRecord) return false;
    if (c.in.size() - off - 4 < len) break;
    c.record.insert(c.record.end(), c.in.begin() + static_cast<std::ptrdiff_t>(off + 4),
                    c.in.begin() + static_cast<std::ptrdiff_t>(off + 4 + len));
    off += 4 + len;
    if (!(head & 0x80000000u)) continue;
    std::vector<unsigned char> rec;
    // Leaves `record` empty for the next request on the same connection.
    rec.swap(c.record);
    sim_front_reply r = answer(c.listener, false, rec.data(), rec.size());
    if (r.what == sim_front_reply::close) return false;
    if (r.what == sim_front_reply::silence) continue;
    size_t frag = r.fragment ? r.fragment : r.bytes.size();
    size_t pos = 0;
    // With a fragment size of 100, a reply of 250 bytes goes out as 100, 100 and 50, with the top
    // bit only on the third. An empty reply still gets one header, because the body runs before
    // the test.
    do {
      size_t part = std::min(frag, r.bytes.size() - pos);
      bool last = pos + part == r.bytes.size();
      uint32_t h = static_cast<uint32_t>(part) | (last ? 0x80000000u : 0);
      unsigned char hb[4] = {static_cast<unsigned char>(h >> 24),
                             static_cast<unsigned char>(h >> 16),
                             static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h)};
      if (!send_fragment(c.fd, hb, r.bytes.data() + pos, part)) return false;
      pos += part;
    } while (pos < r.bytes.size());
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(off));
  return true;
}

void sim_front::run() {
  for (;;) {
    // Rebuilt on each turn in a fixed order: the wake pipe, a TCP and UDP pair per listener, then
    // the connections. With two listeners the connections start at index 5.
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    for (const listener &l : ls_) {
      fds.push_back({l.tcp, POLLIN, 0});
      fds.push_back({l.udp, POLLIN, 0});
    }
    for (const conn &c : conns_)
      fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    for (size_t i = 0; i < ls_.size(); i++) {
      if (fds[1 + 2 * i].revents & POLLIN) {
        int fd = accept(ls_[i].tcp, nullptr, nullptr);
        if (fd >= 0) {
          // Replies are written blocking, with a bound so a stuck peer cannot hang the thread.
          timeval tv{5, 0};
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns_.push_back(conn{fd, static_cast<int>(i), {}, {}});
        }
      }
      if (fds[2 + 2 * i].revents & POLLIN) serve_udp(ls_[i], static_cast<int>(i));
    }
    size_t base = 1 + 2 * ls_.size();
    std::vector<conn> keep;
    // Connections accepted in this turn were not in the poll set. They lie beyond `polled` and are
    // kept unserved until the next turn; without the bound, `fds` would be read past its end.
    size_t polled = fds.size() - base;
    for (size_t i = 0; i < conns_.size(); i++) {
      bool alive = true;
      // Hang-ups and errors count as well as data: recv then reports the end or the error, and the
      // connection is closed.
      if (i < polled && fds[base + i].revents) alive = serve_tcp(conns_[i]);
      if (alive)
        keep.push_back(std::move(conns_[i]));
      else
        close(conns_[i].fd);
    }
    conns_.swap(keep);
  }
}
