// Listing again with the directory cache, against libnfs with its own: the 100,000-entry
// folder listed again unchanged, and ten folders of 500 entries browsed back and forth,
// on plain loopback and through kvrelay at a 4 ms round trip; the RPCs ours sent and the
// heap each client holds per cached entry. Clients alternate within each round.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nfsc/libnfs.h>

#include "common.h"
#include "kvnfsc.h"

namespace {

using kvbench::die;
using kvbench::median;
using kvbench::now_s;

// A nonzero control port selects the relay run: main then connects to the relay and asks for a 4
// ms round trip. The three ports go together, since the clients reach the relay only through
// nfs_port and mount_port.
struct config {
  std::string host = "127.0.0.1";
  std::string exp;
  std::string dir = "big100k";
  std::string browse = "browse"; // holds d0 .. d9
  int nfs_port = 0, mount_port = 0, control = 0;
  int rounds = 5;
  int relists = 5; // listings again per round
  int passes = 20; // back-and-forth passes over the ten folders
};

// Bytes in allocated blocks, not resident memory, so what was freed but is kept by the allocator
// doesn't count. Signed, because callers take differences.
int64_t heap_used() {
  return static_cast<int64_t>(mallinfo2().uordblks);
}

// With port 0 the base opens no socket and rtt() would end the program on its write, so main calls
// it only when a control port is given.
struct relay : kvbench::relay_control {
  using relay_control::relay_control;
  void rtt(int ms) { link(ms, 0); }
};

// Even passes go d0 to d9 and odd ones d9 to d0, so the folder at each turn comes twice in a row:
// ..., d8, d9, d9, d8, ... The default 20 passes give 200 paths.
std::vector<std::string> browse_order(const config &c) {
  std::vector<std::string> v;
  for (int p = 0; p < c.passes; p++)
    for (int i = 0; i < 10; i++)
      v.push_back(c.browse + "/d" + std::to_string(p % 2 ? 9 - i : i));
  return v;
}

// The library's calls take no session handle, so only one of these may live at a time. The
// settings come before the connect, and the destructor disconnects before the next client is
// built.
struct ours {
  explicit ours(const config &c, bool lookup_cache) {
    if (kvnfsc_set_dircache(1000000) != 0) die("kvnfsc_set_dircache", kvnfsc_last_error());
    kvnfsc_set_cache(lookup_cache ? 1 : 0);
    kvnfsc_set_ports(c.mount_port, c.nfs_port);
    int rc = kvnfsc_connect(c.host.c_str(), 0, 0, 60000, 0);
    if (rc == 0) rc = kvnfsc_mount(c.exp.c_str());
    if (rc != 0) die("kvnfsc connect/mount", kvnfsc_last_error());
  }
  ~ours() { kvnfsc_disconnect(); }
  size_t list(const std::string &dir) {
    const int n = kvnfsc_list(dir.c_str());
    if (n < 0) die("kvnfsc_list", kvnfsc_last_error());
    return static_cast<size_t>(n);
  }
  int64_t rpcs() { return kvnfsc_rpc_count(); }
};

// The ports travel as URL arguments, which parsing applies to the context, so it must come before
// the mount. The export has to start with "/", as it follows the host directly.
struct peer {
  nfs_context *nfs = nullptr;
  explicit peer(const config &c) {
    nfs = nfs_init_context();
    if (!nfs) die("nfs_init_context", "failed");
    nfs_set_dircache(nfs, 1);
    std::string url = "nfs://" + c.host + c.exp;
    if (c.nfs_port)
      url +=
          "?nfsport=" + std::to_string(c.nfs_port) + "&mountport=" + std::to_string(c.mount_port);
    nfs_url *u = nfs_parse_url_dir(nfs, url.c_str());
    if (!u) die("nfs_parse_url_dir", nfs_get_error(nfs));
    if (nfs_mount(nfs, u->server, u->path) != 0) die("nfs_mount", nfs_get_error(nfs));
    // Only now, since the mount above reads server and path out of it.
    nfs_destroy_url(u);
  }
  ~peer() { nfs_destroy_context(nfs); }
  size_t list(const std::string &dir) {
    nfsdir *d = nullptr;
    const std::string path = "/" + dir;
    if (nfs_opendir(nfs, path.c_str(), &d) != 0) die("nfs_opendir", nfs_get_error(nfs));
    size_t n = 0;
    while (nfs_readdir(nfs, d))
      n++;
    nfs_closedir(nfs, d);
    // Takes off "." and "..", which this count relies on being there: 502 entries read become the
    // 500 that round_of expects.
    return n - 2;
  }
  // A constant, so differences come out as 0; main has print leave them out.
  int64_t rpcs() { return -1; }
};

// Each round adds one value to first and browse and `relists` values to again. heap_per_entry is
// overwritten, so the last round's figure is printed, not a median.
struct figures {
  std::vector<double> first, again, browse, rpc_again, rpc_browse;
  double heap_per_entry = 0;
};

// Needs a client just built: the first listing has to find an empty cache, and the later ones
// measure what it left there.
template <typename Client> void round_of(Client &cl, const config &c, figures &f, size_t *n) {
  // Taken after the client has connected, so its setup isn't charged to the entries.
  int64_t h0 = heap_used();
  double t0 = now_s();
  *n = cl.list(c.dir);
  f.first.push_back(now_s() - t0);
  // The stored listing of ours goes with a listing of a small folder; what stays is the
  // cache's.
  cl.list(c.browse + "/d0");
  // The 500 entries of d0 are counted too: with 100,000 in the large folder, a growth of
  // 20,100,000 bytes gives 200 per entry.
  f.heap_per_entry = static_cast<double>(heap_used() - h0) / static_cast<double>(*n + 500);
  for (int k = 0; k < c.relists; k++) {
    const int64_t r0 = cl.rpcs();
    t0 = now_s();
    if (cl.list(c.dir) != *n) die("relist", "another count");
    f.again.push_back(now_s() - t0);
    f.rpc_again.push_back(static_cast<double>(cl.rpcs() - r0));
  }
  const std::vector<std::string> order = browse_order(c);
  // d0 was already listed above, so the timed browse holds first visits to the nine other folders;
  // with 20 passes the remaining 191 listings are repeats.
  const int64_t r0 = cl.rpcs();
  t0 = now_s();
  for (const std::string &d : order)
    if (cl.list(d) != 500) die("browse", d.c_str());
  f.browse.push_back(now_s() - t0);
  f.rpc_browse.push_back(static_cast<double>(cl.rpcs() - r0));
}

void print(const char *name, const figures &f, bool rpcs) {
  printf("  %-22s first %8.2f ms  again %8.3f ms", name, median(f.first) * 1e3,
         median(f.again) * 1e3);
  if (rpcs) printf(" (%g RPCs)", median(f.rpc_again));
  printf("  browse 200 listings %8.2f ms", median(f.browse) * 1e3);
  if (rpcs) printf(" (%g RPCs)", median(f.rpc_browse));
  printf("  heap/entry %6.0f B\n", f.heap_per_entry);
}

} // namespace

