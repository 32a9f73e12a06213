// The simulated server's NFS v4.0 side: COMPOUNDs and their results (each operation alone
// and in sequence, the current and saved handles, errors ending the COMPOUND at the
// failing operation), the pseudo-filesystem, attributes against the tree, READDIR paging
// and cookies, READ with each kind of stateid, the open and confirm sequence, the lease,
// every fault switch that acts on v4, the counters, the change attribute under edits of
// the tree, and the refusal of every operation that would change the file system.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "v4_util.h"

using namespace simtest;

namespace {

// The media export holds a case for each group of tests: a text with a fixed mtime, a file larger
// than one READ returns, a link, a folder, 120 generated files for paging, and a denied folder and
// file. /srv/other shares the folder "srv" with it, and /top is an export one component deep with
// nothing in it.
constexpr const char *kTree = R"({"exports":[
 {"path":"/srv/media","root":{"children":[
   {"name":"notes.txt","text":"hello v4\n","mtime":1650000000},
   {"name":"film.bin","size":3000000},
   {"name":"link","symlink":"notes.txt"},
   {"name":"sub","children":[{"name":"inner.txt","text":"in"}]},
   {"name":"big","children":[],"generate":120},
   {"name":"secret","deny":true,"children":[]},
   {"name":"locked.bin","deny":true,"size":10}]}},
 {"path":"/srv/other","root":[{"name":"one.txt","text":"1"}]},
 {"path":"/top","root":[]}]})";

// Has no leading slash because it is walked from the pseudo root, one LOOKUP for each component.
// The functions that edit the tree take the same path with a slash in front.
constexpr const char *kMedia = "srv/media";

void sleep_ms(int ms) {
  // tv_nsec must stay below one billion, so whole seconds are split off: 1250 ms becomes 1 s and
  // 250000000 ns.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

class SimV4 : public ::testing::Test {
protected:
  void SetUp() override {
    // The server state is shared by the whole process, so each test starts from a new load. The v4
    // switch is set after the load, since a load puts switches back to their defaults.
    ASSERT_EQ(nx_fake_load(kTree), 0);
    ASSERT_EQ(nx_fake_fault("v4", 1), 0);
  }

  // The handle GETFH gives for a path from the pseudo root.
  static bytes fh_at(const std::string &path) {
    // An empty path adds no LOOKUP, so fh_at("") gives the handle of the pseudo root.
    compound4 c;
    c.putrootfh().walk(path).getfh();
    compound_res r = send4(c);
    // An EXPECT and not an ASSERT, because ASSERT returns without a value and so works in void
    // functions only. The helpers that return something therefore check and then carry on or leave
    // by hand.
    EXPECT_EQ(r.status, NFS4_OK) << path;
    return r.res.empty() ? bytes() : fh_bytes(r.last().fh);
  }

  // A confirmed client; returns its id.
  static uint64_t new_client(const std::string &name = "client-a") {
    compound4 s;
    // The client's verifier is the same on each call, so a second call with the same name looks
    // like the same running client and not like a reboot. The reboot test relies on these bytes.
    s.setclientid(bytes(8, 7), name);
    compound_res r = send4(s);
    EXPECT_EQ(r.status, NFS4_OK);
    if (r.status != NFS4_OK) return 0;
    compound4 c;
    // The id is of use only after the verifier from the reply has been sent back with it.
    c.setclientid_confirm(r.last().clientid, r.last().verf);
    EXPECT_EQ(send4(c).status, NFS4_OK);
    return r.last().clientid;
  }

  // OPEN of a file of the media export by a new owner, then OPEN_CONFIRM: the stateid.
  static stateid4 open_file(uint64_t clientid, const std::string &name,
                            const std::string &owner = "owner-1") {
    compound4 o;
    // The sequence numbers are fixed: 1 for the OPEN and 2 for the confirmation. So the owner must
    // be new to the server, or a test must pass a name of its own. The next number for this owner
    // is 3.
    o.putrootfh().walk(kMedia).open(1, OPEN4_SHARE_ACCESS_READ, 0, clientid, owner, name);
    compound_res r = send4(o);
    EXPECT_EQ(r.status, NFS4_OK) << name;
    if (r.status != NFS4_OK) return {};
    // A new owner's first OPEN asks for confirmation; until that is done the stateid does not
    // serve for reading.
    EXPECT_TRUE(r.last().rflags & OPEN4_RESULT_CONFIRM);
    compound4 c;
    // OPEN_CONFIRM acts on the current handle, so the walk goes down to the file itself, whereas
    // the OPEN above starts from its folder.
    c.putrootfh().walk(kMedia).lookup(name).open_confirm(r.last().stateid, 2);
    compound_res k = send4(c);
    EXPECT_EQ(k.status, NFS4_OK);
    return k.res.empty() ? stateid4{} : k.last().stateid;
  }

  static compound_res read_at(const std::string &path, const stateid4 &s, uint64_t off,
                              uint32_t count) {
    // Walks from the root each time, so the outcome does not depend on a handle from an earlier
    // call. The status is that of the operation that ended the COMPOUND, so a failing LOOKUP shows
    // here too.
    compound4 c;
    c.putrootfh().walk(path).read(s, off, count);
    return send4(c);
  }
};

// ---- The table of COMPOUNDs ----

struct row {
  const char *what;
  // A plain function pointer is enough because the lambdas capture nothing. Each run builds a new
  // COMPOUND, so no row can be changed by another.
  compound4 (*build)();
  std::vector<uint32_t> ops;      // the operations that have results
  std::vector<uint32_t> statuses; // their statuses; the last one ends the COMPOUND
};

std::string long_name() {
  // One byte more than the usual limit of 255 for a file name.
  return std::string(256, 'n');
}

// A COMPOUND ends at its first failing operation, and that operation is the last with a result. A
// row therefore lists fewer operations than it sends when something follows the failure.
const row kRows[] = {
    {"root handle",
     [] {
       compound4 c;
       c.putrootfh().getfh();
       return c;
     },
     {OP4_PUTROOTFH, OP4_GETFH},
     {NFS4_OK, NFS4_OK}},
    {"public handle is the root",
     [] {
       compound4 c;
       // PUTPUBFH needs no earlier handle and sets one, so the GETFH after it succeeds as it does
       // after PUTROOTFH.
       c.putpubfh().getfh();
       return c;
     },
     {OP4_PUTPUBFH, OP4_GETFH},
     {NFS4_OK, NFS4_OK}},
    {"GETFH without a handle",
     [] {
       compound4 c;
       // PUTROOTFH would succeed, but it comes after the failure and so leaves no result.
       c.getfh().putrootfh();
       return c;
     },
     {OP4_GETFH},
     {NFS4ERR_NOFILEHANDLE}},
    {"LOOKUP without a handle",
     [] {
       compound4 c;
       c.lookup("srv");
       return c;
     },
     {OP4_LOOKUP},
     {NFS4ERR_NOFILEHANDLE}},
    {"GETATTR without a handle",
     [] {
       compound4 c;
       c.getattr({FATTR4_TYPE});
       return c;
     },
     {OP4_GETATTR},
     {NFS4ERR_NOFILEHANDLE}},
    {"SAVEFH without a handle",
     [] {
       compound4 c;
       c.savefh();
       return c;
     },
     {OP4_SAVEFH},
     {NFS4ERR_NOFILEHANDLE}},
    {"RESTOREFH with nothing saved",
     [] {
       compound4 c;
       // There is a current handle here, but RESTOREFH looks at the saved one, and that has not
       // been set.
       c.putrootfh().restorefh().getfh();
       return c;
     },
     {OP4_PUTROOTFH, OP4_RESTOREFH},
     {NFS4_OK, NFS4ERR_RESTOREFH}},
    {"missing name stops before GETFH",
     [] {
       compound4 c;
       c.putrootfh().lookup("srv").lookup("nope").getfh();
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP},
     {NFS4_OK, NFS4_OK, NFS4ERR_NOENT}},
    {"missing name in an export",
     [] {
       compound4 c;
       c.putrootfh().walk("srv/media/nope");
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_NOENT}},
    {"a file used as a folder",
     [] {
       compound4 c;
       // The walk becomes four LOOKUPs. The third reaches the file and succeeds; the fourth fails
       // because its starting point is no folder.
       c.putrootfh().walk("srv/media/notes.txt/x");
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_NOTDIR}},
    {"a symbolic link used as a folder",
     [] {
       compound4 c;
       // A link gets an error of its own instead of NOTDIR, which tells the client that it has to
       // read the link and follow it itself.
       c.putrootfh().walk("srv/media/link/x");
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_SYMLINK}},
    {"empty name",
     [] {
       compound4 c;
       // An empty name is an invalid argument, while "." and ".." below are bad names: v4 gives
       // them no meaning and has LOOKUPP for going up.
       c.putrootfh().lookup("");
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP},
     {NFS4_OK, NFS4ERR_INVAL}},
    {"dot",
     [] {
       compound4 c;
       c.putrootfh().lookup(".");
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP},
     {NFS4_OK, NFS4ERR_BADNAME}},
    {"dot dot",
     [] {
       compound4 c;
       c.putrootfh().lookup("..");
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP},
     {NFS4_OK, NFS4ERR_BADNAME}},
    {"name of 256 bytes",
     [] {
       compound4 c;
       c.putrootfh().lookup(long_name());
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP},
     {NFS4_OK, NFS4ERR_NAMETOOLONG}},
    {"LOOKUPP above the root",
     [] {
       compound4 c;
       // The pseudo root has no parent, and the answer is an error rather than the root again.
       c.putrootfh().lookupp();
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUPP},
     {NFS4_OK, NFS4ERR_NOENT}},
    {"LOOKUPP of a file",
     [] {
       compound4 c;
       c.putrootfh().walk("srv/media/notes.txt").lookupp();
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUPP},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_NOTDIR}},
    {"a folder read as a file",
     [] {
       compound4 c;
       // With a default stateid a READ of a plain file works without an OPEN, as the last row
       // shows. The refusal here and in the rows below thus comes from the object and not from the
       // stateid.
       c.putrootfh().walk("srv/media/sub").read({}, 0, 10);
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_READ},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_ISDIR}},
    {"a pseudo folder read as a file",
     [] {
       compound4 c;
       c.putrootfh().read({}, 0, 10);
       return c;
     },
     {OP4_PUTROOTFH, OP4_READ},
     {NFS4_OK, NFS4ERR_ISDIR}},
    {"a symbolic link read as a file",
     [] {
       compound4 c;
       c.putrootfh().walk("srv/media/link").read({}, 0, 10);
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_READ},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_INVAL}},
    {"a denied file",
     [] {
       compound4 c;
       // The LOOKUP of a denied file succeeds; the denial takes effect at the READ. A denied
       // folder likewise fails at READDIR and not before.
       c.putrootfh().walk("srv/media/locked.bin").read({}, 0, 10);
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_READ},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_ACCESS}},
    {"READLINK of a file",
     [] {
       compound4 c;
       c.putrootfh().walk("srv/media/notes.txt").readlink();
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_READLINK},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_INVAL}},
    {"READDIR of a file",
     [] {
       compound4 c;
       c.putrootfh().walk("srv/media/notes.txt").readdir(0, bytes(8), 0, 8192, {});
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_READDIR},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_NOTDIR}},
    {"READDIR of a denied folder",
     [] {
       compound4 c;
       c.putrootfh().walk("srv/media/secret").readdir(0, bytes(8), 0, 8192, {});
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_READDIR},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_ACCESS}},
    {"a handle of another form",
     [] {
       compound4 c;
       // The length is right but the leading bytes are not, so the handle counts as malformed. A
       // handle of the right form that names no node gets STALE instead.
       c.putfh(bytes(16, 0xAB)).getfh();
       return c;
     },
     {OP4_PUTFH},
     {NFS4ERR_BADHANDLE}},
    {"an empty handle",
     [] {
       compound4 c;
       c.putfh({}).getfh();
       return c;
     },
     {OP4_PUTFH},
     {NFS4ERR_BADHANDLE}},
    {"a handle of an unknown node",
     [] {
       // Builds a handle of the right form: the six leading letters, zeros, and the file id with
       // its low byte last.
       bytes h(16, 0);
       memcpy(h.data(), "FAKEFH", 6);
       h[15] = 1; // file id 1 is below the first one given out
       compound4 c;
       c.putfh(h).getfh();
       return c;
     },
     {OP4_PUTFH},
     {NFS4ERR_STALE}},
    {"operation number 2",
     [] {
       compound4 c;
       // Numbers below 3 are not operations of v4. The result carries OP4_ILLEGAL in place of the
       // number that was sent.
       c.putrootfh().op(2).getfh();
       return c;
     },
     {OP4_PUTROOTFH, OP4_ILLEGAL},
     {NFS4_OK, NFS4ERR_OP_ILLEGAL}},
    {"operation OP_ILLEGAL",
     [] {
       compound4 c;
       c.op(OP4_ILLEGAL);
       return c;
     },
     {OP4_ILLEGAL},
     {NFS4ERR_OP_ILLEGAL}},
    {"operation number 40",
     [] {
       compound4 c;
       // The last operation of v4.0 is 39, so this is the first number beyond the range.
       c.op(40);
       return c;
     },
     {OP4_ILLEGAL},
     {NFS4ERR_OP_ILLEGAL}},
    {"VERIFY is not offered",
     [] {
       compound4 c;
       // A known number keeps its own place in the result and gets NOTSUPP, unlike the illegal
       // ones above. It is sent without arguments, and the answer does not depend on them.
       c.putrootfh().op(OP4_VERIFY).getfh();
       return c;
     },
     {OP4_PUTROOTFH, OP4_VERIFY},
     {NFS4_OK, NFS4ERR_NOTSUPP}},
    {"locks are not offered",
     [] {
       compound4 c;
       // Locks have their own refusal, LOCK_NOTSUPP, and not the general NOTSUPP.
       c.putrootfh().op(OP4_LOCK);
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOCK},
     {NFS4_OK, NFS4ERR_LOCK_NOTSUPP}},
    {"no delegation to return",
     [] {
       compound4 c;
       // The server gives out no delegation, so a stateid for one cannot be right.
       c.putrootfh().op(OP4_DELEGRETURN);
       return c;
     },
     {OP4_PUTROOTFH, OP4_DELEGRETURN},
     {NFS4_OK, NFS4ERR_BAD_STATEID}},
    {"RENEW of a client never seen",
     [] {
       compound4 c;
       c.renew(0x1234);
       return c;
     },
     {OP4_RENEW},
     {NFS4ERR_STALE_CLIENTID}},
    {"OPEN by a client never seen",
     [] {
       compound4 c;
       c.putrootfh().walk(kMedia).open(1, 1, 0, 0x77, "o", "notes.txt");
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_OPEN},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_STALE_CLIENTID}},
    {"an invented stateid of another generation",
     [] {
       // These bytes carry a generation that is not the server's. That is judged before the form:
       // the row with "XYZ" has a matching generation and gets BAD_STATEID, while this one gets
       // STALE_STATEID.
       stateid4 s{1, bytes(12, 0x42)};
       compound4 c;
       c.putrootfh().walk("srv/media/notes.txt").read(s, 0, 4);
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_READ},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_STALE_STATEID}},
    {"an invented stateid of this generation",
     [] {
       // The leading letters and the generation are those of a real open; the number in the last
       // bytes belongs to an open that was not made.
       stateid4 s{1, {'O', 'P', 'N', 0, 0, 0, 0, 0, 0, 0, 0x7F, 0x7F}};
       compound4 c;
       c.putrootfh().walk("srv/media/notes.txt").read(s, 0, 4);
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_READ},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_BAD_STATEID}},
    {"a stateid of another form",
     [] {
       stateid4 s{1, {'X', 'Y', 'Z', 0, 0, 0, 0, 0, 0, 0, 0, 1}};
       compound4 c;
       c.putrootfh().walk("srv/media/notes.txt").read(s, 0, 4);
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_LOOKUP, OP4_READ},
     {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK, NFS4ERR_BAD_STATEID}},
    {"everything that works, in one COMPOUND",
     [] {
       compound4 c;
       // SAVEFH keeps the media folder, and both RESTOREFHs go back to it: restoring does not use
       // the saved handle up.
       c.putrootfh().walk(kMedia).savefh().lookup("sub").getattr({FATTR4_TYPE}).restorefh();
       c.lookup("notes.txt")
           .access(0x3f)
           .read({}, 0, 100)
           .restorefh()
           .readdir(0, bytes(8), 0, 8192, {});
       // LOOKUPP returns from "sub" to the media folder, so "link" is found from there. READLINK
       // leaves the current handle alone, so GETFH still has one. That makes 17 results in all.
       c.lookup("sub").lookupp().lookup("link").readlink().getfh();
       return c;
     },
     {OP4_PUTROOTFH, OP4_LOOKUP, OP4_LOOKUP, OP4_SAVEFH, OP4_LOOKUP, OP4_GETATTR, OP4_RESTOREFH,
      OP4_LOOKUP, OP4_ACCESS, OP4_READ, OP4_RESTOREFH, OP4_READDIR, OP4_LOOKUP, OP4_LOOKUPP,
      OP4_LOOKUP, OP4_READLINK, OP4_GETFH},
     std::vector<uint32_t>(17, NFS4_OK)},
};

