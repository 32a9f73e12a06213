// Seeds for every fuzz target, written from the cases the other tests check, and a replay
// of each target over its seeds and its saved crash inputs (fuzz/crashes/TARGET/), so
// that every crash the fuzzers found stays a test case in every build.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/xdr_builder.h"
#include "fuzz/client_replies.h"
#include "fuzz/trees.h"
#include "sim/sim.h"

using bytes = std::vector<uint8_t>;
using entry_fn = int (*)(const uint8_t *, size_t);

extern "C" {
int kv_fuzz_charset(const uint8_t *, size_t);
int kv_fuzz_base64(const uint8_t *, size_t);
int kv_fuzz_settings(const uint8_t *, size_t);
int kv_fuzz_vpath(const uint8_t *, size_t);
int kv_fuzz_sim_tree(const uint8_t *, size_t);
int kv_fuzz_sim_calls(const uint8_t *, size_t);
int kv_fuzz_client(const uint8_t *, size_t);
}

namespace {

bytes b(const std::string &s) {
  return bytes(s.begin(), s.end());
}
bytes cat(bytes x, const bytes &y) {
  x.insert(x.end(), y.begin(), y.end());
  return x;
}
void put16(bytes &o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void put32(bytes &o, uint32_t v) {
  put16(o, v >> 16);
  put16(o, v & 0xffff);
}

std::vector<bytes> files_in(const std::string &dir) {
  std::vector<bytes> v;
  DIR *d = opendir(dir.c_str());
  if (!d) return v;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
    v.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  closedir(d);
  return v;
}

// Writes the seeds to fuzz-seeds/NAME/ and runs the target over them and over the saved
// crash inputs; a broken invariant aborts the test program.
void seed_and_replay(const char *name, entry_fn fn, const std::vector<bytes> &seeds) {
  ASSERT_FALSE(seeds.empty());
  std::string dir = std::string(KV_BINARY_DIR) + "/fuzz-seeds";
  mkdir(dir.c_str(), 0755);
  dir += std::string("/") + name;
  mkdir(dir.c_str(), 0755);
  for (size_t i = 0; i < seeds.size(); i++) {
    char path[64];
    snprintf(path, sizeof path, "/seed-%03zu", i);
    std::ofstream(dir + path, std::ios::binary)
        .write(reinterpret_cast<const char *>(seeds[i].data()),
               static_cast<std::streamsize>(seeds[i].size()));
    EXPECT_EQ(fn(seeds[i].data(), seeds[i].size()), 0) << name << " seed " << i;
  }
  for (const bytes &c : files_in(std::string(KV_SOURCE_DIR) + "/fuzz/crashes/" + name))
    EXPECT_EQ(fn(c.data(), c.size()), 0) << name << " saved crash input";
}

TEST(FuzzSeeds, Charset) {
  std::vector<bytes> v;
  const struct {
    int cs;
    const char *text;
  } cases[] = {{CS_GBK, "\xD6\xD0\xCE\xC4"},       {CS_BIG5, "\xA4\xA4\xA4\xE5"},
               {CS_UTF8, "a\xFF" "b"},            {CS_GBK, "\xE4\xB8\xAD\xE6\x96\x87.mkv"},
               {CS_GBK, "\x80"},                   {CS_BIG5, "\xA3\xE1\x80"},
               {CS_GBK, "\x81"},                   {CS_GBK, "\x81\x30"},
               {CS_LATIN1, "\xC3\xA9"},            {CS_ASCII, "\xC3\xA9"},
               {CS_LATIN1, "\xE2\x82\xAC"},        {CS_UTF8, "\xF0\x9F\x98\x80"},
               {CS_BIG5, "\xF0\x9F\x98\x80"},      {CS_UTF8, "\xC0\xAF"},
               {CS_GBK, "\xED\xA0\x80"},           {CS_BIG5, "\xE5\x8D\x81"},
               {CS_UTF8, "Big-5"},                 {CS_UTF8, "utf-16"},
               // The first byte picks the target's charset: 5 to 9 are auto:latin1,
               // auto:gbk, auto:big5, auto:cp1252 and plain auto.
               {5, "caf\xE9/caf\xC3\xA9"},            {6, "\xD6\xD0/caf\xE9"},
               {7, "\xA4\xA4\x81"},                  {8, "\x93q\x94\x81"},
               {9, "\xD6\xD0\xCE\xC4/\xA4\xA4\xA4\xE5"}, {9, "No\xEBl/\x93q\x94/\x81\xFF"},
               {CS_UTF8, "auto:gbk"},              {CS_UTF8, "AUTO:Windows-1252"}};
  for (const auto &c : cases)
    v.push_back(cat(bytes{static_cast<uint8_t>(c.cs)}, b(c.text)));
  seed_and_replay("charset", kv_fuzz_charset, v);
}

TEST(FuzzSeeds, Base64) {
  std::vector<bytes> v;
  for (const char *t : {"", "QQ", "Q Q==\r\n", "QQ\t", "-_-_", "AAECAwQF", "=A=B=C", "////"})
    v.push_back(b(t));
  seed_and_replay("base64", kv_fuzz_base64, v);
}

TEST(FuzzSeeds, Settings) {
  std::vector<bytes> v;
  for (const char *t : {
           R"({"HostName":"srv"})",
           R"({"HostName":" srv  ","Path":"/srv/media","NFSVersion":3,"Encoding":"GB-2312"})",
           R"({"HostName":"h","UserID":"-2147483647","GroupID":1000,"CommandTimeout":" 5000 "})",
           R"({"HostName":"h","UseCache":"TRUE","UseSecuePort":false,"MountPort":65535})",
           R"({"HostName":"h","CommandTimeout":5000.0,"UserID":null,"NFSPort":"abc"})",
           R"({"HostName":"h","HostName":"second","NFSVersion":"v4"})",
           R"({"HostName":"h","Encoding":"no-such-charset-with-a-very-long-name-indeed"})",
           R"([1,2])", "null", "", R"({"HostName":"demo\u0000evil","UserID":1000.0})"})
    v.push_back(b(t));
  seed_and_replay("settings", kv_fuzz_settings, v);
}

// host, fixed-export flag and path, mount and NFS port, uid, gid, export and relative
// path for the locator, then up to three virtual paths.
bytes vpath_input(const std::string &host, const std::string &fixed, uint16_t mp, uint16_t np,
                  uint32_t uid, const std::vector<std::string> &texts) {
  bytes o = cat(b(host), {0});
  o.push_back(fixed.empty() ? 0 : 1);
  if (!fixed.empty()) o = cat(cat(o, b(fixed)), {0});
  put16(o, mp);
  put16(o, np);
  put32(o, uid);
  put32(o, uid / 10);
  for (const std::string &t : texts)
    o = cat(cat(o, b(t)), {0});
  return o;
}

TEST(FuzzSeeds, Vpath) {
  std::vector<bytes> v = {
      vpath_input("nas", "", 0, 0, 0,
                  {"/srv/media", "Movies/Big Film.mkv", "", "/srv/media//Movies", "/srv/media//x%y"}),
      vpath_input("fe80::1", "", 20048, 2049, 1000,
                  {"/", "a+b.mkv", "/", "///", "///d", "/a//b///z"}),
      vpath_input("h", "/srv/media", 0, 0, 0,
                  {"\\TV\\S1\\", "e1.mkv", "", "/srv/media//Movies/", "/2//x"}),
  };
  seed_and_replay("vpath", kv_fuzz_vpath, v);
}

TEST(FuzzSeeds, SimTree) {
  std::vector<bytes> v;
  for (const char *t : {kvfuzz::kTree, kvfuzz::kVpathTree, R"({"exports":[]})",
                        R"({"exports":[1,{},{"path":"/x","root":{"name":"r","size":-1}}]})",
                        R"({"exports":[{"root":[{"name":"hex:41g","text":"a\u0000b"},
                            {"children":"no","generate":5,"prefix":"p"}]}]})"})
    v.push_back(b(t));
  seed_and_replay("sim_tree", kv_fuzz_sim_tree, v);
}

