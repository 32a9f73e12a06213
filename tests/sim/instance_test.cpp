// Simulated server instances: each answers from its own tree, switches, counters and v4
// state; one instance answers many threads at once, each through its own transport
// record, with every reply right and every counter and count switch exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_util.h"
#include "v4_util.h"

using namespace simtest;

namespace {

struct sim_free {
  void operator()(nx_sim *s) const { nx_sim_free(s); }
};
using sim_ptr = std::unique_ptr<nx_sim, sim_free>;

struct tx_free {
  void operator()(nx_tx *t) const { t->destroy(t); }
};
using tx_ptr = std::unique_ptr<nx_tx, tx_free>;

// One call through a transport record as the engine makes it: rc, and the reply bytes.
struct answered {
  int rc = TX_OK;
  bool refused = false;
  bytes rep;
};

answered send(nx_tx *t, int port, const bytes &req) {
  nx_call c{};
  c.req.p = const_cast<unsigned char *>(req.data());
  c.req.n = req.size();
  nx_xfer x = nx_xfer_to("sim", port, 0, 1000);
  answered a;
  a.rc = t->call(t, &x, &c);
  a.refused = x.refused != 0;
  if (c.rep.p) a.rep.assign(c.rep.p, c.rep.p + c.rep.n);
  nbuf_free(&c.rep);
  return a;
}

// k calls in one batch through the record's callv.
std::vector<answered> send_batch(nx_tx *t, const std::vector<bytes> &reqs) {
  std::vector<nx_call> c(reqs.size());
  for (size_t i = 0; i < reqs.size(); i++) {
    c[i].req.p = const_cast<unsigned char *>(reqs[i].data());
    c[i].req.n = reqs[i].size();
  }
  nx_xfer x = nx_xfer_to("sim", NX_FAKE_NFS_PORT, 0, 1000);
  const int rc = t->callv(t, &x, c.data(), static_cast<int>(c.size()));
  std::vector<answered> out(reqs.size());
  for (size_t i = 0; i < reqs.size(); i++) {
    out[i].rc = rc;
    if (c[i].rep.p) out[i].rep.assign(c[i].rep.p, c[i].rep.p + c[i].rep.n);
    nbuf_free(&c[i].rep);
  }
  return out;
}

// Threads wait at the gate until all are made, so that their calls overlap.
struct gate {
  std::atomic<bool> open{false};
  void wait() const {
    while (!open.load())
      std::this_thread::yield();
  }
};

bytes fh_of(nx_sim *s, const fnode *n) {
  unsigned char h[NX_FAKE_FH_LEN];
  nx_sim_fh(s, n, h);
  return bytes(h, h + sizeof h);
}

// The node at a path of names below export `ex` of an instance ("" its root).
const fnode *node_in(nx_sim *s, int ex, const std::string &path) {
  const fserver *F = nx_sim_state(s);
  if (ex >= F->nex) return nullptr;
  const fnode *n = F->ex[ex].root;
  size_t pos = 0;
  while (n && pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(pos, slash - pos);
    pos = slash + 1;
    const fnode *next = nullptr;
    for (int i = 0; i < n->nkids && !next; i++)
      if (name_of(n->kids[i]) == part) next = n->kids[i];
    n = next;
  }
  return n;
}

bytes nfs_call(uint32_t xid, uint32_t proc, const bytes &fh, const bytes &args = {}) {
  xb a;
  a.opaque(fh.data(), fh.size()).raw(args);
  return rpc_call(xid, PROG_NFS, 3, proc, a.get());
}

bytes lookup_args(const std::string &name) {
  xb a;
  a.opaque(name);
  return a.get();
}

bytes read_args(uint64_t off, uint32_t count) {
  xb a;
  a.u64(off).u32(count);
  return a.get();
}

bytes readdir_args(uint64_t cookie) {
  xb a;
  a.u64(cookie).u64(0).u32(65536);
  return a.get();
}

// The head of an accepted NFS v3 reply: its nfsstat3, the decoder left after it.
uint32_t nfs_status(reply &r, uint32_t xid) {
  expect_accepted(r, xid, ACCEPT_SUCCESS);
  return r.u32();
}

struct listing {
  std::vector<std::string> names;
  std::vector<uint64_t> ids, cookies;
  bool eof = false;
};

// READDIR's result after a successful status: directory attributes, verifier, entries.
listing read_listing(reply &r) {
  listing l;
  if (r.u32() == 1) (void)read_fattr(r);
  (void)r.fixed(8);
  while (r.ok() && r.u32() == 1) {
    l.ids.push_back(r.u64());
    l.names.push_back(r.opaque());
    l.cookies.push_back(r.u64());
  }
  l.eof = r.u32() != 0;
  return l;
}

// ---- two instances ------------------------------------------------------------

// Two trees alike in shape (so the same file ids name different files in each) and
// different in everything a mixed-up answer would show.
constexpr const char *kTreeA = R"({"exports":[
    {"path":"/x","root":[{"name":"f","text":"alpha file of server A"},
                         {"name":"d","children":[],"generate":30,"prefix":"a"}]},
    {"path":"/a/deep","root":[]}]})";