TEST_F(SimV4, CompoundTable) {
  for (const row &r : kRows) {
    SCOPED_TRACE(r.what);
    // The tag differs for each row, so an answer with a tag left over from another call would be
    // noticed.
    compound_res got = send4(r.build(), "tag:" + std::string(r.what));
    // An NFS error is still a complete reply, so this is 0 for the failing rows as well; -1 would
    // mean no reply.
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(got.tag, "tag:" + std::string(r.what));
    EXPECT_EQ(got.ops(), r.ops);
    EXPECT_EQ(got.statuses(), r.statuses);
    // The status of the whole COMPOUND repeats that of its last result.
    EXPECT_EQ(got.status, r.statuses.back());
  }
}

TEST_F(SimV4, ResultsOfTheOperationsThatWork) {
  compound4 c;
  // The numbers below count from the PUTROOTFH at 0: the walk is 1 and 2, SAVEFH 3, LOOKUP 4,
  // ACCESS 5, READ 6. After it come RESTOREFH 7, LOOKUP 8, READLINK 9, RESTOREFH 10, SECINFO 11
  // and GETFH 12.
  c.putrootfh().walk(kMedia).savefh().lookup("notes.txt").access(0x3f).read({}, 2, 100);
  // op() writes just the operation number, so the name that SECINFO takes is appended to the same
  // buffer by hand.
  c.restorefh().lookup("link").readlink().restorefh().op(OP4_SECINFO).ops.opaque("notes.txt");
  c.getfh(); // SECINFO used the current handle up
  compound_res r = send4(c);
  ASSERT_EQ(r.res.size(), 13u);
  EXPECT_EQ(r.res[5].supported, 0x3fu);
  // All six rights are asked about and known to the server, but it grants only those that read.
  EXPECT_EQ(r.res[5].access, ACCESS4_READ | ACCESS4_LOOKUP);
  // From offset 2 the nine-byte text has seven bytes left, fewer than the 100 asked for, so the
  // end of the file is reported with them.
  EXPECT_EQ(r.res[6].data, "llo v4\n");
  EXPECT_TRUE(r.res[6].eof);
  EXPECT_EQ(r.res[9].data, "notes.txt");
  EXPECT_EQ(r.res[11].flavors, std::vector<uint32_t>{AUTH_SYS_FLAVOR});
  EXPECT_EQ(r.last().op, OP4_GETFH);
  EXPECT_EQ(r.last().status, NFS4ERR_NOFILEHANDLE);
}

