// Riding out faults, measured. nfs-ganesha stands behind the fault relay (tools/kvrelay)
// while one thread streams a file in 32 KiB reads through the library; every few seconds
// the relay goes down (reset and refuse) or stalls for a while. For each fault it records
// the time from the link coming back to the first read that completes, and the CPU time
// the process spent while the server was away; for the run, the bytes delivered per fault
// and the extra bytes the link carried for the calls sent again.
//   kvnfsc_fault_bench --relay build-bench/kvrelay --env build-bench/realserver/env
//                      [--file files/f3m.bin] [--faults 10] [--fault "down 1000"]
//                      [--every 2000] [--timeout 10000] [--bridge]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvnfsc.h"

namespace {

using steady = std::chrono::steady_clock;

double ms_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// User plus system time of this whole process, so the reader thread and the library's work count;
// the relay is a child process and RUSAGE_SELF leaves it out.
double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
}

// The relay as a child process: commands on its standard input, answers on its output.
struct relay_proc {
  pid_t pid = -1;
  // Both stay -1 until start has forked, which is how the destructor knows what there is to close.
  int to = -1, from = -1;
  // Listening ports in the order of the targets given to start; main relies on index 0 being mount
  // and index 1 NFS.
  std::vector<int> ports;

  // Succeeds only if "ready" arrives after exactly one "forward" line per target. End of output or
  // a time-out makes line return an empty string, which ends the loop with false.
  bool start(const std::string &bin, const std::vector<std::string> &targets) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    std::vector<std::string> args{bin};
    for (auto &t : targets) {
      args.push_back("--forward");
      args.push_back(t);
    }
    // These pointers reach into the strings of args, so args must not change between here and
    // execv.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // Runs after the dup2 calls, since it closes the original pipe ends too. If the child kept a
      // write end of its own input pipe, closing `to` in the parent would never give it end of
      // input.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      execv(argv[0], argv.data());
      // Leaves without running the parent's exit handlers or flushing its copied stdio buffers;
      // the parent then sees end of output.
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to = in[1];
    from = out[0];
    for (;;) {
      std::string l = line();
      if (l.rfind("forward ", 0) == 0) ports.push_back(atoi(l.c_str() + 8));
      else return l == "ready" && ports.size() == targets.size();
    }
  }
  // Reads byte by byte so that nothing past the newline is consumed. The 10 s limit applies to
  // each byte, and on a time-out, error or end of output the text gathered so far is returned.
  std::string line() {
    std::string s;
    char c;
    for (;;) {
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1 || read(from, &c, 1) != 1 || c == '\n') return s;
      s += c;
    }
  }
  std::string cmd(const std::string &c) {
    std::string l = c + "\n";
    if (write(to, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    return line();
  }
  // Picks one number out of the space-separated key=value reply: with key "down", the word
  // "down=1234" gives 1234. A missing key gives -1.
  long long stat(const std::string &key) {
    std::istringstream in(cmd("stats"));
    std::string w;
    while (in >> w)
      if (w.rfind(key + "=", 0) == 0) return atoll(w.c_str() + key.size() + 1);
    return -1;
  }
  // The input is closed before waitpid, which blocks until the child has exited.
  ~relay_proc() {
    if (to >= 0) close(to);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (from >= 0) close(from);
  }
};

// Splits at the first '=', so values may contain more of them, and a repeated key keeps its last
// value. An unreadable file gives an empty map, which main treats as server unavailable.
std::map<std::string, std::string> read_env(const std::string &path) {
  std::map<std::string, std::string> m;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);)
    if (auto eq = l.find('='); eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
  return m;
}

// Sorts its own copy. An even count takes the upper middle value: {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct reader {
  int h = 0;
  int64_t size = 0;
  std::atomic<bool> stop{false};
  std::atomic<long long> bytes{0};
  std::atomic<int> failures{0};
  std::mutex mu;
  // Guarded by mu. One thread appends steady-clock times, so the list stays ascending, as the
  // binary search in first_after requires.
  std::vector<steady::time_point> done; // completion time of every read
  void run() {
    std::vector<char> buf(32768);
    int64_t off = 0;
    while (!stop) {
      int n = kvnfsc_read_at(h, off, buf.data(), static_cast<int>(buf.size()));
      // A read of 0 bytes counts as a failure as well, and the first failure ends the thread.
      if (n <= 0) {
        ++failures;
        fprintf(stderr, "read failed: %s\n", kvnfsc_last_error());
        return;
      }
      bytes += n;
      {
        std::lock_guard<std::mutex> g(mu);
        done.push_back(steady::now());
      }
      // Wraps to the start at the end of the file: with 100000 bytes, the read at 98304 returns
      // 1696 and the offset becomes 0.
      off = (off + n) % size;
    }
  }
  // The first completion at or after t (waits for it up to 60 s).
  steady::time_point first_after(steady::time_point t) {
    // The 1 ms polling does not blur the result, because the time returned was stamped by the
    // reader thread. After a read failure or the full wait, t itself comes back, which the caller
    // records as 0 ms.
    for (int i = 0; i < 60000; ++i) {
      {
        std::lock_guard<std::mutex> g(mu);
        auto it = std::lower_bound(done.begin(), done.end(), t);
        if (it != done.end()) return *it;
      }
      if (failures) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return t;
  }
};

} // namespace

