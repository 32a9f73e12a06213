// What the server itself delivers: the file read by T threads at once, each over a libnfs
// connection of its own, keeping D READs of the server's largest size in flight and
// dropping the data where it arrives (no copy, no check). With one thread it is the
// server's ceiling for one connection with a client that does next to nothing per byte;
// with several, whether the server gives more to more connections. Prints MB/s (median
// of the rounds) and the CPU time per MiB of this whole process.
#include <errno.h>
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

using kvbench::cpu_s;
using kvbench::die;

struct config {
  std::string host = "127.0.0.1", exp, file;
  std::vector<int> threads = {1, 2, 4};
  int depth = 16, rounds = 3;
};

// One connection reading [from, to) of the file, `depth` READs deep.
struct reader {
  nfs_context *nfs = nullptr;
  nfsfh *fh = nullptr;
  uint64_t size = 0, readmax = 0;
  int pending = 0, error = 0;
  uint64_t got = 0;

  explicit reader(const config &c) {
    nfs = nfs_init_context();
    if (!nfs) die("nfs_init_context", "failed");
    nfs_set_readahead(nfs, 0);
    nfs_set_pagecache(nfs, 0);
    if (nfs_mount(nfs, c.host.c_str(), c.exp.c_str()) != 0) die("nfs_mount", nfs_get_error(nfs));
    const std::string path = "/" + c.file;
    if (nfs_open(nfs, path.c_str(), O_RDONLY, &fh) != 0) die("nfs_open", nfs_get_error(nfs));
    struct nfs_stat_64 st {};
    if (nfs_fstat64(nfs, fh, &st) != 0) die("nfs_fstat64", nfs_get_error(nfs));
    size = st.nfs_size;
    readmax = nfs_get_readmax(nfs);
  }
  ~reader() {
    if (fh) nfs_close(nfs, fh);
    nfs_destroy_context(nfs);
  }
  reader(const reader &) = delete;
  reader &operator=(const reader &) = delete;

  static void done(int err, nfs_context *, void *, void *priv) {
    auto *r = static_cast<reader *>(priv);
    if (err < 0)
      r->error = err;
    else
      r->got += static_cast<uint64_t>(err);
    r->pending--;
  }
  void run(uint64_t from, uint64_t to, int depth) {
    uint64_t pos = from;
    while ((pos < to || pending > 0) && !error) {
      while (pos < to && pending < depth) {
        const uint64_t n = std::min(readmax, to - pos);
        if (nfs_pread_async(nfs, fh, pos, n, done, this) != 0)
          die("nfs_pread_async", nfs_get_error(nfs));
        pending++;
        pos += n;
      }
      pollfd p{nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
      if (poll(&p, 1, 1000) < 0) die("poll", strerror(errno));
      if (nfs_service(nfs, p.revents) < 0) die("nfs_service", nfs_get_error(nfs));
    }
    if (error) die("pread", nfs_get_error(nfs));
  }
};

std::vector<int> parse_list(const char *s) {
  std::vector<int> v;
  for (const char *p = s; *p;) {
    v.push_back(atoi(p));
    p = strchr(p, ',');
    if (!p) break;
    p++;
  }
  return v;
}

} // namespace

int main(int argc, char **argv) {
  config c;
  kvbench::parse_options(argc, argv,
                         {kvbench::opt("--host", c.host),
                          kvbench::opt("--export", c.exp),
                          kvbench::opt("--file", c.file),
                          {"--threads", [&](const char *v) { c.threads = parse_list(v); }},
                          kvbench::opt("--depth", c.depth),
                          kvbench::opt("--rounds", c.rounds)});
  if (c.exp.empty() || c.file.empty())
    die("usage", "--export E --file F [--host H] [--threads 1,2,4] [--depth 16] [--rounds 3]");
  for (int t : c.threads) {
    std::vector<double> mbs, cpu;
    for (int round = 0; round < c.rounds; round++) {
      std::vector<reader *> rs;
      for (int i = 0; i < t; i++)
        rs.push_back(new reader(c));
      const uint64_t size = rs[0]->size,
                     share = (size / uint64_t(t) + (1 << 20) - 1) & ~uint64_t((1 << 20) - 1);
      const double c0 = cpu_s();
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> th;
      for (int i = 0; i < t; i++) {
        const uint64_t from = std::min(size, share * uint64_t(i)),
                       to = std::min(size, from + share);
        th.emplace_back([&, i, from, to] { rs[size_t(i)]->run(from, to, c.depth); });
      }
      for (std::thread &x : th)
        x.join();
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      uint64_t got = 0;
      for (reader *r : rs) {
        got += r->got;
        delete r;
      }
      if (got != size) die("read", "short");
      mbs.push_back(double(got) / 1e6 / secs);
      cpu.push_back((cpu_s() - c0) * 1000 / (double(got) / 1048576.0));
    }
    std::sort(mbs.begin(), mbs.end());
    std::sort(cpu.begin(), cpu.end());
    printf("server ceiling: %d connection%s, %d READs in flight each: %.1f MB/s, CPU %.3f ms/MiB"
           " (median of %d)\n",
           t, t == 1 ? "" : "s", c.depth, mbs[mbs.size() / 2], cpu[cpu.size() / 2], c.rounds);
    fflush(stdout);
  }
  return 0;
}
