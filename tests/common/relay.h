// The fault relay (tools/kvrelay) as a test fixture: starts it in front of one or more
// targets, sends it commands on its standard input and reads its answers. The relay ends
// when its standard input closes, so it never outlives the test process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/target_cmd.h"

namespace kvtest {

inline std::string relay_binary() {
  if (const char *p = std::getenv("KV_RELAY"); p && *p) return p;
#ifdef KV_BINARY_DIR
  return std::string(KV_BINARY_DIR) + "/kvrelay";
#else
  return "kvrelay";
#endif
}

class relay {
public:
  // targets: "HOST:PORT" each, or "LPORT=HOST:PORT" for a fixed listening port.
  explicit relay(const std::vector<std::string> &targets,
                 const std::vector<std::string> &options = {}) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<std::string> args = kvtarget::command(relay_binary());
    for (auto &t : targets) {
      args.push_back("--forward");
      args.push_back(t);
    }
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The test's own sockets must not stay open in the relay.
      for (int fd = 3; fd < 4096; ++fd) close(fd);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) return;
    for (;;) {
      std::string line = read_line(10000);
      if (line.rfind("forward ", 0) == 0) {
        ports_.push_back(std::atoi(line.c_str() + 8));
      } else if (line.rfind("control ", 0) == 0) {
        control_port_ = std::atoi(line.c_str() + 8);
      } else {
        ok_ = line == "ready" && ports_.size() == targets.size();
        break;
      }
    }
  }
  relay(const relay &) = delete;
  relay &operator=(const relay &) = delete;

  ~relay() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }

  bool ok() const { return ok_; }
  int port(size_t i = 0) const { return i < ports_.size() ? ports_[i] : 0; }
  int control_port() const { return control_port_; }

  // Sends one command and returns the relay's answer ("ok ..." or "error ...").
  std::string cmd(const std::string &line) {
    std::string l = line + "\n";
    if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    return read_line(5000);
  }

  // The counters of "stats": accepted, reserved, active, resets, up, down, lastport,
  // upqueue, downqueue, dropped.
  std::map<std::string, long long> stats() {
    std::map<std::string, long long> m;
    std::istringstream in(cmd("stats"));
    std::string word;
    while (in >> word)
      if (auto eq = word.find('='); eq != std::string::npos)
        m[word.substr(0, eq)] = std::atoll(word.c_str() + eq + 1);
    return m;
  }

private:
  std::string read_line(int timeout_ms) {
    std::string line;
    char c;
    for (;;) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1 || read(from_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ok_ = false;
  int control_port_ = 0;
  std::vector<int> ports_;
};

} // namespace kvtest
