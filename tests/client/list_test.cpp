// Directory listing through the scripted transport: paging with cookie and verifier,
// decode limits, READDIRPLUS fallback, stale recovery, completion LOOKUPs, sort order
// and hidden marking.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/mcache.h"
#include "client/test_support.h"

using namespace kvtest;

namespace {

// One scripted directory entry. An empty optional is encoded as "not present", which is how a
// server leaves attributes or a handle out of a READDIRPLUS entry.
struct dent {
  std::string name;
  uint64_t fileid = 0;
  uint64_t cookie = 0;
  std::optional<nx_attr> attr; // READDIRPLUS only
  std::optional<nx_fh> fh;     // READDIRPLUS only
};

// Values follow from the arguments so that tests can predict them: "c" with cookie 3 gets fileid
// 5003, both in the entry and in its attributes, size 10 and handle "h-c".
dent plus_ent(const std::string &name, uint64_t cookie, uint32_t type = NF3REG) {
  dent d{name, 5000 + cookie, cookie, make_attr(type, 10, 5000 + cookie), make_fh("h-" + name)};
  return d;
}
dent bare_ent(const std::string &name, uint64_t cookie) {
  return dent{name, 5000 + cookie, cookie, std::nullopt, std::nullopt};
}

struct verf8 {
  unsigned char b[8] = {};
};
// Verifiers differ in their last byte only, so a test can tell which page a verifier came from.
verf8 verf_of(unsigned char last) {
  verf8 v;
  v.b[7] = last;
  return v;
}

// READDIR or READDIRPLUS result body: status, dir post_op_attr, verifier, chain, eof.
bytes dir_page(bool plus, const std::vector<dent> &v, bool eof, verf8 verf = verf_of(7)) {
  xb x;
  nx_attr dir = make_attr(NF3DIR);
  x.u32(NFS3_OK).post_attr(&dir).fixed(verf.b, 8);
  for (const dent &d : v) {
    x.boolean(true).u64(d.fileid).opaque(d.name).u64(d.cookie);
    // `plus` has to match the procedure the client will call. READDIR entries end at the cookie,
    // so the extra fields would be read as the start of the next entry.
    if (plus) {
      x.post_attr(d.attr ? &*d.attr : nullptr);
      x.post_fh(d.fh ? &*d.fh : nullptr);
    }
  }
  x.boolean(false).boolean(eof);
  return x.get();
}

// First reply of a root listing without cached data: the root handle is already known, but its
// attributes must show a directory before a page is requested.
bytes root_dir_attr() {
  return getattr_ok(make_attr(NF3DIR, 4096, 1));
}

// Decoded READDIR/READDIRPLUS arguments of a recorded call.
struct rd_args {
  bytes fh;
  uint64_t cookie = 0;
  bytes verf;
  uint32_t c1 = 0, c2 = 0;
};
// Decodes in wire order: directory handle, cookie, verifier, then the counts. A field that can't
// be decoded stays empty, and the check at the end reports the failure.
rd_args args_of(const parsed_call &c) {
  rd_args r;
  xdec d = c.args();
  size_t n = 0;
  const unsigned char *p = xd_opaque(&d, &n, 64);
  if (p) r.fh.assign(p, p + n);
  r.cookie = xd_u64(&d);
  p = xd_opaque_fixed(&d, 8);
  if (p) r.verf.assign(p, p + 8);
  r.c1 = xd_u32(&d);
  // READDIR sends one count and READDIRPLUS two, so reading a second one for READDIR would run
  // past the arguments.
  if (c.proc == NFS3_READDIRPLUS) r.c2 = xd_u32(&d);
  EXPECT_TRUE(xd_ok(&d));
  // All argument bytes must be used up, which catches a call that carries extra data.
  EXPECT_EQ(d.off, c.arg_bytes.size());
  return r;
}

struct listing {
  nx_entry *v = nullptr;
  // The -1 values show up in a failed check if nx_list leaves an output unwritten.
  int n = -1, pages = -1, plus = -1;
  int rc = 1;
  ~listing() { nx_entries_free(v, n); }
  std::vector<std::string> names() const {
    std::vector<std::string> r;
    for (int i = 0; i < n; i++)
      r.emplace_back(v[i].name);
    return r;
  }
};

void run_list(script_session &ss, listing &l, const char *path = "") {
  l.rc = nx_list(&ss.s, path, &l.v, &l.n, &l.pages, &l.plus);
  // A failed listing hands out nothing, neither a partial array nor a count, even when earlier
  // pages were good. Checking it here covers each failing test that uses this helper.
  if (l.rc != NX_OK) {
    EXPECT_EQ(l.v, nullptr);
    EXPECT_EQ(l.n, 0);
  }
}

// Same form as the values from procs(): program number times 100 plus procedure number. Comparing
// whole vectors checks the order of the calls and that no others were made.
constexpr uint32_t P_GETATTR = PROG_NFS * 100 + NFS3_GETATTR;
constexpr uint32_t P_LOOKUP = PROG_NFS * 100 + NFS3_LOOKUP;
constexpr uint32_t P_RD = PROG_NFS * 100 + NFS3_READDIR;
constexpr uint32_t P_RDP = PROG_NFS * 100 + NFS3_READDIRPLUS;

// Both entries are dropped, so the result is a null array with count 0 and still a success. The
// page itself is counted.
TEST(ListPaging, OnlyDotEntriesGiveEmptyListing) {
  script_session ss;
  ss.t.ok(root_dir_attr())
      .ok(dir_page(true, {plus_ent(".", 1, NF3DIR), plus_ent("..", 2, NF3DIR)}, true));
  listing l;
  run_list(ss, l);
  ASSERT_EQ(l.rc, NX_OK);
  EXPECT_EQ(l.v, nullptr);
  EXPECT_EQ(l.n, 0);
  EXPECT_EQ(l.pages, 1);
  EXPECT_EQ(l.plus, 1);
  EXPECT_EQ(ss.t.procs(), (std::vector<uint32_t>{P_GETATTR, P_RDP}));
}

// The names are spread over the pages out of order, so the expected a, b, c, d also shows that
// sorting spans the whole listing and not just one page.
TEST(ListPaging, CookiesAndVerifierCarryOverPagesAndCountsAreFixed) {
  script_session ss;
  ss.t.ok(root_dir_attr())
      .ok(dir_page(true, {plus_ent(".", 1, NF3DIR), plus_ent("..", 2, NF3DIR), plus_ent("c", 3)},
                   false, verf_of(0x11)))
      .ok(dir_page(true, {plus_ent("a", 4), plus_ent("d", 9)}, false, verf_of(0x22)))
      .ok(dir_page(true, {plus_ent("b", 10)}, true, verf_of(0x33)));
  listing l;
  run_list(ss, l);
  ASSERT_EQ(l.rc, NX_OK) << ss.s.last_err;
  EXPECT_EQ(l.names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(l.pages, 3);
  EXPECT_EQ(l.plus, 1);
  ASSERT_EQ(ss.t.ncalls(), 4u);

  // Call 0 is the GETATTR, so the page requests are calls 1 to 3.
  rd_args a1 = args_of(ss.t.parsed(1)), a2 = args_of(ss.t.parsed(2)), a3 = args_of(ss.t.parsed(3));
  EXPECT_EQ(a1.fh, bytes({'r', 'o', 'o', 't'}));
  EXPECT_EQ(a1.cookie, 0u);
  // A listing starts with cookie 0 and an all-zero verifier, since no server value exists yet.
  EXPECT_EQ(a1.verf, bytes(8, 0));
  EXPECT_EQ(a1.c1, 32768u);
  EXPECT_EQ(a1.c2, 262144u);
  verf8 v1 = verf_of(0x11), v2 = verf_of(0x22);
  // The next request carries the cookie of the last entry received: 3 from "c", then 9 from "d".
  // The jump from 4 to 9 shows that the value comes from the entry and isn't counted up.
  EXPECT_EQ(a2.cookie, 3u);
  EXPECT_EQ(a2.verf, bytes(v1.b, v1.b + 8));
  EXPECT_EQ(a3.cookie, 9u);
  // The verifier is taken from the latest page, 0x22, and not kept from the first one, 0x11.
  EXPECT_EQ(a3.verf, bytes(v2.b, v2.b + 8));

  // Everything a READDIRPLUS entry carried is kept, and nothing was looked up.
  const nx_entry &c = l.v[2];
  EXPECT_EQ(c.has_attr, 1);
  EXPECT_EQ(c.has_fh, 1);
  EXPECT_EQ(c.a.fileid, 5003u);
  EXPECT_EQ(c.a.size, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.fh.d), c.fh.n), "h-c");
  EXPECT_EQ(c.rawn, 1u);
  EXPECT_STREQ(c.raw, "c");
}