constexpr const char *kTreeB = R"({"exports":[
    {"path":"/x","root":[{"name":"f","text":"bravo: the file that server B holds"},
                         {"name":"d","children":[],"generate":40,"prefix":"b"}]},
    {"path":"/b","root":[]}]})";

// What one instance must answer, and what its thread sent and saw.
struct expect_of {
  nx_sim *s;
  std::string text;                     // contents of /x/f
  std::string prefix;                   // of the generated names in /x/d
  int kids;                             // entries in /x/d
  int page;                             // entries per READDIR page
  std::vector<std::string> pseudo_root; // names at the v4 pseudo root
  bytes root_fh, f_fh, d_fh;
  int64_t sent[32] = {};
  int64_t sent4_putroot = 0;
  int delayed = 0; // jukebox replies (v3 JUKEBOX, v4 DELAY)
  uint64_t clientid = 0;
};

// A call sent again while the instance's jukebox switch delays it.
template <class F> void until_not_delayed(expect_of &w, uint32_t proc, F &&attempt) {
  for (int i = 0; i < 1000; i++) {
    w.sent[proc]++;
    if (attempt()) return;
    w.delayed++;
  }
  ADD_FAILURE() << "still delayed after 1000 calls";
}

// Rounds of MOUNT, LOOKUP, READ, READDIR (all pages), GETATTR and a v4 listing of the
// pseudo root against one instance, every answer held to that instance's tree.
void serve_rounds(expect_of &w, int rounds) {
  tx_ptr t(nx_tx_sim(w.s));
  ASSERT_NE(t, nullptr);
  uint32_t xid = 1;
  for (int r = 0; r < rounds; r++) {
    xb m;
    m.opaque("/x");
    answered mnt =
        send(t.get(), NX_FAKE_MOUNT_PORT, rpc_call(xid, PROG_MOUNT, 3, MNT3_MNT, m.get()));
    ASSERT_EQ(mnt.rc, TX_OK);
    reply mr(mnt.rep);
    expect_accepted(mr, xid++, ACCEPT_SUCCESS);
    EXPECT_EQ(mr.u32(), MNT3_OK);
    EXPECT_EQ(mr.fixed(4 + NX_FAKE_FH_LEN), cat(bytes{0, 0, 0, 16}, w.root_fh));

    until_not_delayed(w, NFS3_LOOKUP, [&] {
      const uint32_t id = xid++;
      answered a =
          send(t.get(), NX_FAKE_NFS_PORT, nfs_call(id, NFS3_LOOKUP, w.root_fh, lookup_args("f")));
      reply p(a.rep);
      const uint32_t st = nfs_status(p, id);
      if (st == NFS3ERR_JUKEBOX) return false;
      EXPECT_EQ(st, NFS3_OK);
      EXPECT_EQ(p.fixed(4 + NX_FAKE_FH_LEN), cat(bytes{0, 0, 0, 16}, w.f_fh));
      EXPECT_EQ(p.u32(), 1u);
      EXPECT_EQ(read_fattr(p).size, w.text.size());
      return true;
    });
    until_not_delayed(w, NFS3_READ, [&] {
      const uint32_t id = xid++;
      answered a =
          send(t.get(), NX_FAKE_NFS_PORT, nfs_call(id, NFS3_READ, w.f_fh, read_args(0, 4096)));
      reply p(a.rep);
      const uint32_t st = nfs_status(p, id);
      if (st == NFS3ERR_JUKEBOX) return false;
      EXPECT_EQ(st, NFS3_OK);
      EXPECT_EQ(p.u32(), 1u);
      (void)read_fattr(p);
      EXPECT_EQ(p.u32(), w.text.size());
      EXPECT_EQ(p.u32(), 1u); // eof
      EXPECT_EQ(p.opaque(), w.text);
      return true;
    });
    std::vector<std::string> names;
    uint64_t cookie = 0;
    for (bool eof = false; !eof && names.size() < 200;) {
      until_not_delayed(w, NFS3_READDIR, [&] {
        const uint32_t id = xid++;
        answered a = send(t.get(), NX_FAKE_NFS_PORT,
                          nfs_call(id, NFS3_READDIR, w.d_fh, readdir_args(cookie)));
        reply p(a.rep);
        const uint32_t st = nfs_status(p, id);
        if (st == NFS3ERR_JUKEBOX) return false;
        EXPECT_EQ(st, NFS3_OK);
        listing l = read_listing(p);
        EXPECT_TRUE(l.eof || static_cast<int>(l.names.size()) == w.page);
        names.insert(names.end(), l.names.begin(), l.names.end());
        if (!l.cookies.empty()) cookie = l.cookies.back();
        eof = l.eof || l.names.empty();
        return true;
      });
    }
    ASSERT_EQ(names.size(), static_cast<size_t>(w.kids) + 2);
    for (int k = 0; k < w.kids; k++) {
      char want[32];
      snprintf(want, sizeof want, "%s%06d.bin", w.prefix.c_str(), k);
      EXPECT_EQ(names[static_cast<size_t>(k) + 2], want);
    }
    until_not_delayed(w, NFS3_GETATTR, [&] {
      const uint32_t id = xid++;
      answered a = send(t.get(), NX_FAKE_NFS_PORT, nfs_call(id, NFS3_GETATTR, w.d_fh));
      reply p(a.rep);
      const uint32_t st = nfs_status(p, id);
      if (st == NFS3ERR_JUKEBOX) return false;
      EXPECT_EQ(st, NFS3_OK);
      EXPECT_EQ(read_fattr(p).type, static_cast<uint32_t>(NF3DIR));
      return true;
    });
    // The v4 pseudo root lists this instance's export paths.
    bool listed = false;
    for (int i = 0; i < 1000 && !listed; i++) {
      w.sent4_putroot++;
      compound4 c;
      c.putrootfh().readdir(0, bytes(8, 0), 0, 8192, {FATTR4_TYPE});
      const uint32_t id = xid++;
      answered a = send(t.get(), NX_FAKE_NFS_PORT, c.call(id));
      compound_res res = decode4(a.rep, id);
      if (res.status == NFS4ERR_DELAY) {
        w.delayed++;
        continue;
      }
      ASSERT_EQ(res.status, NFS4_OK);
      std::vector<std::string> got;
      for (const entry4 &e : res.last().entries)
        got.push_back(e.name);
      EXPECT_EQ(got, w.pseudo_root);
      listed = true;
    }
    if (r == 0) {
      compound4 c;
      c.setclientid(bytes(8, 7), "client of " + w.prefix);
      const uint32_t id = xid++;
      compound_res res = decode4(send(t.get(), NX_FAKE_NFS_PORT, c.call(id)).rep, id);
      if (res.status == NFS4_OK) w.clientid = res.last().clientid;
      EXPECT_EQ(res.status, NFS4_OK);
    }
  }
}