TEST_F(SimV4, CompoundLimitsAndVersions) {
  compound4 many;
  // One operation more than the limit of 32. The COMPOUND is refused as a whole before any of it
  // runs, hence no results, but the tag still comes back.
  for (int i = 0; i < 33; i++)
    many.putrootfh();
  compound_res r = send4(many, "long");
  EXPECT_EQ(r.status, NFS4ERR_RESOURCE);
  EXPECT_TRUE(r.res.empty());
  EXPECT_EQ(r.tag, "long");

  compound4 ok;
  for (int i = 0; i < 32; i++)
    ok.putrootfh();
  EXPECT_EQ(send4(ok).res.size(), 32u);

  compound4 one;
  one.putrootfh();
  // The last argument is the minor version. Only 0 is served, and the refusal comes before the
  // first operation.
  r = send4(one, "", 1);
  EXPECT_EQ(r.status, NFS4ERR_MINOR_VERS_MISMATCH);
  EXPECT_TRUE(r.res.empty());

  // Empty COMPOUND: OK with no results.
  r = send4(compound4{});
  EXPECT_EQ(r.status, NFS4_OK);
  EXPECT_TRUE(r.res.empty());

  // Many large READs: the one that would pass the reply bound gets RESOURCE.
  compound4 reads;
  // The walk gives four results, and the eight READs would make twelve while asking for 8 MiB. At
  // least five results mean that a READ was reached, and fewer than twelve that the bound stopped
  // the rest.
  reads.putrootfh().walk("srv/media/film.bin");
  for (int i = 0; i < 8; i++)
    reads.read({}, 0, 1048576);
  r = send4(reads);
  ASSERT_GE(r.res.size(), 5u);
  EXPECT_EQ(r.status, NFS4ERR_RESOURCE);
  EXPECT_EQ(r.last().op, OP4_READ);
  EXPECT_LT(r.res.size(), 12u);

  // A call cut inside the COMPOUND header is garbage; NULL answers; other procedures do not exist.
  bytes cut = one.call(9);
  // PUTROOTFH has no arguments, so the last 12 bytes are the minor version, the number of
  // operations and the one operation number. What is left ends after the tag.
  cut.resize(cut.size() - 12);
  reply g(handle(NX_FAKE_NFS_PORT, cut).rep);
  expect_accepted(g, 9, ACCEPT_GARBAGE_ARGS);
  reply n(handle(NX_FAKE_NFS_PORT, rpc_call(10, PROG_NFS, 4, 0)).rep);
  expect_accepted(n, 10, ACCEPT_SUCCESS);
  EXPECT_TRUE(n.at_end());
  // v4 has two procedures, NULL (0) and COMPOUND (1), so 2 is the first that does not exist.
  reply p(handle(NX_FAKE_NFS_PORT, rpc_call(11, PROG_NFS, 4, 2)).rep);
  expect_accepted(p, 11, ACCEPT_PROC_UNAVAIL);
}

// ---- Pseudo-filesystem and handles ----

TEST_F(SimV4, PseudoFilesystemJoinsTheExportsAtTheirPaths) {
  std::initializer_list<uint32_t> want = {FATTR4_TYPE, FATTR4_FSID, FATTR4_FILEID,
                                          FATTR4_MOUNTED_ON_FILEID};
  compound4 c;
  // The GETATTR results stand at 1, 3 and 5: the pseudo root, the pseudo folder "srv" and the root
  // of the media export.
  c.putrootfh().getattr(want).lookup("srv").getattr(want).lookup("media").getattr(want).getfh();
  compound_res r = send4(c);
  ASSERT_EQ(r.status, NFS4_OK);
  const attrs4 &root = r.res[1].attrs, &srv = r.res[3].attrs, &media = r.res[5].attrs;
  EXPECT_EQ(root.num.at(FATTR4_TYPE), NF3DIR);
  EXPECT_EQ(srv.num.at(FATTR4_TYPE), NF3DIR);
  // The pseudo folders form one file system. A client notices that it has entered an export by the
  // change of fsid, so the two must differ there.
  EXPECT_EQ(root.pair.at(FATTR4_FSID), srv.pair.at(FATTR4_FSID));
  EXPECT_NE(media.pair.at(FATTR4_FSID), srv.pair.at(FATTR4_FSID)) << "a new fsid at the junction";
  const fnode *mroot = nx_fake_state()->ex[0].root;
  EXPECT_EQ(media.num.at(FATTR4_FILEID), mroot->fileid);
  // At the root of an export this attribute gives the id of the folder it stands on and not its
  // own, so that the two sides of the junction can be told apart.
  EXPECT_NE(media.num.at(FATTR4_MOUNTED_ON_FILEID), mroot->fileid);
  // The export root's handle is the one MOUNT gives over v3.
  unsigned char v3fh[NX_FAKE_FH_LEN];
  // One node has one handle for both versions, so a handle obtained over v3 can be compared with
  // the one from GETFH.
  nx_fake_fh(mroot, v3fh);
  EXPECT_EQ(fh_bytes(r.last().fh), bytes(v3fh, v3fh + sizeof v3fh));

  // Every export has its own fsid; another export's is different again.
  compound4 o;
  o.putrootfh().walk("srv/other").getattr({FATTR4_FSID});
  compound_res other = send4(o);
  ASSERT_EQ(other.status, NFS4_OK);
  EXPECT_NE(other.last().attrs.pair.at(FATTR4_FSID), media.pair.at(FATTR4_FSID));

  // Listings of the pseudo folders show the next components.
  auto names = [](const std::string &path) {
    compound4 l;
    l.putrootfh().walk(path).readdir(0, bytes(8), 0, 8192, {FATTR4_TYPE});
    compound_res x = send4(l);
    // A set is used because the order of the pseudo folders is not part of what is checked. The
    // end must be reported as well, so that the names from one page are the whole listing.
    std::set<std::string> s;
    for (const entry4 &e : x.last().entries)
      s.insert(e.name);
    EXPECT_TRUE(x.last().eof);
    return s;
  };
  // Two exports begin with "srv", and they give one entry here.
  EXPECT_EQ(names(""), (std::set<std::string>{"srv", "top"}));
  EXPECT_EQ(names("srv"), (std::set<std::string>{"media", "other"}));

  // LOOKUPP climbs out of an export into the pseudo folder above it.
  compound4 up;
  // Three steps up from "sub", with the handle taken after each: result 5 is the media root, 7 the
  // folder "srv" and the last one the pseudo root.
  up.putrootfh().walk("srv/media/sub").lookupp().getfh().lookupp().getfh().lookupp().getfh();
  compound_res u = send4(up);
  ASSERT_EQ(u.status, NFS4_OK);
  EXPECT_EQ(fh_bytes(u.res[5].fh), bytes(v3fh, v3fh + sizeof v3fh));
  EXPECT_EQ(fh_bytes(u.res[7].fh), fh_at("srv"));
  EXPECT_EQ(fh_bytes(u.last().fh), fh_at(""));

  // A pseudo folder's handle works in a later COMPOUND, and names nothing over v3.
  bytes srvfh = fh_at("srv");
  compound4 again;
  // The handle is the one thing carried over from the earlier COMPOUND, so the LOOKUP shows that
  // the server finds the pseudo folder from its bytes.
  again.putfh(srvfh).lookup("other").getattr({FATTR4_FILEID});
  compound_res a = send4(again);
  ASSERT_EQ(a.status, NFS4_OK);
  EXPECT_EQ(a.last().attrs.num.at(FATTR4_FILEID), nx_fake_state()->ex[1].root->fileid);
  EXPECT_EQ(nx_fake_by_fh(srvfh.data(), srvfh.size()), nullptr);
}

TEST_F(SimV4, SavedHandleComesBack) {
  compound4 c;
  // PUTROOTFH and the second walk move the current handle and leave the saved one. GETFH stands at
  // result 5 for the file, at 10 for the folder and at 12 after the RESTOREFH.
  c.putrootfh().walk("srv/media/notes.txt").savefh().getfh().putrootfh().walk("srv/media/sub");
  c.getfh().restorefh().getfh().getattr({FATTR4_SIZE});
  compound_res r = send4(c);
  ASSERT_EQ(r.status, NFS4_OK);
  const std::string &notes = r.res[5].fh, &sub = r.res[10].fh;
  EXPECT_NE(notes, sub);
  EXPECT_EQ(r.res[12].fh, notes);
  // The size is that of notes.txt, whose text "hello v4\n" has nine bytes, so the handle works as
  // well as looking right.
  EXPECT_EQ(r.last().attrs.num.at(FATTR4_SIZE), 9u);
  // PUTFH of a handle from GETFH gives the same object.
  compound4 p;
  // LOOKUP starts from the folder itself, so the name is enough and no walk from the root is
  // needed.
  p.putfh(fh_bytes(sub)).lookup("inner.txt").read({}, 0, 10);
  compound_res q = send4(p);
  ASSERT_EQ(q.status, NFS4_OK);
  EXPECT_EQ(q.last().data, "in");
}

// ---- Attributes ----

