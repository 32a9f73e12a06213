// Socket front end of the simulated server: a poll loop on one background thread serving
// TCP records and UDP datagrams from nx_fake_handle, and the portmapper's answers
// rewritten to the real ports served.
#include "sim/front/front.h"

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
#include <cstdio>
#include <cstring>

namespace {

// Serves simulated RPC programs on real sockets. start() binds a TCP and UDP pair per listener and
// launches run(), which polls the listeners, the open connections and a wake pipe. serve_tcp
// assembles records and serve_udp takes datagrams; both pass the request to answer(), which calls
// the simulated server, corrects advertised ports and runs the hook. Listeners and connections are
// used by that thread without a lock, so stop() joins it before closing anything.
constexpr size_t kMaxRecord = 16u << 20;

// A socket bound to addr:port (TCP also listening), or -1 with errno set. SO_REUSEADDR is
// asked for TCP only, to rebind a fixed port whose old connections linger in TIME-WAIT;
// on UDP it would let this socket share a port that another server already holds.
int bind_inet(int type, in_addr addr, int port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr = addr;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    // close() may change errno, which bind_listener turns into its message.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The address stays "?" if it cannot be converted; the port is appended either way.
std::string peer_text(const sockaddr_in &a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Finds the port the kernel picked for a socket bound to port 0; a result of 0 means the query
// failed.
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
  // An empty fragment sends its header alone.
  int cnt = n ? 2 : 1;
  while (cnt > 0) {
    msghdr mh{};
    mh.msg_iov = at;
    mh.msg_iovlen = static_cast<decltype(mh.msg_iovlen)>(cnt);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the process.
    ssize_t k = sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    // The send timeout set on accepted sockets also ends here, and the caller then drops the
    // connection.
    if (k <= 0) return false;
    auto done = static_cast<size_t>(k);
    // Skips the buffers already sent in full. With a 4-byte header and 100 bytes of data, a send
    // of 10 uses up the header and leaves done at 6, so the next call starts at data byte 6 with
    // 94 to go.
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

// The casts come before the shifts because a byte promotes to int, where moving 0x80 up by 24 bits
// would not fit.
uint32_t be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put_be32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Call header words: XID, CALL, RPC version, program, version, procedure.
constexpr size_t kCallProg = 12, kCallVers = 16, kCallProc = 20, kCallHead = 24;
// An accepted reply with an empty verifier: XID, REPLY, MSG_ACCEPTED, flavor, length,
// accept_stat, then the results.
constexpr size_t kReplyStat = 8, kReplyAccept = 20, kReplyResults = 24;

const char *proc_name(uint32_t prog, uint32_t vers, uint32_t proc) {
  static const char *const pmap[] = {"NULL", "SET", "UNSET", "GETPORT", "DUMP", "CALLIT"};
  static const char *const mnt[] = {"NULL", "MNT", "DUMP", "UMNT", "UMNTALL", "EXPORT"};
  static const char *const nfs[] = {
      "NULL",    "GETATTR",     "SETATTR", "LOOKUP", "ACCESS",   "READLINK", "READ",   "WRITE",
      "CREATE",  "MKDIR",       "SYMLINK", "MKNOD",  "REMOVE",   "RMDIR",    "RENAME", "LINK",
      "READDIR", "READDIRPLUS", "FSSTAT",  "FSINFO", "PATHCONF", "COMMIT"};
  if (prog == 100000 && proc < std::size(pmap)) return pmap[proc];
  if (prog == 100005 && proc < std::size(mnt)) return mnt[proc];
  // Tested before the version 3 table, in which procedure 1 would read as GETATTR instead of
  // COMPOUND.
  if (prog == 100003 && vers == 4) return proc == 0 ? "NULL" : proc == 1 ? "COMPOUND" : nullptr;
  if (prog == 100003 && proc < std::size(nfs)) return nfs[proc];
  return nullptr;
}

const char *prog_name(uint32_t prog) {
  switch (prog) {
  case 100000:
    return "PMAP";
  case 100005:
    return "MOUNT";
  case 100003:
    return "NFS";
  default:
    return nullptr;
  }
}

} // namespace

// Gives lines such as "peer tcp NFS3 GETATTR -> 112 bytes", where peer is the address and port. An
// unknown program or procedure is shown by its numbers, and a request under 24 bytes by its
// length, since its header words cannot be read.
std::string sim_front_describe(const sim_front_call &c, const sim_front_reply &r) {
  std::string line = c.peer + (c.udp ? " udp " : " tcp ");
  if (c.n >= kCallHead) {
    uint32_t prog = be32(c.req + kCallProg), vers = be32(c.req + kCallVers);
    uint32_t proc = be32(c.req + kCallProc);
    const char *pn = prog_name(prog), *name = proc_name(prog, vers, proc);
    char buf[96];
    if (pn && name)
      snprintf(buf, sizeof buf, "%s%u %s", pn, vers, name);
    else
      snprintf(buf, sizeof buf, "program %u version %u procedure %u", prog, vers, proc);
    line += buf;
  } else {
    line += "(" + std::to_string(c.n) + " bytes, no call header)";
  }
  switch (r.what) {
  case sim_front_reply::send:
    line += " -> " + std::to_string(r.bytes.size()) + " bytes";
    break;
  case sim_front_reply::silence:
    line += " -> no reply";
    break;
  case sim_front_reply::close:
    line += c.udp ? " -> refused" : " -> connection closed";
    break;
  }
  return line;
}

// One lock for all front ends of the process, because nx_fake_handle is a free function and takes
// no server object.
std::mutex &sim_front::server_mutex() {
  static std::mutex m;
  return m;
}

sim_front::sim_front(const std::vector<int> &sim_ports) {
  for (int p : sim_ports)
    ls_.push_back(listener{p});
}

sim_front::sim_front(const std::vector<sim_front_endpoint> &endpoints, std::string listen)
    : listen_(std::move(listen)) {
  for (const sim_front_endpoint &e : endpoints)
    ls_.push_back(listener{e.sim_port, e.port, e.optional});
}

sim_front::~sim_front() {
  stop();
}

int sim_front::port(size_t i) const {
  return i < ls_.size() ? ls_[i].port : 0;
}

// A listener that is not bound has port 0 and is passed over. The result 0 doubles as the
// portmapper's answer for a service that is not registered.
int sim_front::port_for(int sim_port) const {
  for (const listener &l : ls_)
    if (l.sim_port == sim_port && l.port) return l.port;
  return 0;
}

// A hook must not call this itself: answer() holds hook_mu_ during the call and the mutex is not
// recursive.
void sim_front::set_hook(sim_front_hook hook) {
  std::lock_guard<std::mutex> g(hook_mu_);
  hook_ = std::move(hook);
}

// Binds the TCP and UDP sockets of one listener; false with err_ set.
bool sim_front::bind_listener(listener &l) {
  in_addr addr{};
  if (inet_pton(AF_INET, listen_.c_str(), &addr) != 1) {
    err_ = "not an IPv4 address: " + listen_;
    return false;
  }
  // A fixed port gets one try. The test on l.udp covers a failure of either socket, provided l.udp
  // is -1 on entry.
  if (l.want) {
    l.tcp = bind_inet(SOCK_STREAM, addr, l.want);
    if (l.tcp >= 0) l.udp = bind_inet(SOCK_DGRAM, addr, l.want);
    if (l.udp < 0) {
      err_ =
          "cannot bind port " + std::to_string(l.want) + " on " + listen_ + ": " + strerror(errno);
      if (l.tcp >= 0) close(l.tcp);
      l.tcp = -1;
      return false;
    }
    l.port = l.want;
    return true;
  }
  // A TCP port that is also free for UDP.
  for (int attempt = 0; attempt < 50 && l.udp < 0; attempt++) {
    // Port 0 lets the kernel choose. If that number is taken for UDP, the TCP socket is closed and
    // another pair is tried, up to 50 times.
    l.tcp = bind_inet(SOCK_STREAM, addr, 0);
    if (l.tcp < 0) break;
    l.port = bound_port(l.tcp);
    l.udp = bind_inet(SOCK_DGRAM, addr, l.port);
    if (l.udp < 0) {
      close(l.tcp);
      l.tcp = -1;
    }
  }
  if (l.tcp < 0 || l.udp < 0) {
    // The port may still hold the number of the last failed attempt.
    l.port = 0;
    err_ = "cannot bind a TCP and UDP port pair on " + listen_ + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Calling it while the thread runs changes nothing and returns true. On failure the listeners
// already bound are closed again.
bool sim_front::start() {
  if (thread_.joinable()) return true;
  for (listener &l : ls_) {
    if (bind_listener(l)) continue;
    if (l.optional) {
      // An optional listener without sockets keeps its place, so indexes stay valid, and port_for
      // skips it.
      l.port = 0;
      continue;
    }
    stop();
    return false;
  }
  if (pipe(wake_) != 0) {
    err_ = "pipe() failed";
    stop();
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

// Works after a partial start and when repeated, since descriptors are reset to -1 once closed. It
// must not be called from a hook, which runs on the very thread being joined.
void sim_front::stop() {
  if (thread_.joinable()) {
    char c = 0;
    // The byte makes the wake pipe readable, which ends a poll that has no timeout.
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
    l.port = 0;
  }
  for (int &fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// The simulated portmapper answers GETPORT with the simulated ports; on real sockets the
// caller must be told the ports this front end listens on instead, and that a service
// it does not serve is not registered.
void sim_front::advertise_real_ports(const unsigned char *req, size_t n, sim_front_reply &r) const {
  // Only a successful reply of exactly 28 bytes can carry a port: 24 bytes up to the results and
  // one 4-byte word.
  if (r.rc != 0 || n < kCallHead || r.bytes.size() != kReplyResults + 4) return;
  if (be32(req + kCallProg) != 100000 || be32(req + kCallProc) != 3) return;
  if (be32(r.bytes.data() + kReplyStat) != 0 || be32(r.bytes.data() + kReplyAccept) != 0) return;
  uint32_t sim = be32(r.bytes.data() + kReplyResults);
  // Zero already says that the service is not registered.
  if (sim == 0) return;
  // A simulated 2049 served on port 41000 is answered as 41000; if no bound listener serves it,
  // port_for gives 0.
  put_be32(r.bytes.data() + kReplyResults, static_cast<uint32_t>(port_for(static_cast<int>(sim))));
}

sim_front_reply sim_front::answer(int index, bool udp, const unsigned char *req, size_t n,
                                  const std::string &peer) {
  sim_front_reply r;
  int sim_port = ls_[static_cast<size_t>(index)].sim_port;
  {
    // Held for this block only, so the hook below runs without the server lock.
    std::lock_guard<std::mutex> g(server_mutex());
    nbuf rep{};
    r.rc = nx_fake_handle(sim_port, udp ? 1 : 0, req, n, &rep);
    if (r.rc == 0 && rep.p) r.bytes.assign(rep.p, rep.p + rep.n);
    nbuf_free(&rep);
  }
  // Done before the hook, which therefore sees the ports the peer is told.
  advertise_real_ports(req, n, r);
  // Zero sends the reply, a negative code closes the connection and a positive one stays silent.
  r.what = r.rc == 0  ? sim_front_reply::send
           : r.rc < 0 ? sim_front_reply::close
                      : sim_front_reply::silence;
  {
    // Called under the lock, so that set_hook returns only once a call of the hook it
    // replaces is over (the front serves from one thread: nothing waits on it meanwhile).
    std::lock_guard<std::mutex> g(hook_mu_);
    if (hook_) hook_(sim_front_call{index, sim_port, udp, req, n, peer}, r);
  }
  calls_++;
  return r;
}

void sim_front::serve_udp(listener &l, int index) {
  // Large enough for any UDP datagram over IPv4, so no request is cut short.
  std::vector<unsigned char> buf(65536);
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  // MSG_DONTWAIT keeps the only serving thread from blocking if the datagram reported by poll is
  // no longer there.
  ssize_t k = recvfrom(l.udp, buf.data(), buf.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr *>(&from), &flen);
  if (k < 0) return;
  sim_front_reply r = answer(index, true, buf.data(), static_cast<size_t>(k), peer_text(from));
  // There is no connection to close, so close and silence both send nothing.
  if (r.what == sim_front_reply::send)
    sendto(l.udp, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from),
           flen);
}

// Reads once per poll round and answers each record completed by it. False tells run() to close
// the connection.
bool sim_front::serve_tcp(conn &c) {
  unsigned char buf[65536];
  ssize_t k = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  // No data yet, or an interrupted call, keeps the connection.
  if (k < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (k == 0) return false;
  c.in.insert(c.in.end(), buf, buf + k);
  size_t off = 0;
  while (c.in.size() - off >= 4) {
    // The top bit marks the last fragment of a record and the other 31 give its length: 0x80000028
    // is a final fragment of 40 bytes, taking 44 with its header.
    uint32_t head = be32(c.in.data() + off);
    size_t len = head & 0x7FFFFFFFu;
    // Tested on the announced length, before the bytes arrive, so a record above 16 MiB is never
    // buffered whole.
    if (c.record.size() + len > kMaxRecord) return false;
    // An incomplete fragment stays in c.in, header included, and is parsed again after the next
    // read.
    if (c.in.size() - off - 4 < len) break;
    c.record.insert(c.record.end(), c.in.begin() + static_cast<std::ptrdiff_t>(off + 4),
                    c.in.begin() + static_cast<std::ptrdiff_t>(off + 4 + len));
    off += 4 + len;
    if (!(head & 0x80000000u)) continue;
    std::vector<unsigned char> rec;
    // Leaves c.record empty for the next record while rec keeps the request alive for answer().
    rec.swap(c.record);
    sim_front_reply r = answer(c.listener, false, rec.data(), rec.size(), c.peer);
    if (r.what == sim_front_reply::close) return false;
    if (r.what == sim_front_reply::silence) continue;
    // Zero means one fragment for the whole reply. With a fragment of 100, a reply of 250 bytes
    // leaves as 100, 100 and 50, the last one with the top bit set.
    size_t frag = r.fragment ? r.fragment : r.bytes.size();
    size_t pos = 0;
    // The body runs at least once, so an empty reply still sends a header, 0x80000000.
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
  // Drops only what was parsed; bytes after off wait for the next read.
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(off));
  return true;
}

void sim_front::run() {
  for (;;) {
    std::vector<pollfd> fds;
    // The order is fixed: the wake pipe at 0, listener i at 1 + 2i for TCP and 2 + 2i for UDP,
    // then the connections. Unbound listeners add -1, which poll ignores, and so keep the
    // arithmetic right.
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
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        int fd = accept(ls_[i].tcp, reinterpret_cast<sockaddr *>(&from), &flen);
        if (fd >= 0) {
          // Replies are written blocking, with a bound so a stuck peer cannot hang the thread.
          timeval tv{5, 0};
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          int one = 1;
          // Without it, a small fragment could be held back until earlier data is acknowledged.
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns_.push_back(conn{fd, static_cast<int>(i), peer_text(from), {}, {}});
        }
      }
      if (fds[2 + 2 * i].revents & POLLIN) serve_udp(ls_[i], static_cast<int>(i));
    }
    size_t base = 1 + 2 * ls_.size();
    std::vector<conn> keep;
    // Connections accepted above have no entry in fds. With 2 listeners and 3 older connections,
    // base is 5 and polled is 3, so a new one at index 3 is kept unread until the next round.
    size_t polled = fds.size() - base;
    for (size_t i = 0; i < conns_.size(); i++) {
      bool alive = true;
      // Any event counts, not just POLLIN: after a hang-up or error, recv reports the end and the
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