TEST(SimInstances, TwoInstancesNeverMixFilesHandlesCountersOrSwitches) {
  sim_ptr a(nx_sim_new()), b(nx_sim_new());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(nx_sim_loaded(a.get()), 0);
  ASSERT_EQ(nx_sim_load(a.get(), kTreeA), 0);
  ASSERT_EQ(nx_sim_load(b.get(), kTreeB), 0);
  // The process-wide instance holds a third tree and is never called here.
  ASSERT_EQ(nx_fake_load(kTreeA), 0);
  for (nx_sim *s : {a.get(), b.get()})
    ASSERT_EQ(nx_sim_fault(s, "v4", 1), 0);
  // Switches of one instance only: A delays its first 25 calls and pages by 7, B gives
  // handles of another generation.
  ASSERT_EQ(nx_sim_fault(a.get(), "jukebox", 25), 0);
  ASSERT_EQ(nx_sim_fault(a.get(), "page", 7), 0);
  ASSERT_EQ(nx_sim_fault(b.get(), "fh_epoch", 3), 0);

  expect_of wa{a.get(), "alpha file of server A", "a", 30, 7, {"x", "a"}};
  expect_of wb{b.get(), "bravo: the file that server B holds", "b", 40, 50, {"x", "b"}};
  for (expect_of *w : {&wa, &wb}) {
    w->root_fh = fh_of(w->s, node_in(w->s, 0, ""));
    w->f_fh = fh_of(w->s, node_in(w->s, 0, "f"));
    w->d_fh = fh_of(w->s, node_in(w->s, 0, "d"));
  }
  // Same file ids, different generations: the handles differ only in that byte.
  EXPECT_EQ(node_in(a.get(), 0, "f")->fileid, node_in(b.get(), 0, "f")->fileid);
  EXPECT_NE(wa.f_fh, wb.f_fh);

  constexpr int kRounds = 300;
  gate g;
  std::thread ta([&] {
    g.wait();
    serve_rounds(wa, kRounds);
  });
  std::thread tb([&] {
    g.wait();
    serve_rounds(wb, kRounds);
  });
  g.open = true;
  ta.join();
  tb.join();

  EXPECT_EQ(wa.delayed, 25);
  EXPECT_EQ(wb.delayed, 0);
  EXPECT_EQ(nx_sim_state(a.get())->jukebox, 0);
  for (expect_of *w : {&wa, &wb}) {
    SCOPED_TRACE(w->prefix);
    for (uint32_t proc : {NFS3_GETATTR, NFS3_LOOKUP, NFS3_READ, NFS3_READDIR, NFS3_READDIRPLUS})
      EXPECT_EQ(nx_sim_count(w->s, PROG_NFS, static_cast<int>(proc)), w->sent[proc]) << proc;
    EXPECT_EQ(nx_sim_count(w->s, PROG_MOUNT, MNT3_MNT), kRounds);
    EXPECT_EQ(nx_sim_count4(w->s, OP4_PUTROOTFH), w->sent4_putroot);
    EXPECT_EQ(nx_sim_count4(w->s, OP4_SETCLIENTID), 1);
    // Each instance numbers its own v4 clients from the first serial.
    EXPECT_EQ(w->clientid & 0xFFFFFFFFu, 1u);
  }
  EXPECT_EQ(wb.clientid >> 32, 3u); // the generation of B's handles
  for (uint32_t proc : {NFS3_GETATTR, NFS3_LOOKUP, NFS3_READ, NFS3_READDIR})
    EXPECT_EQ(nx_fake_count(PROG_NFS, static_cast<int>(proc)), 0) << proc;
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, MNT3_MNT), 0);

  // A handle of one instance names nothing in the other.
  tx_ptr tb_tx(nx_tx_sim(b.get()));
  reply p(send(tb_tx.get(), NX_FAKE_NFS_PORT, nfs_call(9, NFS3_GETATTR, wa.f_fh)).rep);
  EXPECT_EQ(nfs_status(p, 9), NFS3ERR_STALE);
}