// The last entry's cookie is what moves a listing forward. A page with no entries and no eof gives
// no new cookie, so asking again would repeat the same request. Skipped dot entries still count as
// progress: the second case goes on from cookie 2.
TEST(ListPaging, EmptyPageWithoutEofFailsButDotOnlyPageContinues) {
  {
    script_session ss;
    ss.t.ok(root_dir_attr()).ok(dir_page(true, {}, false));
    listing l;
    run_list(ss, l);
    EXPECT_EQ(l.rc, NX_EPROTO);
    EXPECT_STREQ(ss.s.last_err, "server returned an empty page without EOF");
  }
  {
    script_session ss;
    ss.t.ok(root_dir_attr())
        .ok(dir_page(true, {plus_ent(".", 1, NF3DIR), plus_ent("..", 2, NF3DIR)}, false))
        .ok(dir_page(true, {plus_ent("x", 3)}, true));
    listing l;
    run_list(ss, l);
    ASSERT_EQ(l.rc, NX_OK) << ss.s.last_err;
    EXPECT_EQ(l.names(), (std::vector<std::string>{"x"}));
    EXPECT_EQ(l.pages, 2);
  }
}

TEST(ListPaging, NotADirectoryIsRefusedBeforeAnyPage) {
  script_session ss;
  // The LOOKUP reply has no attributes, so the type has to come from a GETATTR. It reports a
  // symbolic link, which is refused and not followed.
  ss.t.ok(lookup_ok(make_fh("ln"), nullptr)).ok(getattr_ok(make_attr(NF3LNK)));
  listing l;
  run_list(ss, l, "link");
  EXPECT_EQ(l.rc, NX_ENOTDIR);
  EXPECT_STREQ(ss.s.last_err, "not a directory");
  EXPECT_EQ(ss.t.procs(), (std::vector<uint32_t>{P_LOOKUP, P_GETATTR}));
}

