// One session handle used by several threads at once, through kvrelay in front of the
// server: a paced film read with read-ahead while another thread lists a 100,000-entry
// folder in a loop (alone, on the same session, and with both threads behind one host
// lock), four threads reading four files, and eight threads opening, reading and closing
// small files against one thread. Also the relay's own ceiling for one and four
// connections. Every byte read is compared with the served file on the local disk. Each
// round's worst case is taken and medians over the rounds are printed.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "kvnfsc.h"

extern char **environ;

namespace {

using kvbench::die;
using kvbench::median;
using kvbench::now_s;
using kvbench::split;

struct config {
  std::string host = "127.0.0.1";
  std::string exp;
  std::string tree; // the served tree on the local disk, for comparing bytes
  int nfs_port = 2049, mount_port = 20048;
  int control = 0;
  std::string relay_bin; // kvrelay, started again on its own for the ceiling
  int rounds = 3;
  std::string links = "1,4";
  std::string film = "bench-64m.bin";
  std::string big = "big100k";
  int big_count = 100000;
  std::string par = "bench-par"; // bench-par0.bin .. bench-par3.bin
  int par_threads = 4;
  std::string thumbs = "bench-thumbs"; // t000.bin .. t199.bin
  int thumb_files = 200, thumb_threads = 8;
  int64_t thumb_bytes = 256 << 10;
  int64_t film_bytes = 64ll << 20;
  double pace_mbit = 40;
  int ra = 8 << 20;
  int chunk = 65536;
  int rsize = 0; // 0: the library's default READ size
  // c(eiling), p(layback during a scan), f (parallel files), t(humbnails)
  std::string only = "cpft";
  bool has(char w) const { return only.find(w) != std::string::npos; }
};

config g;

std::string list_of(const std::vector<double> &v, const char *fmt) {
  std::string out;
  char b[32];
  for (double x : v) {
    snprintf(b, sizeof b, fmt, x);
    out += (out.empty() ? "" : " ") + std::string(b);
  }
  return out;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    die("connect", std::to_string(port));
  return fd;
}

// ---- the relay's control connection ----
struct relay : kvbench::relay_control {
  using relay_control::relay_control;
  static double field(const std::string &s, const char *name) {
    size_t p = s.find(std::string(" ") + name + "=");
    return p == std::string::npos ? 0 : strtod(s.c_str() + p + strlen(name) + 2, nullptr);
  }
  void link(long rtt_ms) { relay_control::link(static_cast<double>(rtt_ms), cap_of(rtt_ms)); }
  // 4 ms and more are capped at 60 MB/s, as in stream_bench; 1 ms has no cap.
  static long cap_of(long rtt_ms) { return rtt_ms >= 4 ? 60000000 : 0; }
};

std::string link_name(long rtt) {
  long cap = relay::cap_of(rtt);
  return std::to_string(rtt) + " ms" + (cap ? ", " + std::to_string(cap / 1000000) + " MB/s" : "");
}

// Samples the relay's queue towards the clients every 2 ms while a measurement runs: what
// the other threads' traffic puts in front of a reply.
struct queue_sampler {
  std::atomic<bool> stop{false};
  double max_down = 0, sum = 0;
  int n = 0;
  std::thread t;
  queue_sampler() {
    t = std::thread([this] {
      relay r(g.control);
      while (!stop.load()) {
        double q = relay::field(r.cmd("stats"), "downqueue");
        max_down = std::max(max_down, q);
        sum += q;
        n++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void finish() {
    stop = true;
    t.join();
  }
  double mean() const { return n ? sum / n : 0; }
};

// ---- the served files on the local disk ----
struct local_file {
  const unsigned char *p = nullptr;
  size_t n = 0;
  explicit local_file(const std::string &rel) {
    std::string path = g.tree + "/" + rel;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) die("open local", path);
    struct stat st {};
    fstat(fd, &st);
    n = static_cast<size_t>(st.st_size);
    void *m = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) die("mmap", path);
    p = static_cast<const unsigned char *>(m);
  }
  ~local_file() { munmap(const_cast<unsigned char *>(p), n); }
  local_file(const local_file &) = delete;
  local_file &operator=(const local_file &) = delete;
  // The bytes a read at off returned are the file's.
  void check(const std::string &rel, int64_t off, const unsigned char *got, int len) const {
    size_t o = static_cast<size_t>(off);
    size_t want = o >= n ? 0 : std::min(n - o, static_cast<size_t>(g.chunk));
    if (static_cast<size_t>(len) != want)
      die("short read", rel + " at " + std::to_string(off) + ": " + std::to_string(len) +
                            " bytes, expected " + std::to_string(want));
    if (memcmp(p + o, got, want) != 0) {
      size_t i = 0;
      while (p[o + i] == got[i])
        i++;
      die("wrong bytes", rel + " at offset " + std::to_string(o + i));
    }
  }
};

// ---- sessions ----
struct session {
  kvnfsc_session *s = nullptr;
  explicit session(int readahead) {
    s = kvnfsc_session_new();
    if (!s) die("kvnfsc_session_new", "NULL");
    if (kvnfsc_session_set_readahead(s, readahead) != 0) die("set_readahead", err());
    if (g.rsize && kvnfsc_session_set_rsize(s, g.rsize) != 0) die("set_rsize", err());
    if (kvnfsc_session_set_ports(s, g.mount_port, g.nfs_port) != 0) die("set_ports", err());
    int rc = kvnfsc_session_connect(s, g.host.c_str(), 0, 0, 60000, 0);
    if (rc == 0) rc = kvnfsc_session_mount(s, g.exp.c_str());
    if (rc != 0) die("connect/mount", err());
  }
  ~session() { kvnfsc_session_free(s); }
  session(const session &) = delete;
  session &operator=(const session &) = delete;
  std::string err() { return kvnfsc_session_last_error(s); }
  int open(const std::string &rel) {
    int h = kvnfsc_session_open(s, rel.c_str());
    if (h < 0) die("open", rel + ": " + err());
    return h;
  }
  int read(int h, int64_t off, unsigned char *buf, int len) {
    int n = kvnfsc_session_read_at(s, h, off, buf, len);
    if (n < 0) die("read_at", std::to_string(off) + ": " + err());
    return n;
  }
};

// A host lock around every library call (as a host serializes them today), or no lock.
// Callers get it in the order they asked for it: a plain mutex lets a thread that calls
// in a loop take it again before a waiting thread wakes, which would starve the other.
struct host_lock {
  bool on;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next_ticket = 0, serving = 0;
  explicit host_lock(bool o) : on(o) {}
  template <class F> auto run(F f) {
    if (!on) return f();
    std::unique_lock<std::mutex> lk(mu);
    uint64_t mine = next_ticket++;
    cv.wait(lk, [&] { return serving == mine; });
    lk.unlock();
    struct release {
      host_lock *l;
      ~release() {
        std::lock_guard<std::mutex> g2(l->mu);
        l->serving++;
        l->cv.notify_all();
      }
    } rel{this};
    return f();
  }
};

// Reads a whole file front to back in chunks; bytes read.
int64_t read_whole(session &ss, const std::string &rel, const local_file &lf,
                   host_lock *lock = nullptr) {
  std::vector<unsigned char> buf(static_cast<size_t>(g.chunk));
  int h = lock ? lock->run([&] { return ss.open(rel); }) : ss.open(rel);
  int64_t off = 0;
  for (;;) {
    int n = lock ? lock->run([&] { return ss.read(h, off, buf.data(), g.chunk); })
                 : ss.read(h, off, buf.data(), g.chunk);
    lf.check(rel, off, buf.data(), n);
    if (n == 0) break;
    off += n;
  }
  kvnfsc_session_close(ss.s, h);
  return off;
}

// ---- the relay's own ceiling: bytes from a local source through another kvrelay ----
struct ceiling {
  double one = 0, four = 0; // MB/s through one connection and over four
};

double ceiling_run(int port, int conns, double secs) {
  std::atomic<int64_t> got{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  ts.reserve(static_cast<size_t>(conns));
  for (int i = 0; i < conns; i++)
    ts.emplace_back([&] {
      int fd = connect_loopback(port);
      std::vector<char> b(1 << 18);
      double t0 = now_s();
      while (!stop.load()) {
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        if (n <= 0) break;
        if (now_s() - t0 > 0.3) got += n; // after the start
      }
      close(fd);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(0.3 + secs));
  int64_t bytes = got.load();
  stop = true;
  for (auto &t : ts)
    t.join();
  return static_cast<double>(bytes) / 1e6 / secs;
}

ceiling measure_ceiling(long rtt) {
  // The source: a listener whose connections are sent bytes as fast as they are taken.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 16) != 0)
    die("source", "listen");
  socklen_t al = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al);
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  std::thread acceptor([&] {
    for (;;) {
      int fd = accept(ls, nullptr, nullptr);
      if (fd < 0 || done.load()) {
        if (fd >= 0) close(fd);
        return;
      }
      senders.emplace_back([fd] {
        std::vector<char> b(1 << 18, 'x');
        while (send(fd, b.data(), b.size(), MSG_NOSIGNAL) > 0) {
        }
        close(fd);
      });
    }
  });
  // The relay, on the link's settings; it ends when its standard input closes.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) die("pipe", strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string fwd = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::string delay = std::to_string(rtt / 2.0), rate = std::to_string(relay::cap_of(rtt));
  const char *q = getenv("KV_RELAY_QUEUE");
  std::string queue = q ? q : "1048576";
  std::vector<std::string> args = {g.relay_bin, "--forward", fwd,       "--delay", delay,
                                   "--rate",    rate,        "--queue", queue};
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (auto &s : args)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, g.relay_bin.c_str(), &fa, nullptr, argv.data(), environ) != 0)
    die("spawn", g.relay_bin);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  FILE *rf = fdopen(out[0], "r");
  char line[256];
  int port = 0;
  while (fgets(line, sizeof line, rf)) {
    if (sscanf(line, "forward %d", &port) == 1) continue;
    if (strncmp(line, "ready", 5) == 0) break;
  }
  if (!port) die("relay", "no forward port");
  ceiling c;
  c.one = ceiling_run(port, 1, 1.5);
  c.four = ceiling_run(port, 4, 1.5);
  close(in[1]); // the relay ends
  waitpid(pid, nullptr, 0);
  fclose(rf);
  done = true;
  int wake = connect_loopback(ntohs(a.sin_port));
  close(wake);
  acceptor.join();
  close(ls);
  for (auto &t : senders)
    t.join();
  return c;
}

// ---- playback during a scan ----
enum play_mode { ALONE, SHARED, LOCKED, NMODES };
const char *const kModeNames[NMODES] = {"A alone", "A+B one session", "A+B host lock"};

struct play_result {
  // Worst over all reads, the first read, all but the first, and from the 17th read on
  // (the first 16 are 1 MiB of the film, while its window starts).
  double worst_ms = 0, first_ms = 0, rest_ms = 0, steady_ms = 0;
  int over100 = 0, reads = 0, listings = 0, worst_at = 0;
  double late_s = 0;     // how much later than its nominal time the film ended
  double list_s = 0;     // the mean time of one listing
  double max_queue = 0;  // the most bytes in the relay's queue towards the client
  double mean_queue = 0; // on average
};

play_result playback_once(play_mode mode, const local_file &film) {
  session ss(g.ra);
  host_lock lock(mode == LOCKED);
  std::atomic<bool> a_done{false};
  play_result res;
  queue_sampler qs;
  std::thread b;
  double list_total = 0;
  // B scans while the film plays, for at most the film's nominal length: behind a host
  // lock the film can take many times longer, and B would go on scanning all that time.
  const double per_read = g.chunk * 8.0 / (g.pace_mbit * 1e6);
  int64_t end = std::min<int64_t>(g.film_bytes, static_cast<int64_t>(film.n));
  const int64_t reads = (end + g.chunk - 1) / g.chunk; // whole reads, the last one short
  const double nominal = static_cast<double>(reads) * per_read;
  double t0 = now_s();
  if (mode != ALONE)
    b = std::thread([&] {
      while (!a_done.load() && now_s() - t0 < nominal) {
        double t0 = now_s();
        int n = lock.run([&] { return kvnfsc_session_list(ss.s, g.big.c_str()); });
        if (n < 0) die("list", g.big + ": " + ss.err());
        if (n != g.big_count) die("list", g.big + ": " + std::to_string(n) + " entries");
        list_total += now_s() - t0;
        res.listings++;
      }
    });
  // A: reads paced at the film's rate; a read that is late is not made up for by a
  // shorter wait than the schedule allows, as a player with a buffer does.
  std::vector<unsigned char> buf(static_cast<size_t>(g.chunk));
  int h = lock.run([&] { return ss.open(g.film); });
  for (int64_t off = 0, i = 0; off < end; i++) {
    double due = t0 + static_cast<double>(i) * per_read, w = due - now_s();
    if (w > 0) std::this_thread::sleep_for(std::chrono::duration<double>(w));
    double r0 = now_s();
    int n = lock.run([&] { return ss.read(h, off, buf.data(), g.chunk); });
    double ms = (now_s() - r0) * 1e3;
    film.check(g.film, off, buf.data(), n);
    if (n == 0) die("playback", "end of file");
    if (ms > res.worst_ms) {
      res.worst_ms = ms;
      res.worst_at = static_cast<int>(i);
    }
    if (i == 0)
      res.first_ms = ms;
    else
      res.rest_ms = std::max(res.rest_ms, ms);
    if (i >= 16) res.steady_ms = std::max(res.steady_ms, ms);
    res.over100 += ms > 100;
    res.reads++;
    off += n;
  }
  res.late_s = now_s() - t0 - nominal;
  a_done = true;
  if (b.joinable()) b.join();
  lock.run([&] {
    kvnfsc_session_close(ss.s, h);
    return 0;
  });
  qs.finish();
  res.list_s = res.listings ? list_total / res.listings : 0;
  res.max_queue = qs.max_down;
  res.mean_queue = qs.mean();
  return res;
}

void playback_table(relay &r, const std::vector<ceiling> &ceil, const std::vector<long> &links) {
  local_file film(g.film);
  printf("\nplayback during a scan: A reads %.0f MiB of %s paced at %.0f Mbit/s in %d-byte reads"
         " with a %d-byte read-ahead window; B lists %s (%d entries) in a loop on the same"
         " session while A plays (at most the film's nominal length)"
         ". Per round: A's worst read (ms), A's reads over 100 ms; medians of %d rounds\n",
         static_cast<double>(g.film_bytes) / 1048576, g.film.c_str(), g.pace_mbit, g.chunk, g.ra,
         g.big.c_str(), g.big_count, g.rounds);
  for (size_t li = 0; li < links.size(); li++) {
    long rtt = links[li];
    r.link(rtt);
    std::vector<double> worst[NMODES], over[NMODES], lists[NMODES], list_s[NMODES], mq[NMODES],
        aq[NMODES], first[NMODES], rest[NMODES], at[NMODES], late[NMODES], steady[NMODES];
    int reads = 0;
    for (int round = 0; round < g.rounds; round++)
      for (int i = 0; i < NMODES; i++) {
        auto m = static_cast<play_mode>((i + round) % NMODES); // a different one first each round
        play_result pr = playback_once(m, film);
        worst[m].push_back(pr.worst_ms);
        first[m].push_back(pr.first_ms);
        rest[m].push_back(pr.rest_ms);
        at[m].push_back(pr.worst_at);
        late[m].push_back(pr.late_s);
        steady[m].push_back(pr.steady_ms);
        over[m].push_back(pr.over100);
        lists[m].push_back(pr.listings);
        list_s[m].push_back(pr.list_s);
        mq[m].push_back(pr.max_queue / 1024);
        aq[m].push_back(pr.mean_queue / 1024);
        reads = pr.reads;
      }
    // A READ's time on the link: its bytes at the cap, or at the relay's ceiling for one
    // connection where there is no cap.
    long cap = relay::cap_of(rtt);
    double link_mbs = cap ? static_cast<double>(cap) / 1e6 : ceil[li].one;
    printf("  %s (%d reads of A per round):\n", link_name(rtt).c_str(), reads);
    for (int m = 0; m < NMODES; m++) {
      printf("    %-16s worst %8.2f ms [%s]  over 100 ms %3.0f [%s]", kModeNames[m],
             median(worst[m]), list_of(worst[m], "%.1f").c_str(), median(over[m]),
             list_of(over[m], "%.0f").c_str());
      printf("  first read %.2f, worst after it %.2f [%s], worst at read [%s]", median(first[m]),
             median(rest[m]), list_of(rest[m], "%.1f").c_str(), list_of(at[m], "%.0f").c_str());
      printf("  from read 16 on %.2f [%s]  ended %.2f s late", median(steady[m]),
             list_of(steady[m], "%.1f").c_str(), median(late[m]));
      if (m != ALONE) printf("  B: %.0f listings of %.2f s", median(lists[m]), median(list_s[m]));
      printf("  relay queue to client: max %.0f KiB, mean %.0f KiB\n", median(mq[m]),
             median(aq[m]));
    }
    printf(
        "    READ link time at %.1f MB/s: %d bytes %.3f ms; target A+B one session worst <= %.2f ms"
        " (A alone + two READs)\n",
        link_mbs, g.chunk, g.chunk / link_mbs / 1e3,
        median(worst[ALONE]) + 2 * g.chunk / link_mbs / 1e3);
    fflush(stdout);
  }
}

// ---- parallel files ----
struct par_result {
  double mbs = 0, slowest_mbs = 0;
};

par_result parallel_once(int threads, const std::vector<std::unique_ptr<local_file>> &files) {
  session ss(0);
  std::vector<double> each(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  ts.reserve(static_cast<size_t>(threads));
  int64_t total = 0;
  std::mutex mu;
  double t0 = now_s();
  for (int i = 0; i < threads; i++)
    ts.emplace_back([&, i] {
      std::string rel = g.par + std::to_string(i) + ".bin";
      double s0 = now_s();
      int64_t n = read_whole(ss, rel, *files[static_cast<size_t>(i)]);
      each[static_cast<size_t>(i)] = static_cast<double>(n) / 1e6 / (now_s() - s0);
      std::lock_guard<std::mutex> lk(mu);
      total += n;
    });
  for (auto &t : ts)
    t.join();
  par_result pr;
  pr.mbs = static_cast<double>(total) / 1e6 / (now_s() - t0);
  pr.slowest_mbs = *std::min_element(each.begin(), each.end());
  return pr;
}

void parallel_table(relay &r, const std::vector<ceiling> &ceil, const std::vector<long> &links) {
  std::vector<std::unique_ptr<local_file>> files;
  files.reserve(static_cast<size_t>(g.par_threads));
  for (int i = 0; i < g.par_threads; i++)
    files.push_back(std::make_unique<local_file>(g.par + std::to_string(i) + ".bin"));
  printf("\nparallel files: %d threads each read a different file (%s0.bin ..) front to back in"
         " %d-byte reads on one session without read-ahead, against one thread reading one of"
         " them; MB/s over all threads (the slowest thread's in brackets), medians of %d rounds\n",
         g.par_threads, g.par.c_str(), g.chunk, g.rounds);
  for (size_t li = 0; li < links.size(); li++) {
    long rtt = links[li];
    r.link(rtt);
    std::vector<double> one, many, slow, ratio;
    for (int round = 0; round < g.rounds; round++) {
      double o = 0, m = 0;
      for (int i = 0; i < 2; i++) {
        if ((i + round) % 2 == 0) {
          o = parallel_once(1, files).mbs;
          one.push_back(o);
        } else {
          par_result pr = parallel_once(g.par_threads, files);
          m = pr.mbs;
          many.push_back(m);
          slow.push_back(pr.slowest_mbs);
        }
      }
      ratio.push_back(m / o);
    }
    long cap = relay::cap_of(rtt);
    printf("  %-15s one thread %7.1f MB/s [%s] | %d threads %7.1f MB/s [%s] (slowest %.1f) |"
           " ratio %.2f [%s]",
           link_name(rtt).c_str(), median(one), list_of(one, "%.1f").c_str(), g.par_threads,
           median(many), list_of(many, "%.1f").c_str(), median(slow), median(ratio),
           list_of(ratio, "%.2f").c_str());
    if (cap) printf(" | %.2f of the cap", median(many) * 1e6 / static_cast<double>(cap));
    printf(" | relay ceiling %.1f MB/s for 1, %.1f for 4 connections\n", ceil[li].one,
           ceil[li].four);
    fflush(stdout);
  }
}

// ---- thumbnails ----
struct thumb_result {
  double secs = 0, worst_ms = 0;
};

thumb_result thumbs_once(int threads, const std::vector<std::unique_ptr<local_file>> &files) {
  session ss(0);
  std::atomic<int> next{0};
  std::vector<double> worst(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  ts.reserve(static_cast<size_t>(threads));
  double t0 = now_s();
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      std::vector<unsigned char> buf(static_cast<size_t>(g.chunk));
      for (int i; (i = next++) < g.thumb_files;) {
        char rel[256];
        snprintf(rel, sizeof rel, "%s/t%03d.bin", g.thumbs.c_str(), i);
        double f0 = now_s();
        int h = ss.open(rel);
        for (int64_t off = 0; off < g.thumb_bytes; off += g.chunk) {
          int n = ss.read(h, off, buf.data(), g.chunk);
          files[static_cast<size_t>(i)]->check(rel, off, buf.data(), n);
        }
        kvnfsc_session_close(ss.s, h);
        worst[static_cast<size_t>(t)] =
            std::max(worst[static_cast<size_t>(t)], (now_s() - f0) * 1e3);
      }
    });
  for (auto &t : ts)
    t.join();
  thumb_result tr;
  tr.secs = now_s() - t0;
  tr.worst_ms = *std::max_element(worst.begin(), worst.end());
  return tr;
}

void thumbs_table(relay &r, const std::vector<long> &links) {
  std::vector<std::unique_ptr<local_file>> files;
  files.reserve(static_cast<size_t>(g.thumb_files));
  for (int i = 0; i < g.thumb_files; i++) {
    char rel[256];
    snprintf(rel, sizeof rel, "%s/t%03d.bin", g.thumbs.c_str(), i);
    files.push_back(std::make_unique<local_file>(rel));
  }
  printf("\nthumbnails: %d files each opened, read for its first %" PRId64 " bytes in %d-byte reads"
         " and closed, by %d threads on one session against one thread; seconds for all (the"
         " slowest file in ms), medians of %d rounds\n",
         g.thumb_files, g.thumb_bytes, g.chunk, g.thumb_threads, g.rounds);
  for (long rtt : links) {
    r.link(rtt);
    std::vector<double> one, many, w1, wn, ratio;
    for (int round = 0; round < g.rounds; round++) {
      double o = 0, m = 0;
      for (int i = 0; i < 2; i++) {
        bool single = (i + round) % 2 == 0;
        thumb_result tr = thumbs_once(single ? 1 : g.thumb_threads, files);
        (single ? one : many).push_back(tr.secs);
        (single ? w1 : wn).push_back(tr.worst_ms);
        (single ? o : m) = tr.secs;
      }
      ratio.push_back(o / m);
    }
    printf("  %-15s one thread %.3f s [%s] (slowest %.1f ms) | %d threads %.3f s [%s] (slowest"
           " %.1f ms) | %.2f times faster [%s]\n",
           link_name(rtt).c_str(), median(one), list_of(one, "%.3f").c_str(), median(w1),
           g.thumb_threads, median(many), list_of(many, "%.3f").c_str(), median(wn), median(ratio),
           list_of(ratio, "%.2f").c_str());
    fflush(stdout);
  }
}

} // namespace

int main(int argc, char **argv) {
  kvbench::parse_options(argc, argv,
                         {
                             kvbench::opt("--host", g.host),
                             kvbench::opt("--export", g.exp),
                             kvbench::opt("--tree", g.tree),
                             kvbench::opt("--nfsport", g.nfs_port),
                             kvbench::opt("--mountport", g.mount_port),
                             kvbench::opt("--control", g.control),
                             kvbench::opt("--relay-bin", g.relay_bin),
                             kvbench::opt("--rounds", g.rounds),
                             kvbench::opt("--links", g.links),
                             kvbench::opt("--film", g.film),
                             {"--film-mib", [&](const char *v) { g.film_bytes = atoll(v) << 20; }},
                             kvbench::opt("--big", g.big),
                             kvbench::opt("--big-count", g.big_count),
                             kvbench::opt("--par", g.par),
                             kvbench::opt("--thumbs", g.thumbs),
                             kvbench::opt("--ra", g.ra),
                             kvbench::opt("--rsize", g.rsize),
                             kvbench::opt("--only", g.only),
                         });
  if (g.exp.empty() || g.tree.empty() || !g.control || g.relay_bin.empty())
    die("usage", "kvnfsc_threads_bench --export PATH --tree DIR --control PORT --nfsport P"
                 " --mountport P --relay-bin KVRELAY [--rounds N] [--links 1,4] [--only cpft]"
                 " [--film F] [--film-mib N] [--big DIR] [--big-count N] [--par PREFIX]"
                 " [--thumbs DIR] [--ra BYTES] [--rsize BYTES]");
  signal(SIGPIPE, SIG_IGN);
  relay r(g.control);
  std::vector<long> links = split(g.links);
  std::vector<ceiling> ceil(links.size());
  {
    session probe(0);
    printf("server limits: %s\n", kvnfsc_session_fsinfo_json(probe.s));
  }
  if (g.has('c') || g.has('p') || g.has('f')) {
    printf("\nrelay ceiling (another kvrelay on the same settings, bytes from a local source, no"
           " NFS), MB/s:\n");
    for (size_t i = 0; i < links.size(); i++) {
      ceil[i] = measure_ceiling(links[i]);
      printf("  %-15s one connection %.1f, four connections %.1f\n", link_name(links[i]).c_str(),
             ceil[i].one, ceil[i].four);
    }
    fflush(stdout);
  }
  if (g.has('p')) playback_table(r, ceil, links);
  if (g.has('f')) parallel_table(r, ceil, links);
  if (g.has('t')) thumbs_table(r, links);
  r.cmd("clear");
  return 0;
}
