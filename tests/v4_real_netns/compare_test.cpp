// NFS v4.0 side by side: nfs-ganesha (Protocols = 4, in a network namespace of the test's
// own through tests/netns/real_host.sh, so that it meets neither the machine's rpcbind
// nor its /var/lib/nfs) and the simulated server serve the same tree at the same pseudo
// path, and the same COMPOUNDs over TCP must get the same answers wherever the protocol
// fixes them: the pseudo folders, attributes (type, size, mode, links of files), READDIR
// contents, READ and READLINK data, and the errors for a missing name, a file used as a
// folder, a folder read as a file and a link used as a folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/serve_proc.h"
#include "common/shell.h"
#include "netns/lab.h"
#include "netns/real_host.h"
#include "sim/front/front.h"
#include "sim/v4_util.h"

using namespace simtest;

namespace {

// Builds one tree twice, as JSON loaded into the simulated server and as files exported by
// ganesha, then sends each COMPOUND down a loopback connection to both and compares the decoded
// results. The namespace has to be entered before any socket is made, and the simulated tree
// loaded before its front starts. The refused requests go first and must leave the tree as it was,
// because the later listings, reads and opens use the same files. The open and close sequence runs
// on each server by itself, against fixed expectations.
constexpr const char *kPseudo = "/export/media";

// The tree of both servers: the simulated one from this document, the real one as files.
constexpr const char *kTree = R"({"exports":[{"path":"/export/media","root":{"children":[
  {"name":"notes.txt","text":"the same on both servers\n"},
  {"name":"empty.txt","text":""},
  {"name":"link","symlink":"notes.txt"},
  {"name":"sub","children":[{"name":"inner.txt","text":"inside\n"},{"name":"two.txt","text":"2"}]},
  {"name":"many","children":[],"generate":300}]}}]})";

