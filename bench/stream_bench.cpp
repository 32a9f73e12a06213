// Streaming as a player does it: a file read front to back in small blocking reads over a
// link with a round trip (kvrelay in front of the server), with this library's read-ahead
// on and off against libnfs with its readahead on and off, and optionally against another
// build of this library loaded beside it (--before-lib, the version before a change);
// scrubbing (seeks, each followed by 1 MiB), the index read first with and without the
// hint, two files read alternately, random reads, time to the first byte after open and
// after a seek, bytes fetched over bytes delivered, CPU per MiB; over NFS v3 or v4.0, and
// the stream table over both side by side. Clients alternate within each round; medians
// over the rounds are printed.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <nfsc/libnfs.h>

#include "common.h"
#include "kvnfsc.h"

namespace {

using kvbench::cpu_s;
using kvbench::die;
using kvbench::median;
using kvbench::now_s;
using kvbench::split;

struct config {
  std::string host = "127.0.0.1";
  std::string exp;
  std::string file = "bench-64m.bin";
  int nfs_port = 2049, mount_port = 20048; // the relay's ports
  int control = 0;                         // the relay's control port
  int rounds = 5;
  int ours_ra = 8 << 20;
  int peer_ra = 4 << 20;
  std::string links = "0,1,4,10"; // round trips in ms; 4 is capped at 60 MB/s, 10 at 30 MB/s
  std::string sizes = "32768,65536,262144";
  // s(tream table), r(andom), t(ime to first byte), o(ther calls), c (scrub), i(ndex
  // first), a (two files alternately)
  std::string only = "srtocia";
  int random_reads = 2000;
  std::string before_lib;                 // another build of the library, measured as "before"
  std::string second = "bench-audio.bin"; // the second file of the alternating reads
  bool show_stats = false; // prints ours+ra's kvnfsc_file_stats_json after each stream
  std::string links_now;   // the link being measured, for those lines
  // NFS versions: the stream table measures every client over each of them side by side,
  // the other tables use the first.
  std::vector<long> versions{3};
  int vers = 3; // the version of the clients being made
  bool has(char w) const { return only.find(w) != std::string::npos; }
};

// ---- the relay's control connection ----
struct relay : kvbench::relay_control {
  using relay_control::relay_control;
  // Bytes the relay has passed towards its clients.
  double down() {
    std::string s = cmd("stats");
    size_t p = s.find("down=");
    return p == std::string::npos ? 0 : strtod(s.c_str() + p + 5, nullptr);
  }
  void link(long rtt_ms) { relay_control::link(static_cast<double>(rtt_ms), cap_of(rtt_ms)); }
  // The links' rate caps: 4 ms at 60 MB/s, 10 ms and more at 30 MB/s; none below.
  static long cap_of(long rtt_ms) { return rtt_ms >= 10 ? 30000000 : rtt_ms >= 4 ? 60000000 : 0; }
};

std::string link_name(long rtt) {
  long cap = relay::cap_of(rtt);
  return std::to_string(rtt) + "ms" + (cap ? "/" + std::to_string(cap / 1000000) + "M" : "");
}

// The library's entry points: the one linked, or another build loaded beside it.
struct kv_api {
  int (*set_readahead)(int);
  int (*set_ports)(int, int);
  int (*connect)(const char *, int, int, int, int);
  int (*mount)(const char *);
  int (*open)(const char *);
  int64_t (*size)(int);
  int (*read_at)(int, int64_t, void *, int);
  void (*disconnect)(void);
  const char *(*last_error)(void);
  int (*advise)(int, int64_t, int64_t); // NULL before KVNFSC_1.2
  int (*set_nfs_version)(int);          // NULL before KVNFSC_1.2
};

kv_api linked_api() {
  return {kvnfsc_set_readahead, kvnfsc_set_ports, kvnfsc_connect,        kvnfsc_mount,
          kvnfsc_open,          kvnfsc_size,      kvnfsc_read_at,        kvnfsc_disconnect,
          kvnfsc_last_error,    kvnfsc_advise,    kvnfsc_set_nfs_version};
}

template <class F> void sym(void *h, const char *name, F *out) {
  *out = reinterpret_cast<F>(dlsym(h, name));
  if (!*out) die("dlsym", name);
}

// Its own symbols first (RTLD_DEEPBIND), so that it never calls into the linked build.
kv_api loaded_api(const std::string &path) {
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (!h) die("dlopen", dlerror());
  kv_api a{};
  sym(h, "kvnfsc_set_readahead", &a.set_readahead);
  sym(h, "kvnfsc_set_ports", &a.set_ports);
  sym(h, "kvnfsc_connect", &a.connect);
  sym(h, "kvnfsc_mount", &a.mount);
  sym(h, "kvnfsc_open", &a.open);
  sym(h, "kvnfsc_size", &a.size);
  sym(h, "kvnfsc_read_at", &a.read_at);
  sym(h, "kvnfsc_disconnect", &a.disconnect);
  sym(h, "kvnfsc_last_error", &a.last_error);
  a.advise = reinterpret_cast<int (*)(int, int64_t, int64_t)>(dlsym(h, "kvnfsc_advise"));
  a.set_nfs_version = reinterpret_cast<int (*)(int)>(dlsym(h, "kvnfsc_set_nfs_version"));
  return a;
}

kv_api g_after, g_before;

// ---- the clients: open a file, read it at offsets with blocking reads ----
struct client {
  virtual ~client() = default;
  virtual uint64_t size() const = 0;
  virtual uint64_t read(uint64_t off, unsigned char *buf, uint64_t len) = 0;
  virtual void advise(uint64_t, uint64_t) {}
};

struct ours : client {
  const kv_api &api;
  int h = -1;
  uint64_t sz = 0;
  ours(const config &c, int window, const std::string &file, const kv_api &a = g_after) : api(a) {
    if (api.set_nfs_version ? api.set_nfs_version(c.vers) != 0 : c.vers != 3)
      die("kvnfsc_set_nfs_version", api.set_nfs_version ? api.last_error() : "not in this build");
    if (api.set_readahead(window) != 0) die("kvnfsc_set_readahead", api.last_error());
    if (api.set_ports(c.mount_port, c.nfs_port) != 0) die("kvnfsc_set_ports", api.last_error());
    int rc = api.connect(c.host.c_str(), 0, 0, 60000, 0);
    if (rc == 0) rc = api.mount(c.exp.c_str());
    if (rc != 0) die("kvnfsc connect/mount", api.last_error());
    h = open(file);
    sz = static_cast<uint64_t>(api.size(h));
  }
  ~ours() override { api.disconnect(); }
  int open(const std::string &file) {
    int fh = api.open(file.c_str());
    if (fh < 0) die("kvnfsc_open", api.last_error());
    return fh;
  }
  uint64_t size() const override { return sz; }
  uint64_t read(uint64_t off, unsigned char *buf, uint64_t len) override {
    return read_h(h, off, buf, len);
  }
  uint64_t read_h(int fh, uint64_t off, unsigned char *buf, uint64_t len) {
    int n = api.read_at(fh, static_cast<int64_t>(off), buf, static_cast<int>(len));
    if (n < 0) die("kvnfsc_read_at", api.last_error());
    return static_cast<uint64_t>(n);
  }
  void advise(uint64_t off, uint64_t len) override {
    if (api.advise && api.advise(h, static_cast<int64_t>(off), static_cast<int64_t>(len)) != 0)
      die("kvnfsc_advise", api.last_error());
  }
};

// libnfs with blocking nfs_pread, as a player would call it, its readahead on or off.
struct peer : client {
  nfs_context *nfs = nullptr;
  nfsfh *fh = nullptr;
  uint64_t sz = 0;
  peer(const config &c, int readahead, const std::string &file) {
    nfs = nfs_init_context();
    if (!nfs) die("nfs_init_context", "failed");
    nfs_set_readahead(nfs, static_cast<uint32_t>(readahead));
    nfs_set_pagecache(nfs, 0);
    if (nfs_set_version(nfs, c.vers) != 0) die("nfs_set_version", nfs_get_error(nfs));
    std::string url = "nfs://" + c.host + c.exp + "?nfsport=" + std::to_string(c.nfs_port) +
                      "&mountport=" + std::to_string(c.mount_port) +
                      "&version=" + std::to_string(c.vers);
    nfs_url *u = nfs_parse_url_dir(nfs, url.c_str());
    if (!u) die("nfs_parse_url_dir", nfs_get_error(nfs));
    if (nfs_mount(nfs, u->server, u->path) != 0) die("nfs_mount", nfs_get_error(nfs));
    nfs_destroy_url(u);
    std::string path = "/" + file;
    if (nfs_open(nfs, path.c_str(), O_RDONLY, &fh) != 0) die("nfs_open", nfs_get_error(nfs));
    struct nfs_stat_64 st {};
    if (nfs_fstat64(nfs, fh, &st) != 0) die("nfs_fstat64", nfs_get_error(nfs));
    sz = st.nfs_size;
  }
  ~peer() override {
    if (fh) nfs_close(nfs, fh);
    nfs_destroy_context(nfs);
  }
  uint64_t size() const override { return sz; }
  uint64_t read(uint64_t off, unsigned char *buf, uint64_t len) override {
    int n = nfs_pread(nfs, fh, off, len, reinterpret_cast<char *>(buf));
    if (n < 0) die("nfs_pread", nfs_get_error(nfs));
    return static_cast<uint64_t>(n);
  }
};

enum kind { OURS_RA, OURS_PLAIN, PEER_RA, PEER_PLAIN, BEFORE_RA, NKINDS };
const char *const kNames[NKINDS] = {"ours+ra", "ours", "libnfs+ra", "libnfs", "before+ra"};
int g_kinds = BEFORE_RA; // BEFORE_RA is measured only with --before-lib

client *make(const config &c, int k, const std::string &file) {
  switch (k) {
  case OURS_RA:
    return new ours(c, c.ours_ra, file);
  case OURS_PLAIN:
    return new ours(c, 0, file);
  case PEER_RA:
    return new peer(c, c.peer_ra, file);
  case BEFORE_RA:
    return new ours(c, c.ours_ra, file, g_before);
  default:
    return new peer(c, 0, file);
  }
}

struct result {
  double mbs = 0, cpu_ms_per_mib = 0, fetched = 0;
  uint64_t hash = 0;
};

uint64_t fold(const unsigned char *p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; i += 4096)
    h = h * 1099511628211ull ^ p[i];
  return h;
}

