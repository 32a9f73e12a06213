// Discovery of NFS servers: the broadcast-capable IPv4 interfaces (getifaddrs, or the
// SIOCGIFCONF ioctl on Android before API 24), a portmapper GETPORT for NFS v3 over TCP and
// over UDP broadcast from UDP sockets of its own, and the answers gathered by source address.
#include "client/discover.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#if !defined(__ANDROID__) || __ANDROID_API__ >= 24
#include <ifaddrs.h>
#define KV_HAVE_GETIFADDRS 1
#endif

namespace {

constexpr int kFirstWaitMs = 500;
constexpr int kMaxWaitMs = 4000;
constexpr uint32_t kMaxPort = 65535;

bool wanted_flags(unsigned flags) {
  return (flags & IFF_UP) && (flags & IFF_BROADCAST) && !(flags & IFF_LOOPBACK);
}

// Appends one interface unless its broadcast address is already listed.
void add_if(nx_bcast_if *out, int max, int *n, const char *name, uint32_t addr, uint32_t bcast) {
  if (*n >= max) return;
  for (int i = 0; i < *n; i++)
    if (out[i].bcast == bcast) return;
  nx_bcast_if &f = out[(*n)++];
  snprintf(f.name, sizeof f.name, "%s", name);
  f.addr = addr;
  f.bcast = bcast;
}

class fd_guard {
public:
  explicit fd_guard(int fd) : fd_(fd) {}
  ~fd_guard() {
    if (fd_ >= 0) close(fd_);
  }
  fd_guard(const fd_guard &) = delete;
  fd_guard &operator=(const fd_guard &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

#ifdef KV_HAVE_GETIFADDRS
int bcast_ifs_getifaddrs(nx_bcast_if *out, int max, char *err, size_t en) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    snprintf(err, en, "cannot list the network interfaces (%s)", strerror(errno));
    return -1;
  }
  int n = 0;
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !wanted_flags(i->ifa_flags)) continue;
    if (!i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
    uint32_t addr = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
    uint32_t bcast = reinterpret_cast<const sockaddr_in *>(i->ifa_broadaddr)->sin_addr.s_addr;
    add_if(out, max, &n, i->ifa_name, addr, bcast);
  }
  freeifaddrs(list);
  return n;
}
#endif

// Grows the ioctl's buffer until the kernel's list fits: a full buffer may have been cut.
int read_ifconf(int fd, heap_guard<ifreq> *buf, int *count, char *err, size_t en) {
  for (int cap = 32; cap <= 4096; cap *= 2) {
    heap_guard<ifreq> b(static_cast<ifreq *>(calloc(static_cast<size_t>(cap), sizeof(ifreq))));
    if (!b.p) {
      snprintf(err, en, "out of memory");
      return -1;
    }
    ifconf ifc{};
    ifc.ifc_len = static_cast<int>(static_cast<size_t>(cap) * sizeof(ifreq));
    ifc.ifc_req = b.p;
    if (ioctl(fd, SIOCGIFCONF, &ifc) != 0) {
      snprintf(err, en, "cannot list the network interfaces (%s)", strerror(errno));
      return -1;
    }
    if (static_cast<size_t>(ifc.ifc_len) < static_cast<size_t>(cap) * sizeof(ifreq)) {
      *count = static_cast<int>(static_cast<size_t>(ifc.ifc_len) / sizeof(ifreq));
      free(buf->p);
      buf->p = b.release();
      return 0;
    }
  }
  snprintf(err, en, "cannot list the network interfaces (too many)");
  return -1;
}

} // namespace