// One TCP connection and its record marking, with a time-out on every wait.
struct rpc_conn {
  int fd = -1;
  ~rpc_conn() {
    if (fd >= 0) close(fd);
  }
  // Drops the earlier descriptor first, so the connect loop can call this again and again: each
  // try gets a new socket rather than one whose connect failed.
  bool open(int port) {
    if (fd >= 0) close(fd);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // The ten seconds bound each recv, not the whole reply. When they run out recv returns -1,
    // which read_all reports as a failure.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  // TCP may hand over fewer bytes than asked for, so this loops until n are in. A closed peer (0)
  // and an error or time-out (-1) both give false; n of 0 succeeds without a recv.
  bool read_all(unsigned char *p, size_t n) {
    while (n) {
      ssize_t k = recv(fd, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // Returns the reply with its record marks stripped, or empty on any failure. One call is
  // outstanding at a time, so the next record on the stream is taken as its reply.
  bytes exchange(const bytes &call) {
    bytes out(4 + call.size());
    // The top bit marks the last fragment and the low 31 bits hold its length: a call of 100 bytes
    // gets 0x80000064, sent as 80 00 00 64.
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(call.size());
    for (int i = 0; i < 4; i++)
      out[static_cast<size_t>(i)] = static_cast<unsigned char>(mark >> (24 - 8 * i));
    std::copy(call.begin(), call.end(), out.begin() + 4);
    // Without MSG_NOSIGNAL a connection closed by the server would raise SIGPIPE and end the test
    // process. A short send counts as a failure too.
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      return {};
    bytes rec;
    for (;;) {
      unsigned char h[4];
      if (!read_all(h, 4)) return {};
      uint32_t m = static_cast<uint32_t>(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
      // A reply may come in several fragments, each appended behind the last: fragments of 10 and
      // 5 bytes land at offsets 0 and 10 and leave a record of 15.
      size_t at = rec.size();
      rec.resize(at + (m & 0x7FFFFFFFu));
      if (!read_all(rec.data() + at, m & 0x7FFFFFFFu)) return {};
      if (m & 0x80000000u) return rec;
    }
  }
};

// One server under comparison: the name labels its failures, and the connection and xid counter
// are its own, so the two sides never share a stream.
struct side {
  const char *name;
  rpc_conn c;
  uint32_t xid = 1;
  compound_res send(const compound4 &k) {
    uint32_t x = xid++;
    bytes rep = c.exchange(k.call(x));
    // A fatal assertion cannot be used in a function that returns a value, so this records the
    // failure and hands back a default result for the caller's own checks.
    if (rep.empty()) {
      ADD_FAILURE() << name << ": no reply";
      return {};
    }
    return decode4(std::move(rep), x);
  }
};

// Must stay in step with kTree: generated file i is i bytes long, from an empty f000000.bin to 299
// bytes in f000299.bin. The chmod calls keep the umask out of the mode comparison. With set -e any
// failing step fails the whole, and the plain mkdir and ln need a root that does not hold the tree
// yet.
bool write_tree(const std::string &root) {
  std::string cmd =
      "set -e; mkdir -p '" + root + "/sub'; cd '" + root +
      "';"
      " printf 'the same on both servers\\n' > notes.txt; : > empty.txt;"
      " ln -s notes.txt link; printf 'inside\\n' > sub/inner.txt; printf 2 > sub/two.txt;"
      " chmod 0644 notes.txt empty.txt sub/inner.txt sub/two.txt;"
      " mkdir many; i=0; while [ $i -lt 300 ]; do"
      "  f=$(printf 'many/f%06d.bin' $i); truncate -s $i $f; chmod 0644 $f; i=$((i + 1));"
      " done; chmod 0755 . sub many";
  return kvshell::run(cmd + " 2>&1").status == 0;
}

// A set, because the order of entries is the server's choice. A failed result gives an empty set,
// so callers check the status first, or two failures would compare as equal.
std::set<std::string> names_of(const compound_res &r) {
  std::set<std::string> s;
  if (r.status == NFS4_OK)
    for (const entry4 &e : r.last().entries)
      s.insert(e.name);
  return s;
}

TEST(RealV4, GaneshaAndTheSimulatedServerAnswerAlike) {
  KV_REQUIRE_REAL_HOST();
  netns_lab lab;
  ASSERT_TRUE(lab.build_isolated()) << lab.error;
  const std::string dir = std::string(KV_BINARY_DIR) + "/" + lab.prefix + "-v4";
  // Declared after lab and before host: destruction runs backwards, so the folder is removed after
  // host is destroyed and before the namespace goes.
  struct cleanup {
    std::string dir;
    ~cleanup() { kvshell::run("rm -rf '" + dir + "'"); }
  } gone{dir};
  const std::string tree = dir + "/tree";
  ASSERT_TRUE(write_tree(tree));
  // The temporary stream closes at the end of this statement, so the configuration is fully
  // written before the daemons start.
  std::ofstream(dir + "/ganesha.conf") << ganesha_conf(4, tree, kPseudo);
  serve_proc host;
  ASSERT_TRUE(start_real_host(host, lab.ns(0), dir, false)) << host.seen;

  // A socket belongs to the network namespace its thread is in when it is created, so this comes
  // before the front and both connections.
  in_netns in(lab.ns(0)); // the simulated server and both connections live there too
  ASSERT_TRUE(in.ok());
  {
    // The block ends the lock's scope before front.start().
    std::lock_guard<std::mutex> g(sim_front::server_mutex());
    ASSERT_EQ(nx_fake_load(kTree), 0);
    ASSERT_EQ(nx_fake_fault("v4", 1), 0);
    ASSERT_EQ(nx_fake_fault("v3_off", 1), 0);
  }
  sim_front front(std::vector<int>{NX_FAKE_NFS_PORT});
  ASSERT_TRUE(front.start()) << front.error();
  side real{"ganesha"}, sim{"simulated"};
  bool connected = false;
  // Ganesha may not listen yet: up to 40 tries, 250 ms apart, give it about ten seconds. The &&
  // stops trying at the first success.
  for (int i = 0; i < 40 && !(connected = real.c.open(2049)); i++) {
    usleep(250000);
  }
  ASSERT_TRUE(connected) << host.seen;
  ASSERT_TRUE(sim.c.open(front.nfs_port()));

  // Errors stop both COMPOUNDs at the same operation with the same status.
  struct err_case {
    const char *what;
    compound4 (*build)();
  };
  const err_case errs[] = {
      {"missing name",
       [] {
         // The third LOOKUP fails, so GETFH must not appear in the reply: PUTROOTFH and three
         // LOOKUPs make four results.
         compound4 c;
         c.putrootfh().walk("export/media/nope").getfh();
         return c;
       }},
      {"missing pseudo name",
       [] {
         compound4 c;
         c.putrootfh().walk("export/nope");
         return c;
       }},
      {"file used as a folder",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media/notes.txt/x");
         return c;
       }},
      {"folder read as a file",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media/sub").read({}, 0, 10);
         return c;
       }},
      {"link used as a folder",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media/link/x");
         return c;
       }},
      {"READLINK of a file",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media/notes.txt").readlink();
         return c;
       }},
      {"READDIR of a file",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media/notes.txt").readdir(0, bytes(8), 0, 8192, {});
         return c;
       }},
      {"no current handle",
       [] {
         compound4 c;
         c.getfh();
         return c;
       }},
      {"nothing saved",
       [] {
         compound4 c;
         c.putrootfh().restorefh();
         return c;
       }},
      {"illegal operation",
       [] {
         compound4 c;
         // Operation numbers of v4.0 begin at 3 (ACCESS), so 2 names none.
         c.putrootfh().op(2);
         return c;
       }},
      {"a removal",
       [] {
         compound4 c;
         // The argument is encoded by hand, as REMOVE takes just the name. It has to be refused:
         // the cases and reads further down still need notes.txt.
         c.putrootfh().walk("export/media").op(OP4_REMOVE).ops.opaque("notes.txt");
         return c;
       }},
      {"dot",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media").lookup(".");
         return c;
       }},
      {"dot dot",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media").lookup("..");
         return c;
       }},
      {"empty name",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media").lookup("");
         return c;
       }},
      {"long name",
       [] {
         compound4 c;
         // One byte over the usual limit of 255 for a file name.
         c.putrootfh().walk("export/media").lookup(std::string(256, 'n'));
         return c;
       }},
      {"foreign handle",
       [] {
         compound4 c;
         c.putfh(bytes(16, 0xAB)).getattr({FATTR4_TYPE});
         return c;
       }},
      {"LOOKUPP above the root",
       [] {
         compound4 c;
         c.putrootfh().lookupp();
         return c;
       }},
      {"LOOKUPP of a file",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media/notes.txt").lookupp();
         return c;
       }},
      {"READ of a link",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media/link").read({}, 0, 10);
         return c;
       }},
      {"RENEW of no client",
       [] {
         compound4 c;
         // No SETCLIENTID has been sent to either server at this point, so this client id was not
         // handed out by them here.
         c.renew(0x1234567);
         return c;
       }},
      {"OPEN by no client",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media").open(1, 1, 0, 0x1234567, "o", "notes.txt");
         return c;
       }},
      {"an invented stateid",
       [] {
         compound4 c;
         c.putrootfh().walk("export/media/notes.txt").read(stateid4{1, bytes(12, 0x42)}, 0, 4);
         return c;
       }},
  };
  for (const err_case &e : errs) {
    SCOPED_TRACE(e.what);
    compound_res a = real.send(e.build()), b = sim.send(e.build());
    // Comparing the whole lists catches a server that stops at another operation, even if the
    // final status is the same.
    EXPECT_EQ(b.ops(), a.ops());
    EXPECT_EQ(b.statuses(), a.statuses());
    // Without this, a request that both servers accept would pass as agreement.
    EXPECT_NE(b.status, NFS4_OK);
    std::printf("%-22s ganesha %u, simulated %u\n", e.what, a.status, b.status);
  }

  // The same listings of the pseudo folders, the export and a folder in it, with types.
  for (const char *path : {"", "export", "export/media", "export/media/sub"}) {
    SCOPED_TRACE(path);
    compound4 c;
    // A listing starts with cookie 0 and a zero verifier. The limits are wide enough for these
    // small folders to fit in one page, which the eof check below confirms.
    c.putrootfh().walk(path).readdir(0, bytes(8), 16384, 32768, {FATTR4_TYPE});
    compound_res a = real.send(c), b = sim.send(c);
    ASSERT_EQ(a.status, NFS4_OK);
    ASSERT_EQ(b.status, NFS4_OK);
    EXPECT_EQ(names_of(b), names_of(a));
    // Keyed by name, so differing entry order does not matter. The at() throws, failing the test,
    // if an entry came without its type.
    std::map<std::string, uint64_t> ta, tb;
    for (const entry4 &x : a.last().entries)
      ta[x.name] = x.attrs.num.at(FATTR4_TYPE);
    for (const entry4 &x : b.last().entries)
      tb[x.name] = x.attrs.num.at(FATTR4_TYPE);
    EXPECT_EQ(tb, ta);
    EXPECT_TRUE(a.last().eof && b.last().eof);
  }

  // A folder of 300 entries over pages that dircount and maxcount bound: the same
  // entries with the same sizes, each page's cookie taking the next one up.
  auto paged = [](side &s, std::map<std::string, uint64_t> *sizes) {
    uint64_t cookie = 0;
    bytes verf(8, 0);
    int pages = 0;
    for (; pages < 400; pages++) {
      compound4 c;
      c.putrootfh().walk("export/media/many").readdir(cookie, verf, 1024, 4096, {FATTR4_SIZE});
      compound_res r = s.send(c);
      EXPECT_EQ(r.status, NFS4_OK) << s.name;
      if (r.status != NFS4_OK) break;
      for (const entry4 &e : r.last().entries)
        (*sizes)[e.name] = e.attrs.num.at(FATTR4_SIZE);
      // An empty page has no last entry to take a cookie from, so it ends the listing as eof does.
      if (r.last().eof || r.last().entries.empty()) break;
      // The last entry's cookie resumes behind it: the verifier goes back with it, as the server
      // may refuse a cookie under another one.
      cookie = r.last().entries.back().cookie;
      verf = r.last().verf;
    }
    // A break leaves pages at the index of the last page: ending on the third, pages is 2 and 3 is
    // returned.
    return pages + 1;
  };
  std::map<std::string, uint64_t> many_real, many_sim;
  int pages_real = paged(real, &many_real), pages_sim = paged(sim, &many_sim);
  EXPECT_EQ(many_real.size(), 300u);
  EXPECT_TRUE(many_sim == many_real) << "names or sizes differ";
  // More than one page shows that the cookies were really put to use.
  EXPECT_GT(pages_real, 1);
  EXPECT_GT(pages_sim, 1);
  std::printf("300 entries: ganesha %d pages, simulated %d pages\n", pages_real, pages_sim);

  // A client's open, confirm, read and close, and the OPENs that would write.
  for (side *s : {&real, &sim}) {
    SCOPED_TRACE(s->name);
    compound4 id;
    id.setclientid(bytes(8, 3), "compare-client");
    compound_res r = s->send(id);
    ASSERT_EQ(r.status, NFS4_OK);
    uint64_t client = r.last().clientid;
    // SETCLIENTID alone leaves the client unconfirmed; the id and the verifier from its reply must
    // both come back before an OPEN can use the id.
    compound4 conf;
    conf.setclientid_confirm(client, r.last().verf);
    ASSERT_EQ(s->send(conf).status, NFS4_OK);
    compound4 o;
    o.putrootfh()
        .walk("export/media")
        .open(1, OPEN4_SHARE_ACCESS_READ, 0, client, "owner", "notes.txt");
    r = s->send(o);
    ASSERT_EQ(r.status, NFS4_OK);
    EXPECT_TRUE(r.last().rflags & OPEN4_RESULT_CONFIRM) << "a new owner confirms";
    compound4 k;
    k.putrootfh().walk("export/media/notes.txt").open_confirm(r.last().stateid, 2);
    r = s->send(k);
    ASSERT_EQ(r.status, NFS4_OK);
    // Confirming moves the stateid's own seqid from 1 to 2, so the reads and the CLOSE use this
    // one, not the one OPEN returned.
    stateid4 st = r.last().stateid;
    EXPECT_EQ(st.seqid, 2u);
    compound4 rd;
    // Results 0 to 3 are PUTROOTFH and three LOOKUPs, so the first READ is res[4]. The text has 25
    // bytes: from offset 4 there are 21 left, fewer than the 100 asked for, hence eof. Offset 1000
    // lies past the end and gives no data, still with eof and no error.
    rd.putrootfh().walk("export/media/notes.txt").read(st, 4, 100).read(st, 1000, 10);
    r = s->send(rd);
    ASSERT_EQ(r.status, NFS4_OK);
    EXPECT_EQ(r.res[4].data, "same on both servers\n");
    EXPECT_TRUE(r.res[4].eof);
    EXPECT_EQ(r.last().data, "");
    EXPECT_TRUE(r.last().eof);
    for (uint32_t access : {2u, 3u}) {
      compound4 w;
      w.putrootfh().walk("export/media").open(3, access, 0, client, "owner", "notes.txt");
      EXPECT_EQ(s->send(w).status, NFS4ERR_ROFS) << "share access " << access;
    }
    compound4 cr;
    // Access 1 is read only, so it is the request to create the file that must be refused here.
    cr.putrootfh().walk("export/media").open(3, 1, 0, client, "owner", "fresh.txt", true);
    EXPECT_EQ(s->send(cr).status, NFS4ERR_ROFS);
    // A refused OPEN of a missing name uses its sequence number up: CLOSE takes the next.
    compound4 missing;
    missing.putrootfh().walk("export/media").open(3, 1, 0, client, "owner", "nope");
    EXPECT_EQ(s->send(missing).status, NFS4ERR_NOENT);
    compound4 cl;
    cl.putrootfh().walk("export/media/notes.txt").close(4, st);
    r = s->send(cl);
    EXPECT_EQ(r.status, NFS4_OK) << "the read-only refusals used up no sequence number";
    compound4 again;
    // The stateid from before the CLOSE must no longer open the way to a read.
    again.putrootfh().walk("export/media/notes.txt").read(st, 0, 4);
    EXPECT_EQ(s->send(again).status, NFS4ERR_BAD_STATEID);
  }

  // Attributes the protocol and the tree fix, and the data of files and links.
  for (const char *path : {"notes.txt", "empty.txt", "link", "sub", "sub/inner.txt", ""}) {
    SCOPED_TRACE(path);
    compound4 c;
    c.putrootfh().walk(std::string("export/media/") + path);
    c.getattr({FATTR4_TYPE, FATTR4_SIZE, FATTR4_MODE, FATTR4_NUMLINKS, FATTR4_FSID,
               FATTR4_FH_EXPIRE_TYPE});
    compound_res a = real.send(c), b = sim.send(c);
    ASSERT_EQ(a.status, NFS4_OK);
    ASSERT_EQ(b.status, NFS4_OK);
    const attrs4 &x = a.last().attrs, &y = b.last().attrs;
    // The v3 type constants serve here because regular file, folder and link have the same numbers
    // in v4.
    uint64_t type = x.num.at(FATTR4_TYPE);
    EXPECT_EQ(y.num.at(FATTR4_TYPE), type);
    // The mask keeps the comparison to the permission, set-id and sticky bits.
    EXPECT_EQ(y.num.at(FATTR4_MODE) & 07777, x.num.at(FATTR4_MODE) & 07777);
    // A folder's size and link count depend on the file system beneath it, so only other types are
    // compared.
    if (type != NF3DIR) {
      EXPECT_EQ(y.num.at(FATTR4_SIZE), x.num.at(FATTR4_SIZE));
      EXPECT_EQ(y.num.at(FATTR4_NUMLINKS), x.num.at(FATTR4_NUMLINKS));
    }
    if (type == NF3REG) {
      compound4 r;
      r.putrootfh().walk(std::string("export/media/") + path).read({}, 0, 4096);
      compound_res ra = real.send(r), rb = sim.send(r);
      ASSERT_EQ(ra.status, NFS4_OK);
      ASSERT_EQ(rb.status, NFS4_OK);
      EXPECT_EQ(rb.last().data, ra.last().data);
      EXPECT_EQ(rb.last().eof, ra.last().eof);
    } else if (type == NF3LNK) {
      compound4 r;
      r.putrootfh().walk(std::string("export/media/") + path).readlink();
      EXPECT_EQ(sim.send(r).last().data, real.send(r).last().data);
    }
  }
  // The export's fsid differs from the pseudo folders' on both servers.
  compound4 f;
  // The fsid values are each server's own, so they are compared within one reply: res[1] is the
  // GETATTR on the pseudo root, the last result the one on the export.
  f.putrootfh().getattr({FATTR4_FSID}).walk("export/media").getattr({FATTR4_FSID});
  for (side *s : {&real, &sim}) {
    compound_res r = s->send(f);
    ASSERT_EQ(r.status, NFS4_OK) << s->name;
    EXPECT_NE(r.res[1].attrs.pair.at(FATTR4_FSID), r.last().attrs.pair.at(FATTR4_FSID)) << s->name;
  }
  front.stop();
  EXPECT_EQ(host.stop(), 0) << host.seen;
}

} // namespace