TEST_F(SimV4, AttributesAreTheTreesFacts) {
  // Two attributes that the server does not support are asked for as well. They must be left out
  // of the answer without making the request fail.
  const std::initializer_list<uint32_t> all = {FATTR4_SUPPORTED_ATTRS,
                                               FATTR4_TYPE,
                                               FATTR4_FH_EXPIRE_TYPE,
                                               FATTR4_CHANGE,
                                               FATTR4_SIZE,
                                               FATTR4_FSID,
                                               FATTR4_LEASE_TIME,
                                               FATTR4_FILEHANDLE,
                                               FATTR4_FILEID,
                                               FATTR4_MAXREAD,
                                               FATTR4_MAXWRITE,
                                               FATTR4_MODE,
                                               FATTR4_NUMLINKS,
                                               FATTR4_OWNER,
                                               FATTR4_OWNER_GROUP,
                                               FATTR4_SPACE_USED,
                                               FATTR4_TIME_ACCESS,
                                               FATTR4_TIME_METADATA,
                                               FATTR4_TIME_MODIFY,
                                               FATTR4_MOUNTED_ON_FILEID,
                                               12 /* acl: not supported */,
                                               50 /* time_create: not supported */};
  // The empty path stands for the root of the export, so a root is checked by the same rules as a
  // folder below it.
  for (const char *path : {"notes.txt", "film.bin", "sub", "link", ""}) {
    SCOPED_TRACE(path);
    const fnode *n = node_at(0, path);
    ASSERT_NE(n, nullptr);
    compound4 c;
    c.putrootfh().walk(kMedia).walk(path).getattr(all).getfh();
    compound_res r = send4(c);
    ASSERT_EQ(r.status, NFS4_OK);
    // GETATTR is the last but one result. The GETFH after it gives the handle that the file handle
    // attribute is compared with.
    const attrs4 &a = r.res[r.res.size() - 2].attrs;
    EXPECT_FALSE(a.has(12));
    EXPECT_FALSE(a.has(50));
    for (uint32_t want :
         {FATTR4_SUPPORTED_ATTRS, FATTR4_TYPE, FATTR4_FH_EXPIRE_TYPE, FATTR4_CHANGE, FATTR4_SIZE,
          FATTR4_FSID, FATTR4_LEASE_TIME, FATTR4_FILEID, FATTR4_MAXREAD, FATTR4_MAXWRITE,
          FATTR4_MODE, FATTR4_NUMLINKS, FATTR4_OWNER, FATTR4_OWNER_GROUP, FATTR4_TIME_ACCESS,
          FATTR4_TIME_METADATA, FATTR4_TIME_MODIFY}) {
      EXPECT_TRUE(a.has(want)) << want;
      // An attribute that is sent must also be named in supported_attrs, or a client that goes by
      // that list would not ask for it.
      bool listed = false;
      for (uint32_t s : a.supported)
        listed = listed || s == want;
      EXPECT_TRUE(listed) << "supported_attrs leaves out " << want;
    }
    bool dir = n->type == NF3DIR;
    EXPECT_EQ(a.num.at(FATTR4_TYPE), static_cast<uint64_t>(n->type));
    EXPECT_EQ(a.num.at(FATTR4_MODE), dir ? 0755u : n->type == NF3LNK ? 0777u : 0644u);
    EXPECT_EQ(a.num.at(FATTR4_NUMLINKS), dir ? 2u : 1u);
    // A folder is shown with a fixed size of 4096 and no space used, whatever its node holds;
    // files and links show the node's size for both.
    EXPECT_EQ(a.num.at(FATTR4_SIZE), dir ? 4096u : n->size);
    EXPECT_EQ(a.num.at(FATTR4_SPACE_USED), dir ? 0u : n->size);
    EXPECT_EQ(a.num.at(FATTR4_FILEID), n->fileid);
    EXPECT_EQ(a.num.at(FATTR4_FH_EXPIRE_TYPE), 0u);
    EXPECT_EQ(a.num.at(FATTR4_LEASE_TIME), 90u);
    // This is the limit on one READ. A larger count is cut down to it, which the READ test checks.
    EXPECT_EQ(a.num.at(FATTR4_MAXREAD), 1048576u);
    EXPECT_EQ(a.num.at(FATTR4_MAXWRITE), 1048576u);
    EXPECT_EQ(a.str.at(FATTR4_OWNER), "0");
    EXPECT_EQ(a.str.at(FATTR4_OWNER_GROUP), "0");
    EXPECT_EQ(a.str.at(FATTR4_FILEHANDLE), r.last().fh);
    EXPECT_EQ(a.pair.at(FATTR4_TIME_MODIFY), (std::pair<uint64_t, uint64_t>{n->mtime, 123000000}));
    EXPECT_EQ(a.pair.at(FATTR4_TIME_ACCESS), (std::pair<uint64_t, uint64_t>{n->mtime, 0}));
    EXPECT_EQ(a.pair.at(FATTR4_TIME_METADATA), (std::pair<uint64_t, uint64_t>{n->mtime, 0}));
    // The change attribute of an untouched node is its modify time in nanoseconds: for notes.txt
    // 1650000000 s gives 1650000000123000000. The product needs 64 bits, so mtime is widened
    // before the multiplication.
    EXPECT_EQ(a.num.at(FATTR4_CHANGE), uint64_t{n->mtime} * 1000000000u + 123000000u);
    EXPECT_EQ(a.pair.at(FATTR4_FSID).first, 42u);
  }
  // An empty request gives an empty bitmap and no values; a request of three words is
  // answered for the words that name supported attributes.
  compound4 e;
  // No attribute is asked for, which is a valid request and not an error.
  e.putrootfh().getattr({});
  compound_res r = send4(e);
  EXPECT_TRUE(r.last().attrs.mask.empty());
  compound4 w;
  // The bitmap is written by hand: its length of three words, the bit of the type in the first,
  // nothing in the second and all bits in the third. The third word names nothing the server
  // supports, so the type alone comes back.
  w.putrootfh().op(OP4_GETATTR).ops.u32(3).u32(1u << FATTR4_TYPE).u32(0).u32(0xFFFFFFFF);
  r = send4(w);
  ASSERT_EQ(r.status, NFS4_OK);
  EXPECT_EQ(r.last().attrs.mask, std::vector<uint32_t>{FATTR4_TYPE});
}

TEST_F(SimV4, EditsMoveTheChangeAttributeEvenWithTheTimesSetBack) {
  const auto attrs_of = [](const char *path) {
    compound4 c;
    c.putrootfh().walk(kMedia).walk(path).getattr(
        {FATTR4_CHANGE, FATTR4_SIZE, FATTR4_TIME_METADATA, FATTR4_TIME_MODIFY});
    compound_res r = send4(c);
    EXPECT_EQ(r.status, NFS4_OK) << path;
    return r.res.empty() ? attrs4{} : r.last().attrs;
  };
  const attrs4 before = attrs_of("sub");
  const uint64_t c0 = before.num.at(FATTR4_CHANGE);
  const std::pair<uint64_t, uint64_t> m0 = before.pair.at(FATTR4_TIME_MODIFY);
  // Each edit of the folder, then its times and size set back to what they were: only
  // the change attribute tells the folder moved on, and it never comes back.
  std::set<uint64_t> seen{c0};
  // The order matters, since each edit works on what the one before left: the rename needs new.txt
  // and the remove needs renamed.txt. After the last one the folder has its first content again,
  // yet its change attribute must still be new.
  const struct {
    const char *what;
    std::function<int()> edit;
  } edits[] = {
      {"add", [] { return nx_fake_add("/srv/media/sub", R"({"name":"new.txt","text":"n"})"); }},
      {"rename", [] { return nx_fake_rename("/srv/media/sub/new.txt", "renamed.txt"); }},
      {"remove", [] { return nx_fake_remove("/srv/media/sub/renamed.txt"); }},
  };
  for (const auto &e : edits) {
    ASSERT_EQ(e.edit(), 0) << e.what;
    // The arguments are the modify time and the metadata time, each as seconds and nanoseconds,
    // and then the size. They are the values read before the first edit, so neither times nor size
    // can betray the change.
    ASSERT_EQ(nx_fake_set_attrs("/srv/media/sub", static_cast<uint32_t>(m0.first),
                                static_cast<uint32_t>(m0.second), static_cast<uint32_t>(m0.first),
                                0, 4096),
              0);
    const attrs4 a = attrs_of("sub");
    EXPECT_EQ(a.pair.at(FATTR4_TIME_MODIFY), m0) << e.what;
    EXPECT_EQ(a.pair.at(FATTR4_TIME_METADATA), (std::pair<uint64_t, uint64_t>{m0.first, 0}))
        << e.what;
    EXPECT_EQ(a.num.at(FATTR4_SIZE), 4096u) << e.what;
    // insert() reports false for a value that is already in the set, so this compares with all
    // earlier values and not only with the last one.
    EXPECT_TRUE(seen.insert(a.num.at(FATTR4_CHANGE)).second) << e.what << ": change came back";
  }
  // The times and size an edit sets are those GETATTR gives, as fattr3 gives them.
  ASSERT_EQ(nx_fake_set_attrs("/srv/media/sub", 1600000000, 5, 1600000001, 7, 8192), 0);
  // Five different values are set, so two that were mixed up on the way would show.
  const attrs4 a = attrs_of("sub");
  EXPECT_EQ(a.pair.at(FATTR4_TIME_MODIFY), (std::pair<uint64_t, uint64_t>{1600000000, 5}));
  EXPECT_EQ(a.pair.at(FATTR4_TIME_METADATA), (std::pair<uint64_t, uint64_t>{1600000001, 7}));
  EXPECT_EQ(a.num.at(FATTR4_SIZE), 8192u);
  // A node no edit touched keeps the change attribute it had.
  EXPECT_EQ(attrs_of("notes.txt").num.at(FATTR4_CHANGE),
            uint64_t{node_at(0, "notes.txt")->mtime} * 1000000000u + 123000000u);
}

// ---- READDIR ----

struct listing {
  std::vector<entry4> entries;
  // Counts the pages that succeeded. After a failure the entries gathered so far stay in the
  // listing, and status tells why it ended.
  int pages = 0;
  uint32_t status = NFS4_OK;
};

listing list_all(const std::string &path, uint32_t dircount, uint32_t maxcount) {
  listing l;
  uint64_t cookie = 0;
  // The first page is asked for with cookie 0 and a zero verifier; later pages use what the server
  // sent.
  bytes verf(8, 0);
  // The bound turns a server whose cookies do not move on into a failure instead of an endless
  // loop.
  for (int guard = 0; guard < 1000; guard++) {
    compound4 c;
    c.putrootfh().walk(path).readdir(cookie, verf, dircount, maxcount,
                                     {FATTR4_FILEID, FATTR4_TYPE});
    compound_res r = send4(c);
    l.status = r.status;
    if (r.status != NFS4_OK) return l;
    l.pages++;
    const res4 &d = r.last();
    l.entries.insert(l.entries.end(), d.entries.begin(), d.entries.end());
    if (d.eof) return l;
    // Without an entry there is no cookie to go on from, and back() on an empty vector is
    // undefined.
    if (d.entries.empty()) {
      ADD_FAILURE() << "a page without entries and without eof";
      return l;
    }
    // A page goes on after the last entry seen. Its cookie is valid only together with the
    // verifier of the same reply, so both are carried over.
    cookie = d.entries.back().cookie;
    verf = d.verf;
  }
  ADD_FAILURE() << "no end of the listing";
  return l;
}

void expect_children(const listing &l, const fnode *dir) {
  // An ASSERT, because the loop below indexes the entries by the number of children and would run
  // past the end of a shorter listing.
  ASSERT_EQ(l.entries.size(), static_cast<size_t>(dir->nkids));
  for (int i = 0; i < dir->nkids; i++) {
    EXPECT_EQ(l.entries[i].name, name_of(dir->kids[i]));
    // In a v3 listing 1 and 2 belong to "." and "..", which v4 does not send, so the first child
    // has 3.
    EXPECT_EQ(l.entries[i].cookie, static_cast<uint64_t>(i) + 3) << "cookies as in the v3 listing";
    EXPECT_EQ(l.entries[i].attrs.num.at(FATTR4_FILEID), dir->kids[i]->fileid);
  }
}