// The listing isn't restarted on a refused cookie, and the names already read are dropped. The
// three calls are GETATTR, the good page and the refused one.
TEST(ListPaging, BadCookieOnLaterPageFailsAtOnce) {
  script_session ss;
  ss.t.ok(root_dir_attr())
      .ok(dir_page(true, {plus_ent("a", 3)}, false))
      .ok(nfs_err(NFS3ERR_BAD_COOKIE));
  listing l;
  run_list(ss, l);
  EXPECT_EQ(l.rc, NX_EPROTO);
  EXPECT_STREQ(ss.s.last_err, "directory changed while listing (NFS3ERR_BAD_COOKIE)");
  EXPECT_EQ(ss.t.ncalls(), 3u);
}

// A page of n entries named "." (skipped, but counted as decoded).
bytes dots_page(int n) {
  // The false after the status means "no directory attributes". Entries have the READDIR form, and
  // the dots make it possible to reach the entry limit while the listing stays empty.
  xb x;
  x.u32(NFS3_OK).boolean(false).fixed(verf_of(1).b, 8);
  for (int i = 0; i < n; i++)
    x.boolean(true).u64(1).opaque(".").u64(uint64_t(i) + 1);
  x.boolean(false).boolean(true);
  return x.get();
}

struct decode_case {
  const char *what;
  bool plus;
  // The complete result body after the RPC header, so a case can break the encoding at any point.
  bytes body;
  int code;
  const char *msg;
};

// Writes the boolean that announces an entry, lets the callback write the entry's fields, then
// closes the chain with eof set. A callback can therefore spoil one field while the rest of the
// page stays well formed.
bytes page_with_raw_entry(bool plus, const std::function<void(xb &)> &entry) {
  xb x;
  x.u32(NFS3_OK).boolean(false).fixed(verf_of(1).b, 8).boolean(true);
  entry(x);
  x.boolean(false).boolean(true);
  return x.get();
}