result stream_once(const config &c, relay &r, int k, uint64_t chunk) {
  client *cl = make(c, k, c.file);
  std::vector<unsigned char> buf(chunk);
  double d0 = r.fd >= 0 ? r.down() : 0, c0 = cpu_s(), t0 = now_s();
  uint64_t off = 0, h = 14695981039346656037ull;
  while (off < cl->size()) {
    uint64_t n = cl->read(off, buf.data(), std::min<uint64_t>(chunk, cl->size() - off));
    if (n == 0) die("stream", "unexpected end of file");
    h = fold(buf.data(), n, h);
    off += n;
  }
  double t1 = now_s(), c1 = cpu_s();
  if (k == OURS_RA && c.show_stats)
    printf("    ours+ra %s %llu-byte reads: %s\n", c.links_now.c_str(),
           static_cast<unsigned long long>(chunk),
           kvnfsc_file_stats_json(static_cast<ours *>(cl)->h));
  delete cl; // ends outstanding READs before the relay is asked
  double d1 = r.fd >= 0 ? r.down() : 0;
  result res;
  res.mbs = static_cast<double>(off) / 1e6 / (t1 - t0);
  res.cpu_ms_per_mib = (c1 - c0) * 1e3 / (static_cast<double>(off) / 1048576);
  res.fetched = (d1 - d0) / static_cast<double>(off);
  res.hash = h;
  return res;
}

