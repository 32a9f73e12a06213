// Socket transport: UDP exchanges with a doubling retransmission schedule, and TCP with
// ONC RPC record marking over a 4-slot connection cache, batched calls matched by XID.
#include "transport/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

using nx_sock = int;

constexpr int kSlots = 4;
constexpr size_t kMaxIo = 1048576; // most bytes one send or receive system call moves
constexpr int kRcvBuf = 4194304;
constexpr size_t kUdpArea = 65536;
constexpr int kUdpFirstWait = 500;
constexpr int kUdpMaxWait = 4000;
constexpr int kReservedTop = 1023;
constexpr int kReservedBottom = 600;
constexpr uint32_t kLastFragment = 0x80000000u;

// A peer that closed its end must not raise SIGPIPE in the host process.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

struct conn {
  char host[256];
  int port;
  nx_sock s;
};

struct sockctx {
  conn c[kSlots];
  conn lanes[NX_LANES]; // lanes 1..NX_LANES of outstanding calls, apart from the cache
  int last_reserved;    // the reserved source port bound last (0: none yet)
};

sockctx *ctx_of(nx_tx *t) {
  return static_cast<sockctx *>(t->ctx);
}

int64_t now_ms() {
  return nx_now_ms();
}

int clamp_ms(int64_t ms) {
  return static_cast<int>(std::min<int64_t>(ms, 0x7fffffff));
}

