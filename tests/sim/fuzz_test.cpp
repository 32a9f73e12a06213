// Robustness of the simulated server against any input bytes: mutated and random
// RPC calls with random switches, mutated tree documents and random bridge posts.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "sim_util.h"

using namespace simtest;

namespace {

// Feeds damaged input to the simulated server and checks what must hold for whatever bytes arrive:
// a known return code, reply bytes only when the call was answered, and the caller's XID in the
// reply. Seed builders make well-formed calls, mutate() damages copies of them, and the tests send
// those while faults are switched on and off. The server is global state, so a test loads kTree
// first and builds its seeds afterwards. The generators start from fixed seeds, which lets a
// failing run be repeated.
constexpr const char *kTree = R"({"exports":[{"path":"/e","groups":["g"],"root":[
    {"name":"d","children":[{"name":"f","size":70000},{"name":"t","text":"abc"},{"name":"l","symlink":"f"}],
     "generate":70},{"name":"x","deny":true,"children":[]},{"name":"hex:00ff"}]},{"path":"/2"}]})";

// Yields 68 calls: 3 for the portmapper, 5 for MOUNT, and 10 NFS procedures on each of 6 nodes.
// Needs kTree loaded, because the handles of its nodes are written into the calls. Procedures the
// server refuses are included, so refusals get mutated as well.
std::vector<bytes> seed_calls() {
  std::vector<bytes> v;
  auto fh_of = [](const char *p) { return node_at(0, p); };
  for (uint32_t proc : {0u, 3u, 1u}) {
    xb a;
    a.u32(PROG_NFS).u32(3).u32(6).u32(0);
    v.push_back(rpc_call(1, PROG_PMAP, 2, proc, a.get()));
  }
  for (uint32_t proc : {0u, 1u, 3u, 5u, 2u}) {
    xb a;
    a.opaque("/e");
    v.push_back(rpc_call(2, PROG_MOUNT, 3, proc, a.get()));
  }
  for (const char *p : {"", "d", "d/f", "d/t", "d/l", "x"}) {
    for (uint32_t proc : {0u, 1u, 3u, 4u, 5u, 6u, 16u, 17u, 19u, 7u}) {
      xb a;
      a.fh(fh_of(p));
      if (proc == 3) a.opaque("f");
      if (proc == 4) a.u32(0x1f);
      // The file d/f has 70000 bytes, so reading 10000 from offset 65000 crosses its end with 5000
      // left.
      if (proc == 6) a.u64(65000).u32(10000);
      // Cookie 50 resumes where a first page of 50 entries stops. READDIR (16) has a single count,
      // so the last word is surplus for it.
      if (proc == 16 || proc == 17) a.u64(50).u64(0).u32(8192).u32(65536);
      v.push_back(rpc_call(3, PROG_NFS, 3, proc, a.get()));
    }
  }
  return v;
}

// Applies one to four edits in place. The result may be empty, of unaligned length, or equal to
// the input, since one choice in six edits nothing.
void mutate(std::mt19937 &rng, bytes &b) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; i++) {
    switch (rng() % 6) {
    case 0: // flip a byte
      // The XOR value lies in 1..255, never 0, so the chosen byte really changes.
      if (!b.empty()) b[rng() % b.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
      break;
    case 1: // truncate
      if (!b.empty()) b.resize(rng() % b.size());
      break;
    case 2: // insert random bytes
      // One random value is repeated 1 to 8 times. Unless the count is a multiple of four, all
      // later XDR words shift out of alignment.
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(b.empty() ? 0 : rng() % b.size()),
               1 + rng() % 8, static_cast<unsigned char>(rng()));
      break;
    case 3: { // overwrite an aligned word with an interesting value
      // Holds sign and wrap-around edges, the NFS and MOUNT program numbers, and pairs around
      // length limits: handle_test.cpp shows 65-byte handles, 401-byte credentials and 1025-byte
      // paths being refused.
      static const uint32_t vals[] = {0,          1,          2,          3,      4,     0x7fffffff,
                                      0x80000000, 0xffffffff, 0xfffffffc, 64,     65,    400,
                                      401,        1024,       1025,       100003, 100005};
      if (b.size() >= 4) {
        size_t at = (rng() % (b.size() / 4)) * 4;
        uint32_t v = vals[rng() % (sizeof vals / sizeof vals[0])];
        // XDR words are big-endian: 1025 (0x401) is stored as 00 00 04 01.
        for (int k = 0; k < 4; k++)
          b[at + static_cast<size_t>(k)] = static_cast<unsigned char>(v >> (24 - 8 * k));
      }
      break;
    }
    case 4: // append garbage
      for (int k = static_cast<int>(rng() % 16); k > 0; k--)
        b.push_back(static_cast<unsigned char>(rng()));
      break;
    default:
      break;
    }
  }
}