int nx_bcast_ifs_ioctl(nx_bcast_if *out, int max, char *err, size_t en) {
  fd_guard fd(socket(AF_INET, SOCK_DGRAM, 0));
  if (fd.get() < 0) {
    snprintf(err, en, "cannot open a UDP socket (%s)", strerror(errno));
    return -1;
  }
  heap_guard<ifreq> reqs;
  int count = 0;
  if (read_ifconf(fd.get(), &reqs, &count, err, en) != 0) return -1;
  int n = 0;
  for (int i = 0; i < count; i++) {
    const ifreq &r = reqs.p[i];
    if (r.ifr_addr.sa_family != AF_INET) continue;
    ifreq q{};
    memcpy(q.ifr_name, r.ifr_name, sizeof q.ifr_name);
    if (ioctl(fd.get(), SIOCGIFFLAGS, &q) != 0 ||
        !wanted_flags(static_cast<unsigned short>(q.ifr_flags)))
      continue;
    ifreq b{};
    memcpy(b.ifr_name, r.ifr_name, sizeof b.ifr_name);
    if (ioctl(fd.get(), SIOCGIFBRDADDR, &b) != 0 || b.ifr_broadaddr.sa_family != AF_INET) continue;
    char name[IF_NAMESIZE + 1] = {};
    memcpy(name, r.ifr_name, IF_NAMESIZE);
    add_if(out, max, &n, name, reinterpret_cast<const sockaddr_in *>(&r.ifr_addr)->sin_addr.s_addr,
           reinterpret_cast<const sockaddr_in *>(&b.ifr_broadaddr)->sin_addr.s_addr);
  }
  return n;
}

int nx_bcast_ifs(nx_bcast_if *out, int max, char *err, size_t en) {
#ifdef KV_HAVE_GETIFADDRS
  return bcast_ifs_getifaddrs(out, max, err, en);
#else
  return nx_bcast_ifs_ioctl(out, max, err, en);
#endif
}

namespace {

// The two questions of a round: NFS v3 over TCP, then over UDP.
constexpr int kQuestions = 2;

// One broadcast question as the engine's call record: the GETPORT message under its XID,
// and the reply buffer that each answer is received into in turn, bounded by what a
// GETPORT reply can hold. It has a UDP socket of its own, so that every datagram the socket
// receives answers this call or is stray; `call.answered` counts the answers taken.
struct question {
  uint32_t proto = 0;
  uint32_t xid = 0;
  nx_call call{};
  int fd = -1;

  question() {
    nbuf_init(&call.req);
    nbuf_init(&call.rep);
  }
  ~question() {
    nbuf_free(&call.req);
    nbuf_free(&call.rep);
    if (fd >= 0) close(fd);
  }
  question(const question &) = delete;
  question &operator=(const question &) = delete;
};

// The broadcast's state: its questions, where they go and what has come back.
struct discovery {
  nx_sess *rec;
  // Builds the calls and checks the replies, for its XID counter and the failure text
  // of an answer that is dropped; never connected.
  nx_sess q;
  question ask[kQuestions];
  uint32_t targets[NX_BCAST_MAX + 1] = {};
  int ntargets = 0;
  nx_found *found = nullptr;
  int nfound = 0, capfound = 0;