TEST_F(SimV4, ReaddirPagesByEntriesDircountAndMaxcount) {
  const fnode *big = node_at(0, "big");
  // The page switch (50 entries) with room to spare.
  listing l = list_all("srv/media/big", 0, 1 << 20);
  expect_children(l, big);
  // 120 entries at 50 a page: 50, 50 and 20.
  EXPECT_EQ(l.pages, 3);
  // maxcount bounds the bytes of a page: 400 bytes hold only a few entries.
  l = list_all("srv/media/big", 0, 400);
  expect_children(l, big);
  // Twelve pages would be ten entries each, so more than twelve means that fewer than ten fit on
  // average. The exact number is left open, since it depends on the size of the attributes.
  EXPECT_GT(l.pages, 12);
  // dircount bounds cookies and names: each entry costs 8 + 4 + 12 bytes here.
  l = list_all("srv/media/big", 24 * 10, 1 << 20);
  expect_children(l, big);
  // A name such as f000000.bin has 11 bytes and is padded to 12, which with the cookie and the
  // length makes 24. A dircount of 240 lets ten entries through, so 120 take twelve pages, the
  // last of them already marked as the end.
  EXPECT_EQ(l.pages, 12);
  ASSERT_EQ(nx_fake_fault("page", 7), 0);
  l = list_all("srv/media/big", 0, 1 << 20);
  expect_children(l, big);
  // Seventeen pages of 7 hold 119 entries, and the last one needs a page of its own.
  EXPECT_EQ(l.pages, 18);
}

TEST_F(SimV4, ReaddirCookieAndVerifierErrors) {
  const fnode *big = node_at(0, "big");
  // The children have the cookies 3 to 122, so this is the cookie of the last entry.
  uint64_t last = static_cast<uint64_t>(big->nkids) + 2;
  auto rd = [](uint64_t cookie, const bytes &verf, uint32_t maxcount) {
    compound4 c;
    c.putrootfh().walk("srv/media/big").readdir(cookie, verf, 0, maxcount, {});
    return send4(c);
  };
  // Later calls need the verifier that the server gives with the first page, so that the refusals
  // below come from the cookies alone.
  bytes verf = rd(0, bytes(8), 8192).last().verf;
  ASSERT_EQ(verf.size(), 8u);
  // 1 and 2 are not given to an entry in v4, last + 1 is one beyond the listing, and 2^40 does not
  // fit in 32 bits, so a cookie that was cut to that width would pass as a small number.
  for (uint64_t bad : {uint64_t{1}, uint64_t{2}, last + 1, uint64_t{1} << 40})
    EXPECT_EQ(rd(bad, verf, 8192).status, NFS4ERR_BAD_COOKIE) << bad;
  // The last entry's own cookie is a valid place to go on from: the answer is an empty page marked
  // as the end, not an error.
  compound_res end = rd(last, verf, 8192);
  ASSERT_EQ(end.status, NFS4_OK);
  EXPECT_TRUE(end.last().entries.empty());
  EXPECT_TRUE(end.last().eof);
  compound_res mid = rd(10, verf, 8192);
  ASSERT_EQ(mid.status, NFS4_OK);
  // A cookie names the entry after which to go on, so 10 leads to 11 and not to 10 again.
  EXPECT_EQ(mid.last().entries.front().cookie, 11u);
  // Too small for one entry; too small for anything.
  EXPECT_EQ(rd(0, verf, 40).status, NFS4ERR_TOOSMALL);
  EXPECT_EQ(rd(0, verf, 8).status, NFS4ERR_TOOSMALL);
  // A verifier that changes between pages: the old one is refused.
  ASSERT_EQ(nx_fake_fault("verf_change", 1), 0);
  compound_res first = rd(0, bytes(8), 8192);
  ASSERT_EQ(first.status, NFS4_OK);
  uint64_t next = first.last().entries.back().cookie;
  // The cookie is one the server just gave, so the verifier is the one reason to refuse, and the
  // error says so: NOT_SAME and not BAD_COOKIE.
  EXPECT_EQ(rd(next, first.last().verf, 8192).status, NFS4ERR_NOT_SAME);
}

// ---- READ ----

TEST_F(SimV4, ReadAtAndBeyondTheEndWithEachKindOfStateid) {
  uint64_t client = new_client();
  stateid4 own = open_file(client, "film.bin");
  const fnode *f = node_at(0, "film.bin");
  const uint64_t size = f->size;
  struct cut {
    uint64_t off;
    uint32_t count;
    uint64_t want;
    bool eof;
  };
  // The end is reported when a READ reaches the last byte exactly, not only when it asks for more.
  // At or past the end the READ succeeds with no bytes. The last case asks for 2000000 bytes and
  // gets the limit of 1048576, without the end being reported.
  const cut cuts[] = {{0, 1000, 1000, false},       {size - 10, 100, 10, true},
                      {size - 100, 100, 100, true}, {size, 100, 0, true},
                      {size + 5000, 100, 0, true},  {1000, 2000000, 1048576, false}};
  // The two special stateids need no OPEN. All three kinds must give the same bytes, so each goes
  // through all the cuts.
  const stateid4 kinds[] = {stateid4::anonymous(), stateid4::bypass(), own};
  for (const stateid4 &s : kinds) {
    for (const cut &c : cuts) {
      SCOPED_TRACE("stateid seqid " + std::to_string(s.seqid) + " offset " + std::to_string(c.off));
      compound_res r = read_at("srv/media/film.bin", s, c.off, c.count);
      ASSERT_EQ(r.status, NFS4_OK);
      const std::string &d = r.last().data;
      ASSERT_EQ(d.size(), c.want);
      EXPECT_EQ(r.last().eof, c.eof);
      // The rule is applied to the offset in the file and not in the reply, so data taken from the
      // wrong place does not match.
      for (size_t i = 0; i < d.size(); i += 997)
        ASSERT_EQ(static_cast<unsigned char>(d[i]), rule_byte(f->fileid, c.off + i)) << i;
    }
  }
  // The open's stateid is for its own file only.
  EXPECT_EQ(read_at("srv/media/notes.txt", own, 0, 10).status, NFS4ERR_BAD_STATEID);
}

// ---- OPEN, OPEN_CONFIRM, CLOSE ----

TEST_F(SimV4, OpenConfirmReadClose) {
  // An unconfirmed client cannot open.
  compound4 s;
  s.setclientid(bytes(8, 1), "client-b");
  compound_res sc = send4(s);
  ASSERT_EQ(sc.status, NFS4_OK);
  // The id is given out at once but stays unusable until it is confirmed; until then the server
  // treats it like one it has not seen.
  uint64_t pending = sc.last().clientid;
  compound4 early;
  early.putrootfh().walk(kMedia).open(1, 1, 0, pending, "o", "notes.txt");
  EXPECT_EQ(send4(early).status, NFS4ERR_STALE_CLIENTID);
  compound4 wrong;
  wrong.setclientid_confirm(pending, bytes(8, 0xEE));
  // A confirmation with the wrong verifier is refused and does no harm: the right one below still
  // works for the same id.
  EXPECT_EQ(send4(wrong).status, NFS4ERR_STALE_CLIENTID);
  compound4 conf;
  conf.setclientid_confirm(pending, sc.last().verf);
  ASSERT_EQ(send4(conf).status, NFS4_OK);
  const uint64_t client = pending;

  compound4 o;
  // A new owner may start at any sequence number. Starting at 5 shows that the server counts from
  // the number it was given: 6 confirms and 7 is due next.
  o.putrootfh()
      .walk(kMedia)
      .open(5, OPEN4_SHARE_ACCESS_READ, 0, client, "owner", "notes.txt")
      .getfh();
  compound_res op = send4(o);
  ASSERT_EQ(op.status, NFS4_OK);
  // GETFH follows the OPEN, so the OPEN is the last result but one.
  const res4 &opened = op.res[op.res.size() - 2];
  EXPECT_TRUE(opened.rflags & OPEN4_RESULT_CONFIRM);
  EXPECT_EQ(fh_bytes(op.last().fh), fh_at("srv/media/notes.txt")) << "OPEN makes the file current";
  stateid4 st = opened.stateid;
  // The number in the stateid counts the changes of this open and is separate from the owner's
  // sequence: 1 when opened, 2 when confirmed, 3 when opened again and 4 when closed.
  EXPECT_EQ(st.seqid, 1u);
  // Not confirmed yet: its stateid reads nothing; a wrong sequence number confirms nothing.
  EXPECT_EQ(read_at("srv/media/notes.txt", st, 0, 4).status, NFS4ERR_BAD_STATEID);
  compound4 bad;
  bad.putrootfh().walk("srv/media/notes.txt").open_confirm(st, 7);
  // The refused confirmation does not use up a number, so 6 is still the right one afterwards.
  EXPECT_EQ(send4(bad).status, NFS4ERR_BAD_SEQID);
  compound4 cf;
  cf.putrootfh().walk("srv/media/notes.txt").open_confirm(st, 6);
  compound_res c = send4(cf);
  ASSERT_EQ(c.status, NFS4_OK);
  stateid4 confirmed = c.last().stateid;
  EXPECT_EQ(confirmed.seqid, 2u);
  // These bytes identify the open and stay the same through its life; only the number beside them
  // moves.
  EXPECT_EQ(confirmed.other, st.other);
  compound_res rd = read_at("srv/media/notes.txt", confirmed, 0, 100);
  ASSERT_EQ(rd.status, NFS4_OK);
  EXPECT_EQ(rd.last().data, "hello v4\n");

  // The confirmed owner's next OPEN needs the next sequence number; failures use it up.
  compound4 skip;
  // 7 is due, since the confirmation took 6. A wrong number leaves the count where it was, which
  // is why the table below can begin with 7.
  skip.putrootfh().walk(kMedia).open(9, 1, 0, client, "owner", "notes.txt");
  EXPECT_EQ(send4(skip).status, NFS4ERR_BAD_SEQID);
  struct refused {
    const char *name;
    uint32_t seqid, status;
  };
  // These OPENs carry the right number and fail for another reason, and such failures do move the
  // count on: 7 to 10 are used up here, and the next OPEN takes 11.
  for (const refused &x :
       {refused{"nope", 7, NFS4ERR_NOENT}, refused{"sub", 8, NFS4ERR_ISDIR},
        refused{"link", 9, NFS4ERR_SYMLINK}, refused{"locked.bin", 10, NFS4ERR_ACCESS}}) {
    compound4 f;
    f.putrootfh().walk(kMedia).open(x.seqid, 1, 0, client, "owner", x.name);
    EXPECT_EQ(send4(f).status, x.status) << x.name;
  }
  // Opening again upgrades the same open: same stateid, next seqid, nothing to confirm.
  compound4 again;
  again.putrootfh().walk(kMedia).open(11, 1, 0, client, "owner", "notes.txt");
  compound_res ag = send4(again);
  ASSERT_EQ(ag.status, NFS4_OK);
  EXPECT_FALSE(ag.last().rflags & OPEN4_RESULT_CONFIRM);
  EXPECT_EQ(ag.last().stateid.other, st.other);
  EXPECT_EQ(ag.last().stateid.seqid, 3u);
  // The stateid with number 2 still names this open but is behind its present number 3, so it is
  // old and not bad.
  EXPECT_EQ(read_at("srv/media/notes.txt", confirmed, 0, 4).status, NFS4ERR_OLD_STATEID);
  stateid4 now = ag.last().stateid;

  // Another client's OPEN that denies reading conflicts with this open.
  uint64_t other = new_client("client-c");
  compound4 deny;
  // The third argument is what others are denied, here reading. The same COMPOUND is sent once
  // more after the close, with the same sequence number, and then succeeds.
  deny.putrootfh().walk(kMedia).open(1, 1, 1, other, "x", "notes.txt");
  EXPECT_EQ(send4(deny).status, NFS4ERR_SHARE_DENIED);

  compound4 cl;
  cl.putrootfh().walk("srv/media/notes.txt").close(12, now);
  compound_res closed = send4(cl);
  ASSERT_EQ(closed.status, NFS4_OK);
  EXPECT_EQ(closed.last().stateid.seqid, 4u);
  // After the close the open itself is gone, so even its latest stateid is bad and not merely old.
  EXPECT_EQ(read_at("srv/media/notes.txt", now, 0, 4).status, NFS4ERR_BAD_STATEID);
  compound4 twice;
  // 13 is the number that is due, so the refusal comes from the stateid and not from the sequence.
  twice.putrootfh().walk("srv/media/notes.txt").close(13, now);
  EXPECT_EQ(send4(twice).status, NFS4ERR_BAD_STATEID);
  // Once closed, the other client's OPEN that denies reading goes through.
  EXPECT_EQ(send4(deny).status, NFS4_OK);
}