// 1 when the socket is ready, 0 on time-out, -1 on a poll error or when the host's
// cancel flag is set; interruptions repeat.
int wait_fd(nx_sock s, int r, int ms) {
  pollfd p{s, static_cast<short>(r ? POLLIN : POLLOUT), 0};
  const int64_t end = now_ms() + ms;
  for (;;) {
    if (nx_cancelled()) return -1;
    const int64_t left = end - now_ms();
    int rc = poll(&p, 1, nx_wait_slice(static_cast<int>(std::max<int64_t>(left, 0))));
    if (rc > 0) return 1;
    if (rc == 0 && now_ms() >= end) return 0;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

uint32_t be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A message's XID: its first 4 bytes, for UDP and TCP matching alike.
uint32_t get_xid(const unsigned char *msg) {
  return be32(msg);
}

bool would_block(int e) {
  return e == EAGAIN || e == EWOULDBLOCK;
}

// How long one wait for a socket may last: until the deadline, or, for calls that give
// up silent connections, until the connection has been silent for idle_ms.
int wait_limit(int64_t left, int idle_ms) {
  if (idle_ms > 0 && idle_ms < left) return idle_ms;
  return clamp_ms(left);
}

// Sends every byte of the iovec array before the deadline. The system call is tried
// first and the socket polled only when it would block.
int send_iov(nx_sock s, iovec *iov, size_t cnt, int64_t deadline, int idle_ms) {
  constexpr size_t kGather = 64;
  size_t i = 0;
  while (i < cnt) {
    if (iov[i].iov_len == 0) {
      ++i;
      continue;
    }
    int64_t left = deadline - now_ms();
    if (left <= 0) return -1;
    iovec part[kGather];
    size_t m = 0, total = 0;
    for (size_t j = i; j < cnt && m < kGather && total < kMaxIo; ++j) {
      size_t len = std::min(iov[j].iov_len, kMaxIo - total);
      if (len) {
        part[m++] = iovec{iov[j].iov_base, len};
        total += len;
      }
    }
    msghdr mh{};
    mh.msg_iov = part;
    mh.msg_iovlen = static_cast<decltype(mh.msg_iovlen)>(m);
    ssize_t r = sendmsg(s, &mh, kSendFlags);
    if (r > 0) {
      auto done = static_cast<size_t>(r);
      while (done) {
        size_t step = std::min(done, iov[i].iov_len);
        iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + step;
        iov[i].iov_len -= step;
        done -= step;
        if (iov[i].iov_len == 0) ++i;
      }
      continue;
    }
    if (r == 0) return -1;
    if (errno == EINTR) continue;
    if (!would_block(errno) || wait_fd(s, 0, wait_limit(left, idle_ms)) <= 0) return -1;
  }
  return 0;
}

int recv_all(nx_sock s, void *p, size_t n, int64_t deadline, int idle_ms) {
  auto *at = static_cast<unsigned char *>(p);
  while (n) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return -1;
    ssize_t r = recv(s, at, std::min(n, kMaxIo), 0);
    if (r > 0) {
      at += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return -1;
    if (errno == EINTR) continue;
    if (!would_block(errno) || wait_fd(s, 1, wait_limit(left, idle_ms)) <= 0) return -1;
  }
  return 0;
}

int set_nonblock(nx_sock s) {
  int fl = fcntl(s, F_GETFL);
  return fl < 0 ? -1 : fcntl(s, F_SETFL, fl | O_NONBLOCK);
}

// First IPv4 result, else the first of any family.
int resolve(const char *host, int port, int udp, sockaddr_storage *out, socklen_t *outlen) {
  char ps[16];
  snprintf(ps, sizeof ps, "%d", port);
  addrinfo hints{};
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(host, ps, &hints, &list) != 0 || !list) return -1;
  const addrinfo *pick = list;
  for (const addrinfo *a = list; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  memcpy(out, pick->ai_addr, std::min<size_t>(pick->ai_addrlen, sizeof *out));
  *outlen = static_cast<socklen_t>(std::min<size_t>(pick->ai_addrlen, sizeof *out));
  freeaddrinfo(list);
  return 0;
}

// Binds the socket to a source port from 1023 down to 600; when that is impossible the
// socket stays unbound and the transport notes the fallback.
// Binds s to port p of the wildcard address; 0, or the errno of the failure.
int bind_port(nx_sock s, int family, int p) {
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof *a;
  }
  return bind(s, reinterpret_cast<sockaddr *>(&ss), len) == 0 ? 0 : errno;
}

void bind_reserved(nx_tx *t, nx_sock s, int family) {
  sockctx *sc = ctx_of(t);
  // The port bound last goes first: a connection given up was closed with RST, so its
  // port is free at once, and a reconnecting session keeps it instead of taking the next.
  if (sc->last_reserved && bind_port(s, family, sc->last_reserved) == 0) return;
  for (int p = kReservedTop; p >= kReservedBottom; --p) {
    const int e = bind_port(s, family, p);
    if (e == 0) {
      sc->last_reserved = p;
      return;
    }
    if (e != EADDRINUSE || p == kReservedBottom) break;
  }
  t->secure_fell_back = 1;
}

nx_sock open_sock(nx_tx *t, nx_xfer *x, const char *host, int port, int udp, int timeout_ms) {
  sockaddr_storage sa{};
  socklen_t salen = 0;
  if (resolve(host, port, udp, &sa, &salen) != 0) {
    nx_xfer_err(x, "cannot resolve host");
    return -1;
  }
  int type = udp ? SOCK_DGRAM : SOCK_STREAM;
#ifdef SOCK_CLOEXEC
  type |= SOCK_CLOEXEC;
#endif
  nx_sock s = socket(sa.ss_family, type, udp ? IPPROTO_UDP : IPPROTO_TCP);
  if (s < 0) {
    nx_xfer_err(x, "socket() failed");
    return -1;
  }
  if (t->secure) bind_reserved(t, s, sa.ss_family);
  if (!udp) {
    int one = 1, rcv = kRcvBuf;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  }
  (void)set_nonblock(s);
  if (connect(s, reinterpret_cast<sockaddr *>(&sa), salen) == 0) return s;
  if (errno != EINPROGRESS) {
    if (errno == ECONNREFUSED) x->refused = 1;
    nx_xfer_err(x, "connect to port %d failed (%d)", port, errno);
    close(s);
    return -1;
  }
  if (wait_fd(s, 0, timeout_ms) <= 0) {
    nx_xfer_err(x, "connect to port %d timed out", port);
    close(s);
    return -1;
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr == ECONNREFUSED) x->refused = 1;
  if (soerr != 0) {
    nx_xfer_err(x, "connection to port %d refused (%d)", port, soerr);
    close(s);
    return -1;
  }
  return s;
}

int udp_call(nx_tx *t, nx_xfer *x, nx_call *c) {
  nx_sock s = open_sock(t, x, x->host, x->port, 1, nx_xfer_left_ms(x));
  if (s < 0) return TX_ENET;
  const int64_t deadline = x->deadline_ms;
  auto *area = static_cast<unsigned char *>(malloc(kUdpArea));
  if (!area) {
    close(s);
    return TX_ENET;
  }
  const bool has_xid = c->req.n >= 4;
  const uint32_t want = has_xid ? get_xid(c->req.p) : 0;
  int wait = kUdpFirstWait;
  while (now_ms() < deadline) {
    if (send(s, c->req.p, c->req.n, kSendFlags) < 0) break;
    bool failed = false;
    for (;;) {
      int64_t poll_ms = std::min<int64_t>(wait, deadline - now_ms());
      if (poll_ms <= 0) break;
      if (wait_fd(s, 1, static_cast<int>(poll_ms)) <= 0) break;
      ssize_t r = recv(s, area, kUdpArea, 0);
      if (r < 0) {
        if (errno == EINTR || would_block(errno)) continue;
        failed = true; // for example an ICMP port-unreachable report
        break;
      }
      if (!has_xid || r < 4 || get_xid(area) != want) continue;
      const size_t limit = nx_reply_limit(c);
      int rc = TX_OK;
      if (static_cast<size_t>(r) > limit) {
        nx_xfer_err(x, "reply record exceeds %u bytes", static_cast<unsigned>(limit));
        rc = TX_ETOOBIG;
      } else {
        c->rep.n = 0;
        rc = nbuf_put(&c->rep, area, static_cast<size_t>(r)) == 0 ? TX_OK : TX_ENET;
        if (rc == TX_OK) c->answered = 1;
      }
      free(area);
      close(s);
      return rc;
    }
    if (failed) break;
    wait = std::min(wait * 2, kUdpMaxWait);
  }
  free(area);
  close(s);
  nx_xfer_err(x, "no UDP reply from port %d", x->port);
  return TX_ENET;
}

void drop_conn(conn *c) {
  if (c->s >= 0) close(c->s);
  c->s = -1;
}

bool is_open_to(const conn &c, const char *host, int port) {
  return c.s != -1 && c.port == port && strcmp(c.host, host) == 0;
}

// Opens a TCP connection to the operation's host and port into a slot; NULL when that
// failed.
conn *open_into(nx_tx *t, nx_xfer *x, conn *slot) {
  nx_sock s = open_sock(t, x, x->host, x->port, 0, nx_xfer_left_ms(x));
  if (s < 0) return nullptr;
  slot->s = s;
  slot->port = x->port;
  snprintf(slot->host, sizeof slot->host, "%s", x->host);
  return slot;
}

// The cached connection to host:port, or NULL.
conn *find_conn(nx_tx *t, const char *host, int port) {
  for (conn &c : ctx_of(t)->c)
    if (is_open_to(c, host, port)) return &c;
  return nullptr;
}

// Closes a connection that failed with RST rather than FIN: an orderly close from this
// side would hold its source port in TIME-WAIT for a minute, and a session that
// reconnects often would soon have no reserved port left.
void abort_conn(conn *c) {
  if (c->s >= 0) {
    linger lg{1, 0};
    (void)setsockopt(c->s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  drop_conn(c);
}

// The cached connection to the operation's host and port, or a new one in the first free
// slot (slot 0 is closed and reused when all are busy). NULL when opening failed.
conn *get_conn(nx_tx *t, nx_xfer *x, bool *reused) {
  sockctx *sc = ctx_of(t);
  *reused = false;
  if (conn *c = find_conn(t, x->host, x->port)) {
    *reused = true;
    return c;
  }
  conn *slot = nullptr;
  for (conn &c : sc->c)
    if (c.s == -1) {
      slot = &c;
      break;
    }
  if (!slot) {
    slot = &sc->c[0];
    drop_conn(slot);
  }
  return open_into(t, x, slot);
}

// Each call goes out as one record of a single fragment; the whole batch is gathered
// into as few system calls as the 1 MiB limit allows.
int send_requests(nx_sock s, const nx_call *c, int k, int64_t deadline, int idle_ms) {
  constexpr size_t kChunk = 32;
  unsigned char heads[kChunk][4];
  iovec iov[2 * kChunk];
  const size_t total = k > 0 ? static_cast<size_t>(k) : 0;
  for (size_t base = 0; base < total; base += kChunk) {
    size_t m = std::min(kChunk, total - base);
    for (size_t j = 0; j < m; ++j) {
      const nbuf &req = c[base + j].req;
      auto w = static_cast<uint32_t>(req.n) | kLastFragment;
      heads[j][0] = static_cast<unsigned char>(w >> 24);
      heads[j][1] = static_cast<unsigned char>(w >> 16);
      heads[j][2] = static_cast<unsigned char>(w >> 8);
      heads[j][3] = static_cast<unsigned char>(w);
      iov[2 * j] = iovec{heads[j], 4};
      iov[2 * j + 1] = iovec{req.p, req.n};
    }
    if (send_iov(s, iov, 2 * m, deadline, idle_ms) != 0) return -1;
  }
  return 0;
}

enum { REC_TAKEN = 1, REC_DROPPED = 0, REC_FAILED = -1, REC_TOOBIG = -3 };

// The most a READ reply holds before its data: RPC reply header with the largest
// verifier, accept status, NFS status, post-op attributes, count, eof and data length. A
// v4 COMPOUND's (status, a tag of at most kV4TagMax bytes, result count, PUTFH's and
// READ's results, eof and data length) is no larger.
constexpr size_t kReadHeadMax = 4 * 5 + 400 + 4 + 4 + 4 + 84 + 12;
constexpr size_t kV4TagMax = 64;
constexpr uint32_t kOp4Putfh = 22, kOp4Read = 25;

// The NFS version a call's message asks for (the word after the program number).
uint32_t call_vers(const nx_call *c) {
  return c->req.n >= 24 ? be32(c->req.p + 16) : 0;
}

// Receives the rest of a one-fragment record that answers a READ with a sink: the reply up
// to its data's length word into rep, the data straight into the sink, what follows into
// rep again. *got counts the bytes in rep, *len those of the fragment still unread. A v3
// READ reply and a v4 COMPOUND of PUTFH and READ are taken apart alike. Where the reply is
// not a successful READ whose data fits the sink (and the record), it stops with what it
// has read in rep and the rest left for the ordinary path (*len > 0); -1 when the
// connection failed.
int recv_read_reply(nx_sock s, const nx_xfer *x, nbuf *rep, size_t *got, size_t *len, nx_call *c) {
  auto need = [&](size_t n) {
    if (*got >= n) return 0;
    const size_t m = n - *got;
    if (m > *len) return 1; // the record ends before: not a READ reply to take apart
    if (recv_all(s, rep->p + *got, m, x->deadline_ms, x->idle_ms) != 0) return -1;
    *got += m;
    *len -= m;
    return 0;
  };
  auto word = [&](size_t at) { return be32(rep->p + at); };
  const uint32_t vers = call_vers(c);
  if (vers != 3 && vers != 4) return 0;
  // XID, message type, reply status, verifier flavour and length.
  if (int r = need(20)) return r < 0 ? -1 : 0;
  if (word(4) != 1 || word(8) != 0 || word(16) > 400) return 0;
  size_t at = 20 + ((word(16) + 3) & ~size_t(3));
  // Accept status and the NFS status: anything but success goes the ordinary way.
  if (int r = need(at + 12)) return r < 0 ? -1 : 0;
  if (word(at) != 0 || word(at + 4) != 0) return 0;
  at += 8;
  if (vers == 4) {
    // The tag, then two results: PUTFH's status and READ's, each after its operation.
    if (word(at) > kV4TagMax) return 0;
    at += 4 + ((word(at) + 3) & ~size_t(3));
    if (int r = need(at + 4 + 16 + 8)) return r < 0 ? -1 : 0;
    if (word(at) != 2 || word(at + 4) != kOp4Putfh || word(at + 8) != 0 ||
        word(at + 12) != kOp4Read || word(at + 16) != 0)
      return 0;
    at += 16; // where v3's count word stands: eof and the data's length follow
  } else if (word(at) == 1) {
    if (int r = need(at + 4 + 84 + 12)) return r < 0 ? -1 : 0;
    at += 4 + 84;
  } else {
    at += 4;
  }
  if (int r = need(at + 12)) return r < 0 ? -1 : 0;
  const size_t data = word(at + 8);
  if (data > c->sink_cap || data > *len || *got != at + 12) return 0;
  if (data && recv_all(s, c->sink, data, x->deadline_ms, x->idle_ms) != 0) return -1;
  *len -= data;
  c->sunk = 1;
  c->sunk_len = data;
  return 0;
}

// Where a reply record goes: the index of the call it answers and that call's reply
// buffer and size limit, or -1 when it answers none.
struct target {
  int idx;
  nbuf *rep;
  size_t limit;
};

// Calls awaiting their replies, each with its own reply limit, matched by XID.
struct pending {
  nx_call *c;
  int k;
  target find(uint32_t xid) const {
    for (int i = 0; i < k; ++i) {
      nx_call &x = c[i];
      if (!x.answered && x.req.n >= 4 && get_xid(x.req.p) == xid)
        return {i, &x.rep, nx_reply_limit(&x)};
    }
    return {-1, nullptr, NX_MAX_RECORD};
  }
  void take(int i) { c[i].answered = 1; }
};

// Reads one record, joining its fragments. Once its first 4 bytes are in, the rest is
// received straight into the reply buffer of the call it answers (or the scratch buffer
// when it answers none), so a reply is never copied a second time; a record longer than
// that call accepts is refused as soon as its length is known. *idx receives the index
// of the call answered.
int read_record(nx_sock s, const nx_xfer *x, pending &calls, nbuf *scratch, size_t *limit_hit,
                int *idx) {
  const int64_t deadline = x->deadline_ms;
  const int idle = x->idle_ms;
  unsigned char head[4];
  size_t got = 0;
  nbuf *dst = nullptr;
  size_t limit = NX_MAX_RECORD;
  *idx = -1;
  auto failed = [&](int rc) {
    if (dst) {
      dst->n = 0;
      dst->p[0] = 0;
    }
    if (rc == REC_TOOBIG) *limit_hit = limit;
    return rc;
  };
  for (bool last = false; !last;) {
    unsigned char h[4];
    if (recv_all(s, h, 4, deadline, idle) != 0) return failed(REC_FAILED);
    uint32_t w = be32(h); // fragment header: last-fragment bit, 31-bit length
    last = (w & kLastFragment) != 0;
    size_t len = w & ~kLastFragment;
    if (got + len > limit) return failed(REC_TOOBIG);
    if (!dst) {
      size_t m = std::min(len, sizeof head - got);
      if (m && recv_all(s, head + got, m, deadline, idle) != 0) return failed(REC_FAILED);
      got += m;
      len -= m;
      if (got < sizeof head) continue;
      target tg = calls.find(get_xid(head));
      *idx = tg.idx;
      limit = tg.limit;
      if (got + len > limit) return failed(REC_TOOBIG);
      nbuf *into = tg.idx >= 0 ? tg.rep : scratch;
      nx_call *sinking = last && tg.idx >= 0 && calls.c[tg.idx].sink ? &calls.c[tg.idx] : nullptr;
      if (sinking) sinking->sunk = 0;
      // A record in one fragment has its size now: exactly that much storage (a READ whose
      // data goes to its sink: room for what precedes the data). Further fragments grow the
      // buffer by doubling.
      const size_t room = sinking ? std::min(got + len, kReadHeadMax + 4) : got + len;
      const int grown =
          last ? nbuf_reserve_exact(into, room + 1) : nbuf_reserve(into, got + len + 1);
      if (grown != 0) return failed(REC_FAILED);
      dst = into;
      dst->n = 0;
      memcpy(dst->p, head, sizeof head);
      if (sinking && recv_read_reply(s, x, dst, &got, &len, sinking) != 0) {
        sinking->sunk = 0;
        return failed(REC_FAILED);
      }
    }
    if (len) {
      if (nbuf_reserve(dst, got + len + 1) != 0 ||
          recv_all(s, dst->p + got, len, deadline, idle) != 0)
        return failed(REC_FAILED);
      got += len;
    }
  }
  if (!dst) return REC_DROPPED; // shorter than an XID
  dst->n = got;
  dst->p[got] = 0;
  if (*idx < 0) return REC_DROPPED;
  calls.take(*idx);
  return REC_TAKEN;
}

// The whole batch under one deadline: a second attempt, on a fresh connection when the
// cached one had gone stale, only gets what the first left of it.
int tcp_callv(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
  const int attempts = x->single_attempt ? 1 : 2;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    bool reused = false;
    conn *cn = get_conn(t, x, &reused);
    if (!cn) return TX_ENET;
    int taken = 0;
    int rc = REC_FAILED;
    size_t limit = NX_MAX_RECORD; // the one a refused record went over
    if (send_requests(cn->s, c, k, x->deadline_ms, x->idle_ms) != 0) {
      abort_conn(cn);
      if (!reused) {
        nx_xfer_err(x, "send to port %d failed", x->port);
        return TX_ENET;
      }
    } else {
      pending calls{c, k};
      nbuf scratch{};
      int idx = -1;
      while (taken < k) {
        rc = read_record(cn->s, x, calls, &scratch, &limit, &idx);
        if (rc < 0) break;
        taken += rc;
      }
      nbuf_free(&scratch);
      if (taken == k) return TX_OK;
      abort_conn(cn);
    }
    if (rc == REC_TOOBIG) {
      nx_xfer_err(x, "reply record exceeds %u bytes", static_cast<unsigned>(limit));
      return TX_ETOOBIG;
    }
    if (taken > 0 || !reused || attempt + 1 == attempts || now_ms() >= x->deadline_ms ||
        nx_cancelled()) {
      nx_xfer_err(x, "no reply from port %d (timeout or connection closed)", x->port);
      return TX_ENET;
    }
  }
  nx_xfer_err(x, "connection to port %d lost", x->port);
  return TX_ENET;
}

int sock_call(nx_tx *t, nx_xfer *x, nx_call *c) {
  if (x->udp) return udp_call(t, x, c);
  return tcp_callv(t, x, c, 1);
}

// The lane's own connection to the operation's host and port: the open one, or a new one
// in its place. NULL when opening failed.
conn *lane_conn(nx_tx *t, nx_xfer *x) {
  if (x->lane == 0) {
    bool reused = false;
    return get_conn(t, x, &reused);
  }
  conn *c = &ctx_of(t)->lanes[x->lane - 1];
  if (is_open_to(*c, x->host, x->port)) return c;
  drop_conn(c);
  return open_into(t, x, c);
}

// The lane's connection when it is open to host:port, else NULL.
conn *open_lane(nx_tx *t, const char *host, int port, int lane) {
  if (lane == 0) return find_conn(t, host, port);
  conn *c = &ctx_of(t)->lanes[lane - 1];
  return is_open_to(*c, host, port) ? c : nullptr;
}

bool bad_lane(int lane) {
  return lane < 0 || lane > NX_LANES;
}

// A send that fails closes the connection, so the calls already outstanding on it are
// lost as well; the engine learns it from its next collect and sends them again.
int lane_send(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
  if (bad_lane(x->lane)) return TX_ENET;
  conn *cn = lane_conn(t, x);
  if (!cn) return TX_ENET;
  if (send_requests(cn->s, c, k, x->deadline_ms, x->idle_ms) != 0) {
    abort_conn(cn);
    nx_xfer_err(x, "send to port %d failed", x->port);
    return TX_ENET;
  }
  return TX_OK;
}

int lane_collect(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
  conn *cn = bad_lane(x->lane) ? nullptr : open_lane(t, x->host, x->port, x->lane);
  if (!cn) {
    nx_xfer_err(x, "connection to port %d lost", x->port);
    return TX_ENET;
  }
  pending calls{c, k};
  nbuf scratch{};
  size_t limit = NX_MAX_RECORD;
  int idx = -1, rc;
  while ((rc = read_record(cn->s, x, calls, &scratch, &limit, &idx)) == REC_DROPPED) {
  }
  nbuf_free(&scratch);
  if (rc == REC_TAKEN) return idx;
  abort_conn(cn);
  if (rc == REC_TOOBIG) {
    nx_xfer_err(x, "reply record exceeds %u bytes", static_cast<unsigned>(limit));
    return TX_ETOOBIG;
  }
  nx_xfer_err(x, "no reply from port %d (timeout or connection closed)", x->port);
  return TX_ENET;
}

// An abortive close: the server learns at once that the replies still due are unwanted,
// and the source port (perhaps a reserved one) is not held in TIME-WAIT.
void lane_drop(nx_tx *t, int lane) {
  if (lane < 1 || lane > NX_LANES) return;
  conn *c = &ctx_of(t)->lanes[lane - 1];
  if (c->s < 0) return;
  linger lg{1, 0};
  (void)setsockopt(c->s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  drop_conn(c);
}

void sock_reset(nx_tx *t) {
  for (conn &c : ctx_of(t)->c)
    drop_conn(&c);
  for (conn &c : ctx_of(t)->lanes)
    drop_conn(&c);
}

void sock_destroy(nx_tx *t) {
  sock_reset(t);
  free(t->ctx);
  free(t);
}

} // namespace

nx_tx *nx_tx_sockets() {
  auto *t = static_cast<nx_tx *>(calloc(1, sizeof(nx_tx)));
  auto *sc = static_cast<sockctx *>(calloc(1, sizeof(sockctx)));
  if (!t || !sc) {
    free(t);
    free(sc);
    return nullptr;
  }
  for (conn &c : sc->c)
    c.s = -1;
  for (conn &c : sc->lanes)
    c.s = -1;
  t->ctx = sc;
  t->call = sock_call;
  t->callv = tcp_callv;
  t->reset = sock_reset;
  t->destroy = sock_destroy;
  t->send_calls = lane_send;
  t->collect = lane_collect;
  t->drop_lane = lane_drop;
  return t;
}