  explicit discovery(nx_sess *r) : rec(r) {
    nx_sess_init(&q);
    ask[0].proto = IPPROTO_TCP_NUM;
    ask[1].proto = IPPROTO_UDP_NUM;
  }
  ~discovery() {
    nx_sess_free(&q);
    free(found);
  }
  discovery(const discovery &) = delete;
  discovery &operator=(const discovery &) = delete;
};

// The question's call message and a reply buffer one byte over its bound, so that a
// longer answer shows as such instead of being cut to fit.
int build_question(discovery *d, question *a) {
  nbuf_guard args;
  xenc e{&args.b};
  nx_getport_args(&e, PROG_NFS, a->proto);
  if (args.b.oom) return nx_fail(d->rec, NX_ENOMEM, "out of memory");
  if (build_call(&d->q, &a->call.req, PROG_PMAP, PMAPPROC_GETPORT, &args.b, &a->xid,
                 &a->call.max_reply) != NX_OK)
    return nx_fail(d->rec, d->q.last_code, "%s", d->q.last_err);
  if (nbuf_reserve_exact(&a->call.rep, a->call.max_reply + 1) != 0)
    return nx_fail(d->rec, NX_ENOMEM, "out of memory");
  return NX_OK;
}

int open_socket(discovery *d, question *a) {
  a->fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (a->fd < 0)
    return nx_fail(d->rec, NX_ENET, "discovery: cannot open a UDP socket (%s)", strerror(errno));
  int one = 1;
  if (setsockopt(a->fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
    return nx_fail(d->rec, NX_ENET, "discovery: the UDP socket may not broadcast (%s)",
                   strerror(errno));
  int fl = fcntl(a->fd, F_GETFL, 0);
  if (fl < 0 || fcntl(a->fd, F_SETFL, fl | O_NONBLOCK) != 0)
    return nx_fail(d->rec, NX_ENET, "discovery: cannot make the socket non-blocking (%s)",
                   strerror(errno));
  return NX_OK;
}

// Sends every question to every target; the number of datagrams that left, and the
// error of the last one that did not.
int send_round(discovery *d, int *last_errno) {
  int sent = 0;
  for (int i = 0; i < d->ntargets; i++) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PMAP_PORT);
    to.sin_addr.s_addr = d->targets[i];
    for (const question &a : d->ask) {
      const nbuf &c = a.call.req;
      if (sendto(a.fd, c.p, c.n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to) == static_cast<ssize_t>(c.n))
        sent++;
      else
        *last_errno = errno;
    }
  }
  return sent;
}

nx_found *entry_for(discovery *d, const char *addr) {
  for (int i = 0; i < d->nfound; i++)
    if (!strcmp(d->found[i].addr, addr)) return &d->found[i];
  if (d->nfound >= NX_DISCOVER_MAX) return nullptr;
  if (d->nfound == d->capfound) {
    int cap = d->capfound ? d->capfound * 2 : 8;
    auto *grown =
        static_cast<nx_found *>(realloc(d->found, static_cast<size_t>(cap) * sizeof(nx_found)));
    if (!grown) return nullptr;
    d->found = grown;
    d->capfound = cap;
  }
  nx_found *f = &d->found[d->nfound++];
  memset(f, 0, sizeof *f);
  snprintf(f->addr, sizeof f->addr, "%s", addr);
  return f;
}

// Takes one datagram from the question's socket into its reply buffer: an answer is
// recorded under its sender; anything else (other XIDs, malformed or rejected replies,
// replies over the bound) is dropped. NX_ENOMEM when the list cannot grow.
int take_answer(discovery *d, question *a) {
  nbuf &rep = a->call.rep;
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t k = recvfrom(a->fd, rep.p, rep.cap, 0, reinterpret_cast<sockaddr *>(&from), &flen);
  rep.n = 0;
  if (k < 0 || static_cast<size_t>(k) > a->call.max_reply || from.sin_family != AF_INET)
    return NX_OK;
  rep.n = static_cast<size_t>(k);
  xdec dec;
  if (check_reply(&d->q, &rep, a->xid, &dec) != NX_OK) return NX_OK;
  uint32_t port = xd_u32(&dec);
  if (!xd_ok(&dec) || port > kMaxPort) return NX_OK;
  char addr[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr)) return NX_OK;
  nx_found *f = entry_for(d, addr);
  if (!f) return d->nfound >= NX_DISCOVER_MAX ? NX_OK : nx_fail(d->rec, NX_ENOMEM, "out of memory");
  a->call.answered++;
  nx_log(NX_LOG_DEBUG, "discovery: %s answers NFS v3 over %s at port %u", addr,
         a->proto == IPPROTO_TCP_NUM ? "TCP" : "UDP", port);
  if (a->proto == IPPROTO_TCP_NUM) {
    f->answered_tcp = 1;
    f->tcp_port = port;
  } else {
    f->answered_udp = 1;
    f->udp_port = port;
  }
  return NX_OK;
}

