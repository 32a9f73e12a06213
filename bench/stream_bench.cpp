// Streaming as a player does it: a file read front to back in small blocking reads over a
// link with a round trip (kvrelay in front of the server), with this library's read-ahead
// on and off against libnfs with its readahead on and off; random reads, time to the first
// byte after open and after a seek, bytes fetched over bytes delivered, CPU per MiB.
// Clients alternate within each round; medians over the rounds are printed.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <nfsc/libnfs.h>

#include "kvnfsc.h"

namespace {

struct config {
  std::string host = "127.0.0.1";
  std::string exp;
  std::string file = "bench-64m.bin";
  int nfs_port = 2049, mount_port = 20048; // the relay's ports
  int control = 0;                          // the relay's control port
  int rounds = 5;
  int ours_ra = 8 << 20;
  int peer_ra = 4 << 20;
  std::string links = "0,1,4";         // round trips in ms; 4 is capped at 60 MB/s
  std::string sizes = "32768,65536,262144";
  std::string only = "srto"; // s(tream table), r(andom), t(ime to first byte), o(ther calls)
  int random_reads = 2000;
  bool has(char w) const { return only.find(w) != std::string::npos; }
};

[[noreturn]] void die(const char *what, const char *detail) {
  fprintf(stderr, "stream_bench: %s: %s\n", what, detail);
  exit(1);
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<long> split(const std::string &s) {
  std::vector<long> v;
  for (size_t a = 0; a <= s.size();) {
    size_t b = s.find(',', a);
    if (b == std::string::npos) b = s.size();
    if (b > a) v.push_back(strtol(s.substr(a, b - a).c_str(), nullptr, 10));
    a = b + 1;
  }
  return v;
}

// ---- the relay's control connection ----
struct relay {
  int fd = -1;
  explicit relay(int port) {
    if (!port) return;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) die("relay", "no control port");
  }
  std::string cmd(const std::string &line) {
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("relay", "write");
    std::string out;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') out += c;
    if (out.rfind("ok", 0) != 0) die("relay", out.c_str());
    return out;
  }
  // Bytes the relay has passed towards its clients.
  double down() {
    std::string s = cmd("stats");
    size_t p = s.find("down=");
    return p == std::string::npos ? 0 : strtod(s.c_str() + p + 5, nullptr);
  }
  void link(long rtt_ms) {
    cmd("delay " + std::to_string(rtt_ms / 2.0));
    cmd(std::string("rate ") + (rtt_ms >= 4 ? "60000000" : "0"));
  }
};

// ---- the clients: open a file, read it at offsets with blocking reads ----
struct client {
  virtual ~client() = default;
  virtual uint64_t size() const = 0;
  virtual uint64_t read(uint64_t off, unsigned char *buf, uint64_t len) = 0;
};

struct ours : client {
  int h = -1;
  uint64_t sz = 0;
  ours(const config &c, int window, const std::string &file) {
    if (kvnfsc_set_readahead(window) != 0) die("kvnfsc_set_readahead", kvnfsc_last_error());
    if (kvnfsc_set_ports(c.mount_port, c.nfs_port) != 0) die("kvnfsc_set_ports", kvnfsc_last_error());
    int rc = kvnfsc_connect(c.host.c_str(), 0, 0, 60000, 0);
    if (rc == 0) rc = kvnfsc_mount(c.exp.c_str());
    if (rc != 0) die("kvnfsc connect/mount", kvnfsc_last_error());
    h = kvnfsc_open(file.c_str());
    if (h < 0) die("kvnfsc_open", kvnfsc_last_error());
    sz = static_cast<uint64_t>(kvnfsc_size(h));
  }
  ~ours() override { kvnfsc_disconnect(); }
  uint64_t size() const override { return sz; }
  uint64_t read(uint64_t off, unsigned char *buf, uint64_t len) override {
    int n = kvnfsc_read_at(h, static_cast<int64_t>(off), buf, static_cast<int>(len));
    if (n < 0) die("kvnfsc_read_at", kvnfsc_last_error());
    return static_cast<uint64_t>(n);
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
    std::string url = "nfs://" + c.host + c.exp + "?nfsport=" + std::to_string(c.nfs_port) +
                      "&mountport=" + std::to_string(c.mount_port);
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

enum kind { OURS_RA, OURS_PLAIN, PEER_RA, PEER_PLAIN, NKINDS };
const char *const kNames[NKINDS] = {"ours+ra", "ours", "libnfs+ra", "libnfs"};

client *make(const config &c, int k, const std::string &file) {
  switch (k) {
  case OURS_RA: return new ours(c, c.ours_ra, file);
  case OURS_PLAIN: return new ours(c, 0, file);
  case PEER_RA: return new peer(c, c.peer_ra, file);
  default: return new peer(c, 0, file);
  }
}

struct result {
  double mbs = 0, cpu_ms_per_mib = 0, fetched = 0;
  uint64_t hash = 0;
};

uint64_t fold(const unsigned char *p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; i += 4096) h = h * 1099511628211ull ^ p[i];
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
  delete cl; // ends outstanding READs before the relay is asked
  double d1 = r.fd >= 0 ? r.down() : 0;
  result res;
  res.mbs = static_cast<double>(off) / 1e6 / (t1 - t0);
  res.cpu_ms_per_mib = (c1 - c0) * 1e3 / (static_cast<double>(off) / 1048576);
  res.fetched = (d1 - d0) / static_cast<double>(off);
  res.hash = h;
  return res;
}

void stream_table(const config &c, relay &r) {
  printf("\n64 MiB file in blocking reads, MB/s (median of %d rounds), CPU ms/MiB, fetched/delivered"
         " (bytes the relay passed to the client over bytes read, RPC headers included)\n",
         c.rounds);
  printf("%-6s %-7s", "rtt", "read");
  for (const char *n : kNames) printf(" | %-26s", n);
  printf(" | ours+ra/libnfs+ra\n");
  for (long rtt : split(c.links)) {
    r.link(rtt);
    for (long sz : split(c.sizes)) {
      std::vector<double> mbs[NKINDS], cpu[NKINDS], fet[NKINDS], ratio;
      uint64_t want = 0;
      for (int round = 0; round < c.rounds; round++) {
        double per[NKINDS] = {};
        for (int i = 0; i < NKINDS; i++) {
          int k = (i + round) % NKINDS; // a different client goes first each round
          result res = stream_once(c, r, k, static_cast<uint64_t>(sz));
          if (!want) want = res.hash;
          if (res.hash != want) die("stream", "clients read different bytes");
          mbs[k].push_back(res.mbs);
          cpu[k].push_back(res.cpu_ms_per_mib);
          fet[k].push_back(res.fetched);
          per[k] = res.mbs;
        }
        ratio.push_back(per[OURS_RA] / per[PEER_RA]);
      }
      printf("%-6s %-7ld", (std::to_string(rtt) + (rtt >= 4 ? "ms/60M" : "ms")).c_str(), sz);
      for (int k = 0; k < NKINDS; k++)
        printf(" | %7.1f MB/s %5.2f ms %5.3f", median(mbs[k]), median(cpu[k]), median(fet[k]));
      printf(" | %.2f\n", median(ratio));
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
      for (int i = 0; i < NKINDS; i++) {
        int k = (i + round) % NKINDS;
        std::vector<unsigned char> buf(65536);
        double t0 = now_s();
        client *cl = make(c, k, c.file);
        cl->read(0, buf.data(), buf.size());
        open_ms[k].push_back((now_s() - t0) * 1e3);
        for (uint64_t off = 65536; off < 41 * 65536; off += 65536) cl->read(off, buf.data(), buf.size());
        double t1 = now_s();
        cl->read(cl->size() / 2 + 12345, buf.data(), buf.size());
        seek_ms[k].push_back((now_s() - t1) * 1e3);
        delete cl;
      }
    printf("  rtt %ld ms%s:", rtt, rtt >= 4 ? " (60 MB/s)" : "");
    for (int k = 0; k < NKINDS; k++)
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
    printf("  rtt %ld ms%s: idle %.2f  during ours+ra %.2f (max %.2f)  during ours %.2f\n", rtt,
           rtt >= 4 ? " (60 MB/s)" : "", median(idle), median(during[OURS_RA]),
           *std::max_element(during[OURS_RA].begin(), during[OURS_RA].end()),
           median(during[OURS_PLAIN]));
  }
}

} // namespace

int main(int argc, char **argv) {
  config c;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host") c.host = v;
    else if (k == "--export") c.exp = v;
    else if (k == "--file") c.file = v;
    else if (k == "--nfsport") c.nfs_port = atoi(v.c_str());
    else if (k == "--mountport") c.mount_port = atoi(v.c_str());
    else if (k == "--control") c.control = atoi(v.c_str());
    else if (k == "--rounds") c.rounds = atoi(v.c_str());
    else if (k == "--ours-ra") c.ours_ra = atoi(v.c_str());
    else if (k == "--peer-ra") c.peer_ra = atoi(v.c_str());
    else if (k == "--links") c.links = v;
    else if (k == "--sizes") c.sizes = v;
    else if (k == "--only") c.only = v;
    else if (k == "--random-reads") c.random_reads = atoi(v.c_str());
    else die("unknown option", k.c_str());
  }
  if (c.exp.empty() || !c.control)
    die("usage", "kvnfsc_stream_bench --export PATH --control PORT --nfsport P --mountport P"
                 " [--file F] [--rounds N] [--ours-ra B] [--peer-ra B] [--links 0,1,4]"
                 " [--sizes 32768,65536,262144] [--only srto]");
  relay r(c.control);
  printf("ours: read-ahead %d bytes; libnfs: readahead %d bytes, blocking nfs_pread, no page cache\n",
         c.ours_ra, c.peer_ra);
  if (c.has('s')) stream_table(c, r);
  if (c.has('r')) random_table(c, r);
  if (c.has('t')) first_byte_table(c, r);
  if (c.has('o')) other_calls_table(c, r);
  r.cmd("clear");
  return 0;
}