TEST_F(SimV4, SetclientidOfARebootedClientReplacesItsState) {
  uint64_t first = new_client("same-name");
  stateid4 s = open_file(first, "notes.txt");
  ASSERT_EQ(read_at("srv/media/notes.txt", s, 0, 4).status, NFS4_OK);
  // The same verifier again keeps the id; a new verifier (a reboot) gets a new one, and
  // confirming it drops what the old one held.
  compound4 same;
  // The verifier is the one new_client sends, so the server sees the client that it knows already.
  same.setclientid(bytes(8, 7), "same-name");
  EXPECT_EQ(send4(same).last().clientid, first);
  compound4 reboot;
  // The same name with another verifier means that the client has lost its memory, and with it the
  // opens it held.
  reboot.setclientid(bytes(8, 9), "same-name");
  compound_res r = send4(reboot);
  ASSERT_EQ(r.status, NFS4_OK);
  EXPECT_NE(r.last().clientid, first);
  compound4 conf;
  conf.setclientid_confirm(r.last().clientid, r.last().verf);
  ASSERT_EQ(send4(conf).status, NFS4_OK);
  // Which error it is stays open here; what counts is that the old stateid no longer reads.
  EXPECT_NE(read_at("srv/media/notes.txt", s, 0, 4).status, NFS4_OK);
  compound4 renew_old;
  renew_old.renew(first);
  EXPECT_EQ(send4(renew_old).status, NFS4ERR_STALE_CLIENTID);
}

// ---- Lease, restart, grace ----

TEST_F(SimV4, LeaseExpiresWithoutRenewal) {
  // The switch takes milliseconds, which lets the lease run out within a test, while the attribute
  // is in whole seconds and must not be shown as 0.
  ASSERT_EQ(nx_fake_fault("v4_lease_ms", 400), 0);
  compound4 a;
  a.putrootfh().getattr({FATTR4_LEASE_TIME});
  EXPECT_EQ(send4(a).last().attrs.num.at(FATTR4_LEASE_TIME), 1u) << "rounded up to a second";
  uint64_t kept = new_client("renewing");
  uint64_t lapsed = new_client("lapsing");
  // Both opens are made before the wait, so the one difference between the two clients is that
  // only one of them renews.
  stateid4 s = open_file(lapsed, "notes.txt", "owner-l");
  stateid4 k = open_file(kept, "film.bin", "owner-k");
  // Twelve waits of 50 ms make at least 600 ms, well past the lease of 400 ms, while the gap
  // between two renewals stays far below it.
  for (int i = 0; i < 12; i++) {
    sleep_ms(50);
    compound4 r;
    r.renew(kept);
    ASSERT_EQ(send4(r).status, NFS4_OK) << "a renewing client keeps its lease";
  }
  compound4 r;
  r.renew(lapsed);
  EXPECT_EQ(send4(r).status, NFS4ERR_EXPIRED);
  // The lapse reaches the client's opens as well, and the error is EXPIRED rather than one for an
  // unknown stateid.
  EXPECT_EQ(read_at("srv/media/notes.txt", s, 0, 4).status, NFS4ERR_EXPIRED);
  EXPECT_EQ(read_at("srv/media/film.bin", k, 0, 4).status, NFS4_OK);
  // A READ with the open's stateid renews too.
  for (int i = 0; i < 10; i++) {
    // Ten waits make at least 500 ms, again longer than the lease, and this time no RENEW is sent.
    sleep_ms(50);
    ASSERT_EQ(read_at("srv/media/film.bin", k, 0, 4).status, NFS4_OK);
  }
  // The lapsed client starts over with SETCLIENTID.
  uint64_t back = new_client("lapsing");
  // The name and the verifier are the same as before. A live client would have kept its id, but
  // the lapsed one gets a new one.
  EXPECT_NE(back, lapsed);
  // Twelve zero bytes name no open, so any other value shows that the file could be opened again.
  EXPECT_NE(open_file(back, "notes.txt", "owner-l").other, bytes(12, 0));
}

TEST_F(SimV4, RestartMakesClientsStateidsAndHandlesStale) {
  uint64_t client = new_client();
  stateid4 s = open_file(client, "notes.txt");
  // Handles of a file and of a pseudo folder are taken before the switch, since both kinds must
  // become invalid.
  bytes fh = fh_at("srv/media/notes.txt");
  bytes pfh = fh_at("srv");
  // Setting another epoch stands for a restart: clients, stateids and handles from before it are
  // refused, while the tree stays loaded.
  ASSERT_EQ(nx_fake_fault("fh_epoch", 3), 0);
  compound4 r;
  r.renew(client);
  EXPECT_EQ(send4(r).status, NFS4ERR_STALE_CLIENTID);
  EXPECT_EQ(read_at("srv/media/notes.txt", s, 0, 4).status, NFS4ERR_STALE_STATEID);
  // The handles still have the right form, so the error is STALE and not BADHANDLE; the client can
  // look the path up again.
  for (const bytes &h : {fh, pfh}) {
    compound4 p;
    p.putfh(h).getattr({FATTR4_TYPE});
    EXPECT_EQ(send4(p).status, NFS4ERR_STALE);
  }
  bytes fresh = fh_at("srv/media/notes.txt");
  EXPECT_NE(fresh, fh);
  compound4 p;
  p.putfh(fresh).read({}, 0, 5);
  EXPECT_EQ(send4(p).last().data, "hello");
  // After the restart a client has to begin from SETCLIENTID, and the old name may be used for it.
  EXPECT_EQ(read_at("srv/media/notes.txt", open_file(new_client(), "notes.txt", "o2"), 0, 5).status,
            NFS4_OK);
}

TEST_F(SimV4, GraceRefusesTheFirstStateOperations) {
  // The client is set up before grace begins, so the refusals below concern the OPEN and the READ
  // alone.
  uint64_t client = new_client();
  // The value counts operations and not time: the OPEN takes one and the READ the other, after
  // which grace is over.
  ASSERT_EQ(nx_fake_fault("v4_grace", 2), 0);
  compound4 o;
  o.putrootfh().walk(kMedia).open(1, 1, 0, client, "g", "notes.txt");
  EXPECT_EQ(send4(o).status, NFS4ERR_GRACE);
  EXPECT_EQ(read_at("srv/media/notes.txt", {}, 0, 4).status, NFS4ERR_GRACE);
  EXPECT_EQ(nx_fake_state()->v4_grace, 0);
  // Reclaims are told there is nothing of theirs to reclaim in grace, and no grace after it.
  compound4 prev;
  // This OPEN is written field by field: sequence number, access, denial, client id, owner, no
  // creation, the claim, and no delegation. A claim of an earlier open names no file, so the walk
  // goes to the file itself.
  prev.putrootfh().walk("srv/media/notes.txt").op(OP4_OPEN).ops.u32(1).u32(1).u32(0).u64(client);
  prev.ops.opaque("g").u32(OPEN4_NOCREATE).u32(CLAIM_PREVIOUS).u32(OPEN_DELEGATE_NONE);
  EXPECT_EQ(send4(prev).status, NFS4ERR_NO_GRACE);
  ASSERT_EQ(nx_fake_fault("v4_grace", 1), 0);
  // The same call gets another error in grace: reclaiming would be allowed now, but this client
  // has nothing to reclaim.
  EXPECT_EQ(send4(prev).status, NFS4ERR_RECLAIM_BAD);
  // The refused reclaim used up the single count of grace, so this READ is answered.
  EXPECT_EQ(read_at("srv/media/notes.txt", {}, 0, 4).last().data, "hell");
  EXPECT_EQ(read_at("srv/media/notes.txt", open_file(client, "notes.txt"), 0, 4).status, NFS4_OK);
}