int main(int argc, char **argv) {
  config c;
  kvbench::parse_options(argc, argv,
                         {
                             kvbench::opt("--host", c.host),
                             kvbench::opt("--export", c.exp),
                             kvbench::opt("--dir", c.dir),
                             kvbench::opt("--browse", c.browse),
                             kvbench::opt("--nfsport", c.nfs_port),
                             kvbench::opt("--mountport", c.mount_port),
                             kvbench::opt("--control", c.control),
                             kvbench::opt("--rounds", c.rounds),
                             kvbench::opt("--relists", c.relists),
                             kvbench::opt("--passes", c.passes),
                         });
  if (c.exp.empty())
    die("usage",
        "kvnfsc_dircache_bench --export PATH [--host H] [--dir D] [--browse D]"
        " [--nfsport P --mountport P --control P] [--rounds N] [--relists N] [--passes N]");
  relay r(c.control);
  // Direct: 0 ms; through the relay: a 4 ms round trip.
  for (int rtt : {c.control ? 4 : 0}) {
    if (c.control) r.rtt(rtt);
    figures mine, mine_nolc, theirs;
    size_t want = 0;
    for (int round = 0; round < c.rounds; round++) {
      for (int turn = 0; turn < 3; turn++) {
        // Rotates the start: round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. Each client lives in
        // its own block, so it is gone before the next one measures the heap.
        const int who = (round + turn) % 3;
        size_t n = 0;
        if (who == 0) {
          ours cl(c, true);
          round_of(cl, c, mine, &n);
        } else if (who == 1) {
          ours cl(c, false);
          round_of(cl, c, mine_nolc, &n);
        } else {
          peer cl(c);
          round_of(cl, c, theirs, &n);
        }
        // The first client's count becomes the reference for every later turn and round; 0 means
        // not set yet.
        if (!want) want = n;
        if (n != want) die("entries differ between clients", std::to_string(n).c_str());
      }
    }
    printf("round trip %d ms (%s), %zu entries in %s, medians of %d rounds x %d relists:\n", rtt,
           c.control ? "through kvrelay" : "direct", want, c.dir.c_str(), c.rounds, c.relists);
    print("ours (lookup cache on)", mine, true);
    print("ours (lookup cache off)", mine_nolc, true);
    print("libnfs (dircache on)", theirs, false);
    // Ours enters the ratios with its lookup cache on; a value below 1 means ours took less time.
    const double a = median(mine.again), b = median(theirs.again);
    printf("  again ratio ours/libnfs %.3f; browse ratio %.3f\n", b > 0 ? a / b : 0,
           median(theirs.browse) > 0 ? median(mine.browse) / median(theirs.browse) : 0);
    fflush(stdout);
  }
  return 0;
}
