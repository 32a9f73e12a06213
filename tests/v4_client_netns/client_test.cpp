// The client core over NFS v4.0 against nfs-ganesha serving Protocols = 4 only, in a
// network namespace of the test's own (tests/netns/real_host.sh: a private rpcbind, /run
// and /var/lib/nfs): connect straight to 2049, the export found as a junction of the
// pseudo-filesystem, listings with attributes, reads byte-exact against the files, a
// link, an error by operation, and "auto" falling back to v4 because no MOUNT is
// registered; and read-ahead over v4 through the fault relay (tools/kvrelay) with a round
// trip, a rate cap and its bottleneck queue: streams, a scrub, an index read first with a
// hint, and a reset of the connections, each byte-exact against the files.
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/client.h"
#include "common/relay.h"
#include "common/serve_proc.h"
#include "common/shell.h"
#include "netns/lab.h"
#include "netns/real_host.h"

namespace {

constexpr const char *kPseudo = "/export/media";

bool write_tree(const std::string &root) {
  std::string cmd =
      "set -e; mkdir -p '" + root + "/sub'; cd '" + root +
      "';"
      " printf 'hello over v4\\n' > notes.txt; : > empty.txt; ln -s notes.txt link;"
      " printf 'inside\\n' > sub/inner.txt; head -c 3000017 /dev/urandom > big.bin;"
      " chmod 0644 notes.txt empty.txt sub/inner.txt big.bin;"
      " mkdir many; i=0; while [ $i -lt 300 ]; do"
      "  f=$(printf 'many/f%06d.bin' $i); truncate -s $i $f; chmod 0644 $f; i=$((i + 1));"
      " done; chmod 0755 . sub many";
  return kvshell::run(cmd + " 2>&1").status == 0;
}

// The socket transport, counting the READ data it received straight into the caller's
// buffer (a call's sink) and the replies to calls with a sink that it could not.
struct sink_counting_tx {
  nx_tx outer{};
  nx_tx *inner = nx_tx_sockets();
  uint64_t sunk_bytes = 0;
  int whole = 0;

  sink_counting_tx() {
    outer.ctx = this;
    outer.call = [](nx_tx *t, nx_xfer *x, nx_call *c) { return self(t)->callv(x, c, 1); };
    outer.callv = [](nx_tx *t, nx_xfer *x, nx_call *c, int k) { return self(t)->callv(x, c, k); };
    outer.reset = [](nx_tx *t) { self(t)->inner->reset(self(t)->inner); };
    outer.destroy = [](nx_tx *) {};
    outer.send_calls = [](nx_tx *t, nx_xfer *x, nx_call *c, int k) {
      return self(t)->inner->send_calls(self(t)->inner, x, c, k);
    };
    outer.collect = [](nx_tx *t, nx_xfer *x, nx_call *c, int k) {
      const int r = self(t)->inner->collect(self(t)->inner, x, c, k);
      if (r >= 0) self(t)->note(c[r]);
      return r;
    };
    outer.drop_lane = [](nx_tx *t, int lane) { self(t)->inner->drop_lane(self(t)->inner, lane); };
  }
  ~sink_counting_tx() { inner->destroy(inner); }
  sink_counting_tx(const sink_counting_tx &) = delete;
  sink_counting_tx &operator=(const sink_counting_tx &) = delete;
  static sink_counting_tx *self(nx_tx *t) { return static_cast<sink_counting_tx *>(t->ctx); }
  void note(const nx_call &c) {
    if (!c.sink) return;
    if (c.sunk)
      sunk_bytes += c.sunk_len;
    else
      whole++;
  }
  int callv(nx_xfer *x, nx_call *c, int k) {
    const int r = k == 1 ? inner->call(inner, x, c) : inner->callv(inner, x, c, k);
    for (int i = 0; i < k; i++)
      if (c[i].answered) note(c[i]);
    return r;
  }
};

struct session : host_session {
  using host_session::host_session;
  std::string read_all(const char *path, uint32_t chunk, int *rc) {
    nx_fh fh{};
    nx_attr a{};
    *rc = nx_resolve(&s, path, &fh, &a);
    std::string out(*rc == NX_OK ? a.size : 0, '\0');
    for (uint64_t off = 0; *rc == NX_OK && off < a.size;) {
      const int64_t got = nx_read(&s, &fh, a.size, off, &out[off], chunk, path, &fh);
      if (got <= 0) *rc = got < 0 ? static_cast<int>(got) : NX_EPROTO;
      off += got > 0 ? static_cast<uint64_t>(got) : 0;
    }
    return out;
  }
};

// nfs-ganesha with Protocols = 4 in a namespace of its own, serving the tree written by
// write_tree (and `more`, a shell command run in it after) at kPseudo.
struct v4_host {
  netns_lab lab;
  std::string dir, tree;
  serve_proc host;
  std::string error;