// Sets all listed faults anew, so a value from an earlier round does not linger. An ASSERT failing
// here leaves only this function; the calling test goes on.
void random_switches(std::mt19937 &rng) {
  static const char *flags[] = {"noplus",    "tooweak",  "verf_change", "mount_deny",
                                "bad_count", "huge_len", "pmap_dead",   "nfs_v4_only"};
  for (const char *f : flags)
    ASSERT_EQ(nx_fake_fault(f, rng() % 4 == 0 ? 1 : 0), 0);
  static const char *counts[] = {"jukebox", "stale", "drop", "garbage"};
  // A counted fault ends up non-zero in one case out of twelve: one in eight draws a value, and
  // one draw in three is 0.
  for (const char *c : counts)
    ASSERT_EQ(nx_fake_fault(c, rng() % 8 == 0 ? static_cast<int>(rng() % 3) : 0), 0);
  // Page sizes include zero, negatives and both int limits, which must not upset the server's
  // paging arithmetic.
  static const int pages[] = {50, 0, -1, 1, 3, 200000, INT32_MAX, INT32_MIN};
  ASSERT_EQ(nx_fake_fault("page", pages[rng() % 8]), 0);
}

TEST(SimFuzz, MutatedAndRandomCallsNeverBreakTheServer) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  std::vector<bytes> seeds = seed_calls();
  std::mt19937 rng(20261222);
  const int ports[] = {111, 20048, 2049, 0, 2050};
  nbuf rep{};
  int replies = 0;
  for (int iter = 0; iter < 200000; iter++) {
    // Iteration 0 is included, so the switches are set before the first call and 400 times in all.
    if (iter % 500 == 0) random_switches(rng);
    bytes b;
    if (rng() % 10 == 0) {
      b.resize(rng() % 200);
      for (auto &c : b)
        c = static_cast<unsigned char>(rng());
    } else {
      b = seeds[rng() % seeds.size()];
      mutate(rng, b);
    }
    // Mostly the port the seed's program listens at, read from the (possibly mutated) call.
    uint32_t prog =
        b.size() >= 16 ? static_cast<uint32_t>(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15] : 0;
    int port = prog == PROG_PMAP ? 111 : prog == PROG_MOUNT ? 20048 : 2049;
    // One call in eight ignores the program and may go to a port nobody serves, such as 0 or 2050.
    if (rng() % 8 == 0) port = ports[rng() % 5];
    int rc = nx_fake_handle(port, static_cast<int>(rng() % 2), b.empty() ? nullptr : b.data(),
                            b.size(), &rep);
    ASSERT_TRUE(rc == -1 || rc == 0 || rc == 1) << rc;
    if (rc != 0) {
      // The buffer is reused across iterations, so this also catches a stale length left by the
      // previous reply.
      ASSERT_EQ(rep.n, 0u);
      continue;
    }
    ASSERT_GE(rep.n, 9u);
    replies++;
    // XDR replies are multiples of four bytes, so a length of 9 cannot be a regular one and skips
    // the checks below.
    if (rep.n == 9 && rep.p[2] == 'g') continue; // the garbage fault
    ASSERT_EQ(rep.n % 4, 0u);
    ASSERT_TRUE(std::equal(rep.p, rep.p + 4, b.begin())); // same XID
  }
  nbuf_free(&rep);
  // Without this floor the test could pass while nearly all calls were rejected at the header.
  EXPECT_GT(replies, 200000 / 4); // the mutations still reach the procedures
  std::printf("%d of 200000 mutated calls answered\n", replies);
}