// The instance forms of load and the edits act on their instance only; the nx_fake_*
// forms act on the process-wide instance, nx_fake_sim().
TEST(SimInstances, EditsAndLoadsActOnTheirOwnInstance) {
  constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[
      {"name":"d","children":[{"name":"f","size":10},{"name":"g","size":20}]}]}]})";
  sim_ptr s(nx_sim_new());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(nx_fake_load(kTree), 0);
  ASSERT_EQ(nx_sim_load(s.get(), kTree), 0);
  EXPECT_EQ(nx_sim_state(nx_fake_sim()), nx_fake_state());
  EXPECT_NE(nx_sim_state(s.get()), nx_fake_state());

  struct edit {
    const char *what;
    int (*on)(nx_sim *);
    const char *gone, *there; // paths below /e that must be missing and present after it
  } edits[] = {
      {"add", [](nx_sim *x) { return nx_sim_add(x, "/e/d", R"({"name":"h","size":5})"); }, nullptr,
       "d/h"},
      {"remove", [](nx_sim *x) { return nx_sim_remove(x, "/e/d/f"); }, "d/f", "d/g"},
      {"rename", [](nx_sim *x) { return nx_sim_rename(x, "/e/d/g", "g2"); }, "d/g", "d/g2"},
  };
  for (const edit &e : edits) {
    SCOPED_TRACE(e.what);
    ASSERT_EQ(e.on(s.get()), 0);
    if (e.gone) EXPECT_EQ(node_in(s.get(), 0, e.gone), nullptr);
    EXPECT_NE(node_in(s.get(), 0, e.there), nullptr);
    // The process-wide tree is as loaded.
    EXPECT_NE(node_at(0, "d/f"), nullptr);
    EXPECT_NE(node_at(0, "d/g"), nullptr);
    EXPECT_EQ(node_at(0, "d/h"), nullptr);
  }
  ASSERT_EQ(nx_sim_set_attrs(s.get(), "/e/d/h", 111, 2, 333, 4, 77), 0);
  EXPECT_EQ(node_in(s.get(), 0, "d/h")->size, 77u);
  EXPECT_EQ(node_in(s.get(), 0, "d/h")->mtime, 111u);

  // And the other way round: a process-wide edit leaves the instance alone.
  ASSERT_EQ(nx_fake_remove("/e/d/g"), 0);
  EXPECT_NE(node_in(s.get(), 0, "d/g2"), nullptr);
  const fnode *h = node_in(s.get(), 0, "d/h");
  EXPECT_EQ(nx_sim_by_fh(s.get(), fh_of(s.get(), h).data(), NX_FAKE_FH_LEN), h);
  EXPECT_EQ(nx_fake_by_fh(fh_of(s.get(), h).data(), NX_FAKE_FH_LEN), nullptr);

  // A document that is refused leaves the instance empty and refusing calls.
  EXPECT_EQ(nx_sim_load(s.get(), "not json"), -1);
  EXPECT_EQ(nx_sim_loaded(s.get()), 0);
  EXPECT_EQ(nx_fake_loaded(), 1);
  nbuf rep{};
  const bytes req = rpc_call(1, PROG_PMAP, 2, 0);
  EXPECT_EQ(nx_sim_handle(s.get(), NX_FAKE_PMAP_PORT, 0, req.data(), req.size(), &rep), -1);
  EXPECT_EQ(nx_fake_handle(NX_FAKE_PMAP_PORT, 0, req.data(), req.size(), &rep), 0);
  nbuf_free(&rep);
  nx_sim_free(nullptr);
  nx_sim_free(nx_fake_sim()); // not freed: it still answers
  EXPECT_EQ(nx_fake_loaded(), 1);
  EXPECT_EQ(nx_fake_handle(NX_FAKE_PMAP_PORT, 0, req.data(), req.size(), &rep), 0);
  nbuf_free(&rep);
}