void stream_table(config c, relay &r) {
  // Every client over every version, alternated within each round; with one version the
  // table looks as it always has.
  const size_t nv = c.versions.size();
  const bool many = nv > 1;
  const size_t n = nv * static_cast<size_t>(g_kinds);
  printf("\n%s in blocking reads, MB/s (median of %d rounds), CPU ms/MiB, fetched/delivered"
         " (bytes the relay passed to the client over bytes read, RPC headers included)\n",
         c.file.c_str(), c.rounds);
  printf("%-8s %-7s", "rtt", "read");
  if (many) printf(" %-3s", "nfs");
  for (int k = 0; k < g_kinds; k++)
    printf(" | %-26s", kNames[k]);
  printf(" | ours+ra/libnfs+ra%s\n", many ? " | per-round ratios to the first version" : "");
  for (long rtt : split(c.links)) {
    r.link(rtt);
    c.links_now = link_name(rtt);
    for (long sz : split(c.sizes)) {
      std::vector<std::vector<double>> mbs(n), cpu(n), fet(n), to_first(n), ratio(nv);
      uint64_t want = 0;
      for (int round = 0; round < c.rounds; round++) {
        std::vector<double> per(n);
        for (size_t i = 0; i < n; i++) {
          size_t idx = (i + static_cast<size_t>(round)) % n; // a different client first each round
          config cv = c;
          cv.vers = static_cast<int>(c.versions[idx / static_cast<size_t>(g_kinds)]);
          result res = stream_once(cv, r, static_cast<int>(idx % static_cast<size_t>(g_kinds)),
                                   static_cast<uint64_t>(sz));
          if (!want) want = res.hash;
          if (res.hash != want) die("stream", "clients read different bytes");
          mbs[idx].push_back(res.mbs);
          cpu[idx].push_back(res.cpu_ms_per_mib);
          fet[idx].push_back(res.fetched);
          per[idx] = res.mbs;
        }
        for (size_t v = 0; v < nv; v++) {
          const size_t at = v * static_cast<size_t>(g_kinds);
          ratio[v].push_back(per[at + OURS_RA] / per[at + PEER_RA]);
          for (size_t k = 0; k < static_cast<size_t>(g_kinds); k++)
            to_first[at + k].push_back(per[at + k] / per[k]);
        }
      }
      for (size_t v = 0; v < nv; v++) {
        const size_t at = v * static_cast<size_t>(g_kinds);
        printf("%-8s %-7ld", link_name(rtt).c_str(), sz);
        if (many) printf(" v%-2ld", c.versions[v]);
        for (size_t k = 0; k < static_cast<size_t>(g_kinds); k++)
          printf(" | %7.1f MB/s %5.2f ms %5.3f", median(mbs[at + k]), median(cpu[at + k]),
                 median(fet[at + k]));
        printf(" | %.2f", median(ratio[v]));
        if (many && v > 0) {
          printf(" | v%ld/v%ld:", c.versions[v], c.versions[0]);
          for (size_t k = 0; k < static_cast<size_t>(g_kinds); k++)
            printf(" %s %.2f", kNames[k], median(to_first[at + k]));
        }
        printf("\n");
      }
      fflush(stdout);
    }
  }
}

