// Building and removing the namespace test network with `ip`, and entering a namespace
// from a test thread with setns.
#include "netns/lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/shell.h"

namespace {

constexpr const char *kPrefix = "kvnfsc-t-";

std::string quote(const std::string &s) {
  return "'" + s + "'";
}

// Namespaces whose owning test process has gone (it crashed or was killed).
void remove_stale_namespaces() {
  kvshell::run_result r = kvshell::run("ip netns list 2>/dev/null");
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // `ip netns list` may print " (id: 0)" after a name, so the name ends at the first space; with
    // no space the whole line is kept.
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    // atol stops at the dash, so "kvnfsc-t-1234-0-hub" gives 1234. A name without digits there
    // gives 0 and is left alone.
    long pid = std::atol(name.c_str() + std::string(kPrefix).size());
    // Signal 0 is not delivered, it only probes the pid. EPERM would mean the process exists, so
    // only ESRCH allows removal.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      kvshell::run("ip netns del " + quote(name) + " 2>/dev/null");
  }
}

std::string next_prefix() {
  static std::atomic<int> counter{0};
  return kPrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

} // namespace

std::string netns_unavailable() {
  if (geteuid() != 0) return "not running as root";
  if (!kvshell::have_tool("ip")) return "the ip tool (iproute2) is not installed";
  return "";
}

bool netns_lab::ip(const std::string &ns, const std::string &args) {
  std::string cmd = "ip " + (ns.empty() ? "" : "-n " + quote(ns) + " ") + args + " 2>&1";
  kvshell::run_result r = kvshell::run(cmd);
  if (r.status != 0 && error.empty()) error = cmd + ": " + r.out;
  return r.status == 0;
}

// On failure the partial network stays until destroy(): hub is set before its namespace is made,
// and each host is recorded once it exists. n must stay below 255, as host 255 would get the
// broadcast address of the /24.
bool netns_lab::build(int n) {
  remove_stale_namespaces();
  prefix = next_prefix();
  hub = prefix + "-hub";
  if (!ip("", "netns add " + quote(hub))) return false;
  if (!ip(hub, "link add br0 type bridge") || !ip(hub, "link set br0 up")) return false;
  for (int i = 0; i < n; i++) {
    std::string h = prefix + "-h" + std::to_string(i + 1);
    if (!ip("", "netns add " + quote(h))) return false;
    hosts.push_back(h);
    std::string v = "v" + std::to_string(i + 1);
    // The peer is created inside the host's namespace, so each host can call it eth0 with no clash
    // in the hub.
    if (!ip(hub, "link add " + v + " type veth peer name eth0 netns " + quote(h)) ||
        !ip(hub, "link set " + v + " master br0") || !ip(hub, "link set " + v + " up") ||
        !ip(h, "link set lo up") || !ip(h, "addr add " + addr(i) + "/24 brd + dev eth0") ||
        !ip(h, "link set eth0 up"))
      return false;
  }
  return true;
}

bool netns_lab::build_isolated() {
  remove_stale_namespaces();
  prefix = next_prefix();
  std::string h = prefix + "-alone";
  if (!ip("", "netns add " + quote(h))) return false;
  hosts.push_back(h);
  return ip(h, "link set lo up");
}

void netns_lab::destroy() {
  for (const std::string &h : hosts)
    kvshell::run("ip netns del " + quote(h) + " 2>/dev/null");
  hosts.clear();
  if (!hub.empty()) kvshell::run("ip netns del " + quote(hub) + " 2>/dev/null");
  hub.clear();
}

in_netns::in_netns(const std::string &name) {
  // setns moves a single thread, so the way home is this thread's own entry; /proc/self would give
  // the main thread's.
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  // Without a descriptor for the way home, && stops before setns and the thread stays where it is.
  ok_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
}

in_netns::~in_netns() {
  if (home_ >= 0) {
    // This moves the calling thread, so the object must be destroyed on the thread that
    // constructed it.
    if (ok_ && setns(home_, CLONE_NEWNET) != 0) std::abort(); // never go on in the wrong network
    close(home_);
  }
}