// Records the calls (for sim_calls) or the replies (for client) that pass through it.
struct recorder {
  nx_tx t{};
  nx_tx *inner;
  bool on = false;
  std::vector<bytes> calls;
  bytes replies;

  explicit recorder(nx_tx *in) : inner(in) {
    t.ctx = this;
    t.call = call;
    t.callv = callv;
  }
  ~recorder() { inner->destroy(inner); }
  void note(const unsigned char *req, size_t n, int r, const nbuf *rep) {
    if (!on) return;
    bytes c(req, req + n);
    calls.push_back(c);
    replies.push_back(r == TX_OK ? 0 : static_cast<uint8_t>(kvfuzz::REC_FAIL | (-r - 1) << 2));
    size_t len = r == TX_OK ? rep->n : 0;
    put16(replies, static_cast<uint32_t>(len));
    if (len) replies.insert(replies.end(), rep->p, rep->p + len);
  }
  static int call(nx_tx *t, nx_xfer *x, nx_call *c) {
    auto *r = static_cast<recorder *>(t->ctx);
    int rc = r->inner->call(r->inner, x, c);
    r->note(c->req.p, c->req.n, rc, &c->rep);
    return rc;
  }
  static int callv(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
    auto *r = static_cast<recorder *>(t->ctx);
    int rc = r->inner->callv(r->inner, x, c, k);
    for (int i = 0; i < k; i++)
      r->note(c[i].req.p, c[i].req.n, rc, &c[i].rep);
    return rc;
  }
};

