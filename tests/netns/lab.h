// A small test network made of Linux network namespaces: one hub namespace holding a
// bridge, and host namespaces joined to it by veth pairs, each host with one address of
// 10.77.0.0/24 on "eth0". Nothing touches this machine's own interfaces, so broadcasts
// stay inside. Names carry the test process's pid, so parallel runs never collide, and
// namespaces left by a run that died are removed by the next one.
#pragma once

#include <string>
#include <vector>

struct netns_lab {
  std::string prefix; // "kvnfsc-t-<pid>-<n>"
  std::vector<std::string> hosts;
  std::string hub;
  std::string error; // what failed while building

  netns_lab() = default;
  netns_lab(const netns_lab &) = delete;
  netns_lab &operator=(const netns_lab &) = delete;
  ~netns_lab() { destroy(); }

  // Builds `n` hosts on one bridge (hosts get 10.77.0.1 .. 10.77.0.n). False with `error`.
  bool build(int n);
  // A namespace with only its loopback up: no interface that can broadcast.
  bool build_isolated();
  void destroy();

  const std::string &ns(int i) const { return hosts.at(static_cast<size_t>(i)); }
  static std::string addr(int i) { return "10.77.0." + std::to_string(i + 1); }
  // Runs `ip ARGS` (in namespace `ns` when not empty); false when it fails.
  bool ip(const std::string &ns, const std::string &args);
};

// Why namespace tests cannot run here ("" when they can): not root, or no `ip` tool.
std::string netns_unavailable();

// Moves the calling thread into a namespace for its lifetime, and back afterwards.
class in_netns {
public:
  explicit in_netns(const std::string &name);
  ~in_netns();
  in_netns(const in_netns &) = delete;
  in_netns &operator=(const in_netns &) = delete;
  bool ok() const { return ok_; }

private:
  int home_ = -1;
  bool ok_ = false;
};

// Skips the test (fails it under CI) when namespaces cannot be made here.
#define KV_REQUIRE_NETNS()                                                                     \
  do {                                                                                         \
    std::string why_ = netns_unavailable();                                                    \
    if (!why_.empty()) {                                                                       \
      if (kvshell::in_ci()) FAIL() << "network namespaces are required under CI: " << why_;  \
      GTEST_SKIP() << "network namespaces unavailable: " << why_;                             \
    }                                                                                          \
  } while (0)