int main(int argc, char **argv) {
  std::string relay_bin = "build-bench/kvrelay", env_path = "build-bench/realserver/env";
  std::string file = "files/f3m.bin", fault = "down 1000";
  int faults = 10, every = 2000, timeout = 10000;
  bool bridge = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--relay") relay_bin = val();
    else if (a == "--env") env_path = val();
    else if (a == "--file") file = val();
    else if (a == "--fault") fault = val();
    else if (a == "--faults") faults = atoi(val().c_str());
    else if (a == "--every") every = atoi(val().c_str());
    else if (a == "--timeout") timeout = atoi(val().c_str());
    else if (a == "--bridge") bridge = true;
    else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // The fault's length is the number after the first space: "down 1000" gives 1000.
  const int fault_ms = atoi(fault.substr(fault.find(' ') + 1).c_str());
  auto env = read_env(env_path);
  if (env["AVAILABLE"] != "1") {
    fprintf(stderr, "real server unavailable (%s)\n", env_path.c_str());
    return 1;
  }
  const std::string host = env["HOST"];
  relay_proc relay;
  if (!relay.start(relay_bin, {host + ":" + env["MOUNT_PORT"], host + ":" + env["NFS_PORT"]})) {
    fprintf(stderr, "kvrelay did not start\n");
    return 1;
  }
  if (bridge) kvnfsc_use_io(kvnfsc_io_socket());
  kvnfsc_set_ports(relay.ports[0], relay.ports[1]);
  if (kvnfsc_connect(host.c_str(), 0, 0, timeout, 0) != 0 || kvnfsc_mount(env["EXPORT"].c_str()) != 0) {
    fprintf(stderr, "connect: %s\n", kvnfsc_last_error());
    return 1;
  }
  reader r;
  r.h = kvnfsc_open(file.c_str());
  if (r.h <= 0) {
    fprintf(stderr, "open: %s\n", kvnfsc_last_error());
    return 1;
  }
  r.size = kvnfsc_size(r.h);
  // Room for about 4 million stamps up front, so that push_back does not reallocate while holding
  // the lock.
  r.done.reserve(1 << 22);
  std::thread th([&] { r.run(); });

  // Without faults first: the link's own overhead (RPC headers) per delivered byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(every));
  // Baselines for the totals below. If 1.01 MB crossed the link for 1.00 MB delivered, overhead is
  // 1.01.
  const long long wire0 = relay.stat("down"), app0 = r.bytes;
  const double overhead = app0 > 0 ? static_cast<double>(wire0) / static_cast<double>(app0) : 1;

  std::vector<double> back_to_byte, cpu_down;
  for (int i = 0; i < faults && !r.failures; ++i) {
    // Taken before the command, so the CPU figure includes sending it and reading the answer.
    const double c0 = cpu_ms();
    if (relay.cmd(fault) != "ok") break;
    const auto t_fault = steady::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(fault_ms));
    // Computed from the fault's start rather than read from the clock, so a sleep that overshoots
    // does not shorten the measured gap.
    const auto t_back = t_fault + std::chrono::milliseconds(fault_ms);
    cpu_down.push_back(cpu_ms() - c0);
    back_to_byte.push_back(ms_between(t_back, r.first_after(t_back)));
    std::this_thread::sleep_for(std::chrono::milliseconds(every));
  }
  const long long wire = relay.stat("down") - wire0, app = r.bytes - app0;
  // Checked between reads, so the join waits for a read in progress.
  r.stop = true;
  th.join();
  const int n = static_cast<int>(back_to_byte.size());
  printf("fault \"%s\" x%d every %d ms, %s, time-out %d ms, 32 KiB reads of %s\n", fault.c_str(), n,
         every, bridge ? "bridge" : "sockets", timeout, file.c_str());
  printf("link back -> first read done: median %.0f ms, max %.0f ms\n", median(back_to_byte),
         n ? *std::max_element(back_to_byte.begin(), back_to_byte.end()) : 0.0);
  printf("CPU while the server was away: median %.1f ms per %d ms fault (%.2f%% of one core)\n",
         median(cpu_down), fault_ms, fault_ms ? 100 * median(cpu_down) / fault_ms : 0.0);
  // Extra bytes are those beyond the delivered bytes times overhead: 206 MB carried for 200 MB
  // delivered at 1.01 over 10 faults gives (206 - 202) / 10, or 400 KB each.
  printf("bytes delivered per fault interval: %.1f MB; extra bytes on the link per fault: %.0f KB\n",
         n ? static_cast<double>(app) / n / 1e6 : 0.0,
         n ? (static_cast<double>(wire) - static_cast<double>(app) * overhead) / n / 1e3 : 0.0);
  printf("stats %s; read failures %d\n", kvnfsc_stats_json(), r.failures.load());
  // Only after the join, as the reader thread uses the handle until then.
  kvnfsc_close(r.h);
  kvnfsc_disconnect();
  return r.failures ? 1 : 0;
}
