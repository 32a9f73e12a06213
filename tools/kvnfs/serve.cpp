// `kvnfs serve`: the simulated server on real TCP and UDP sockets, for any NFS v3 client,
// and with --nfs-version 4 (or 3,4) for NFS v4.0 clients on the NFS port.
// The portmapper takes port 111 when it can; MOUNT and NFS take the given ports or free
// ones. Fault switches come from the command line and, while serving, from lines
// "NAME=VALUE" on standard input. SIGINT and SIGTERM stop it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "kelvane-io.h"
#include "sim/front/front.h"

namespace {

int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  char c = 1;
  ssize_t k = write(g_stop_pipe[1], &c, 1);
  (void)k;
}

// Each segment of an export path percent-encoded, the slashes kept.
std::string url_path(const std::string &path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (char *seg = kelvane_percent_encode(path.substr(start, end - start).c_str())) {
      out += seg;
      free(seg);
    }
    if (end < path.size()) out += '/';
    start = end + 1;
  }
  return out.empty() || out[0] != '/' ? "/" + out : out;
}

void print_banner(const cli_opts &o, const sim_front &front, const std::string &pmap_reason) {
  const std::string &addr = o.listen;
  printf("kvnfs serve: simulated server (%s), read-only, on %s\n",
         o.sim_tree.empty() ? "demo tree" : o.sim_tree.c_str(), addr.c_str());
  if (front.pmap_port())
    printf("portmapper: %s:%d (tcp, udp)\n", addr.c_str(), front.pmap_port());
  else
    printf("portmapper: not served (%s)\n", o.portmapper ? pmap_reason.c_str() : "--no-portmapper");
  if (o.nfs_v3)
    printf("MOUNT v3: %s:%d (tcp, udp)\nNFS v3: %s:%d (tcp, udp)\n", addr.c_str(),
           front.mount_port(), addr.c_str(), front.nfs_port());
  if (o.nfs_v4) printf("NFS v4.0: %s:%d (tcp)\n", addr.c_str(), front.nfs_port());
  bool any = addr == "0.0.0.0";
  std::string host = any ? "127.0.0.1" : addr;
  std::string query;
  if (!o.nfs_v3)
    query = "?version=4&nfsport=" + std::to_string(front.nfs_port());
  else if (!front.pmap_port())
    query = "?nfsport=" + std::to_string(front.nfs_port()) +
            "&mountport=" + std::to_string(front.mount_port());
  {
    std::lock_guard<std::mutex> g(sim_front::server_mutex());
    const fserver *st = nx_fake_state();
    for (int i = 0; i < st->nex; i++)
      printf("nfs://%s%s%s\n", host.c_str(), url_path(st->ex[i].path).c_str(), query.c_str());
  }
  if (any) printf("(listening on every IPv4 address: from elsewhere use this machine's address)\n");
  printf("fault switches: type NAME=VALUE and Enter; Ctrl-C stops\n");
  fflush(stdout);
}

// One line of standard input: "NAME=VALUE" sets a fault switch.
void fault_line(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  if (line.empty()) return;
  size_t eq = line.find('=');
  long long v = 0;
  if (eq == std::string::npos || eq == 0 || !parse_number(line.c_str() + eq + 1, -2147483647, 2147483647, &v)) {
    fprintf(stderr, "kvnfs serve: expected NAME=VALUE with an integer VALUE, got '%s'\n", line.c_str());
    return;
  }
  std::string name = line.substr(0, eq);
  int rc;
  {
    std::lock_guard<std::mutex> g(sim_front::server_mutex());
    rc = nx_fake_fault(name.c_str(), static_cast<int>(v));
  }
  if (rc != 0)
    fprintf(stderr, "kvnfs serve: unknown fault switch '%s'\n", name.c_str());
  else
    printf("fault %s=%lld\n", name.c_str(), v);
  fflush(stdout);
}

// Serves until a stop signal, reading fault lines from standard input until it ends.
void serve_loop() {
  std::string pending;
  bool stdin_open = true;
  for (;;) {
    pollfd fds[2] = {{g_stop_pipe[0], POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (!fds[1].revents) continue;
    char buf[4096];
    ssize_t k = read(0, buf, sizeof buf);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      stdin_open = false; // standard input closed: keep serving
      continue;
    }
    pending.append(buf, static_cast<size_t>(k));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      fault_line(pending.substr(0, nl));
  }
}

} // namespace

int cmd_serve(const cli_opts &o) {
  std::string tree;
  if (int st = read_tree(o, &tree); st != EXIT_OK) return st;
  {
    std::lock_guard<std::mutex> g(sim_front::server_mutex());
    if (nx_fake_load(tree.c_str()) != 0)
      return fail_msg("the tree document is not valid (it needs an object with an \"exports\" array)",
                      EXIT_USAGE);
    if (!o.nfs_v3 && !o.nfs_v4) return fail_msg("--nfs-version names no version", EXIT_USAGE);
    // The versions first, so that --fault can still change them.
    if (nx_fake_fault("v4", o.nfs_v4 ? 1 : 0) != 0 ||
        nx_fake_fault("v3_off", o.nfs_v3 ? 0 : 1) != 0)
      return fail_msg("the simulated server has no NFS version switches", EXIT_FAIL);
    for (const auto &[name, value] : o.faults)
      if (nx_fake_fault(name.c_str(), value) != 0)
        return fail_msg("unknown fault switch '" + name + "'", EXIT_USAGE);
  }
  // The portmapper must sit on 111 to be found: elsewhere no client would look for it.
  std::vector<sim_front_endpoint> eps = {{NX_FAKE_MOUNT_PORT, o.mount_port},
                                         {NX_FAKE_NFS_PORT, o.nfs_port}};
  if (o.portmapper) eps.insert(eps.begin(), {NX_FAKE_PMAP_PORT, NX_FAKE_PMAP_PORT, true});
  sim_front front(eps, o.listen);
  std::mutex out_mu;
  if (o.verbose)
    front.set_hook([&out_mu](const sim_front_call &c, sim_front_reply &r) {
      std::lock_guard<std::mutex> g(out_mu);
      printf("%s\n", sim_front_describe(c, r).c_str());
      fflush(stdout);
    });
  if (pipe(g_stop_pipe) != 0) return fail_msg("pipe() failed", EXIT_FAIL);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (!front.start()) return fail_msg(front.error(), EXIT_NETWORK);
  {
    std::lock_guard<std::mutex> g(out_mu);
    print_banner(o, front, front.error());
  }
  serve_loop();
  front.stop();
  printf("kvnfs serve: stopped after %ld calls\n", front.calls());
  return EXIT_OK;
}