void random_table(const config &c, relay &r) {
  r.link(0);
  const uint64_t len = 262144;
  std::vector<double> s[2], fet[2];
  for (int round = 0; round < c.rounds; round++)
    for (int i = 0; i < 2; i++) {
      int k = (i + round) % 2; // OURS_RA or OURS_PLAIN
      client *cl = make(c, k, c.file);
      std::mt19937_64 rng(20261224 + static_cast<unsigned>(round));
      std::vector<unsigned char> buf(len);
      double d0 = r.down(), t0 = now_s(), total = 0;
      for (int n = 0; n < c.random_reads; n++)
        total += static_cast<double>(cl->read(rng() % (cl->size() - len), buf.data(), len));
      double t1 = now_s();
      delete cl;
      s[k].push_back(t1 - t0);
      fet[k].push_back((r.down() - d0) / total);
    }
  printf("\n%d random reads of 256 KiB (relay without delay), median of %d rounds:\n",
         c.random_reads, c.rounds);
  for (int k = 0; k < 2; k++)
    printf("  %-8s %.3f s  fetched/delivered %.4f\n", kNames[k], median(s[k]), median(fet[k]));
}

// Time from the start of open to the first byte of a 64 KiB read, and of a 64 KiB read at
// a far offset after 40 sequential ones (the stream's window is out then).
void first_byte_table(const config &c, relay &r) {
  printf("\ntime to first byte (64 KiB reads), median of %d rounds, ms:\n", c.rounds);
  for (long rtt : split(c.links)) {
    r.link(rtt);
    std::vector<double> open_ms[NKINDS], seek_ms[NKINDS];
    for (int round = 0; round < c.rounds; round++)
      for (int i = 0; i < g_kinds; i++) {
        int k = (i + round) % g_kinds;
        std::vector<unsigned char> buf(65536);
        double t0 = now_s();
        client *cl = make(c, k, c.file);
        cl->read(0, buf.data(), buf.size());
        open_ms[k].push_back((now_s() - t0) * 1e3);
        for (uint64_t off = 65536; off < uint64_t{41} * 65536; off += 65536)
          cl->read(off, buf.data(), buf.size());
        double t1 = now_s();
        cl->read(cl->size() / 2 + 12345, buf.data(), buf.size());
        seek_ms[k].push_back((now_s() - t1) * 1e3);
        delete cl;
      }
    printf("  %s:", link_name(rtt).c_str());
    for (int k = 0; k < g_kinds; k++)
      printf("  %s open %.2f seek %.2f;", kNames[k], median(open_ms[k]), median(seek_ms[k]));
    printf("\n");
  }
}