TEST(ListDecode, LimitsAndMalformedPages) {
  nx_attr fa = make_attr(NF3REG);
  // NFSv3 file types run from 1 to 7, so 8 is the first value above the range.
  nx_attr bad_type = make_attr(8);
  // The two lengths sit on either side of the name limit: 1020 bytes are accepted and 1021 give
  // NX_ELIMIT, not a cut name.
  std::string n1020(1020, 'n'), n1021(1021, 'n');
  std::vector<decode_case> cases = {
      {"name of 1020 bytes", true,
       page_with_raw_entry(
           true, [&](xb &x) { x.u64(1).opaque(n1020).u64(3).post_attr(&fa).post_fh(nullptr); }),
       NX_OK, ""},
      {"name of 1021 bytes", true,
       page_with_raw_entry(
           true, [&](xb &x) { x.u64(1).opaque(n1021).u64(3).post_attr(&fa).post_fh(nullptr); }),
       NX_ELIMIT, "READDIRPLUS: a length in the reply exceeds the decode limit"},
      {"handle of 65 bytes", true,
       page_with_raw_entry(true,
                           [&](xb &x) {
                             // One byte over the 64 allowed for a handle. The "handle follows"
                             // boolean and the bytes are written separately here.
                             std::string h(65, 'h');
                             x.u64(1).opaque("a").u64(3).post_attr(&fa).boolean(true).opaque(h);
                           }),
       NX_ELIMIT, "READDIRPLUS: a length in the reply exceeds the decode limit"},
      {"attribute type 8", true,
       page_with_raw_entry(
           true, [&](xb &x) { x.u64(1).opaque("a").u64(3).post_attr(&bad_type).post_fh(nullptr); }),
       NX_EPROTO, "READDIRPLUS: malformed reply"},
      {"chain boolean 2", false,
       page_with_raw_entry(false, [&](xb &x) { x.u64(1).opaque("a").u64(3).u32(2); }), NX_EPROTO,
       "READDIR: malformed reply"},
      {"page cut inside an entry", false,
       [] {
         // Ends right after the fileid, where the name's length should follow.
         xb x;
         x.u32(NFS3_OK).boolean(false).fixed(verf_of(1).b, 8).boolean(true).u64(1);
         return x.get();
       }(),
       NX_EPROTO, "READDIR: malformed reply"},
      {"page cut before eof", false,
       [] {
         // The chain is closed properly but the eof flag is missing. This must fail, because
         // without the flag the client can't know whether to ask for another page.
         xb x;
         x.u32(NFS3_OK).boolean(false).fixed(verf_of(1).b, 8).boolean(false);
         return x.get();
       }(),
       NX_EPROTO, "READDIR: malformed reply"},
      {"100000 entries in a page", false, dots_page(100000), NX_OK, ""},
      {"100001 entries in a page", false, dots_page(100001), NX_ELIMIT,
       "READDIR: a length in the reply exceeds the decode limit"},
  };
  for (const decode_case &c : cases) {
    SCOPED_TRACE(c.what);
    script_session ss;
    // Setting no_plus makes the session start with READDIR, so the request matches the form of the
    // case's body and the message names the right procedure.
    ss.s.no_plus = c.plus ? 0 : 1;
    ss.t.ok(root_dir_attr()).ok(c.body);
    listing l;
    run_list(ss, l);
    EXPECT_EQ(l.rc, c.code) << ss.s.last_err;
    if (c.code != NX_OK) {
      EXPECT_STREQ(ss.s.last_err, c.msg);
    }
    EXPECT_EQ(ss.t.ncalls(), 2u); // no recovery is attempted
  }
}

TEST(ListDecode, SkippedNamesNeverReachTheListing) {
  script_session ss;
  // The explicit length keeps the NUL inside the string; built from the literal alone, the name
  // would end after "a".
  std::string nul_name("a\0b", 3);
  // An empty name, "." and "..", and names holding a slash or a NUL are left out without failing
  // the page. "..x" stays, so the dot rule compares the whole name and not its start.
  ss.t.ok(root_dir_attr())
      .ok(dir_page(true,
                   {plus_ent("", 1), plus_ent(".", 2), plus_ent("..", 3), plus_ent("a/b", 4),
                    plus_ent(nul_name, 5), plus_ent("..x", 6), plus_ent("ok", 7)},
                   true));
  listing l;
  run_list(ss, l);
  ASSERT_EQ(l.rc, NX_OK) << ss.s.last_err;
  EXPECT_EQ(l.names(), (std::vector<std::string>{"..x", "ok"}));
}

// The status decides the returned code, and the message joins the procedure actually sent with the
// status name. Statuses may share a general code, as NFS3ERR_IO does with NX_ESERVER.
TEST(ListDecode, NonOkStatusNamesProcedureAndStatus) {
  struct {
    bool plus;
    uint32_t st;
    int code;
    const char *msg;
  } cases[] = {
      {true, NFS3ERR_ACCES, NX_EACCES, "READDIRPLUS: NFS3ERR_ACCES"},
      {false, NFS3ERR_IO, NX_ESERVER, "READDIR: NFS3ERR_IO"},
      {false, NFS3ERR_NOTDIR, NX_ENOTDIR, "READDIR: NFS3ERR_NOTDIR"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg);
    script_session ss;
    ss.s.no_plus = c.plus ? 0 : 1;
    ss.t.ok(root_dir_attr()).ok(nfs_err(c.st));
    listing l;
    run_list(ss, l);
    EXPECT_EQ(l.rc, c.code);
    EXPECT_STREQ(ss.s.last_err, c.msg);
  }
}