struct recorded {
  bytes input;     // header and replies: one client seed
  bytes read;      // what a read returned over the simulated server
  std::vector<bytes> calls;
};

// Runs one client operation against the simulated server (with the switch given) and
// records it as a client input.
recorded record(const kvfuzz::header &h, const char *fault = nullptr, int value = 0) {
  recorded out;
  EXPECT_EQ(nx_fake_load(kvfuzz::kTree), 0);
  recorder rec(nx_tx_fake());
  nx_sess s;
  nx_sess_init(&s);
  s.tx = &rec.t;
  nx_fh file{};
  if (h.which != kvfuzz::OP_CONNECT_EXPORTS) EXPECT_EQ(nx_connect(&s, "sim", 0, 0, 1000, 0), NX_OK);
  if (h.which > kvfuzz::OP_MOUNT) {
    EXPECT_EQ(nx_mount(&s, "/e"), NX_OK);
    EXPECT_EQ(nx_resolve(&s, "d/sub/f", &file, nullptr), NX_OK);
  }
  if (fault) EXPECT_EQ(nx_fake_fault(fault, value), 0);
  rec.on = true;
  kvfuzz::run_op(&s, h, file, &out.read);
  s.tx = nullptr;
  nx_sess_free(&s);
  h.write(out.input);
  out.input.insert(out.input.end(), rec.replies.begin(), rec.replies.end());
  out.calls = rec.calls;
  return out;
}

std::vector<recorded> client_runs() {
  using namespace kvfuzz;
  std::vector<recorded> v;
  auto op = [](uint8_t which) {
    header h;
    h.which = which;
    return h;
  };
  for (uint8_t w : {OP_CONNECT_EXPORTS, OP_MOUNT, OP_RESOLVE, OP_LIST_PLUS, OP_LIST, OP_READLINK})
    v.push_back(record(op(w)));
  header rc = op(OP_RESOLVE);
  rc.cache = 1;
  v.push_back(record(rc));
  v.push_back(record(op(OP_LIST_PLUS), "noplus", 1));
  v.push_back(record(op(OP_LIST_PLUS), "verf_change", 1));
  v.push_back(record(op(OP_LIST_PLUS), "page", 3));
  v.push_back(record(op(OP_MOUNT), "mount_deny", 1));
  v.push_back(record(op(OP_CONNECT_EXPORTS), "huge_len", 1));
  // Reads of the 300000-byte file: whole batches, a tail with eof, busy and stale answers,
  // too much data, one call at a time.
  const struct {
    uint8_t which, depth, rsize_log;
    uint32_t off, count;
    const char *fault;
    int value;
  } reads[] = {{OP_READ, 7, 6, 0, 262144, nullptr, 0},
               {OP_READ, 0, 3, 299000, 8192, nullptr, 0},
               {OP_READ, 3, 5, 1000, 70000, "jukebox", 2},
               {OP_READ, 3, 5, 1000, 70000, "stale", 1},
               {OP_READ, 3, 5, 0, 4096, "bad_count", 1},
               {OP_READ_SINGLE, 3, 4, 5, 20000, nullptr, 0}};
  for (const auto &r : reads) {
    header h = op(r.which);
    h.depth = r.depth;
    h.rsize_log = r.rsize_log;
    h.size = 300000;
    h.off = r.off;
    h.count = r.count;
    v.push_back(record(h, r.fault, r.value));
  }
  return v;
}

TEST(FuzzSeeds, Client) {
  std::vector<bytes> seeds;
  int reads_with_data = 0;
  for (const recorded &r : client_runs()) {
    reads_with_data += !r.read.empty();
    // The replay goes the way the recorded run went: it takes every reply, and a read
    // returns the same bytes.
    std::vector<uint8_t> got;
    size_t left = 1;
    kvfuzz::replay(r.input.data(), r.input.size(), &got, &left);
    EXPECT_EQ(left, 0u) << "operation " << int(r.input[0]);
    EXPECT_EQ(got, r.read) << "operation " << int(r.input[0]);
    seeds.push_back(r.input);
  }
  EXPECT_EQ(reads_with_data, 5); // every read but the one answered with a bad count
  seed_and_replay("client", kv_fuzz_client, seeds);
}

