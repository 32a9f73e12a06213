// Streaming, random-read, listing and open+stat workloads run against one NFS server with
// this library and with libnfs, over NFS v3, v4.0 or both, alternating the clients over
// several rounds; prints medians and the ratios ours/libnfs (and ours v4/ours v3) of wall
// time, throughput and CPU time.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <nfsc/libnfs.h>

#include "common.h"
#include "kvnfsc.h"

namespace {

using kvbench::die;
using kvbench::median;
using kvbench::now_s;

struct config {
  std::string host = "127.0.0.1";
  std::string exp;
  std::string file = "big.bin";
  std::string dir = "many";
  int rounds = 5;
  int depth = 8; // READs in flight for libnfs; ours uses its default pipeline (8)
  int random_reads = 2000;
  uint64_t chunk = 1 << 20;     // application read size of the streaming workload
  int rsize = 0;                // ours: READ size override (0: the server's preference)
  int readahead = 0;            // ours: read-ahead window in bytes (0: off)
  std::string only = "srl";     // workloads: s(tream), r(andom), l(ist), o(pen+stat)
  std::string clients = "ob";   // o(urs), b (libnfs)
  int warmup = 1;               // untimed passes before the rounds, to fill the server's caches
  std::vector<int> versions{3}; // NFS versions; each is measured with both clients
  std::string stat_dir = "stat1000"; // open+stat: files NAME/f0000 .. of this folder
  int stat_files = 1000;
  bool has(char w) const { return only.find(w) != std::string::npos; }
};

struct sample {
  double wall = 0, cpu = 0, bytes = 0, faults = 0, rpcs = 0;
};

double cpu_s(const rusage &ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double faults(const rusage &ru) {
  return static_cast<double>(ru.ru_minflt + ru.ru_majflt);
}

template <typename F> sample measure(F body) {
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  double w0 = now_s();
  double bytes = body();
  double w1 = now_s();
  getrusage(RUSAGE_SELF, &r1);
  return {w1 - w0, cpu_s(r1) - cpu_s(r0), bytes, faults(r1) - faults(r0)};
}

std::vector<uint64_t> random_offsets(const config &c, uint64_t size, uint64_t len) {
  std::mt19937_64 rng(20261222);
  std::vector<uint64_t> v(static_cast<size_t>(c.random_reads));
  for (auto &o : v)
    o = rng() % (size - len);
  return v;
}

uint64_t fold(const unsigned char *p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; i += 4096)
    h = h * 1099511628211ull ^ p[i];
  return h;
}

// ---- this library, through its public API ----
struct ours {
  int h = -1;
  uint64_t size = 0;
  ours(const config &c, int vers) {
    if (kvnfsc_set_nfs_version(vers) != 0) die("kvnfsc_set_nfs_version", kvnfsc_last_error());
    if (c.rsize && kvnfsc_set_rsize(c.rsize) != 0) die("kvnfsc_set_rsize", kvnfsc_last_error());
    if (kvnfsc_set_readahead(c.readahead) != 0) die("kvnfsc_set_readahead", kvnfsc_last_error());
    int rc = kvnfsc_connect(c.host.c_str(), 0, 0, 60000, 0);
    if (rc == 0) rc = kvnfsc_mount(c.exp.c_str());
    if (rc != 0) die("kvnfsc connect/mount", kvnfsc_last_error());
    h = kvnfsc_open(c.file.c_str());
    if (h < 0) die("kvnfsc_open", kvnfsc_last_error());
    size = static_cast<uint64_t>(kvnfsc_size(h));
  }
  ~ours() { kvnfsc_disconnect(); }
  uint64_t read(uint64_t off, unsigned char *buf, uint64_t len) {
    int n = kvnfsc_read_at(h, static_cast<int64_t>(off), buf, static_cast<int>(len));
    if (n < 0) die("kvnfsc_read_at", kvnfsc_last_error());
    return static_cast<uint64_t>(n);
  }
  size_t list(const config &c) {
    int n = kvnfsc_list(c.dir.c_str());
    if (n < 0) die("kvnfsc_list", kvnfsc_last_error());
    return static_cast<size_t>(n);
  }
  // Attributes of the path, then an open and a close: what a browser does per file.
  uint64_t open_stat(const std::string &path) {
    if (!*kvnfsc_stat_json(path.c_str())) die("kvnfsc_stat_json", kvnfsc_last_error());
    int fh = kvnfsc_open(path.c_str());
    if (fh < 0) die("kvnfsc_open", kvnfsc_last_error());
    auto sz = static_cast<uint64_t>(kvnfsc_size(fh));
    kvnfsc_close(fh);
    return sz;
  }
  static double rpcs() { return static_cast<double>(kvnfsc_rpc_count()); }
};

// ---- libnfs, with READs of its maximum size kept `depth` deep in flight ----
struct peer {
  nfs_context *nfs = nullptr;
  nfsfh *fh = nullptr;
  uint64_t size = 0, readmax = 0;
  int depth;
  peer(const config &c, int vers) : depth(c.depth) {
    nfs = nfs_init_context();
    if (!nfs) die("nfs_init_context", "failed");
    if (nfs_set_version(nfs, vers) != 0) // NFS_V3 is 3, NFS_V4 is 4
      die("nfs_set_version", nfs_get_error(nfs));
    // No client-side caching, as in ours: every byte comes from the server in the run.
    nfs_set_readahead(nfs, 0);
    nfs_set_pagecache(nfs, 0);
    if (nfs_mount(nfs, c.host.c_str(), c.exp.c_str()) != 0) die("nfs_mount", nfs_get_error(nfs));
    std::string path = "/" + c.file;
    if (nfs_open(nfs, path.c_str(), O_RDONLY, &fh) != 0) die("nfs_open", nfs_get_error(nfs));
    struct nfs_stat_64 st {};
    if (nfs_fstat64(nfs, fh, &st) != 0) die("nfs_fstat64", nfs_get_error(nfs));
    size = st.nfs_size;
    readmax = nfs_get_readmax(nfs);
    // libnfs 4.0 learns no READ limit over v4 (0 here) and sends each read as one READ;
    // 1 MiB is the READ size ours uses with this server.
    if (readmax == 0) readmax = 1048576;
  }
  ~peer() {
    if (fh) nfs_close(nfs, fh);
    nfs_destroy_context(nfs);
  }
  struct op {
    peer *self;
    unsigned char *dst;
    int *pending;
    int *error;
    uint64_t *got;
  };
  static void done(int err, nfs_context *, void *data, void *priv) {
    op *o = static_cast<op *>(priv);
    if (err < 0)
      *o->error = err;
    else {
      memcpy(o->dst, data, static_cast<size_t>(err));
      *o->got += static_cast<uint64_t>(err);
    }
    --*o->pending;
    delete o;
  }
  // Reads [off, off+len) into buf with up to `depth` READs of `readmax` bytes in flight.
  uint64_t read(uint64_t off, unsigned char *buf, uint64_t len) {
    int pending = 0, error = 0;
    uint64_t got = 0, pos = 0;
    while ((pos < len || pending > 0) && !error) {
      while (pos < len && pending < depth) {
        uint64_t n = std::min(readmax, len - pos);
        op *o = new op{this, buf + pos, &pending, &error, &got};
        if (nfs_pread_async(nfs, fh, off + pos, n, done, o) != 0)
          die("nfs_pread_async", nfs_get_error(nfs));
        pending++;
        pos += n;
      }
      pollfd p{nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
      if (poll(&p, 1, 1000) < 0 && errno != EINTR) die("poll", strerror(errno));
      if (nfs_service(nfs, p.revents) < 0) die("nfs_service", nfs_get_error(nfs));
    }
    if (error) die("libnfs pread", nfs_get_error(nfs));
    return got;
  }
  size_t list(const config &c) {
    nfsdir *d = nullptr;
    std::string path = "/" + c.dir;
    if (nfs_opendir(nfs, path.c_str(), &d) != 0) die("nfs_opendir", nfs_get_error(nfs));
    size_t n = 0;
    // v3 READDIRPLUS hands out "." and ".."; v4 READDIR does not.
    while (nfsdirent *e = nfs_readdir(nfs, d))
      if (strcmp(e->name, ".") != 0 && strcmp(e->name, "..") != 0) n++;
    nfs_closedir(nfs, d);
    return n;
  }
  uint64_t open_stat(const std::string &path) {
    std::string p = "/" + path;
    struct nfs_stat_64 st {};
    if (nfs_stat64(nfs, p.c_str(), &st) != 0) die("nfs_stat64", nfs_get_error(nfs));
    nfsfh *f = nullptr;
    if (nfs_open(nfs, p.c_str(), O_RDONLY, &f) != 0) die("nfs_open", nfs_get_error(nfs));
    nfs_close(nfs, f);
    return st.nfs_size;
  }
  static double rpcs() { return 0; } // libnfs keeps no count
};

template <typename Client> sample stream(Client &cl, const config &c, uint64_t *hash) {
  std::vector<unsigned char> buf(c.chunk);
  return measure([&] {
    uint64_t off = 0, h = 14695981039346656037ull;
    while (off < cl.size) {
      uint64_t n = cl.read(off, buf.data(), std::min<uint64_t>(buf.size(), cl.size - off));
      if (n == 0) die("stream", "unexpected end of file");
      h = fold(buf.data(), n, h);
      off += n;
    }
    *hash = h;
    return static_cast<double>(off);
  });
}

template <typename Client> sample random_reads(Client &cl, const config &c, uint64_t *hash) {
  const uint64_t len = uint64_t{256} * 1024;
  std::vector<unsigned char> buf(len);
  auto offsets = random_offsets(c, cl.size, len);
  return measure([&] {
    uint64_t total = 0, h = 14695981039346656037ull;
    for (uint64_t o : offsets) {
      uint64_t n = cl.read(o, buf.data(), len);
      h = fold(buf.data(), n, h);
      total += n;
    }
    *hash = h;
    return static_cast<double>(total);
  });
}

template <typename Client> sample listing(Client &cl, const config &c, size_t *count) {
  return measure([&] {
    *count = cl.list(c);
    return 0.0;
  });
}

// stat_files files of stat_dir, each stat'ed, opened and closed; *hash folds their sizes.
template <typename Client> sample open_stats(Client &cl, const config &c, uint64_t *hash) {
  char name[32];
  double r0 = Client::rpcs();
  sample s = measure([&] {
    uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < c.stat_files; i++) {
      snprintf(name, sizeof name, "/f%04d", i);
      h = h * 1099511628211ull ^ cl.open_stat(c.stat_dir + name);
    }
    *hash = h;
    return 0.0;
  });
  s.rpcs = Client::rpcs() - r0;
  return s;
}

// a against b (a/b ratios); an and bn name them in the lines.
void report(const char *name, const std::vector<sample> &a, const std::vector<sample> &b,
            const char *an = "ours", const char *bn = "libnfs") {
  auto col = [](const std::vector<sample> &s, auto f) {
    std::vector<double> v;
    v.reserve(s.size());
    for (const auto &x : s)
      v.push_back(f(x));
    return median(v);
  };
  double wa = col(a, [](const sample &s) { return s.wall; });
  double wb = col(b, [](const sample &s) { return s.wall; });
  double ca = col(a, [](const sample &s) { return s.cpu; });
  double cb = col(b, [](const sample &s) { return s.cpu; });
  double ta = col(a, [](const sample &s) { return s.bytes / 1e6 / s.wall; });
  double tb = col(b, [](const sample &s) { return s.bytes / 1e6 / s.wall; });
  auto ratio = [](double x, double y) { return y > 0 ? x / y : 0; };
  printf("%-10s wall  %s %8.3f s  %s %8.3f s  ratio %.3f\n", name, an, wa, bn, wb, ratio(wa, wb));
  if (ta > 0 || tb > 0)
    printf("%-10s MB/s  %s %8.1f    %s %8.1f    ratio %.3f\n", name, an, ta, bn, tb, ratio(ta, tb));
  double fa = col(a, [](const sample &s) { return s.faults; });
  double fb = col(b, [](const sample &s) { return s.faults; });
  printf("%-10s cpu   %s %8.3f s  %s %8.3f s  ratio %.3f\n", name, an, ca, bn, cb, ratio(ca, cb));
  if (ta > 0 || tb > 0) {
    // CPU milliseconds per MiB moved.
    auto per_mib = [](const sample &s) { return s.cpu * 1e3 / (s.bytes / 1048576); };
    double pa = col(a, per_mib), pb = col(b, per_mib);
    printf("%-10s cpu/MiB %s %6.3f ms  %s %6.3f ms  ratio %.3f\n", name, an, pa, bn, pb,
           ratio(pa, pb));
  }
  printf("%-10s page faults %s %8.0f    %s %8.0f\n", name, an, fa, bn, fb);
  double ra = col(a, [](const sample &s) { return s.rpcs; });
  double rb = col(b, [](const sample &s) { return s.rpcs; });
  // libnfs keeps no count of its calls: a zero is left out.
  if (ra > 0) printf("%-10s RPCs  %s %8.0f\n", name, an, ra);
  if (rb > 0) printf("%-10s RPCs  %s %8.0f\n", name, bn, rb);
  // Rounds run the two clients back to back, so a round's own ratio cancels most of the
  // drift in the machine's load between rounds.
  if (a.size() == b.size() && !a.empty()) {
    std::vector<double> wall, cpu;
    for (size_t i = 0; i < a.size(); i++) {
      wall.push_back(ratio(a[i].wall, b[i].wall));
      cpu.push_back(ratio(a[i].cpu, b[i].cpu));
    }
    if (ta > 0 || tb > 0)
      printf("%-10s per-round ratios, median: wall %.3f (throughput %.3f)  cpu %.3f\n", name,
             median(wall), ratio(1, median(wall)), median(cpu));
    else
      printf("%-10s per-round ratios, median: wall %.3f  cpu %.3f\n", name, median(wall),
             median(cpu));
  }
}

// One client of a run: ours or libnfs, over one NFS version.
struct who {
  bool mine;
  int vers;
  std::string name;
  std::vector<sample> s, r, l, o;
};

std::vector<int> parse_versions(const std::string &v) {
  std::vector<int> out;
  for (size_t a = 0; a < v.size();) {
    size_t b = v.find(',', a);
    if (b == std::string::npos) b = v.size();
    int n = atoi(v.substr(a, b - a).c_str());
    if (n != 3 && n != 4) die("--nfs-version takes 3, 4 or a list of them", v.c_str());
    out.push_back(n);
    a = b + 1;
  }
  if (out.empty()) die("--nfs-version", "empty");
  return out;
}

} // namespace