// ---- Fault switches ----

TEST_F(SimV4, FaultSwitches) {
  compound4 plain;
  plain.putrootfh().walk("srv/media/notes.txt").read({}, 0, 5);
  // jukebox: the COMPOUND is delayed at its first operation, once per count.
  ASSERT_EQ(nx_fake_fault("jukebox", 2), 0);
  // The count is used up by COMPOUNDs and not by operations: each of the two fails at its first
  // operation and gives one result.
  for (int i = 0; i < 2; i++) {
    compound_res r = send4(plain);
    EXPECT_EQ(r.status, NFS4ERR_DELAY);
    EXPECT_EQ(r.ops(), std::vector<uint32_t>{OP4_PUTROOTFH});
  }
  EXPECT_EQ(send4(plain).last().data, "hello");
  // stale: READ (and READDIR) get STALE.
  ASSERT_EQ(nx_fake_fault("stale", 1), 0);
  // The count of 1 is spent on this READ, so the next COMPOUND reads normally.
  EXPECT_EQ(send4(plain).status, NFS4ERR_STALE);
  EXPECT_EQ(send4(plain).status, NFS4_OK);
  // drop: no answer at all; garbage: bytes that are no reply.
  ASSERT_EQ(nx_fake_fault("drop", 1), 0);
  EXPECT_EQ(handle(NX_FAKE_NFS_PORT, plain.call(1)).rc, -1);
  ASSERT_EQ(nx_fake_fault("garbage", 1), 0);
  result g = handle(NX_FAKE_NFS_PORT, plain.call(1));
  EXPECT_EQ(g.rc, 0);
  // An accepted reply header alone takes 24 bytes, so nine bytes cannot be read as a reply,
  // although the call did return data.
  EXPECT_EQ(g.rep.size(), 9u);
  EXPECT_EQ(send4(plain).status, NFS4_OK);
  // tooweak: refused before the version.
  ASSERT_EQ(nx_fake_fault("tooweak", 1), 0);
  // The refusal is a denied reply, which has no accept status, so the header is read by hand. This
  // switch stays on until it is turned off below.
  reply w(handle(NX_FAKE_NFS_PORT, plain.call(2)).rep);
  EXPECT_EQ(w.u32(), 2u);
  EXPECT_EQ(w.u32(), RPC_REPLY);
  EXPECT_EQ(w.u32(), MSG_DENIED);
  ASSERT_EQ(nx_fake_fault("tooweak", 0), 0);
  // v4_anon_refused: the special stateids read nothing, an open's does.
  ASSERT_EQ(nx_fake_fault("v4_anon_refused", 1), 0);
  // The error is OPENMODE, which tells a client to open the file, and not one for an unknown
  // stateid.
  EXPECT_EQ(read_at("srv/media/notes.txt", stateid4::anonymous(), 0, 5).status, NFS4ERR_OPENMODE);
  EXPECT_EQ(read_at("srv/media/notes.txt", stateid4::bypass(), 0, 5).status, NFS4ERR_OPENMODE);
  stateid4 own = open_file(new_client(), "notes.txt");
  EXPECT_EQ(read_at("srv/media/notes.txt", own, 0, 5).last().data, "hello");
  // nfs_port: the service moves.
  ASSERT_EQ(nx_fake_fault("nfs_port", 3049), 0);
  // The old port no longer answers at all, so a client that keeps using it sees silence and not an
  // error.
  EXPECT_EQ(handle(NX_FAKE_NFS_PORT, plain.call(3)).rc, -1);
  EXPECT_EQ(handle(3049, plain.call(3)).rc, 0);
}

uint32_t getport(uint32_t prog, uint32_t vers) {
  xb a;
  // The port field is part of the argument but has no meaning in a question, so it is 0. In the
  // answer 0 means that the service is not registered.
  a.u32(prog).u32(vers).u32(IPPROTO_TCP_NUM).u32(0);
  reply r(handle(NX_FAKE_PMAP_PORT, rpc_call(5, PROG_PMAP, 2, PMAPPROC_GETPORT, a.get())).rep);
  expect_accepted(r, 5, ACCEPT_SUCCESS);
  return r.u32();
}

TEST_F(SimV4, VersionsServedAndRegistered) {
  struct mode {
    int v4, v3_off;
    uint32_t nfs3, mount3, nfs4; // GETPORT answers
    uint32_t low, high;          // PROG_MISMATCH range for NFS version 2
  };
  // v3 alone, both versions, and v4 alone. With v4 alone MOUNT is gone from the port mapper too,
  // since v4 clients reach exports through the pseudo-filesystem.
  for (const mode &m : {mode{0, 0, 2049, 20048, 0, 3, 3}, mode{1, 0, 2049, 20048, 2049, 3, 4},
                        mode{1, 1, 0, 0, 2049, 4, 4}}) {
    SCOPED_TRACE("v4=" + std::to_string(m.v4) + " v3_off=" + std::to_string(m.v3_off));
    ASSERT_EQ(nx_fake_fault("v4", m.v4), 0);
    ASSERT_EQ(nx_fake_fault("v3_off", m.v3_off), 0);
    EXPECT_EQ(getport(PROG_NFS, 3), m.nfs3);
    EXPECT_EQ(getport(PROG_MOUNT, 3), m.mount3);
    EXPECT_EQ(getport(PROG_NFS, 4), m.nfs4);
    // Version 2 is not served in any of these modes, so the reply has to carry the range that is.
    reply r(handle(NX_FAKE_NFS_PORT, rpc_call(6, PROG_NFS, 2, 0)).rep);
    expect_accepted(r, 6, ACCEPT_PROG_MISMATCH);
    EXPECT_EQ(r.u32(), m.low);
    EXPECT_EQ(r.u32(), m.high);
    compound4 c;
    c.putrootfh();
    result v4 = handle(NX_FAKE_NFS_PORT, c.call(7));
    reply p(std::move(v4.rep));
    expect_accepted(p, 7, m.v4 ? ACCEPT_SUCCESS : ACCEPT_PROG_MISMATCH);
    // v3 without v3: the version is not served, and MOUNT is not there.
    xb fh;
    fh.fh(nx_fake_state()->ex[0].root);
    reply g(handle(NX_FAKE_NFS_PORT, rpc_call(8, PROG_NFS, 3, NFS3_GETATTR, fh.get())).rep);
    // The GETATTR has a valid handle, so the version is the one thing that can make the answer
    // differ.
    expect_accepted(g, 8, m.v3_off ? ACCEPT_PROG_MISMATCH : ACCEPT_SUCCESS);
    EXPECT_EQ(handle(NX_FAKE_MOUNT_PORT, rpc_call(9, PROG_MOUNT, 3, 0)).rc, m.v3_off ? -1 : 0);
  }
  // Neither version: the program is not there.
  ASSERT_EQ(nx_fake_fault("v4", 0), 0);
  reply n(handle(NX_FAKE_NFS_PORT, rpc_call(10, PROG_NFS, 3, 0)).rep);
  expect_accepted(n, 10, ACCEPT_PROG_UNAVAIL);
}

TEST_F(SimV4, CountersPerOperation) {
  // The counters are global, so the test starts them from zero before its own calls.
  ASSERT_EQ(nx_fake_fault("reset_counts", 1), 0);
  compound4 c;
  // The walk is two LOOKUPs, so sending the COMPOUND twice counts four. The unknown operation
  // comes last because it ends the COMPOUND.
  c.putrootfh().walk(kMedia).getattr({FATTR4_TYPE}).op(2);
  send4(c);
  send4(c);
  EXPECT_EQ(handle(NX_FAKE_NFS_PORT, rpc_call(1, PROG_NFS, 4, 0)).rc, 0);
  // The first two places count procedures, 0 for NULL and 1 for COMPOUND; real operations start at
  // 3, so the two kinds do not collide.
  EXPECT_EQ(nx_fake_count4(0), 1);
  EXPECT_EQ(nx_fake_count4(1), 2);
  EXPECT_EQ(nx_fake_count4(OP4_PUTROOTFH), 2);
  EXPECT_EQ(nx_fake_count4(OP4_LOOKUP), 4);
  EXPECT_EQ(nx_fake_count4(OP4_GETATTR), 2);
  EXPECT_EQ(nx_fake_count4(OP4_ILLEGAL), 2);
  // An unknown operation counts twice over: under the number that was sent and under OP4_ILLEGAL,
  // which the reply shows.
  EXPECT_EQ(nx_fake_count4(2), 2);
  EXPECT_EQ(nx_fake_count4(OP4_READ), 0);
  EXPECT_EQ(nx_fake_count4(-1), -1);
  // v4 calls leave the v3 counters alone.
  EXPECT_EQ(nx_fake_count(PROG_NFS, NFS3_GETATTR), 0);
  EXPECT_EQ(nx_fake_count(PROG_NFS, NFS3_NULL), 0);
  ASSERT_EQ(nx_fake_fault("reset_counts", 1), 0);
  EXPECT_EQ(nx_fake_count4(OP4_LOOKUP), 0);
  EXPECT_EQ(nx_fake_count4(1), 0);
}

// ---- Read-only ----

struct tree_print {
  std::vector<std::string> lines;
  explicit tree_print(const fnode *n, const std::string &at = "") { add(n, at); }
  // Walks the tree in pre-order and writes a line for each node with path, type, size and mtime,
  // such as "/notes.txt 1 9 1650000000". Added, removed, renamed or reordered nodes change the
  // list. Text, link targets and file ids are not part of it.
  void add(const fnode *n, const std::string &at) {
    lines.push_back(at + name_of(n) + " " + std::to_string(n->type) + " " +
                    std::to_string(n->size) + " " + std::to_string(n->mtime));
    for (int i = 0; i < n->nkids; i++)
      add(n->kids[i], at + name_of(n) + "/");
  }
  bool operator==(const tree_print &o) const { return lines == o.lines; }
};