// NFS v4 COMPOUNDs at the NFS port (the how byte 2; with 4, several calls behind 16-bit
// lengths): each operation family alone, errors, and a client's whole sequence from
// SETCLIENTID to CLOSE. The ids of a fresh server are known: the first client id is 1,
// its confirm verifier 1, and its first open's stateid names open 2.
std::vector<bytes> sim_v4_seeds() {
  using kvxdr::compound4;
  using kvxdr::stateid4;
  std::vector<bytes> v;
  auto one = [&v](const compound4 &c) { v.push_back(cat(bytes{0, 2}, c.call(0x44))); };
  compound4 a;
  a.putrootfh().walk("e/d/sub/f").getattr({0, 1, 3, 4, 8, 10, 19, 20, 33, 35, 36, 53, 55}).getfh();
  one(a);
  compound4 b;
  b.putrootfh().walk("e/d").savefh().readdir(0, bytes(8), 0, 4096, {1, 20}).restorefh().lookupp();
  one(b);
  compound4 c;
  c.putrootfh()
      .walk("e/d/sub/f")
      .read(stateid4::anonymous(), 1000, 5000)
      .read(stateid4::bypass(), 299990, 100);
  one(c);
  compound4 d;
  d.putrootfh().walk("e/d/l").readlink().lookup("x").op(38).op(10044);
  one(d);
  compound4 e;
  e.putpubfh().lookup("e").op(33).ops.opaque("d");
  one(e);
  compound4 f;
  f.putfh(bytes(16, 0x46)).op(6).op(34);
  one(f);
  const bytes cid = {0, 0, 0, 0, 0, 0, 0, 1};
  stateid4 first{1, {'O', 'P', 'N', 0, 0, 0, 0, 0, 0, 0, 0, 2}};
  stateid4 confirmed{2, first.other};
  compound4 s1, s2, s3, s4, s5, s6;
  s1.setclientid(bytes(8, 1), "fuzz-client");
  s2.setclientid_confirm(1, cid);
  s3.putrootfh().walk("e/d/sub").open(1, 1, 0, 1, "owner", "f").getfh();
  s4.putrootfh().walk("e/d/sub/f").open_confirm(first, 2).read(confirmed, 0, 4096);
  s5.renew(1);
  s6.putrootfh().walk("e/d/sub/f").close(3, confirmed);
  bytes seq = {0, 2 | 4};
  for (const compound4 *k : {&s1, &s2, &s3, &s4, &s5, &s6}) {
    bytes call = k->call(0x45);
    seq.push_back(static_cast<unsigned char>(call.size() >> 8));
    seq.push_back(static_cast<unsigned char>(call.size()));
    seq.insert(seq.end(), call.begin(), call.end());
  }
  v.push_back(seq);
  return v;
}

TEST(FuzzSeeds, SimV4SequenceSeedReadsThroughItsOpen) {
  // The sequence seed is what it says: replayed call by call, every COMPOUND succeeds.
  ASSERT_EQ(nx_fake_load(kvfuzz::kTree), 0);
  ASSERT_EQ(nx_fake_fault("v4", 1), 0);
  const bytes seq = sim_v4_seeds().back();
  size_t at = 2;
  int calls = 0;
  while (at + 2 <= seq.size()) {
    size_t len = static_cast<size_t>(seq[at]) << 8 | seq[at + 1];
    nbuf rep{};
    ASSERT_EQ(nx_fake_handle(NX_FAKE_NFS_PORT, 0, seq.data() + at + 2, len, &rep), 0);
    ASSERT_GE(rep.n, 28u);
    uint32_t status =
        static_cast<uint32_t>(rep.p[24]) << 24 | rep.p[25] << 16 | rep.p[26] << 8 | rep.p[27];
    EXPECT_EQ(status, 0u) << "call " << calls;
    nbuf_free(&rep);
    at += 2 + len;
    calls++;
  }
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(nx_fake_count4(25), 1); // the READ through the open
}

TEST(FuzzSeeds, SimCalls) {
  // The calls a client sends for each operation, at the port each went to, with no switch
  // (first byte 0), one call per input.
  std::vector<bytes> seeds;
  int reads_with_data = 0;
  for (const recorded &r : client_runs()) {
    reads_with_data += !r.read.empty();
    for (const bytes &c : r.calls) {
      uint32_t prog = c.size() >= 16 ? static_cast<uint32_t>(c[12]) << 24 | c[13] << 16 | c[14] << 8 | c[15] : 0;
      uint8_t port = prog == PROG_PMAP ? 0 : prog == PROG_MOUNT ? 1 : 2;
      seeds.push_back(cat(bytes{0, port}, c));
    }
  }
  // A few with switches: garbage, stale and jukebox answers, a bridge post.
  if (!seeds.empty()) {
    const bytes &last = seeds.back();
    bytes body(last.begin() + 2, last.end());
    seeds.push_back(cat(bytes{1, 5, 1, 2}, body));
    seeds.push_back(cat(bytes{2, 2, 1, 1, 3, 2 | 16}, body));
  }
  for (const bytes &s : sim_v4_seeds())
    seeds.push_back(s);
  seed_and_replay("sim_calls", kv_fuzz_sim_calls, seeds);
}

} // namespace