// v4 COMPOUNDs of every operation the server knows, mutated, with the v4 switches and
// the v3 faults that act on v4; the state they build up (clients, owners, opens) stays
// bounded and every call gets one well-formed answer or none.
std::vector<bytes> seed_compounds() {
  std::vector<bytes> v;
  const bytes cid = {0, 0, 0, 0, 0, 0, 0, 1};
  // Client id, confirm verifier and stateid are fixed in advance, because these compounds are
  // built before any reply exists to copy them from.
  stateid4 first{1, {'O', 'P', 'N', 0, 0, 0, 0, 0, 0, 0, 0, 2}};
  std::vector<compound4> cs(12);
  cs[0].putrootfh().walk("e/d/f").getattr({0, 1, 3, 4, 8, 19, 20, 33, 36, 53, 55}).getfh();
  cs[1]
      .putrootfh()
      .walk("e/d")
      .savefh()
      .readdir(0, bytes(8), 100, 600, {1, 20})
      .restorefh()
      .lookupp();
  cs[2].putrootfh().walk("e/d/f").read(stateid4::anonymous(), 65000, 10000).access(0x3f);
  cs[3].putrootfh().walk("e/d/l").readlink().lookup("x");
  cs[4].setclientid(bytes(8, 1), "fuzz");
  cs[5].setclientid_confirm(1, cid).renew(1);
  // Seeds 4 to 8 form one life cycle: set the client id, confirm it, open, confirm the open,
  // close. They are drawn at random, so state builds up only when the draws fall in a usable
  // order.
  cs[6].putrootfh().walk("e/d").open(1, 1, 0, 1, "owner", "f").getfh();
  cs[7].putrootfh().walk("e/d/f").open_confirm(first, 2).read(stateid4{2, first.other}, 0, 100);
  cs[8].putrootfh().walk("e/d/f").close(3, stateid4{2, first.other});
  cs[9].putrootfh().walk("e/x").readdir(3, bytes(8), 0, 8192, {}).op(38).op(10044);
  // SECINFO's name argument is appended straight to the operation buffer after its opcode.
  cs[10].putpubfh().lookup("e").op(OP4_SECINFO).ops.opaque("d");
  cs[11].putrootfh().walk("e/d").open(1, 3, 0, 1, "w", "n", true);
  for (uint32_t i = 0; i < cs.size(); i++)
    v.push_back(cs[i].call(100 + i));
  return v;
}

TEST(SimFuzz, MutatedV4CompoundsNeverBreakTheServer) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  std::vector<bytes> seeds = seed_compounds();
  std::mt19937 rng(20261225);
  nbuf rep{};
  int replies = 0;
  for (int iter = 0; iter < 100000; iter++) {
    if (iter % 400 == 0) {
      // NFSv4 is switched off in about one round of sixteen, so v4 calls also meet a server that
      // does not offer it.
      ASSERT_EQ(nx_fake_fault("v4", rng() % 16 != 0), 0);
      ASSERT_EQ(nx_fake_fault("v3_off", rng() % 4 == 0), 0);
      ASSERT_EQ(nx_fake_fault("v4_anon_refused", rng() % 4 == 0), 0);
      ASSERT_EQ(nx_fake_fault("v4_grace", rng() % 8 == 0 ? static_cast<int>(rng() % 3) : 0), 0);
      ASSERT_EQ(nx_fake_fault("v4_lease_ms", rng() % 8 == 0 ? 1 : 0), 0);
      ASSERT_EQ(nx_fake_fault("fh_epoch", rng() % 16 == 0 ? 1 : 0), 0);
      ASSERT_EQ(nx_fake_fault("jukebox", rng() % 8 == 0 ? 1 : 0), 0);
      ASSERT_EQ(nx_fake_fault("stale", rng() % 8 == 0 ? 1 : 0), 0);
      static const int pages[] = {50, 0, -1, 1, 3, INT32_MAX};
      ASSERT_EQ(nx_fake_fault("page", pages[rng() % 6]), 0);
    }
    bytes b = seeds[rng() % seeds.size()];
    // A quarter of the compounds go out undamaged, which lets the stateful sequences get
    // somewhere.
    if (rng() % 4 != 0) mutate(rng, b);
    int rc = nx_fake_handle(2049, 0, b.empty() ? nullptr : b.data(), b.size(), &rep);
    ASSERT_TRUE(rc == -1 || rc == 0 || rc == 1) << rc;
    if (rc != 0) {
      ASSERT_EQ(rep.n, 0u);
      continue;
    }
    replies++;
    ASSERT_EQ(rep.n % 4, 0u);
    // Caps a reply at 5 MiB (5242880 bytes), however large the counts in a mutated call are.
    ASSERT_LE(rep.n, size_t{5} << 20);
    ASSERT_TRUE(std::equal(rep.p, rep.p + 4, b.begin())); // same XID
  }
  nbuf_free(&rep);
  EXPECT_GT(replies, 100000 / 2);
  std::printf("%d of 100000 mutated COMPOUNDs answered\n", replies);
}