// ---- one instance, many threads ---------------------------------------------------

constexpr const char *kBusyTree = R"({"exports":[{"path":"/e","root":[
    {"name":"big","size":400000},
    {"name":"d","children":[],"generate":200},
    {"name":"scratch","children":[]}]}]})";

constexpr int kThreads = 8;

TEST(SimInstances, EightThreadsOnOneInstanceGetRightRepliesAndExactCounters) {
  sim_ptr s(nx_sim_new());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(nx_sim_load(s.get(), kBusyTree), 0);
  const fnode *big = node_in(s.get(), 0, "big");
  const fnode *d = node_in(s.get(), 0, "d");
  ASSERT_NE(big, nullptr);
  ASSERT_NE(d, nullptr);
  const bytes big_fh = fh_of(s.get(), big), d_fh = fh_of(s.get(), d);
  const uint64_t big_id = big->fileid;
  std::vector<uint64_t> kid_ids;
  for (int i = 0; i < d->nkids; i++)
    kid_ids.push_back(d->kids[i]->fileid);
  auto kid_name = [](int i) {
    char n[32];
    snprintf(n, sizeof n, "f%06d.bin", i);
    return std::string(n);
  };

  constexpr int kRounds = 150;
  std::atomic<int> running{kThreads};
  // Counts a sending thread out on every way out of it, a failed assertion included.
  struct done_guard {
    std::atomic<int> &n;
    ~done_guard() { n--; }
  };
  int64_t sent[kThreads][32] = {};
  std::vector<std::thread> threads;
  gate g;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      done_guard done{running};
      g.wait();
      tx_ptr tx(nx_tx_sim(s.get()));
      if (!tx) {
        ADD_FAILURE() << "no transport";
        return;
      }
      uint32_t xid = static_cast<uint32_t>(t) << 24;
      for (int r = 0; r < kRounds; r++) {
        const int i = (t * 37 + r * 11) % 200;
        // LOOKUP of a child, then GETATTR of the handle it gave.
        uint32_t id = ++xid;
        reply lp(send(tx.get(), NX_FAKE_NFS_PORT,
                      nfs_call(id, NFS3_LOOKUP, d_fh, lookup_args(kid_name(i))))
                     .rep);
        sent[t][NFS3_LOOKUP]++;
        ASSERT_EQ(nfs_status(lp, id), NFS3_OK);
        const bytes kid_fh = lp.fixed(4 + NX_FAKE_FH_LEN);
        ASSERT_EQ(kid_fh.size(), 4 + NX_FAKE_FH_LEN);
        ASSERT_EQ(lp.u32(), 1u);
        fattr la = read_fattr(lp);
        EXPECT_EQ(la.fileid, kid_ids[static_cast<size_t>(i)]);
        EXPECT_EQ(la.size, static_cast<uint64_t>(i));
        id = ++xid;
        reply gp(send(tx.get(), NX_FAKE_NFS_PORT,
                      nfs_call(id, NFS3_GETATTR, bytes(kid_fh.begin() + 4, kid_fh.end())))
                     .rep);
        sent[t][NFS3_GETATTR]++;
        ASSERT_EQ(nfs_status(gp, id), NFS3_OK);
        fattr ga = read_fattr(gp);
        EXPECT_EQ(ga.fileid, la.fileid);
        EXPECT_EQ(ga.size, la.size);
        // Two READs of the big file in one batch, at offsets of this thread and round.
        const uint64_t off[2] = {static_cast<uint64_t>(t) * 40000 + static_cast<uint64_t>(r) * 257,
                                 static_cast<uint64_t>(r) * 2003};
        const uint32_t ids[2] = {++xid, ++xid};
        std::vector<answered> reads =
            send_batch(tx.get(), {nfs_call(ids[0], NFS3_READ, big_fh, read_args(off[0], 1000)),
                                  nfs_call(ids[1], NFS3_READ, big_fh, read_args(off[1], 1000))});
        sent[t][NFS3_READ] += 2;
        for (int k = 0; k < 2; k++) {
          ASSERT_EQ(reads[static_cast<size_t>(k)].rc, TX_OK);
          reply rp(reads[static_cast<size_t>(k)].rep);
          ASSERT_EQ(nfs_status(rp, ids[k]), NFS3_OK);
          ASSERT_EQ(rp.u32(), 1u);
          EXPECT_EQ(read_fattr(rp).fileid, big_id);
          ASSERT_EQ(rp.u32(), 1000u);
          EXPECT_EQ(rp.u32(), 0u);
          const std::string data = rp.opaque();
          ASSERT_EQ(data.size(), 1000u);
          for (size_t b = 0; b < data.size(); b++)
            if (static_cast<unsigned char>(data[b]) != rule_byte(big_id, off[k] + b)) {
              ADD_FAILURE() << "byte " << off[k] + b << " of big";
              break;
            }
        }
        // A READDIR page that starts at child i (cookie 2 + i): consecutive children.
        id = ++xid;
        reply dp(send(tx.get(), NX_FAKE_NFS_PORT,
                      nfs_call(id, NFS3_READDIR, d_fh, readdir_args(2 + static_cast<uint64_t>(i))))
                     .rep);
        sent[t][NFS3_READDIR]++;
        ASSERT_EQ(nfs_status(dp, id), NFS3_OK);
        listing l = read_listing(dp);
        ASSERT_FALSE(l.names.empty());
        // The page size changes under the calls (20 or 50): each page is one of them.
        const size_t left = static_cast<size_t>(200 - i);
        EXPECT_TRUE(l.names.size() == std::min<size_t>(20, left) ||
                    l.names.size() == std::min<size_t>(50, left))
            << l.names.size();
        for (size_t k = 0; k < l.names.size(); k++) {
          EXPECT_EQ(l.names[k], kid_name(i + static_cast<int>(k)));
          EXPECT_EQ(l.ids[k], kid_ids[static_cast<size_t>(i) + k]);
          EXPECT_EQ(l.cookies[k], 2 + static_cast<uint64_t>(i) + k + 1);
        }
        EXPECT_EQ(l.eof, i + static_cast<int>(l.names.size()) == 200);
      }
    });
  }
  // Meanwhile switches, counters and edits of the same instance from one more thread.
  int64_t last_reads = 0;
  bool monotonic = true;
  int edits = 0, failed = 0;
  g.open = true;
  while (running.load() > 0) {
    failed += nx_sim_fault(s.get(), "page", edits % 2 ? 20 : 50) != 0;
    const int64_t reads = nx_sim_count(s.get(), PROG_NFS, NFS3_READ);
    monotonic = monotonic && reads >= last_reads;
    last_reads = reads;
    failed += nx_sim_add(s.get(), "/e/scratch", R"({"name":"n","size":1})") != 0;
    failed += nx_sim_remove(s.get(), "/e/scratch/n") != 0;
    edits++;
  }
  for (std::thread &th : threads)
    th.join();
  EXPECT_TRUE(monotonic);
  EXPECT_GT(edits, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(node_in(s.get(), 0, "scratch")->nkids, 0);

  int64_t total = 0;
  for (uint32_t proc = 0; proc < 32; proc++) {
    int64_t want = 0;
    for (auto &row : sent)
      want += row[proc];
    EXPECT_EQ(nx_sim_count(s.get(), PROG_NFS, static_cast<int>(proc)), want)
        << "procedure " << proc;
    total += want;
  }
  EXPECT_EQ(total, int64_t{kThreads} * kRounds * 5);
}