TEST(ListFallback, NoReaddirplusFallsBackAndIsRememberedForTheSession) {
  struct {
    const char *what;
    // Queues the one reply that turns READDIRPLUS down, so both kinds of refusal run through the
    // same script.
    std::function<void(script_tx &)> refuse;
  } cases[] = {
      {"NFS3ERR_NOTSUPP", [](script_tx &t) { t.ok(nfs_err(NFS3ERR_NOTSUPP)); }},
      {"PROC_UNAVAIL",
       [](script_tx &t) {
         // PROC_UNAVAIL is an RPC-level answer and not an NFS status, so the handler builds the
         // whole reply itself and needs the call's XID for it.
         t.on([](const parsed_call &c, const bytes &) {
           return answer{TX_OK, accepted(c.xid, ACCEPT_PROC_UNAVAIL), {}};
         });
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    script_session ss;
    // READDIR brings names only, so the size 77 seen later can only come from the LOOKUP.
    nx_attr la = make_attr(NF3REG, 77, 9);
    ss.t.ok(root_dir_attr());
    c.refuse(ss.t);
    ss.t.ok(dir_page(false, {bare_ent("x", 3)}, true)).ok(lookup_ok(make_fh("fx"), &la));
    listing l;
    run_list(ss, l);
    ASSERT_EQ(l.rc, NX_OK) << ss.s.last_err;
    EXPECT_EQ(l.plus, 0);
    EXPECT_EQ(l.pages, 1);
    EXPECT_EQ(ss.s.no_plus, 1);
    ASSERT_EQ(l.n, 1);
    EXPECT_EQ(l.v[0].a.size, 77u);
    EXPECT_EQ(ss.t.procs(), (std::vector<uint32_t>{P_GETATTR, P_RDP, P_RD, P_LOOKUP}));
    rd_args ra = args_of(ss.t.parsed(2));
    // The fallback starts the directory from the beginning with a zero verifier. It also asks for
    // a different size: 65536 bytes, where READDIRPLUS sends 32768 and 262144.
    EXPECT_EQ(ra.cookie, 0u);
    EXPECT_EQ(ra.verf, bytes(8, 0));
    EXPECT_EQ(ra.c1, 65536u);

    // The next listing of the session starts with READDIR.
    ss.t.calls.clear();
    // An empty page is fine when eof is set.
    ss.t.ok(root_dir_attr()).ok(dir_page(false, {}, true));
    listing l2;
    run_list(ss, l2);
    ASSERT_EQ(l2.rc, NX_OK) << ss.s.last_err;
    EXPECT_EQ(l2.plus, 0);
    EXPECT_EQ(ss.t.procs(), (std::vector<uint32_t>{P_GETATTR, P_RD}));
  }
}

// Falling back is possible only on the first page. Once READDIRPLUS has delivered "a", the refusal
// is an ordinary failure, and the session does not switch to READDIR for later listings.
TEST(ListFallback, NotsuppOnLaterPageFailsWithoutFallback) {
  script_session ss;
  ss.t.ok(root_dir_attr())
      .ok(dir_page(true, {plus_ent("a", 3)}, false))
      .ok(nfs_err(NFS3ERR_NOTSUPP));
  listing l;
  run_list(ss, l);
  EXPECT_EQ(l.rc, NX_ENOTSUP);
  EXPECT_STREQ(ss.s.last_err, "READDIRPLUS: NFS3ERR_NOTSUPP");
  EXPECT_EQ(ss.s.no_plus, 0);
  EXPECT_EQ(ss.t.ncalls(), 3u);
}

TEST(ListStale, RecoversOncePerCallWithEmptiedCache) {
  script_session ss;
  ss.s.opt.use_cache = 1;
  nx_fh old_fh = make_fh("old-dir"), new_fh = make_fh("new-dir");
  nx_attr da = make_attr(NF3DIR);
  // Cache keys start with a slash although the listing is asked for "d". The cached handle and
  // attributes spare the first pass both LOOKUP and GETATTR, so its first call is already
  // READDIRPLUS.
  cache_put(&ss.s, "/d", &old_fh, &da);
  cache_put(&ss.s, "/other", &old_fh, &da);

  // First pass: one good page, then a stale answer on the second page.
  ss.t.ok(dir_page(true, {plus_ent("gone", 3)}, false)).ok(nfs_err(NFS3ERR_STALE));
  // Recovery: LOOKUP of "d" with an empty cache, then a fresh pass from cookie 0.
  ss.t.ok(lookup_ok(new_fh, &da)).ok(dir_page(true, {plus_ent("b", 3), plus_ent("a", 4)}, true));
  listing l;
  run_list(ss, l, "d");
  ASSERT_EQ(l.rc, NX_OK) << ss.s.last_err;
  EXPECT_EQ(l.names(), (std::vector<std::string>{"a", "b"})); // nothing of the first pass
  // The count covers the successful pass only; the page that brought "gone" was thrown away with
  // its entries.
  EXPECT_EQ(l.pages, 1);
  EXPECT_EQ(ss.t.procs(), (std::vector<uint32_t>{P_RDP, P_RDP, P_LOOKUP, P_RDP}));
  rd_args ra = args_of(ss.t.parsed(3));
  EXPECT_EQ(ra.fh, bytes(new_fh.d, new_fh.d + new_fh.n));
  EXPECT_EQ(ra.cookie, 0u);
  EXPECT_EQ(ra.verf, bytes(8, 0));
  // Only the re-resolved directory is cached again.
  ASSERT_EQ(ss.s.mc->ncache, 1);
  EXPECT_STREQ(ss.s.mc->cache[0].path, "/d");
}

// NFS3ERR_BADHANDLE is treated as stale just like NFS3ERR_STALE. The first one uses up the
// recovery, so the second ends the call, and the message is that of the second.
TEST(ListStale, SecondStaleInTheSameCallFails) {
  script_session ss;
  ss.t.ok(root_dir_attr())
      .ok(nfs_err(NFS3ERR_STALE))
      .ok(root_dir_attr())
      .ok(nfs_err(NFS3ERR_BADHANDLE));
  listing l;
  run_list(ss, l);
  EXPECT_EQ(l.rc, NX_ESTALE);
  EXPECT_STREQ(ss.s.last_err, "READDIRPLUS: NFS3ERR_BADHANDLE");
  EXPECT_EQ(ss.t.procs(), (std::vector<uint32_t>{P_GETATTR, P_RDP, P_GETATTR, P_RDP}));

  // A new call has its own recovery again.
  ss.t.calls.clear();
  // Same failure as before, but this call may recover because the allowance belongs to the call
  // and not to the session. The fresh pass then finds an empty directory.
  ss.t.ok(root_dir_attr())
      .ok(nfs_err(NFS3ERR_STALE))
      .ok(root_dir_attr())
      .ok(dir_page(true, {}, true));
  listing l2;
  run_list(ss, l2);
  EXPECT_EQ(l2.rc, NX_OK) << ss.s.last_err;
}

// The LOOKUP brings attributes, so no GETATTR comes before the stale page. The second LOOKUP then
// finds "d" gone, and the caller gets NX_ENOENT, which says more than the stale status that
// started the recovery.
TEST(ListStale, RecoveryThatCannotResolveReturnsTheResolverFailure) {
  script_session ss;
  nx_attr da = make_attr(NF3DIR);
  ss.t.ok(lookup_ok(make_fh("d1"), &da)).ok(nfs_err(NFS3ERR_STALE)).ok(nfs_err(NFS3ERR_NOENT));
  listing l;
  run_list(ss, l, "d");
  EXPECT_EQ(l.rc, NX_ENOENT);
  EXPECT_STREQ(ss.s.last_err, "LOOKUP: NFS3ERR_NOENT");
}

TEST(ListComplete, MissingAttributesAndHandlesAreLookedUp) {
  script_session ss;
  ss.s.no_plus = 1;
  ss.s.opt.charset = CS_LATIN1;
  nx_attr with = make_attr(NF3REG, 11, 21);
  nx_attr later = make_attr(NF3DIR, 4096, 22);
  // LOOKUPs go out in the server's order, été, gone, b, and the replies are queued to match. The
  // listing itself comes back sorted.
  ss.t.ok(root_dir_attr())
      .ok(dir_page(false, {bare_ent("\xE9t\xE9", 3), bare_ent("gone", 4), bare_ent("b", 5)}, true))
      .ok(lookup_ok(make_fh("f-ete"), &with)) // "été": attributes with the LOOKUP
      .ok(nfs_err(NFS3ERR_NOENT, false))      // "gone": removed meanwhile
      .ok(lookup_ok(make_fh("f-b"), nullptr)) // "b": no attributes, GETATTR follows
      .ok(getattr_ok(later));
  listing l;
  run_list(ss, l);
  ASSERT_EQ(l.rc, NX_OK) << ss.s.last_err;
  EXPECT_EQ(l.names(), (std::vector<std::string>{"b", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(ss.t.procs(),
            (std::vector<uint32_t>{P_GETATTR, P_RD, P_LOOKUP, P_LOOKUP, P_LOOKUP, P_GETATTR}));
  // The vanished entry leaves its LOOKUP failure recorded although the listing succeeded.
  EXPECT_STREQ(ss.s.last_err, "LOOKUP: NFS3ERR_NOENT");

  // "gone" has been removed from the array, so "b" and "été" are neighbours at 0 and 1.
  const nx_entry &b = l.v[0], &ete = l.v[1];
  EXPECT_EQ(b.a.type, NF3DIR);
  EXPECT_EQ(b.a.fileid, 22u);
  EXPECT_EQ(b.has_fh, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.fh.d), b.fh.n), "f-b");
  EXPECT_EQ(ete.a.size, 11u);
  // Three raw bytes, where the converted name has five: each E9 turned into two.
  EXPECT_EQ(ete.rawn, 3u);
  EXPECT_EQ(std::string(ete.raw, ete.rawn), "\xE9t\xE9");

  // The LOOKUP sent the raw server bytes in the listed directory, and GETATTR the found handle.
  parsed_call lk = ss.t.parsed(2), ga = ss.t.parsed(5);
  // LOOKUP arguments are the directory handle followed by the name. The name must be the raw
  // bytes, since the UTF-8 form would ask the server for a different name.
  xdec d = lk.args();
  size_t n = 0;
  const unsigned char *p = xd_opaque(&d, &n, 64);
  EXPECT_EQ(bytes(p, p + n), bytes({'r', 'o', 'o', 't'}));
  p = xd_opaque(&d, &n, 1024);
  EXPECT_EQ(bytes(p, p + n), bytes({0xE9, 't', 0xE9}));
  d = ga.args();
  p = xd_opaque(&d, &n, 64);
  EXPECT_EQ(bytes(p, p + n), bytes({'f', '-', 'b'}));
}

// Missing attributes call for a LOOKUP, a missing handle alone does not: "keep" stays without one.
// For "look" the LOOKUP result replaces what the page said, so its fileid is 31 and not 5004.
TEST(ListComplete, PlusEntriesAreLookedUpOnlyWithoutAttributes) {
  script_session ss;
  nx_attr la = make_attr(NF3REG, 5, 31);
  dent attr_no_fh = plus_ent("keep", 3);
  attr_no_fh.fh.reset();
  dent fh_no_attr = plus_ent("look", 4);
  fh_no_attr.attr.reset();
  ss.t.ok(root_dir_attr())
      .ok(dir_page(true, {attr_no_fh, fh_no_attr}, true))
      .ok(lookup_ok(make_fh("lk"), &la));
  listing l;
  run_list(ss, l);
  ASSERT_EQ(l.rc, NX_OK) << ss.s.last_err;
  ASSERT_EQ(l.n, 2);
  EXPECT_EQ(ss.t.procs(), (std::vector<uint32_t>{P_GETATTR, P_RDP, P_LOOKUP}));
  EXPECT_EQ(l.v[0].has_fh, 0);
  EXPECT_EQ(l.v[0].has_attr, 1);
  EXPECT_EQ(l.v[1].has_fh, 1);
  EXPECT_EQ(l.v[1].a.fileid, 31u);
}

// Only NFS3ERR_NOENT means that an entry vanished and may be dropped. Any other status, here a
// refused access, fails the whole listing at "a", and no LOOKUP for "b" is scripted.
TEST(ListComplete, LookupFailureOtherThanNoentFailsTheListing) {
  script_session ss;
  ss.s.no_plus = 1;
  ss.t.ok(root_dir_attr())
      .ok(dir_page(false, {bare_ent("a", 3), bare_ent("b", 4)}, true))
      .ok(nfs_err(NFS3ERR_ACCES, false));
  listing l;
  run_list(ss, l);
  EXPECT_EQ(l.rc, NX_EACCES);
  EXPECT_STREQ(ss.s.last_err, "LOOKUP: NFS3ERR_ACCES");
}

// Losing the last entry to NFS3ERR_NOENT is no error: the call succeeds with count 0.
TEST(ListComplete, EveryEntryVanishedGivesAnEmptyListing) {
  script_session ss;
  ss.s.no_plus = 1;
  ss.t.ok(root_dir_attr())
      .ok(dir_page(false, {bare_ent("a", 3)}, true))
      .ok(nfs_err(NFS3ERR_NOENT, false));
  listing l;
  run_list(ss, l);
  ASSERT_EQ(l.rc, NX_OK);
  EXPECT_EQ(l.n, 0);
}

// Byte order puts capitals before '_' and '_' before small letters: 'B' is 0x42, 'Z' 0x5A, '_'
// 0x5F, 'a' 0x61 and the first byte of "été" 0xC3. A name that is the start of another comes
// first, as "B" before "Banana".
TEST(ListOrder, SortsByBytesNotLetters) {
  script_session ss;
  ss.t.ok(root_dir_attr())
      .ok(dir_page(true,
                   {plus_ent("apple", 3), plus_ent("\xC3\xA9t\xC3\xA9", 4), plus_ent("Banana", 5),
                    plus_ent("Zed", 6), plus_ent("_u", 7), plus_ent("a", 8), plus_ent("B", 9)},
                   true));
  listing l;
  run_list(ss, l);
  ASSERT_EQ(l.rc, NX_OK);
  EXPECT_EQ(l.names(), (std::vector<std::string>{"B", "Banana", "Zed", "_u", "a", "apple",
                                                 "\xC3\xA9t\xC3\xA9"}));
}

// Mode 0 marks nothing. Mode 1 marks ".git" and "@eaDir" but leaves ".profile" and "$win", and
// mode 2 marks all four. Marked entries stay in the listing; only their flag changes.
TEST(ListOrder, HiddenMarkingFollowsTheMode) {
  struct {
    int mode;
    std::vector<int> hidden; // in name order: $win, .git, .profile, @eaDir, plain
  } cases[] = {
      {0, {0, 0, 0, 0, 0}},
      {1, {0, 1, 0, 1, 0}},
      {2, {1, 1, 1, 1, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    script_session ss;
    ss.s.opt.hidden_mode = c.mode;
    ss.t.ok(root_dir_attr())
        .ok(dir_page(true,
                     {plus_ent(".git", 3, NF3DIR), plus_ent(".profile", 4), plus_ent("$win", 5),
                      plus_ent("@eaDir", 6, NF3DIR), plus_ent("plain", 7, NF3DIR)},
                     true));
    listing l;
    run_list(ss, l);
    ASSERT_EQ(l.rc, NX_OK);
    ASSERT_EQ(l.names(), (std::vector<std::string>{"$win", ".git", ".profile", "@eaDir", "plain"}));
    std::vector<int> got;
    for (int i = 0; i < l.n; i++)
      got.push_back(l.v[i].hidden);
    EXPECT_EQ(got, c.hidden);
  }
}

// Only the first character counts, so "x." isn't hidden while a lone "$" is. Null and empty names
// are accepted and give 0.
TEST(ListOrder, HiddenNameRule) {
  EXPECT_EQ(nx_hidden_name(nullptr), 0);
  EXPECT_EQ(nx_hidden_name(""), 0);
  EXPECT_EQ(nx_hidden_name("$"), 1);
  EXPECT_EQ(nx_hidden_name(".x"), 1);
  EXPECT_EQ(nx_hidden_name("@x"), 1);
  EXPECT_EQ(nx_hidden_name("x."), 0);
  EXPECT_EQ(nx_hidden_name("#x"), 0);
}

// A transport that answers every READDIRPLUS with one "." entry and no eof, forever, each
// page with a cookie it never sent before. Replies are patched templates, so a million
// pages stay quick.
struct endless_tx {
  nx_tx tx{};
  long calls = 0;
  // Both templates are built with XID 0, and each call overwrites it in its own copy.
  bytes getattr_reply = cat(accepted(0), root_dir_attr());
  bytes page_reply = [] {
    xb x;
    x.u32(NFS3_OK).boolean(false).fixed(verf_of(1).b, 8);
    x.boolean(true).u64(1).opaque(".").u64(1).boolean(false).boolean(false); // no attr, no fh
    x.boolean(false).boolean(false);                                         // end, no eof
    return cat(accepted(0), x.get());
  }();
  static int call(nx_tx *t, nx_xfer *, nx_call *c) {
    // The callback is static to fit the function pointer in nx_tx, and finds its object through
    // ctx.
    auto *self = static_cast<endless_tx *>(t->ctx);
    // The counter is tested before it goes up, so just the first call gets the attributes. It is
    // already 2 when the first page is sent.
    const bytes &r = self->calls++ == 0 ? self->getattr_reply : self->page_reply;
    const unsigned char *req = c->req.p;
    nbuf *rep = &c->rep;
    c->answered = 1;
    rep->n = 0;
    if (nbuf_put(rep, r.data(), r.size()) != 0) return TX_ENET;
    // An RPC message starts with its XID, and the reply must repeat the request's. The template
    // has to be in the buffer before this and the cookie are patched.
    memcpy(rep->p, req, 4); // the request's XID
    if (self->calls > 1) {  // the entry's cookie: 16 bytes of booleans follow it
      // Four XDR booleans of 4 bytes follow the cookie: no attributes, no handle, end of chain, no
      // eof. Going back 16 and then 8 bytes from the end reaches the cookie's first byte.
      unsigned char *c = rep->p + rep->n - 16 - 8;
      // XDR stores the highest byte first: the shift runs from 56 down to 0, so 258 ends in the
      // bytes 1 and 2.
      for (int i = 0; i < 8; i++)
        c[i] = static_cast<unsigned char>(static_cast<uint64_t>(self->calls) >> (56 - 8 * i));
    }
    return TX_OK;
  }
};

TEST(ListLimits, NeverEndingDirectoryStopsAfterAMillionPages) {
  endless_tx et;
  et.tx.ctx = &et;
  et.tx.call = &endless_tx::call;
  nx_sess s;
  // The session is set up by hand around this transport. Marking it mounted and giving it a root
  // handle lets nx_list start with the GETATTR.
  nx_sess_init(&s);
  s.tx = &et.tx;
  s.mounted = 1;
  s.root = make_fh("root");
  nx_entry *v = nullptr;
  int n = -1;
  int rc = nx_list(&s, "", &v, &n, nullptr, nullptr);
  EXPECT_EQ(rc, NX_ELIMIT);
  EXPECT_STREQ(s.last_err, "too many READDIR pages");
  // The million pages allowed are all accepted; the error comes with page 1000001, which makes
  // 1000002 calls with the GETATTR.
  EXPECT_EQ(et.calls, 1 + 1000001); // GETATTR, then the page beyond the limit is read
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(n, 0);
  // The transport is a local of this test, so the session lets go of it before it is freed.
  s.tx = nullptr;
  nx_sess_free(&s);
}

} // namespace