TEST(SimFuzz, MutatedTreeDocumentsLoadOrFailCleanly) {
  const std::string base = kTree;
  std::mt19937 rng(7);
  // The draws use sizeof minus 1 to leave out the closing NUL, which would cut the document short
  // at c_str().
  const char alphabet[] = "{}[]\":,0123456789-eE.truefalsnl "
                          "hex:abcdefgchildrenamesizetextsymlinkgenerateprefixrootpathexports\\u";
  int loaded = 0;
  for (int iter = 0; iter < 5000; iter++) {
    std::string doc = base;
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < edits; i++) {
      // The position may equal the length, which suits an insertion at the end; erasing and
      // overwriting check for it because no character stands there.
      size_t at = rng() % (doc.size() + 1);
      switch (rng() % 3) {
      case 0:
        doc.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
        break;
      case 1:
        if (at < doc.size()) doc.erase(at, 1 + rng() % 4);
        break;
      default:
        if (at < doc.size()) doc[at] = alphabet[rng() % (sizeof alphabet - 1)];
        break;
      }
    }
    int r = nx_fake_load(doc.c_str());
    ASSERT_EQ(r, nx_fake_loaded() ? 0 : -1);
    const fserver *F = nx_fake_state();
    if (r != 0) {
      // A failed load must leave no nodes behind, even when the previous document loaded.
      ASSERT_EQ(F->nex, 0);
      ASSERT_EQ(F->nbyid, 0u);
      continue;
    }
    loaded++;
    // Every registered node is reachable through its handle, and ids only grow.
    for (size_t i = 0; i < F->nbyid; i++) {
      unsigned char fh[NX_FAKE_FH_LEN];
      nx_fake_fh(F->byid[i], fh);
      ASSERT_EQ(nx_fake_by_fh(fh, sizeof fh), F->byid[i]);
      // Strictly growing ids also rule out duplicates.
      if (i > 0) ASSERT_GT(F->byid[i]->fileid, F->byid[i - 1]->fileid);
    }
  }
  EXPECT_GT(loaded, 5000 / 20); // enough mutants parse to exercise the member rules
  std::printf("%d of 5000 mutated documents loaded\n", loaded);
  // A good document must still load after whatever the last mutant left.
  ASSERT_EQ(nx_fake_load(kTree), 0);
}

TEST(SimFuzz, RandomBridgePosts) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  const kelvane_io *io = nx_io_fake();
  std::mt19937 rng(99);
  std::vector<bytes> seeds = seed_calls();
  // Mixes usable addresses with a missing port, a negative port, an empty string and an IPv6 host.
  const char *urls[] = {"nfsrpc://h:111/udp",
                        "nfsrpc://h:2049/tcp",
                        "nfsrpc://h:20048/",
                        "nfsrpc://h:",
                        "nfsrpc://",
                        "nfsrpc://h:-2049/tcp",
                        "nfsrpc://h:2049",
                        "",
                        "nfsrpc://[::1]:2049/tcp"};
  for (int iter = 0; iter < 3000; iter++) {
    bytes b = seeds[rng() % seeds.size()];
    mutate(rng, b);
    char *enc = nx_b64enc(b.data(), b.size());
    // Mutation can leave zero bytes, and these too must encode to a string instead of null.
    ASSERT_NE(enc, nullptr);
    std::string body = enc;
    free(enc);
    // The new character may be NUL, which ends the body early, or one outside the base64 alphabet.
    if (rng() % 8 == 0 && !body.empty()) body[rng() % body.size()] = static_cast<char>(rng() % 128);
    char *ob = nullptr, *oe = nullptr;
    long st = 0;
    int r = io->http_post(io->ctx, urls[rng() % 9], body.c_str(), "x", &ob, &st, &oe);
    ASSERT_TRUE(r == 0 || r == -1);
    // Exactly one of the reply and error buffers is set, matching the return code; free_buf below
    // is therefore handed a null for the other.
    ASSERT_EQ(r == 0, ob != nullptr);
    ASSERT_EQ(r != 0, oe != nullptr);
    if (r == 0) ASSERT_EQ(st, 200);
    io->free_buf(io->ctx, ob);
    io->free_buf(io->ctx, oe);
  }
}

} // namespace