// Latency of a stat (one LOOKUP) made between the reads of a stream, against the same
// stat on an idle session: what another call waits for while the window is out.
void other_calls_table(const config &c, relay &r) {
  printf("\nstat between 32 KiB reads of a stream (every 16th read), median ms over all rounds:\n");
  for (long rtt : split(c.links)) {
    r.link(rtt);
    std::vector<double> idle, during[2];
    for (int round = 0; round < c.rounds; round++)
      for (int k : {OURS_RA, OURS_PLAIN}) {
        ours cl(c, k == OURS_RA ? c.ours_ra : 0, c.file);
        for (int i = 0; i < 5; i++) {
          double t0 = now_s();
          if (!*kvnfsc_stat_json(c.file.c_str())) die("kvnfsc_stat_json", kvnfsc_last_error());
          idle.push_back((now_s() - t0) * 1e3);
        }
        std::vector<unsigned char> buf(32768);
        for (uint64_t off = 0, n = 0; off < cl.size() && n < 1024; off += 32768, n++) {
          cl.read(off, buf.data(), 32768);
          if (n % 16 != 15) continue;
          double t0 = now_s();
          if (!*kvnfsc_stat_json(c.file.c_str())) die("kvnfsc_stat_json", kvnfsc_last_error());
          during[k].push_back((now_s() - t0) * 1e3);
        }
      }
    printf("  %s: idle %.2f  during ours+ra %.2f (max %.2f)  during ours %.2f\n",
           link_name(rtt).c_str(), median(idle), median(during[OURS_RA]),
           *std::max_element(during[OURS_RA].begin(), during[OURS_RA].end()),
           median(during[OURS_PLAIN]));
  }
}

// A viewer scrubbing: thirty seeks to fixed pseudo-random offsets, each followed by 1 MiB
// in 64 KiB reads. MB/s over the whole, the median first byte after a seek, and on capped
// links the pattern's limit: one step's 1 MiB per (round trip + 1 MiB / cap).
void scrub_table(const config &c, relay &r) {
  constexpr int kSteps = 30;
  constexpr uint64_t kStep = 1 << 20, kRead = 65536;
  printf("\nscrub: %d seeks, each followed by 1 MiB in 64 KiB reads; MB/s and first byte after a"
         " seek (ms), median of %d rounds\n",
         kSteps, c.rounds);
  for (long rtt : split(c.links)) {
    r.link(rtt);
    std::vector<double> mbs[NKINDS], first[NKINDS], ratio_peer, ratio_plain;
    for (int round = 0; round < c.rounds; round++) {
      double per[NKINDS] = {};
      for (int i = 0; i < g_kinds; i++) {
        int k = (i + round) % g_kinds;
        client *cl = make(c, k, c.file);
        std::mt19937_64 rng(4242); // the same offsets for every client and round
        std::vector<unsigned char> buf(kRead);
        std::vector<double> fb;
        double t0 = now_s();
        for (int step = 0; step < kSteps; step++) {
          uint64_t at = (rng() % (cl->size() - kStep)) & ~uint64_t(4095);
          for (uint64_t off = at; off < at + kStep; off += kRead) {
            double r0 = now_s();
            cl->read(off, buf.data(), kRead);
            if (off == at) fb.push_back((now_s() - r0) * 1e3);
          }
        }
        double t1 = now_s();
        delete cl;
        per[k] = kSteps * static_cast<double>(kStep) / 1e6 / (t1 - t0);
        mbs[k].push_back(per[k]);
        first[k].push_back(median(fb));
      }
      ratio_peer.push_back(per[OURS_RA] / per[PEER_RA]);
      ratio_plain.push_back(per[OURS_RA] / per[OURS_PLAIN]);
    }
    printf("  %-8s", link_name(rtt).c_str());
    for (int k = 0; k < g_kinds; k++)
      printf(" | %s %6.1f MB/s %5.2f ms", kNames[k], median(mbs[k]), median(first[k]));
    printf(" | ours+ra/libnfs+ra %.2f ours+ra/ours %.2f", median(ratio_peer), median(ratio_plain));
    if (long cap = relay::cap_of(rtt)) {
      double limit =
          static_cast<double>(kStep) / 1e6 /
          (static_cast<double>(rtt) / 1e3 + static_cast<double>(kStep) / static_cast<double>(cap));
      printf(" | limit %.1f MB/s, ours+ra %.2f of it, libnfs+ra %.2f", limit,
             median(mbs[OURS_RA]) / limit, median(mbs[PEER_RA]) / limit);
    }
    printf("\n");
    fflush(stdout);
  }
}