// Waits until `until` (on nx_now_ms) or the first datagram, in slices that let the cancel
// flag end it, and takes what arrived.
int wait_answers(discovery *d, int64_t until) {
  pollfd p[kQuestions];
  for (int i = 0; i < kQuestions; i++)
    p[i] = pollfd{d->ask[i].fd, POLLIN, 0};
  const int64_t left = until - nx_now_ms();
  const int pr = poll(p, kQuestions, nx_wait_slice(static_cast<int>(left > 0 ? left : 0)));
  if (pr < 0 && errno != EINTR)
    return nx_fail(d->rec, NX_ENET, "discovery: waiting for answers failed (%s)", strerror(errno));
  for (int i = 0; pr > 0 && i < kQuestions; i++)
    if (p[i].revents) {
      if (int r = take_answer(d, &d->ask[i]); r != NX_OK) return r;
    }
  return NX_OK;
}

} // namespace

int nx_discover(nx_sess *rec, int timeout_ms, nx_found **out, int *n) {
  *out = nullptr;
  *n = 0;
  if (timeout_ms <= 0) timeout_ms = NX_DISCOVER_DEFAULT_MS;
  const int64_t deadline = nx_now_ms() + timeout_ms;
  discovery d(rec);
  nx_bcast_if ifs[NX_BCAST_MAX];
  char err[256] = "";
  int nifs = nx_bcast_ifs(ifs, NX_BCAST_MAX, err, sizeof err);
  if (nifs < 0) return nx_fail(rec, NX_ENET, "discovery: %s", err);
  if (nifs == 0)
    return nx_fail(rec, NX_ENET, "discovery: no IPv4 network interface is up and can broadcast");
  for (int i = 0; i < nifs; i++)
    d.targets[d.ntargets++] = ifs[i].bcast;
  d.targets[d.ntargets++] = htonl(INADDR_BROADCAST);
  for (question &a : d.ask) {
    if (int r = build_question(&d, &a); r != NX_OK) return r;
    if (int r = open_socket(&d, &a); r != NX_OK) return r;
  }

  nx_log(NX_LOG_INFO, "discovery: asking %d broadcast addresses for %d ms", d.ntargets, timeout_ms);
  int64_t next_send = 0;
  int wait = kFirstWaitMs;
  for (;;) {
    if (nx_cancelled()) return fail_cancelled(rec);
    const int64_t now = nx_now_ms();
    if (now >= deadline) break;
    if (now >= next_send) {
      // Only the first round must get out: a later one that fails (an interface gone
      // down meanwhile) leaves the answers already collected.
      int e = 0;
      const int sent = send_round(&d, &e);
      if (sent == 0 && next_send == 0)
        return nx_fail(rec, NX_ENET, "discovery: the broadcast could not be sent (%s)",
                       strerror(e));
      if (sent < kQuestions * d.ntargets)
        nx_log(NX_LOG_WARN, "discovery: %d of %d questions could not be sent (%s)",
               kQuestions * d.ntargets - sent, kQuestions * d.ntargets, strerror(e));
      next_send = now + wait;
      wait = wait * 2 > kMaxWaitMs ? kMaxWaitMs : wait * 2;
    }
    if (int r = wait_answers(&d, next_send < deadline ? next_send : deadline); r != NX_OK) return r;
  }
  nx_log(NX_LOG_INFO, "discovery: %d servers answered", d.nfound);
  *out = d.found;
  *n = d.nfound;
  d.found = nullptr;
  return NX_OK;
}

int nx_found_exports(const nx_found *f, int timeout_ms, nx_export **out, int *n,
                     uint32_t *mount_port, char *err, size_t en) {
  *out = nullptr;
  *n = 0;
  *mount_port = 0;
  nx_sess s;
  nx_sess_init(&s);
  int r = nx_sess_open(&s, nx_tx_sockets(), f->addr, 0, 0, timeout_ms, 0);
  if (r == NX_OK) {
    *mount_port = static_cast<uint32_t>(s.mount_port);
    r = nx_exports(&s, out, n);
  }
  if (r != NX_OK) snprintf(err, en, "%s", s.last_err);
  nx_sess_free(&s);
  return r;
}