int main(int argc, char **argv) {
  config c;
  kvbench::parse_options(
      argc, argv,
      {
          kvbench::opt("--host", c.host),
          kvbench::opt("--export", c.exp),
          kvbench::opt("--file", c.file),
          kvbench::opt("--dir", c.dir),
          kvbench::opt("--rounds", c.rounds),
          kvbench::opt("--depth", c.depth),
          kvbench::opt("--rsize", c.rsize),
          kvbench::opt("--only", c.only),
          kvbench::opt("--clients", c.clients),
          kvbench::opt("--warmup", c.warmup),
          kvbench::opt("--chunk", c.chunk),
          kvbench::opt("--readahead", c.readahead),
          {"--nfs-version", [&](const char *v) { c.versions = parse_versions(v); }},
          kvbench::opt("--stat-dir", c.stat_dir),
          kvbench::opt("--stat-files", c.stat_files),
      });
  if (c.exp.empty())
    die("usage",
        "kvnfsc_bench --export PATH [--host H] [--file F] [--dir D] [--rounds N] [--depth N]"
        " [--rsize B] [--only srlo] [--clients ob] [--warmup N] [--chunk B] [--readahead B]"
        " [--nfs-version 3|4|3,4] [--stat-dir D] [--stat-files N]");

  // With one version the lines name the clients "ours" and "libnfs" as before; with more,
  // each name carries its version.
  const bool many = c.versions.size() > 1;
  std::vector<who> clients;
  for (int v : c.versions)
    for (bool mine : {true, false})
      if (c.clients.find(mine ? 'o' : 'b') != std::string::npos)
        clients.push_back(
            {mine,
             v,
             std::string(mine ? "ours" : "libnfs") + (many ? "-v" + std::to_string(v) : ""),
             {},
             {},
             {},
             {}});
  if (clients.empty()) die("--clients", "no client left");

  uint64_t readmax = 0, fsize = 0, want_s = 0, want_r = 0, want_o = 0;
  size_t want_n = 0;
  bool have_want = false;
  // A server that has just started reads the directory and the file from its file system
  // on the first pass: that cost belongs to neither client.
  // Each version once: the server's v4 side has caches and state of its own.
  for (int w = 0; w < c.warmup; w++)
    for (int v : c.versions) {
      ours cl(c, v);
      uint64_t h = 0;
      size_t n = 0;
      sample ss, sl, so;
      if (c.has('s') || c.has('r')) ss = stream(cl, c, &h);
      if (c.has('l')) sl = listing(cl, c, &n);
      if (c.has('o')) so = open_stats(cl, c, &h);
      printf("warm-up %d (ours v%d, untimed): stream %.3f s  list %.3f s  open+stat %.3f s\n", w, v,
             ss.wall, sl.wall, so.wall);
    }
  const size_t nc = clients.size();
  for (int round = 0; round < c.rounds; round++) {
    // Rotate which client goes first so none always meets a warmer server.
    for (size_t turn = 0; turn < nc; turn++) {
      who &w = clients[(turn + static_cast<size_t>(round)) % nc];
      uint64_t hs = 0, hr = 0, ho = 0;
      size_t n = 0;
      sample ss, sr, sl, so;
      if (w.mine) {
        ours cl(c, w.vers);
        fsize = cl.size;
        if (c.has('s')) w.s.push_back(ss = stream(cl, c, &hs));
        if (c.has('r')) w.r.push_back(sr = random_reads(cl, c, &hr));
        if (c.has('l')) w.l.push_back(sl = listing(cl, c, &n));
        if (c.has('o')) w.o.push_back(so = open_stats(cl, c, &ho));
      } else {
        peer cl(c, w.vers);
        readmax = cl.readmax;
        fsize = cl.size;
        if (c.has('s')) w.s.push_back(ss = stream(cl, c, &hs));
        if (c.has('r')) w.r.push_back(sr = random_reads(cl, c, &hr));
        if (c.has('l')) w.l.push_back(sl = listing(cl, c, &n));
        if (c.has('o')) w.o.push_back(so = open_stats(cl, c, &ho));
      }
      // Every client must have read the same bytes, listed the same number of entries and
      // seen the same sizes.
      if (!have_want) want_s = hs, want_r = hr, want_n = n, want_o = ho, have_want = true;
      if (hs != want_s || hr != want_r || n != want_n || ho != want_o)
        die("results differ between clients", w.name.c_str());
      printf("round %d %-9s stream %.3f s  random %.3f s  list %.3f s (%zu entries)  open+stat "
             "%.3f s  hash %016" PRIx64 "/%016" PRIx64 "\n",
             round, w.name.c_str(), ss.wall, sr.wall, sl.wall, n, so.wall, hs, hr);
      fflush(stdout);
    }
  }
  printf("\nfile %" PRIu64 " bytes, streamed in reads of %" PRIu64 " bytes; libnfs readmax %" PRIu64
         ", at most %d READs in flight; ours rsize %s, default pipeline, read-ahead %d; %d rounds,"
         " medians:\n",
         fsize, c.chunk, readmax, c.depth, c.rsize ? std::to_string(c.rsize).c_str() : "default",
         c.readahead, c.rounds);
  auto find = [&](bool mine, int v) -> const who * {
    for (const who &w : clients)
      if (w.mine == mine && w.vers == v) return &w;
    return nullptr;
  };
  static const std::vector<sample> none;
  auto pick = [](const who *w, char k) -> const std::vector<sample> & {
    if (!w) return none;
    return k == 's' ? w->s : k == 'r' ? w->r : k == 'l' ? w->l : w->o;
  };
  const char *names[] = {"stream", "random", "list", "open+stat"};
  const char keys[] = {'s', 'r', 'l', 'o'};
  for (int i = 0; i < 4; i++) {
    if (!c.has(keys[i])) continue;
    for (int v : c.versions) {
      const who *a = find(true, v), *b = find(false, v);
      std::string label = names[i] + (many ? " v" + std::to_string(v) : "");
      report(label.c_str(), pick(a, keys[i]), pick(b, keys[i]), a ? a->name.c_str() : "ours",
             b ? b->name.c_str() : "libnfs");
    }
    // Each version against v3, for ours and for libnfs.
    for (int v : c.versions) {
      if (v == 3 || !find(true, 3)) continue;
      for (bool mine : {true, false}) {
        const who *a = find(mine, v), *b = find(mine, 3);
        if (!a || !b) continue;
        std::string label = names[i] + std::string(mine ? " ours" : " libnfs");
        report(label.c_str(), pick(a, keys[i]), pick(b, keys[i]), a->name.c_str(), b->name.c_str());
      }
    }
  }
  return 0;
}