// A player reading the index first: open, 64 KiB at the front, 1 MiB at the end, then
// front to back; the time from open to the first 4 MiB, with the hint (the last MiB
// advised right after open) and without.
void index_table(const config &c, relay &r) {
  constexpr uint64_t kTail = 1 << 20, kRead = 65536, kFront = 4 << 20;
  printf("\nindex first: open, 64 KiB at the front, 1 MiB at the end, front to back; ms from open"
         " to the first 4 MiB, median of %d rounds\n",
         c.rounds);
  const int kinds[] = {OURS_RA, -1, OURS_PLAIN, PEER_RA, BEFORE_RA}; // -1: ours+ra with the hint
  for (long rtt : split(c.links)) {
    r.link(rtt);
    std::vector<double> ms[6];
    for (int round = 0; round < c.rounds; round++)
      for (int i = 0; i < 5; i++) {
        int slot = (i + round) % 5, k = kinds[slot];
        if (k == BEFORE_RA && g_kinds <= BEFORE_RA) continue;
        std::vector<unsigned char> buf(kTail);
        double t0 = now_s();
        client *cl = make(c, k < 0 ? OURS_RA : k, c.file);
        if (k < 0) cl->advise(cl->size() - kTail, kTail);
        cl->read(0, buf.data(), kRead);
        cl->read(cl->size() - kTail, buf.data(), kTail);
        for (uint64_t off = kRead; off < kFront; off += kRead)
          cl->read(off, buf.data(), kRead);
        ms[slot].push_back((now_s() - t0) * 1e3);
        delete cl;
      }
    printf("  %-8s ours+ra %.1f | ours+ra+hint %.1f | ours %.1f | libnfs+ra %.1f",
           link_name(rtt).c_str(), median(ms[0]), median(ms[1]), median(ms[2]), median(ms[3]));
    if (g_kinds > BEFORE_RA) printf(" | before+ra %.1f", median(ms[4]));
    printf("\n");
    fflush(stdout);
  }
}