TEST_F(SimV4, EveryChangingOperationIsRefused) {
  const tree_print before(nx_fake_state()->ex[0].root);
  uint64_t client = new_client();
  std::vector<compound4> calls;
  for (uint32_t op : nx_write_ops4) {
    // With plausible arguments after the handle (a name, a stateid or offsets).
    compound4 c;
    // SAVEFH fills the saved handle as well, because RENAME and LINK work on two handles. Without
    // it they could fail for the missing handle and not for being a change.
    c.putrootfh().walk("srv/media/notes.txt").savefh().op(op);
    c.ops.u32(0).u32(0).u32(0).u32(0).opaque("new");
    calls.push_back(std::move(c));
  }
  compound4 create;
  // The last argument asks for the file to be created.
  create.putrootfh().walk(kMedia).open(1, 1, 0, client, "w", "fresh.txt", true);
  calls.push_back(std::move(create));
  compound4 write_access;
  // Access 3 is reading and writing together and 2, below, writing alone: asking to write is
  // enough for a refusal, even when reading is asked for too.
  write_access.putrootfh().walk(kMedia).open(1, 3, 0, client, "w", "notes.txt");
  calls.push_back(std::move(write_access));
  compound4 write_only;
  write_only.putrootfh().walk(kMedia).open(1, 2, 0, client, "w", "notes.txt");
  calls.push_back(std::move(write_only));
  for (const compound4 &c : calls) {
    compound_res r = send4(c);
    EXPECT_EQ(r.status, NFS4ERR_ROFS) << "operation " << r.last().op;
  }
  EXPECT_TRUE(tree_print(nx_fake_state()->ex[0].root) == before) << "the tree changed";
  // The write operations without a handle: no handle comes first.
  for (uint32_t op : nx_write_ops4) {
    compound4 c;
    // Nothing comes before the operation, so there is no current handle. That is checked first,
    // and the answer is not ROFS.
    c.op(op);
    EXPECT_EQ(send4(c).status, NFS4ERR_NOFILEHANDLE) << op;
  }
  // The refused OPENs made no open: the file still opens for reading by that owner.
  stateid4 s = open_file(client, "notes.txt", "w");
  EXPECT_EQ(read_at("srv/media/notes.txt", s, 0, 5).last().data, "hello");
  // A confirmed owner's refused OPENs use up no sequence number (as on nfs-ganesha):
  // the CLOSE after them takes the number they were sent with.
  for (bool create : {true, false}) {
    compound4 w;
    // open_file used 1 and 2 for this owner, so 3 is due. Both refused OPENs send it, and it stays
    // due.
    w.putrootfh().walk(kMedia).open(3, create ? 1 : 2, 0, client, "w", "notes.txt", create);
    EXPECT_EQ(send4(w).status, NFS4ERR_ROFS);
  }
  compound4 cl;
  cl.putrootfh().walk("srv/media/notes.txt").close(3, s);
  EXPECT_EQ(send4(cl).status, NFS4_OK);
  // The list holds no operation that only reads.
  for (uint32_t op : {OP4_READ, OP4_READDIR, OP4_LOOKUP, OP4_GETATTR, OP4_OPEN, OP4_CLOSE})
    EXPECT_FALSE(nx_op4_writes(op)) << op;
}

} // namespace

namespace {

// An export at "/" is the pseudo root itself; no export at all leaves an empty root.
// Exports below another export's root, as a NAS shows /share and /share/video: LOOKUP
// crosses into the nested export (another fsid), READDIR of the outer folder lists it in
// place of a folder of the same name or after the folder's own entries, and LOOKUPP
// comes back to the outer export's folder.
TEST(SimV4Nested, ExportsBelowAnExportsRootAreJoinedWhereTheyStand) {
  // The exports below /srv/share cover both cases: "docs/old" also exists as a folder of the outer
  // export and is covered, while "video" has no folder of that name and is added to the listing.
  ASSERT_EQ(nx_fake_load(R"({"exports":[
    {"path":"/srv/share","root":[{"name":"docs","children":[
        {"name":"old","children":[{"name":"hidden.txt","text":"beneath"}]}]},
      {"name":"readme.txt","text":"outer"}]},
    {"path":"/srv/share/video","root":[{"name":"film.txt","text":"inner"}]},
    {"path":"/srv/share/docs/old","root":[{"name":"archive.txt","text":"old"}]}]})"),
            0);
  ASSERT_EQ(nx_fake_fault("v4", 1), 0);
  const auto attrs_at = [](const std::string &path) {
    compound4 c;
    c.putrootfh().walk(path).getattr({FATTR4_TYPE, FATTR4_FSID, FATTR4_FILEID});
    compound_res r = send4(c);
    EXPECT_EQ(r.status, NFS4_OK) << path;
    return r.res.empty() ? attrs4{} : r.last().attrs;
  };
  const auto fsid_at = [&](const std::string &path) {
    const attrs4 a = attrs_at(path);
    // at() throws when the attribute is absent. The check first lets a failed walk be reported by
    // the status in attrs_at and gives a pair of zeros here.
    return a.pair.count(FATTR4_FSID) ? a.pair.at(FATTR4_FSID) : std::pair<uint64_t, uint64_t>{};
  };
  const auto share = fsid_at("srv/share"), video = fsid_at("srv/share/video"),
             old = fsid_at("srv/share/docs/old");
  EXPECT_NE(share, video);
  EXPECT_NE(share, old);
  // An ordinary folder stays in the file system of its export, although another export stands
  // below it.
  EXPECT_EQ(fsid_at("srv/share/docs"), share);
  EXPECT_EQ(fsid_at("srv/share/video/film.txt"), video);
  // The nested export's tree, not the folder it stands over.
  compound4 in;
  in.putrootfh().walk("srv/share/docs/old/archive.txt").read(stateid4{}, 0, 100);
  compound_res r = send4(in);
  ASSERT_EQ(r.status, NFS4_OK);
  EXPECT_EQ(r.last().data, "old");
  compound4 gone;
  gone.putrootfh().walk("srv/share/docs/old/hidden.txt");
  EXPECT_EQ(send4(gone).status, NFS4ERR_NOENT);
  // READDIR of the outer root: its own entries, then the nested export's root.
  const listing root = list_all("srv/share", 0, 65536);
  ASSERT_EQ(root.status, NFS4_OK);
  ASSERT_EQ(root.entries.size(), 3u);
  EXPECT_EQ(root.entries[0].name, "docs");
  EXPECT_EQ(root.entries[1].name, "readme.txt");
  // The export without a folder of its own is listed after the real entries, so their order and
  // places are not disturbed.
  EXPECT_EQ(root.entries[2].name, "video");
  const listing docs = list_all("srv/share/docs", 0, 65536);
  ASSERT_EQ(docs.entries.size(), 1u);
  EXPECT_EQ(docs.entries[0].name, "old");
  // The entry must describe the root of the nested export, the same object that a LOOKUP of the
  // name reaches, and not the folder underneath it.
  EXPECT_EQ(docs.entries[0].attrs.num.at(FATTR4_FILEID),
            attrs_at("srv/share/docs/old").num.at(FATTR4_FILEID));
  EXPECT_EQ(root.entries[2].attrs.num.at(FATTR4_FILEID),
            attrs_at("srv/share/video").num.at(FATTR4_FILEID));
  // LOOKUPP from a nested root: the outer export's folder it stands in.
  for (const auto &[path, up] : std::vector<std::pair<std::string, std::string>>{
           {"srv/share/video", "srv/share"}, {"srv/share/docs/old", "srv/share/docs"}}) {
    compound4 c;
    // The way up is compared by handle with a walk from the root, so it has to end at the same
    // folder and not just at one that looks alike.
    c.putrootfh().walk(path).lookupp().getfh();
    compound_res u = send4(c);
    ASSERT_EQ(u.status, NFS4_OK) << path;
    compound4 g;
    g.putrootfh().walk(up).getfh();
    EXPECT_EQ(fh_bytes(u.last().fh), fh_bytes(send4(g).last().fh)) << path;
  }
}

TEST(SimV4Pseudo, ExportAtTheRootAndNoExports) {
  ASSERT_EQ(nx_fake_load(R"({"exports":[{"path":"/","root":[{"name":"a.txt","text":"A"}]}]})"), 0);
  ASSERT_EQ(nx_fake_fault("v4", 1), 0);
  compound4 c;
  // The results count from 0: GETFH is 1, READDIR 2, LOOKUP 3, READ 4, then PUTROOTFH 5 and
  // LOOKUPP 6. The second PUTROOTFH leaves the file, and LOOKUPP comes last because its error ends
  // the COMPOUND.
  c.putrootfh().getfh().readdir(0, bytes(8), 0, 8192, {}).lookup("a.txt").read({}, 0, 5);
  c.putrootfh().lookupp();
  compound_res r = send4(c);
  ASSERT_EQ(r.res.size(), 7u);
  unsigned char fh[NX_FAKE_FH_LEN];
  nx_fake_fh(nx_fake_state()->ex[0].root, fh);
  EXPECT_EQ(fh_bytes(r.res[1].fh), bytes(fh, fh + sizeof fh)) << "the root is the export's";
  ASSERT_EQ(r.res[2].entries.size(), 1u);
  EXPECT_EQ(r.res[2].entries[0].name, "a.txt");
  EXPECT_EQ(r.res[4].data, "A");
  EXPECT_EQ(r.res[5].status, NFS4_OK);
  EXPECT_EQ(r.last().status, NFS4ERR_NOENT) << "nothing above the root";

  ASSERT_EQ(nx_fake_load(R"({"exports":[]})"), 0);
  // The load before it reset the switches, so v4 has to be turned on again.
  ASSERT_EQ(nx_fake_fault("v4", 1), 0);
  compound4 e;
  e.putrootfh().readdir(0, bytes(8), 0, 8192, {FATTR4_TYPE}).lookup("x");
  r = send4(e);
  // PUTROOTFH and READDIR succeed even without exports: the pseudo root exists by itself and is
  // simply empty. Only the LOOKUP fails.
  ASSERT_EQ(r.res.size(), 3u);
  EXPECT_TRUE(r.res[1].entries.empty());
  EXPECT_TRUE(r.res[1].eof);
  EXPECT_EQ(r.last().status, NFS4ERR_NOENT);
}

} // namespace