  ~v4_host() {
    host.stop();
    if (!dir.empty()) kvshell::run("rm -rf '" + dir + "'");
  }
  bool start(const std::string &more = "") {
    if (!lab.build_isolated()) return fail(lab.error);
    dir = std::string(KV_BINARY_DIR) + "/" + lab.prefix + "-v4c";
    tree = dir + "/tree";
    if (!write_tree(tree)) return fail("cannot write the tree");
    if (!more.empty() && kvshell::run("cd '" + tree + "' && " + more + " 2>&1").status != 0)
      return fail("cannot add to the tree");
    std::ofstream(dir + "/ganesha.conf") << ganesha_conf(4, tree, kPseudo);
    if (!start_real_host(host, lab.ns(0), dir, false)) return fail(host.seen);
    return true;
  }
  bool fail(const std::string &why) {
    error = why;
    return false;
  }
};

TEST(RealV4Client, ListsAndReadsByteExactWithoutPortmapperOrMount) {
  KV_REQUIRE_REAL_HOST();
  v4_host vh;
  ASSERT_TRUE(vh.start()) << vh.error;
  const std::string &tree = vh.tree;
  in_netns in(vh.lab.ns(0));
  ASSERT_TRUE(in.ok());

  session v4(4);
  ASSERT_EQ(v4.connect(5000), NX_OK) << v4.s.last_err;
  EXPECT_EQ(v4.s.vers, 4);
  nx_export *ex = nullptr;
  int nex = 0;
  ASSERT_EQ(nx_exports(&v4.s, &ex, &nex), NX_OK) << v4.s.last_err;
  std::set<std::string> paths;
  for (int i = 0; i < nex; i++)
    paths.insert(ex[i].path);
  nx_exports_free(ex, nex);
  EXPECT_EQ(paths, std::set<std::string>{kPseudo});
  ASSERT_EQ(nx_mount(&v4.s, kPseudo), NX_OK) << v4.s.last_err;

  nx_entry *v = nullptr;
  int n = 0, pages = 0, plus = 0;
  ASSERT_EQ(nx_list(&v4.s, "", &v, &n, &pages, &plus), NX_OK) << v4.s.last_err;
  std::set<std::string> names;
  for (int i = 0; i < n; i++) {
    names.insert(v[i].name);
    EXPECT_EQ(v[i].has_attr, 1) << v[i].name;
    EXPECT_EQ(v[i].has_fh, 1) << v[i].name;
    if (std::string(v[i].name) == "big.bin") EXPECT_EQ(v[i].a.size, 3000017u);
    if (std::string(v[i].name) == "sub") EXPECT_EQ(v[i].a.type, NF3DIR);
    if (std::string(v[i].name) == "link") EXPECT_EQ(v[i].a.type, NF3LNK);
  }
  nx_entries_free(v, n);
  EXPECT_EQ(names,
            (std::set<std::string>{"big.bin", "empty.txt", "link", "many", "notes.txt", "sub"}));
  EXPECT_EQ(plus, 1);
  ASSERT_EQ(nx_list(&v4.s, "many", &v, &n, &pages, &plus), NX_OK) << v4.s.last_err;
  ASSERT_EQ(n, 300);
  for (int i = 0; i < n; i++) {
    char want[32];
    snprintf(want, sizeof want, "f%06d.bin", i);
    EXPECT_STREQ(v[i].name, want);
    EXPECT_EQ(v[i].a.size, static_cast<uint64_t>(i)) << want;
  }
  nx_entries_free(v, n);
  std::printf("300 entries over v4: %d READDIR pages\n", pages);

  int rc = 0;
  for (uint32_t chunk : {65536u, 1000000u}) {
    const std::string got = v4.read_all("big.bin", chunk, &rc);
    ASSERT_EQ(rc, NX_OK) << v4.s.last_err;
    EXPECT_TRUE(got == kvshell::file_bytes(tree + "/big.bin")) << chunk;
  }
  EXPECT_EQ(v4.read_all("notes.txt", 4, &rc), "hello over v4\n");
  EXPECT_EQ(v4.read_all("empty.txt", 4, &rc), "");
  EXPECT_EQ(v4.read_all("sub/inner.txt", 100, &rc), "inside\n");
  char *target = nullptr;
  ASSERT_EQ(nx_readlink(&v4.s, "link", &target), NX_OK) << v4.s.last_err;
  EXPECT_STREQ(target, "notes.txt");
  free(target);
  nx_fh fh{};
  nx_attr a{};
  EXPECT_EQ(nx_resolve(&v4.s, "nope", &fh, &a), NX_ENOENT);
  EXPECT_STREQ(v4.s.last_err, "LOOKUP: NFS4ERR_NOENT");
  EXPECT_EQ(nx_resolve(&v4.s, "notes.txt/x", &fh, &a), NX_ENOTDIR);

  // Auto: the namespace's portmapper answers, with no MOUNT registered: v4, and why.
  session au(0);
  ASSERT_EQ(au.connect(5000), NX_OK) << au.s.last_err;
  EXPECT_EQ(au.s.vers, 4);
  EXPECT_NE(std::string(au.s.note).find("connected with NFS v4.0 on port 2049"), std::string::npos)
      << au.s.note;
  std::printf("auto: %s\n", au.s.note);
  // Version 3 meets the refusal it always did.
  session v3(3);
  EXPECT_EQ(nx_connect(&v3.s, "127.0.0.1", 0, 0, 5000, 0), NX_ENOPROG) << v3.s.last_err;
}

// Read-ahead over v4 through the relay in the namespace (a 1 ms delay each way, 60 MB/s
// with a 1 MiB bottleneck queue): front to back in reads of 64 KiB, 256 KiB and whole
// READs, a viewer's scrub, an index read first with a hint, and every connection reset
// in the middle of a stream; each read byte-exact against the file, and the reads of a
// stream served from the window.
TEST(RealV4Client, ReadAheadThroughTheRelayIsByteExact) {
  KV_REQUIRE_REAL_HOST();
  v4_host vh;
  ASSERT_TRUE(vh.start("head -c 25000000 /dev/urandom > film.bin && chmod 0644 film.bin"))
      << vh.error;
  const std::string film = kvshell::file_bytes(vh.tree + "/film.bin");
  ASSERT_EQ(film.size(), 25000000u);
  in_netns in(vh.lab.ns(0));
  ASSERT_TRUE(in.ok());
  kvtest::relay relay({"127.0.0.1:2049"},
                      {"--delay", "1", "--rate", "60000000", "--queue", "1048576"});
  ASSERT_TRUE(relay.ok());

  sink_counting_tx tx;
  session v4(4);
  v4.s.tx->destroy(v4.s.tx);
  v4.s.tx = &tx.outer;
  v4.s.own_tx = 0;
  v4.s.opt.fixed_nfs_port = relay.port();
  v4.s.opt.readahead = 8 << 20;
  ASSERT_EQ(v4.connect(5000), NX_OK) << v4.s.last_err;
  ASSERT_EQ(nx_mount(&v4.s, kPseudo), NX_OK) << v4.s.last_err;
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&v4.s, "film.bin", &fh, &a), NX_OK) << v4.s.last_err;
  ASSERT_EQ(a.size, film.size());
  const uint32_t rs = nx_rsize(&v4.s);
  std::string buf;
  auto read_at = [&](uint64_t off, uint32_t count) {
    buf.assign(count, '\0');
    const int64_t got = nx_read(&v4.s, &fh, a.size, off, &buf[0], count, "film.bin", &fh);
    const uint64_t want = std::min<uint64_t>(count, a.size - off);
    if (got != int64_t(want)) return ::testing::AssertionFailure() << got << " " << v4.s.last_err;
    if (buf.compare(0, want, film, off, want) != 0)
      return ::testing::AssertionFailure() << "bytes at " << off;
    return ::testing::AssertionSuccess();
  };

  for (uint32_t count : {65536u, 262144u, rs}) {
    SCOPED_TRACE(count);
    nx_ra_forget(&v4.s, &fh);
    const int64_t hits = v4.s.ra_hits, t0 = nx_now_ms();
    for (uint64_t off = 0; off < a.size; off += count)
      ASSERT_TRUE(read_at(off, count)) << off;
    const int64_t reads = int64_t((a.size + count - 1) / count);
    EXPECT_GE(v4.s.ra_hits - hits, reads - 3);
    std::printf("v4 read-ahead through the relay, reads of %u: %.1f MB/s\n", count,
                double(a.size) / 1000.0 / double(std::max<int64_t>(1, nx_now_ms() - t0)));
  }
  // The reads of whole READs at READ boundaries received the server's data in their
  // buffers: most of what the last stream read.
  EXPECT_GT(tx.sunk_bytes, a.size / 2) << tx.whole << " replies copied";
  const nx_ra_file_stats st = nx_ra_stats(&v4.s, &fh);
  EXPECT_TRUE(st.readahead);
  EXPECT_GT(st.link_mbps, 0);
  EXPECT_GT(st.rtt_ms, 0);

  // Scrub: thirty seeks, each followed by 1 MiB in 64 KiB reads.
  std::mt19937_64 rng(25);
  for (int i = 0; i < 30; i++) {
    const uint64_t at = rng() % (a.size - (1 << 20));
    for (uint64_t off = at; off < at + (1 << 20); off += 65536)
      ASSERT_TRUE(read_at(off, 65536)) << "scrub " << i << " at " << off;
  }

  // Index first: 64 KiB at the front, the last MiB asked for ahead and read, then the front.
  nx_ra_forget(&v4.s, &fh);
  ASSERT_TRUE(read_at(0, 65536));
  ASSERT_EQ(nx_ra_advise(&v4.s, &fh, a.size, a.size - (1 << 20), 1 << 20), NX_OK);
  const int64_t hits = nx_ra_stats(&v4.s, &fh).hits;
  for (uint64_t off = a.size - (1 << 20); off < a.size; off += 65536)
    ASSERT_TRUE(read_at(off, 65536)) << off;
  EXPECT_EQ(nx_ra_stats(&v4.s, &fh).hits - hits, 16);
  for (uint64_t off = 65536; off < (4 << 20); off += 65536)
    ASSERT_TRUE(read_at(off, 65536)) << off;

  // Every connection reset with the window's READs out: the stream goes on, byte-exact.
  const int64_t reconnects = v4.s.faults.reconnects;
  for (uint64_t off = 4 << 20; off < (12 << 20); off += 65536) {
    if (off == (8 << 20)) ASSERT_EQ(relay.cmd("reset"), "ok");
    ASSERT_TRUE(read_at(off, 65536)) << off;
  }
  EXPECT_GE(v4.s.faults.reconnects - reconnects, 1);
}

} // namespace