// A film and its external audio track read alternately by one thread, as a demuxer does,
// 64 KiB from each in turn, on the capped links: what each file gets, against the cap.
void alternate_table(const config &c, relay &r) {
  constexpr uint64_t kRead = 65536, kLen = 24 << 20;
  printf("\ntwo files read alternately in 64 KiB reads (24 MiB of each), MB/s each and the slowest"
         " read (ms), median of %d rounds\n",
         c.rounds);
  for (long rtt : split(c.links)) {
    long cap = relay::cap_of(rtt);
    if (!cap) continue;
    r.link(rtt);
    std::vector<double> each[NKINDS], slow[NKINDS];
    for (int round = 0; round < c.rounds; round++)
      for (int i = 0; i < g_kinds; i++) {
        int k = (i + round) % g_kinds;
        if (k == PEER_PLAIN || k == OURS_PLAIN) continue;
        client *a = make(c, k, c.file);
        client *b = k == PEER_RA ? make(c, k, c.second) : nullptr;
        ours *o = k == PEER_RA ? nullptr : static_cast<ours *>(a);
        int hb = o ? o->open(c.second) : -1;
        std::vector<unsigned char> buf(kRead);
        double worst = 0, t0 = now_s();
        for (uint64_t off = 0; off < kLen; off += kRead) {
          double r0 = now_s();
          a->read(off, buf.data(), kRead);
          worst = std::max(worst, now_s() - r0);
          r0 = now_s();
          if (o)
            o->read_h(hb, off, buf.data(), kRead);
          else
            b->read(off, buf.data(), kRead);
          worst = std::max(worst, now_s() - r0);
        }
        double t1 = now_s();
        delete b;
        delete a;
        each[k].push_back(static_cast<double>(kLen) / 1e6 / (t1 - t0));
        slow[k].push_back(worst * 1e3);
      }
    printf("  %-8s cap %.0f MB/s", link_name(rtt).c_str(), static_cast<double>(cap) / 1e6);
    for (int k : {OURS_RA, PEER_RA, BEFORE_RA})
      if (k < g_kinds)
        printf(" | %s %.1f MB/s each (%.2f of the cap), slowest %.1f ms", kNames[k],
               median(each[k]), median(each[k]) * 1e6 / static_cast<double>(cap), median(slow[k]));
    printf("\n");
    fflush(stdout);
  }
}

} // namespace

int main(int argc, char **argv) {
  config c;
  kvbench::parse_options(argc, argv,
                         {
                             kvbench::opt("--host", c.host),
                             kvbench::opt("--export", c.exp),
                             kvbench::opt("--file", c.file),
                             kvbench::opt("--nfsport", c.nfs_port),
                             kvbench::opt("--mountport", c.mount_port),
                             kvbench::opt("--control", c.control),
                             kvbench::opt("--rounds", c.rounds),
                             kvbench::opt("--ours-ra", c.ours_ra),
                             kvbench::opt("--peer-ra", c.peer_ra),
                             kvbench::opt("--links", c.links),
                             kvbench::opt("--sizes", c.sizes),
                             kvbench::opt("--only", c.only),
                             kvbench::opt("--random-reads", c.random_reads),
                             kvbench::opt("--before-lib", c.before_lib),
                             kvbench::opt("--second", c.second),
                             kvbench::opt("--show-stats", c.show_stats),
                             {"--nfs-version", [&](const char *v) { c.versions = split(v); }},
                         });
  if (c.exp.empty() || !c.control)
    die("usage",
        "kvnfsc_stream_bench --export PATH --control PORT --nfsport P --mountport P"
        " [--file F] [--rounds N] [--ours-ra B] [--peer-ra B] [--links 0,1,4]"
        " [--sizes 32768,65536,262144] [--only srtocia] [--before-lib PATH] [--second FILE]"
        " [--nfs-version 3|4|3,4]");
  for (long v : c.versions)
    if (v != 3 && v != 4)
      die("--nfs-version takes 3, 4 or a list of them", std::to_string(v).c_str());
  if (c.versions.empty()) die("--nfs-version", "empty");
  c.vers = static_cast<int>(c.versions[0]);
  relay r(c.control);
  g_after = linked_api();
  if (!c.before_lib.empty()) {
    g_before = loaded_api(c.before_lib);
    g_kinds = NKINDS;
  }
  std::string vers;
  for (long v : c.versions)
    vers += (vers.empty() ? "" : ",") + std::to_string(v);
  printf("ours: read-ahead %d bytes; libnfs: readahead %d bytes, blocking nfs_pread, no page cache;"
         " NFS v%s\n",
         c.ours_ra, c.peer_ra, vers.c_str());
  if (c.has('s')) stream_table(c, r);
  if (c.has('r')) random_table(c, r);
  if (c.has('t')) first_byte_table(c, r);
  if (c.has('o')) other_calls_table(c, r);
  if (c.has('c')) scrub_table(c, r);
  if (c.has('i')) index_table(c, r);
  if (c.has('a')) alternate_table(c, r);
  r.cmd("clear");
  return 0;
}