// A count switch set to N is used up by exactly N calls however many threads send them.
TEST(SimInstances, CountSwitchesAreUsedUpExactlyUnderEightThreads) {
  constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[{"name":"f","size":5000}]}]})";
  enum kind { v3_getattr, v3_read, v4_read };
  struct row {
    const char *sw;
    kind call;
    bool counted; // whether the calls it acts on reach the counters
  } rows[] = {
      {"drop", v3_getattr, false},   {"jukebox", v3_getattr, true}, {"stale", v3_read, true},
      {"garbage", v3_getattr, true}, {"jukebox", v4_read, true},    {"v4_grace", v4_read, true},
  };
  constexpr int kCount = 97, kPerThread = 40;
  for (const row &w : rows) {
    SCOPED_TRACE(std::string(w.sw) + (w.call == v4_read ? " over v4" : ""));
    sim_ptr s(nx_sim_new());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(nx_sim_load(s.get(), kTree), 0);
    ASSERT_EQ(nx_sim_fault(s.get(), "v4", 1), 0);
    ASSERT_EQ(nx_sim_fault(s.get(), w.sw, kCount), 0);
    const bytes fh = fh_of(s.get(), node_in(s.get(), 0, "f"));
    std::atomic<int> hits{0}, fine{0};
    std::vector<std::thread> threads;
    gate g;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        g.wait();
        tx_ptr tx(nx_tx_sim(s.get()));
        for (int k = 0; k < kPerThread; k++) {
          const uint32_t id = static_cast<uint32_t>(t * 1000 + k);
          bytes req;
          if (w.call == v4_read) {
            compound4 c;
            c.putfh(fh).read(stateid4::anonymous(), 0, 100);
            req = c.call(id);
          } else if (w.call == v3_read) {
            req = nfs_call(id, NFS3_READ, fh, read_args(0, 100));
          } else {
            req = nfs_call(id, NFS3_GETATTR, fh);
          }
          answered a = send(tx.get(), NX_FAKE_NFS_PORT, req);
          bool hit = false, ok = false;
          if (a.rc != TX_OK) {
            hit = a.refused && std::string(w.sw) == "drop";
          } else if (a.rep == bytes{0, 0, 'g', 'a', 'r', 'b', 'a', 'g', 'e'}) {
            hit = std::string(w.sw) == "garbage";
          } else if (w.call == v4_read) {
            compound_res res = decode4(a.rep, id);
            ok = res.status == NFS4_OK;
            hit = res.status == (std::string(w.sw) == "jukebox" ? NFS4ERR_DELAY : NFS4ERR_GRACE);
          } else {
            reply p(a.rep);
            const uint32_t st = nfs_status(p, id);
            ok = st == NFS3_OK;
            hit = st == (std::string(w.sw) == "stale" ? NFS3ERR_STALE : NFS3ERR_JUKEBOX);
          }
          if (hit) hits++;
          if (ok) fine++;
        }
      });
    }
    g.open = true;
    for (std::thread &th : threads)
      th.join();
    constexpr int kSent = kThreads * kPerThread;
    EXPECT_EQ(hits.load(), kCount);
    EXPECT_EQ(fine.load(), kSent - kCount);
    const fserver *F = nx_sim_state(s.get());
    EXPECT_EQ(F->drop + F->jukebox + F->stale + F->garbage + F->v4_grace, 0);
    const int64_t counted = w.call == v4_read   ? nx_sim_count4(s.get(), NFSPROC4_COMPOUND)
                            : w.call == v3_read ? nx_sim_count(s.get(), PROG_NFS, NFS3_READ)
                                                : nx_sim_count(s.get(), PROG_NFS, NFS3_GETATTR);
    EXPECT_EQ(counted, w.counted ? kSent : kSent - kCount);
  }
}

} // namespace
