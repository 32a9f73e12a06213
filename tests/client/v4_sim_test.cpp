// The client core over NFS v4.0 against the simulated server with v3 switched off:
// connecting straight to the NFS port, exports as pseudo-filesystem junctions, mount,
// listing, stat and byte-exact reads, the refused anonymous stateid and the open path,
// a lapsed lease, grace, a restart mid-read, errors by operation, the NFS4ERR mapping,
// the choice of "auto" sessions, and operations that must never be encoded.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "client/sim_session.h"
#include "client/v4.h"

using namespace kvtest;

namespace {

// Tests count on this tree's exact shape. /srv/media has eight entries at its root, so adding or
// removing one shifts the indexes and page counts in the listing tests. film.bin is larger than
// one READ can carry, "generate" fills big with 120 entries, and the two "deny" entries can be
// looked up but not listed or opened.
constexpr const char *kTree = R"({"exports":[
 {"path":"/srv/media","root":[
   {"name":"notes.txt","text":"hello v4\n","mtime":1650000000},
   {"name":"film.bin","size":3000000},
   {"name":"link","symlink":"notes.txt"},
   {"name":"sub","children":[{"name":"inner.txt","text":"in"}]},
   {"name":"big","children":[],"generate":120},
   {"name":".hidden","children":[]},
   {"name":"secret","deny":true,"children":[]},
   {"name":"locked.bin","deny":true,"size":10}]},
 {"path":"/srv/other","root":[{"name":"one.txt","text":"1"}]},
 {"path":"/top","root":[]}]})";

// The split keeps tv_nsec below the one billion that nanosleep accepts: 700 ms becomes 0 s and
// 700000000 ns.
void pause_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The counts run on from the start of the test, so a test that cares about one step takes a value
// before it and compares the difference. NFSPROC4_COMPOUND works here too: its number, 1, is not
// an operation's number in v4, and it counts whole COMPOUNDs.
int64_t ops(uint32_t op) {
  return nx_fake_count4(static_cast<int>(op));
}

// Sets up a session fixed to v4 against a server that offers nothing else. The tree is loaded
// first and the faults are set after it. A test that loads a tree of its own sets both faults
// again before it connects.
struct v4_fixture : sim_session_test {
  void SetUp() override {
    start(kTree);
    fault("v4", 1);
    fault("v3_off", 1);
    s.opt.nfs_version = 4;
  }
  int connect() { return nx_connect(&s, "127.0.0.1", 1000, 1000, 2000, 0); }
  // gtest's ASSERT macros return from the function they stand in, so this helper has to be void,
  // and a failure here ends the helper and not the test that called it.
  void mounted(const char *path = "/srv/media") {
    ASSERT_EQ(connect(), NX_OK) << s.last_err;
    ASSERT_EQ(nx_mount(&s, path), NX_OK) << s.last_err;
  }
  // The file's bytes as the simulated server makes them.
  static std::string expected(const char *exp_path, const char *name, uint64_t off, size_t n) {
    // Looks at the direct children of the export's root and no deeper, so a name such as inner.txt
    // inside sub is not found. The bytes come from the server's own generator, which keeps the
    // comparison independent of the client's read path.
    const fserver *F = nx_fake_state();
    for (int i = 0; i < F->nex; i++) {
      if (strcmp(F->ex[i].path, exp_path) != 0) continue;
      const fnode *root = F->ex[i].root;
      for (int k = 0; k < root->nkids; k++) {
        const fnode *f = root->kids[k];
        // The length is compared first: memcmp then covers the whole name, and a name that merely
        // begins the same does not match.
        if (f->namen != strlen(name) || memcmp(f->name, name, f->namen) != 0) continue;
        std::string out(n, '\0');
        for (size_t j = 0; j < n; j++)
          out[j] = static_cast<char>(nx_fake_file_byte(f, off + j));
        return out;
      }
    }
    // ADD_FAILURE records the failure without returning, so it can be used in a function that
    // returns a value, where ASSERT cannot.
    ADD_FAILURE() << name << " not in the tree";
    return {};
  }
  // Reads the whole file at path through nx_read in chunks of `chunk` bytes.
  std::string read_all(const char *path, uint32_t chunk, int *rc) {
    // The size from the resolve sets both the buffer and the end of the loop. An empty file
    // therefore gives an empty string and NX_OK without a read.
    nx_fh fh{};
    nx_attr a{};
    *rc = nx_resolve(&s, path, &fh, &a);
    if (*rc != NX_OK) return {};
    std::string out(a.size, '\0');
    for (uint64_t off = 0; off < a.size;) {
      // The offset moves by what came back, not by what was asked, so short reads are fine:
      // notes.txt (9 bytes) in chunks of 4 gives 4, 4 and 1. The handle is passed twice, the
      // second time as the place where nx_read puts a fresh one if it had to look the path up
      // again.
      const int64_t got = nx_read(&s, &fh, a.size, off, &out[off], chunk, path, &fh);
      // Zero has to stop the loop as well as an error, because the offset would not move and the
      // loop would never end.
      if (got <= 0) {
        *rc = static_cast<int>(got);
        return {};
      }
      off += static_cast<uint64_t>(got);
    }
    return out;
  }
};

TEST_F(v4_fixture, ConnectsToTheNfsPortWithoutPortmapperOrMount) {
  ASSERT_EQ(connect(), NX_OK) << s.last_err;
  EXPECT_EQ(s.vers, 4);
  EXPECT_EQ(s.nfs_port, NX_FAKE_NFS_PORT);
  EXPECT_EQ(s.mount_port, 0);
  EXPECT_EQ(nx_fake_count(PROG_PMAP, PMAPPROC_GETPORT), 0);
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, MNT3_MNT), 0);
  // One COMPOUND is the whole cost of connecting, and the session's own RPC count agrees: no
  // separate probe goes out first.
  EXPECT_EQ(ops(NFSPROC4_COMPOUND), 1);
  EXPECT_EQ(s.rpcs, 1);
}

TEST_F(v4_fixture, ExportsAreThePseudoFilesystemJunctions) {
  ASSERT_EQ(connect(), NX_OK);
  nx_export *v = nullptr;
  int n = 0;
  ASSERT_EQ(nx_exports(&s, &v, &n), NX_OK) << s.last_err;
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(v[0].path, "/srv/media");
  EXPECT_STREQ(v[1].path, "/srv/other");
  EXPECT_STREQ(v[2].path, "/top");
  // The paths come from walking the pseudo-filesystem, which carries no list of allowed groups as
  // the v3 export list does, so the count stays at zero.
  for (int i = 0; i < n; i++)
    EXPECT_EQ(v[i].ngroups, 0);
  // The array belongs to the caller and is released with the count it was returned with.
  nx_exports_free(v, n);
}

// Exports below another export's root (a NAS's /share and /share/video) are junctions
// too: listed with the rest, mounted by their path, and seen as folders of the outer one.
TEST_F(v4_fixture, ExportsNestedInAnExportAreListedAndMounted) {
  // The two nested exports differ on purpose: docs/old also exists as a folder in the outer tree,
  // while video exists there as nothing but a junction.
  ASSERT_EQ(nx_fake_load(R"({"exports":[
    {"path":"/srv/share","root":[{"name":"docs","children":[{"name":"old","children":[]}]},
      {"name":"readme.txt","text":"outer"}]},
    {"path":"/srv/share/video","root":[{"name":"film.txt","text":"inner"}]},
    {"path":"/srv/share/docs/old","root":[{"name":"archive.txt","text":"archived"}]},
    {"path":"/top","root":[]}]})"),
            0);
  fault("v4", 1);
  fault("v3_off", 1);
  ASSERT_EQ(connect(), NX_OK) << s.last_err;
  nx_export *v = nullptr;
  int n = 0;
  ASSERT_EQ(nx_exports(&s, &v, &n), NX_OK) << s.last_err;
  std::vector<std::string> paths;
  for (int i = 0; i < n; i++)
    paths.emplace_back(v[i].path);
  nx_exports_free(v, n);
  // The result is ordered by path, not by the order of the tree, where video comes before
  // docs/old.
  EXPECT_EQ(paths, (std::vector<std::string>{"/srv/share", "/srv/share/docs/old",
                                             "/srv/share/video", "/top"}));
  // The third row reaches the inner export's file through the outer mount, so the resolve has to
  // cross a junction partway down the path.
  const struct {
    const char *mount, *file, *text;
  } rows[] = {{"/srv/share/video", "film.txt", "inner"},
              {"/srv/share/docs/old", "archive.txt", "archived"},
              {"/srv/share", "video/film.txt", "inner"},
              {"/srv/share", "readme.txt", "outer"}};
  for (const auto &r : rows) {
    // Each pass mounts again on the same session without connecting anew, so the paths that follow
    // are taken from the newest root.
    ASSERT_EQ(nx_mount(&s, r.mount), NX_OK) << r.mount << ": " << s.last_err;
    int rc = 0;
    EXPECT_EQ(read_all(r.file, 100, &rc), r.text) << r.mount << " " << r.file << ": " << s.last_err;
  }
  nx_entry *e = nullptr;
  int pages = 0, plus = 0;
  ASSERT_EQ(nx_list(&s, "", &e, &n, &pages, &plus), NX_OK) << s.last_err;
  // docs, readme.txt and video: the junction appears among the outer export's own entries, and
  // sorting puts it last, at index 2.
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(e[2].name, "video");
  EXPECT_EQ(e[2].a.type, NF3DIR);
  nx_entries_free(e, n);
}

// Looking through exports for nested ones stops a few levels below each export's root:
// an export's deep folders are not walked to list the exports.
TEST_F(v4_fixture, ExportsAreNotLookedForDeepInsideAnExport) {
  // The inner export sits four levels below the outer root. The walk lists the root, a and b,
  // which shows it c, but c itself is not listed and the junction d inside it stays unseen.
  ASSERT_EQ(nx_fake_load(R"({"exports":[
    {"path":"/srv/share","root":[{"name":"a","children":[{"name":"b","children":[
        {"name":"c","children":[{"name":"d","children":[]}]}]}]}]},
    {"path":"/srv/share/a/b/c/d","root":[]}]})"),
            0);
  fault("v4", 1);
  fault("v3_off", 1);
  ASSERT_EQ(connect(), NX_OK) << s.last_err;
  // Clears the counters after connecting, so that the READDIR count below belongs to nx_exports
  // alone.
  fault("reset_counts", 0);
  nx_export *v = nullptr;
  int n = 0;
  ASSERT_EQ(nx_exports(&s, &v, &n), NX_OK) << s.last_err;
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(v[0].path, "/srv/share");
  nx_exports_free(v, n);
  // The pseudo root, /srv, then the export's root, a and a/b: c is two levels down.
  EXPECT_EQ(ops(OP4_READDIR), 5);
}

TEST_F(v4_fixture, AnExportAtTheRootIsTheRootItself) {
  // With the export at "/", the pseudo root is already the export and there is no junction to find
  // on the way down.
  ASSERT_EQ(nx_fake_load(R"({"exports":[{"path":"/","root":[{"name":"a.txt","text":"a"}]}]})"), 0);
  fault("v4", 1);
  fault("v3_off", 1);
  ASSERT_EQ(connect(), NX_OK);
  nx_export *v = nullptr;
  int n = 0;
  ASSERT_EQ(nx_exports(&s, &v, &n), NX_OK) << s.last_err;
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(v[0].path, "/");
  nx_exports_free(v, n);
  ASSERT_EQ(nx_mount(&s, "/"), NX_OK) << s.last_err;
  nx_attr a{};
  nx_fh fh{};
  ASSERT_EQ(nx_resolve(&s, "a.txt", &fh, &a), NX_OK) << s.last_err;
  EXPECT_EQ(a.size, 1u);
}

TEST_F(v4_fixture, MountTakesTheFileSystemLimits) {
  mounted();
  EXPECT_EQ(s.have_fsinfo, 1);
  EXPECT_EQ(s.rtmax, 1048576u);
  EXPECT_EQ(s.wtmax, 1048576u);
  EXPECT_EQ(s.maxfilesize, 0xFFFFFFFFFFFFull);
  // With no read size set by this test, the result is the server's limit as taken at the mount.
  EXPECT_EQ(nx_rsize(&s), 1048576u);
  EXPECT_EQ(s.root.n, NX_FAKE_FH_LEN);
  EXPECT_STREQ(s.export_path, "/srv/media");
  // A path that does not exist fails in the LOOKUP, and last_err names that operation rather than
  // the mount.
  EXPECT_EQ(nx_mount(&s, "/srv/none"), NX_ENOENT);
  EXPECT_STREQ(s.last_err, "LOOKUP: NFS4ERR_NOENT");
}

TEST_F(v4_fixture, ResolveAndStatCarryTheAttributes) {
  mounted();
  nx_fh fh{};
  nx_attr a{};
  // The leading slash makes no difference: this path and "notes.txt" below are both taken from the
  // mounted root.
  ASSERT_EQ(nx_resolve(&s, "/sub/inner.txt", &fh, &a), NX_OK) << s.last_err;
  // Attributes use the v3 type constants whatever version the session speaks, so code above the
  // protocol need not tell them apart.
  EXPECT_EQ(a.type, NF3REG);
  EXPECT_EQ(a.size, 2u);
  EXPECT_EQ(a.mode, 0644u);
  EXPECT_EQ(a.nlink, 1u);
  EXPECT_EQ(a.uid, 0u); // the numeric owner "0"
  EXPECT_EQ(a.mtime_ns, 123000000u);
  ASSERT_EQ(nx_resolve(&s, "notes.txt", &fh, &a), NX_OK);
  EXPECT_EQ(a.mtime_s, 1650000000u);
  EXPECT_EQ(a.size, 9u);
  ASSERT_EQ(nx_resolve(&s, "sub", &fh, &a), NX_OK);
  EXPECT_EQ(a.type, NF3DIR);
  EXPECT_EQ(a.mode, 0755u);
  ASSERT_EQ(nx_resolve(&s, "link", &fh, &a), NX_OK);
  EXPECT_EQ(a.type, NF3LNK);
  // An empty path means the mounted root. The resolve returns the handle the session already
  // holds, and that handle works in a GETATTR of its own.
  ASSERT_EQ(nx_resolve(&s, "", &fh, &a), NX_OK);
  EXPECT_EQ(memcmp(fh.d, s.root.d, fh.n), 0);
  EXPECT_EQ(getattr(&s, &fh, &a), NX_OK);
  EXPECT_EQ(a.type, NF3DIR);
}

// One path to resolve, with the result code and the exact text expected in last_err.
struct error_case {
  const char *path;
  int code;
  const char *msg;
};

TEST_F(v4_fixture, ErrorsNameTheOperation) {
  mounted();
  // The first two fail at the server and name the operation. The last two name the offending
  // component of the path instead.
  const error_case cases[] = {
      {"none", NX_ENOENT, "LOOKUP: NFS4ERR_NOENT"},
      {"sub/none", NX_ENOENT, "LOOKUP: NFS4ERR_NOENT"},
      {"notes.txt/x", NX_ENOTDIR, "'notes.txt' is not a directory"},
      {"..", NX_EUNSAFE, "'..' is not allowed in a path"},
  };
  for (const error_case &c : cases) {
    nx_fh fh{};
    nx_attr a{};
    EXPECT_EQ(nx_resolve(&s, c.path, &fh, &a), c.code) << c.path;
    EXPECT_STREQ(s.last_err, c.msg) << c.path;
  }
  nx_entry *v = nullptr;
  int n = 0;
  // The folder itself resolves, since its parent may be read; the refusal comes at the READDIR,
  // and that is the operation named.
  EXPECT_EQ(nx_list(&s, "secret", &v, &n, nullptr, nullptr), NX_EACCES);
  EXPECT_STREQ(s.last_err, "READDIR: NFS4ERR_ACCESS");
  EXPECT_EQ(nx_list(&s, "notes.txt", &v, &n, nullptr, nullptr), NX_ENOTDIR);
  char *t = nullptr;
  EXPECT_EQ(nx_readlink(&s, "notes.txt", &t), NX_EINVAL);
  // A stale handle is called so at PUTFH, where the server first meets it.
  nx_fh bad = s.root;
  // The change is made to a copy, so the session's root stays usable. Flipping one byte is enough
  // for the server not to know the handle.
  bad.d[0] ^= 0xFF;
  nx_attr a{};
  EXPECT_EQ(getattr(&s, &bad, &a), NX_ESTALE);
  EXPECT_STREQ(s.last_err, "PUTFH: NFS4ERR_BADHANDLE");
}

TEST_F(v4_fixture, ListingHasAttributesAndHandlesAndCountsReaddirPages) {
  mounted();
  // Limits the server to three entries a page, which makes the client continue from a cookie twice
  // for the eight entries at the root.
  fault("page", 3);
  const int64_t before = ops(OP4_READDIR);
  nx_entry *v = nullptr;
  int n = 0, pages = 0, plus = 0;
  ASSERT_EQ(nx_list(&s, "", &v, &n, &pages, &plus), NX_OK) << s.last_err;
  ASSERT_EQ(n, 8);
  // The order is the client's sorting, not the tree's; the indexes used below rely on it.
  const char *names[] = {".hidden",    "big",       "film.bin", "link",
                         "locked.bin", "notes.txt", "secret",   "sub"};
  for (int i = 0; i < n; i++) {
    EXPECT_STREQ(v[i].name, names[i]);
    EXPECT_EQ(v[i].has_attr, 1) << names[i];
    EXPECT_EQ(v[i].has_fh, 1) << names[i];
  }
  EXPECT_EQ(v[2].a.size, 3000000u);
  EXPECT_EQ(v[2].a.type, NF3REG);
  EXPECT_EQ(v[3].a.type, NF3LNK);
  EXPECT_EQ(v[7].a.type, NF3DIR);
  EXPECT_EQ(v[0].hidden, 1); // a folder whose name starts with a dot, hidden mode 1
  EXPECT_EQ(v[5].hidden, 0);
  EXPECT_EQ(plus, 1);
  EXPECT_EQ(pages, 3); // 8 entries, 3 a page
  EXPECT_EQ(ops(OP4_READDIR) - before, 3);
  // An entry's handle is the one a LOOKUP gives.
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&s, "film.bin", &fh, &a), NX_OK);
  // The lengths are compared before the bytes, so that the memcmp over fh.n bytes covers both
  // handles completely.
  EXPECT_EQ(v[2].fh.n, fh.n);
  EXPECT_EQ(memcmp(v[2].fh.d, fh.d, fh.n), 0);
  nx_entries_free(v, n);

  ASSERT_EQ(nx_list(&s, "big", &v, &n, &pages, &plus), NX_OK);
  EXPECT_EQ(n, 120);
  // 120 entries at 3 a page make 40 pages, with no extra READDIR at the end just to learn that
  // nothing is left.
  EXPECT_EQ(pages, 40);
  nx_entries_free(v, n);
}

TEST_F(v4_fixture, TheDirectoryCacheServesAFolderListedAgainForOneCompound) {
  mounted();
  // The cache is tested with both settings on: a limit for what it holds and permission to use it.
  s.opt.dircache = 1000;
  s.opt.use_cache = 1;
  nx_entry *v = nullptr;
  int n = 0, pages = 0, plus = 0;
  ASSERT_EQ(nx_list(&s, "sub", &v, &n, &pages, &plus), NX_OK) << s.last_err;
  nx_entries_free(v, n);
  // Taken after the first listing has filled the cache, so the differences below measure the
  // second listing alone.
  const int64_t compounds = ops(NFSPROC4_COMPOUND), readdirs = ops(OP4_READDIR);
  ASSERT_EQ(nx_list(&s, "sub", &v, &n, &pages, &plus), NX_OK) << s.last_err;
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(v[0].name, "inner.txt");
  EXPECT_EQ(v[0].has_fh, 1);
  nx_entries_free(v, n);
  EXPECT_EQ(ops(OP4_READDIR), readdirs);            // served from the cache
  EXPECT_EQ(ops(NFSPROC4_COMPOUND) - compounds, 1); // after one GETATTR of the folder
  EXPECT_EQ(plus, 1);
  // A folder that changed is listed again.
  ASSERT_EQ(nx_fake_add("/srv/media/sub", R"({"name":"new.txt","text":"n"})"), 0);
  ASSERT_EQ(nx_fake_set_attrs("/srv/media/sub", 1600000000, 0, 1600000000, 0, 4096), 0);
  ASSERT_EQ(nx_list(&s, "sub", &v, &n, &pages, &plus), NX_OK) << s.last_err;
  EXPECT_EQ(n, 2);
  nx_entries_free(v, n);
  EXPECT_EQ(ops(OP4_READDIR), readdirs + 1);
}

// A folder edited beneath the cache, its times and size then set back to what they were
// listed with: the change attribute alone shows it, and the folder is listed again. The
// export's root (which the resolve does not look at for this) takes one COMPOUND as well.
TEST_F(v4_fixture, TheChangeAttributeShowsAFolderWhoseTimesWereSetBack) {
  // One fixed time for both rows. It is written before the first listing and again after the edit,
  // which is what makes the two stamps agree in everything but the change attribute.
  constexpr uint32_t kOld = 1700000100;
  const struct {
    const char *path;     // listed
    const char *sim_path; // edited
  } rows[] = {{"sub", "/srv/media/sub"}, {"", "/srv/media"}};
  mounted();
  s.opt.dircache = 1000;
  s.opt.use_cache = 1;
  int k = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.sim_path);
    // Sets both times and the size of the row's folder to the same values on each call, so calling
    // it after an edit hides the edit from anything that compares times or size.
    auto set_back = [&] { return nx_fake_set_attrs(r.sim_path, kOld, 5, kOld, 5, 4096); };
    ASSERT_EQ(set_back(), 0); // old enough to be kept
    nx_entry *v = nullptr;
    int n = 0, pages = 0, plus = 0;
    ASSERT_EQ(nx_list(&s, r.path, &v, &n, &pages, &plus), NX_OK) << s.last_err;
    nx_entries_free(v, n);
    // The READDIR count is used twice: unchanged after the cached listing, and one higher at the
    // end of the row. The resolve and the stamps in between read attributes and send no READDIR.
    int64_t compounds = ops(NFSPROC4_COMPOUND), readdirs = ops(OP4_READDIR);
    ASSERT_EQ(nx_list(&s, r.path, &v, &n, &pages, &plus), NX_OK) << s.last_err;
    const int before = n;
    nx_entries_free(v, n);
    EXPECT_EQ(ops(OP4_READDIR), readdirs);            // served from the cache
    EXPECT_EQ(ops(NFSPROC4_COMPOUND) - compounds, 1); // after one GETATTR
    // For the empty path the session's root handle is already the right one; the other row
    // replaces it by resolving its path.
    nx_fh dir = s.root;
    nx_attr da{};
    if (r.path[0]) ASSERT_EQ(nx_resolve(&s, r.path, &dir, &da), NX_OK);
    nx_dir_stamp was{}, now{};
    ASSERT_EQ(nx_dir_stamp_get(&s, &dir, &was), NX_OK);
    // The counter gives each row a name of its own, added0 in sub and added1 in the root, so a
    // name found in one row cannot come from the other.
    const std::string name = "added" + std::to_string(k++);
    ASSERT_EQ(nx_fake_add(r.sim_path, ("{\"name\":\"" + name + "\"}").c_str()), 0);
    ASSERT_EQ(set_back(), 0);
    ASSERT_EQ(nx_dir_stamp_get(&s, &dir, &now), NX_OK);
    // Only the change attribute differs.
    EXPECT_EQ(now.a.mtime_s, was.a.mtime_s);
    EXPECT_EQ(now.a.mtime_ns, was.a.mtime_ns);
    EXPECT_EQ(now.a.ctime_s, was.a.ctime_s);
    EXPECT_EQ(now.a.ctime_ns, was.a.ctime_ns);
    EXPECT_EQ(now.a.size, was.a.size);
    ASSERT_EQ(now.has_change, 1);
    // This is the difference the cache has to notice. With the times and size equal, a comparison
    // without it would serve the old list.
    EXPECT_NE(now.change, was.change);
    ASSERT_EQ(nx_list(&s, r.path, &v, &n, &pages, &plus), NX_OK) << s.last_err;
    // sub goes from one entry to two, and the root from eight to nine.
    EXPECT_EQ(n, before + 1);
    bool found = false;
    for (int i = 0; i < n; i++)
      found = found || name == v[i].name;
    nx_entries_free(v, n);
    EXPECT_TRUE(found) << name;
    EXPECT_EQ(ops(OP4_READDIR), readdirs + 1);
  }
}

TEST_F(v4_fixture, ReadsAreByteExactWithTheAnonymousStateid) {
  mounted();
  // The sizes run from many small reads to the whole file at once. The last is above the
  // 1048576-byte limit taken at the mount, so one READ cannot cover it.
  for (uint32_t chunk : {4096u, 65536u, 1000000u, 3000000u}) {
    int rc = 0;
    const std::string got = read_all("film.bin", chunk, &rc);
    ASSERT_EQ(rc, NX_OK) << s.last_err;
    // Compared as a plain truth value, so a mismatch prints the chunk size instead of two strings
    // of three million bytes.
    EXPECT_TRUE(got == expected("/srv/media", "film.bin", 0, 3000000)) << chunk;
  }
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&s, "notes.txt", &fh, &a), NX_OK);
  char buf[64] = {};
  // Offset 6 of the 9-byte "hello v4\n" leaves 3 bytes although the buffer has room for 64. The
  // buffer starts zeroed, which ends the string for the comparison after it.
  EXPECT_EQ(nx_read(&s, &fh, a.size, 6, buf, sizeof buf, "notes.txt", &fh), 3);
  EXPECT_STREQ(buf, "v4\n");
  // The anonymous stateid needs neither an open file nor a client id, so neither may have been set
  // up.
  EXPECT_EQ(ops(OP4_OPEN), 0);
  EXPECT_EQ(ops(OP4_SETCLIENTID), 0);
  char *t = nullptr;
  ASSERT_EQ(nx_readlink(&s, "link", &t), NX_OK);
  EXPECT_STREQ(t, "notes.txt");
  // The link's text is handed over to the caller, who releases it with free.
  free(t);
}

TEST_F(v4_fixture, RefusedAnonymousReadsOpenTheFileOnceAndCloseIt) {
  mounted();
  // From here on the server rejects READs that carry the anonymous stateid. The client has to set
  // up a client id, open the file, confirm the owner and then repeat the read.
  fault("v4_anon_refused", 1);
  int rc = 0;
  std::string got = read_all("film.bin", 1000000, &rc);
  ASSERT_EQ(rc, NX_OK) << s.last_err;
  EXPECT_TRUE(got == expected("/srv/media", "film.bin", 0, 3000000));
  // The file is read in three chunks, yet each step of the set-up is counted once: the open state
  // is kept between calls to nx_read.
  EXPECT_EQ(ops(OP4_SETCLIENTID), 1);
  EXPECT_EQ(ops(OP4_SETCLIENTID_CONFIRM), 1);
  EXPECT_EQ(ops(OP4_OPEN), 1);
  EXPECT_EQ(ops(OP4_OPEN_CONFIRM), 1);
  // A second file: opened before its first READ (the refusal is known), same client.
  const int64_t reads = ops(OP4_READ);
  got = read_all("sub/inner.txt", 100, &rc);
  ASSERT_EQ(rc, NX_OK) << s.last_err;
  EXPECT_EQ(got, "in");
  // A single READ shows that the anonymous attempt was not made again for this file.
  EXPECT_EQ(ops(OP4_READ) - reads, 1);
  EXPECT_EQ(ops(OP4_SETCLIENTID), 1);
  EXPECT_EQ(ops(OP4_OPEN), 2);
  EXPECT_EQ(ops(OP4_OPEN_CONFIRM), 1); // the owner was confirmed with the first open
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&s, "film.bin", &fh, &a), NX_OK);
  // Finds the open state by the file's handle, so a handle from a new resolve will do as well as
  // the one used for reading.
  nx_file_closed(&s, &fh);
  EXPECT_EQ(ops(OP4_CLOSE), 1);
  nx_file_closed(&s, &fh); // nothing open any more: nothing sent
  EXPECT_EQ(ops(OP4_CLOSE), 1);
  // Reading it again opens it again, with the owner's next sequence number.
  got = read_all("film.bin", 3000000, &rc);
  ASSERT_EQ(rc, NX_OK) << s.last_err;
  EXPECT_EQ(ops(OP4_OPEN), 3);
  // A file that cannot be opened either fails at the OPEN.
  ASSERT_EQ(nx_resolve(&s, "locked.bin", &fh, &a), NX_OK);
  char buf[16];
  // The session already knows that reads need an OPEN, so the refusal is met there and no READ is
  // named in the error.
  EXPECT_EQ(nx_read(&s, &fh, a.size, 0, buf, sizeof buf, "locked.bin", &fh), NX_EACCES);
  EXPECT_STREQ(s.last_err, "OPEN: NFS4ERR_ACCESS");
}

TEST_F(v4_fixture, ALapsedLeaseIsSetUpAgainWithinTheRead) {
  // Set before the mount, so that the short lease is in force when the client id is made later.
  fault("v4_lease_ms", 300);
  mounted();
  fault("v4_anon_refused", 1);
  int rc = 0;
  ASSERT_EQ(read_all("notes.txt", 4, &rc), "hello v4\n") << s.last_err;
  ASSERT_EQ(ops(OP4_SETCLIENTID), 1);
  // More than twice the 300 ms lease, which leaves room for an imprecise clock.
  pause_ms(700); // the player paused past the lease
  std::string got = read_all("notes.txt", 100, &rc);
  ASSERT_EQ(rc, NX_OK) << s.last_err;
  EXPECT_EQ(got, "hello v4\n");
  // The open state went with the lease, so both the client id and the OPEN are made a second time,
  // while the caller sees an ordinary read.
  EXPECT_EQ(ops(OP4_SETCLIENTID), 2);
  EXPECT_EQ(ops(OP4_OPEN), 2);
}

TEST_F(v4_fixture, GraceIsWaitedOutWithTheJukeboxBackoff) {
  mounted();
  fault("v4_grace", 2);
  int rc = 0;
  EXPECT_EQ(read_all("notes.txt", 100, &rc), "hello v4\n") << s.last_err;
  // Two refusals give two waits, the second twice the first. The waits are recorded by the test
  // session, and the list is cleared before the next part.
  EXPECT_EQ(sleeps(), (std::vector<int>{50, 100}));
  // Opens meet it as well.
  sleeps().clear();
  fault("v4_anon_refused", 1);
  fault("v4_grace", 1);
  EXPECT_EQ(read_all("sub/inner.txt", 100, &rc), "in") << s.last_err;
  EXPECT_EQ(sleeps(), (std::vector<int>{50}));
  // Longer than the back-off lasts: the operation is named (an OPEN, since this session
  // knows its reads need one).
  fault("v4_grace", 100);
  nx_fh fh{};
  nx_attr a{};
  // The resolve still succeeds here: in the simulated server grace holds back reads and opens, not
  // lookups.
  ASSERT_EQ(nx_resolve(&s, "film.bin", &fh, &a), NX_OK);
  char buf[16];
  EXPECT_EQ(nx_read(&s, &fh, a.size, 0, buf, sizeof buf, "film.bin", &fh), NX_ESERVER);
  EXPECT_STREQ(s.last_err, "OPEN: NFS4ERR_GRACE");
  // Ends the refusals that the failed read did not use up.
  fault("v4_grace", 0);
}

TEST_F(v4_fixture, DelayOnAnyCompoundIsWaitedOut) {
  mounted();
  fault("jukebox", 2);
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&s, "sub/inner.txt", &fh, &a), NX_OK) << s.last_err;
  // A resolve sends no READ or OPEN, yet it waits with the same steps as the grace case, so the
  // back-off is common to COMPOUNDs and not part of reading.
  EXPECT_EQ(sleeps(), (std::vector<int>{50, 100}));
}

TEST_F(v4_fixture, ARestartMidReadLooksTheFileUpAgain) {
  mounted();
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&s, "film.bin", &fh, &a), NX_OK);
  std::string got(a.size, '\0');
  ASSERT_EQ(nx_read(&s, &fh, a.size, 0, &got[0], 1000000, "film.bin", &fh), 1000000);
  // Copied because the next nx_read writes the new handle over fh. The path given to nx_read is
  // what lets it look the file up again.
  const nx_fh old = fh;
  fault("fh_epoch", 1); // every handle of before is stale now
  // The caller sees one read of 2000000 bytes succeed, without an error to handle. Together with
  // the first 1000000 it fills the file's 3000000 bytes.
  ASSERT_EQ(nx_read(&s, &fh, a.size, 1000000, &got[1000000], 2000000, "film.bin", &fh), 2000000)
      << s.last_err;
  EXPECT_NE(memcmp(old.d, fh.d, fh.n), 0);
  EXPECT_TRUE(got == expected("/srv/media", "film.bin", 0, 3000000));
}

TEST_F(v4_fixture, AServerWithoutV4SaysSo) {
  fault("v4", 0);
  fault("v3_off", 0);
  // v3 is available again at this point, but a session fixed to version 4 reports the failure and
  // does not turn to it.
  EXPECT_EQ(connect(), NX_ENOTSUP);
  EXPECT_NE(strstr(s.last_err, "NFS v4.0 is not served on port 2049"), nullptr) << s.last_err;
}

// ---- "auto" -----------------------------------------------------------------------

// The simulated server behind a transport whose portmapper never answers: a call to port
// 111 waits out its deadline.
struct silent_pmap {
  // The session holds a pointer to this member, and ctx leads back from it to the whole object.
  // The object must therefore stay where it is for as long as the session uses it.
  nx_tx tx{};
  nx_tx *inner;
  explicit silent_pmap(nx_tx *in) : inner(in) {
    tx.ctx = this;
    tx.call = call;
    tx.destroy = destroy;
  }
  static int call(nx_tx *t, nx_xfer *x, nx_call *c) {
    auto *self = static_cast<silent_pmap *>(t->ctx);
    // Other ports go to the real simulated transport. It has to receive its own nx_tx, not this
    // one, because it finds its state through that pointer.
    if (x->port != NX_FAKE_PMAP_PORT) return self->inner->call(self->inner, x, c);
    // Waits until the deadline set by the caller, so the length of the silence measures the
    // time-out the client chose for the portmapper.
    while (nx_now_ms() < x->deadline_ms)
      pause_ms(10);
    snprintf(x->err, sizeof x->err, "no reply (timeout)");
    return TX_ENET;
  }
  static void destroy(nx_tx *t) {
    auto *self = static_cast<silent_pmap *>(t->ctx);
    // Destroys the wrapped transport but not the wrapper, which stays with whoever created it.
    self->inner->destroy(self->inner);
  }
};

// Version 0 lets the client choose. v3 stays on here, and the tests switch it off where they need
// the fallback.
struct auto_fixture : sim_session_test {
  void SetUp() override {
    start(kTree);
    fault("v4", 1);
    s.opt.nfs_version = 0;
  }
  int connect(int timeout_ms = 2000) { return nx_connect(&s, "127.0.0.1", 0, 0, timeout_ms, 0); }
};

TEST_F(auto_fixture, PrefersV3WhenThePortmapperRegistersIt) {
  ASSERT_EQ(connect(), NX_OK) << s.last_err;
  EXPECT_EQ(s.vers, 3);
  EXPECT_EQ(s.mount_port, NX_FAKE_MOUNT_PORT);
  // The note is for a fallback; a connection with the preferred version leaves it empty.
  EXPECT_EQ(s.note[0], 0);
  ASSERT_EQ(nx_mount(&s, "/srv/media"), NX_OK);
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, MNT3_MNT), 1);
  // With v3 registered, v4 is not even tried.
  EXPECT_EQ(ops(NFSPROC4_COMPOUND), 0);
}

TEST_F(auto_fixture, FallsBackToV4AndSaysWhy) {
  // Each row pairs a fault with the beginning of the note it must cause. The last one stops at the
  // bracket because the detail after it is not fixed here.
  struct row {
    const char *fault;
    const char *note;
  } rows[] = {
      {"v3_off", "MOUNT v3 is not registered: connected with NFS v4.0 on port 2049 instead of v3"},
      {"nfs_v4_only", "NFS v3 over TCP is not registered: connected with NFS v4.0 on port 2049 "
                      "instead of v3"},
      {"pmap_dead", "the portmapper did not answer ("},
  };
  for (const row &r : rows) {
    ASSERT_EQ(nx_fake_load(kTree), 0);
    fault("v4", 1);
    fault(r.fault, 1);
    // Cleared by hand because the session is used for every row, and a note left from the row
    // before must not pass for a new one.
    s.note[0] = 0;
    ASSERT_EQ(connect(), NX_OK) << r.fault << ": " << s.last_err;
    EXPECT_EQ(s.vers, 4) << r.fault;
    EXPECT_EQ(strncmp(s.note, r.note, strlen(r.note)), 0) << s.note;
    ASSERT_EQ(nx_mount(&s, "/srv/media"), NX_OK) << s.last_err;
  }
}

TEST(AutoSilentPortmapper, FallsBackWithinThreeSeconds) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  ASSERT_EQ(nx_fake_fault("v4", 1), 0);
  nx_sess s;
  nx_sess_init(&s);
  auto *wrap = new silent_pmap(nx_tx_fake());
  // The session is pointed at the table inside the wrapper, and own_tx marks the transport as the
  // session's to destroy.
  s.tx = &wrap->tx;
  s.own_tx = 1;
  s.opt.nfs_version = 0;
  const int64_t t0 = nx_now_ms();
  // The time-out allows 20 seconds, but the wait for the portmapper has a limit of its own near
  // three seconds, and the connection goes on with v4 after it.
  ASSERT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 20000, 0), NX_OK) << s.last_err;
  const int64_t took = nx_now_ms() - t0;
  EXPECT_EQ(s.vers, 4);
  // The lower bound shows that the portmapper was given its full time. The upper one leaves slack
  // for the connection itself and for a slow machine.
  EXPECT_GE(took, 2900);
  EXPECT_LT(took, 4500);
  EXPECT_NE(strstr(s.note, "the portmapper did not answer"), nullptr) << s.note;
  // A shorter time-out bounds the wait instead.
  const int64_t t1 = nx_now_ms();
  // One second is below the portmapper's own limit, so here the caller's time-out decides and the
  // whole connection stays under two.
  ASSERT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 1000, 0), NX_OK) << s.last_err;
  EXPECT_LT(nx_now_ms() - t1, 2000);
  // The order matters: the session still points into the wrapper until it is freed, so the wrapper
  // is deleted after it.
  nx_sess_free(&s);
  delete wrap;
}

// ---- Tables -------------------------------------------------------------------------

TEST(V4Status, MapsToResultCodesByName) {
  // Many statuses share one result code, which is why the name is checked as well: it keeps the
  // detail that the code loses. The last row is a number without a status of its own and falls
  // back to NX_ESERVER and a general name.
  const struct {
    uint32_t st;
    int code;
    const char *name;
  } rows[] = {
      {NFS4ERR_PERM, NX_EACCES, "NFS4ERR_PERM"},
      {NFS4ERR_NOENT, NX_ENOENT, "NFS4ERR_NOENT"},
      {NFS4ERR_IO, NX_ESERVER, "NFS4ERR_IO"},
      {NFS4ERR_ACCESS, NX_EACCES, "NFS4ERR_ACCESS"},
      {NFS4ERR_NOTDIR, NX_ENOTDIR, "NFS4ERR_NOTDIR"},
      {NFS4ERR_ISDIR, NX_EISDIR, "NFS4ERR_ISDIR"},
      {NFS4ERR_INVAL, NX_EPROTO, "NFS4ERR_INVAL"},
      {NFS4ERR_NAMETOOLONG, NX_EPROTO, "NFS4ERR_NAMETOOLONG"},
      {NFS4ERR_STALE, NX_ESTALE, "NFS4ERR_STALE"},
      {NFS4ERR_BADHANDLE, NX_ESTALE, "NFS4ERR_BADHANDLE"},
      {NFS4ERR_FHEXPIRED, NX_ESTALE, "NFS4ERR_FHEXPIRED"},
      {NFS4ERR_BAD_COOKIE, NX_EPROTO, "NFS4ERR_BAD_COOKIE"},
      {NFS4ERR_NOTSUPP, NX_ENOTSUP, "NFS4ERR_NOTSUPP"},
      {NFS4ERR_SERVERFAULT, NX_ESERVER, "NFS4ERR_SERVERFAULT"},
      {NFS4ERR_DELAY, NX_ESERVER, "NFS4ERR_DELAY"},
      {NFS4ERR_GRACE, NX_ESERVER, "NFS4ERR_GRACE"},
      {NFS4ERR_EXPIRED, NX_ESERVER, "NFS4ERR_EXPIRED"},
      {NFS4ERR_WRONGSEC, NX_EAUTH, "NFS4ERR_WRONGSEC"},
      {NFS4ERR_RESOURCE, NX_ELIMIT, "NFS4ERR_RESOURCE"},
      {NFS4ERR_MOVED, NX_ENOENT, "NFS4ERR_MOVED"},
      {NFS4ERR_MINOR_VERS_MISMATCH, NX_ENOTSUP, "NFS4ERR_MINOR_VERS_MISMATCH"},
      {NFS4ERR_OPENMODE, NX_EACCES, "NFS4ERR_OPENMODE"},
      {NFS4ERR_SHARE_DENIED, NX_EACCES, "NFS4ERR_SHARE_DENIED"},
      {NFS4ERR_SYMLINK, NX_ENOTDIR, "NFS4ERR_SYMLINK"},
      {NFS4ERR_BADCHAR, NX_ECHARSET, "NFS4ERR_BADCHAR"},
      {NFS4ERR_BADNAME, NX_ECHARSET, "NFS4ERR_BADNAME"},
      {NFS4ERR_BADXDR, NX_EPROTO, "NFS4ERR_BADXDR"},
      {NFS4ERR_OP_ILLEGAL, NX_ENOTSUP, "NFS4ERR_OP_ILLEGAL"},
      {NFS4ERR_ROFS, NX_EACCES, "NFS4ERR_ROFS"},
      {99999, NX_ESERVER, "nfsstat4"},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(nx_code_from_nfs4stat(r.st), r.code) << r.name;
    EXPECT_STREQ(nfs4stat_name(r.st), r.name);
  }
  nx_sess s;
  nx_sess_init(&s);
  // Returns the mapped code and leaves the operation and the status name in last_err, the form the
  // error tests above compare against.
  EXPECT_EQ(v4_fail_op(&s, OP4_OPEN, NFS4ERR_SHARE_DENIED), NX_EACCES);
  EXPECT_STREQ(s.last_err, "OPEN: NFS4ERR_SHARE_DENIED");
  nx_sess_free(&s);
}

TEST(V4Table, NoChangingOperationCanBeEncodedOrSent) {
  // Every operation that changes anything is marked, and none has an encoder but OPEN.
  for (const nx_op4 &o : nx_ops4) {
    // Compares addresses, not just numbers: if two entries had the same operation number, the
    // search would return one of them for both, and the other would fail here.
    EXPECT_EQ(nx_op4_find(o.op), &o);
    // Checks one direction: what the function calls a write must carry the flag in the table.
    if (nx_op4_writes(o.op)) EXPECT_TRUE(o.writes) << o.name;
    if (o.writes && o.op != OP4_OPEN) EXPECT_FALSE(o.encodable) << o.name;
  }
  // Names the operations outright, so that a flag missing from both the table and the function
  // above is still noticed.
  for (uint32_t op : {OP4_WRITE, OP4_CREATE, OP4_REMOVE, OP4_RENAME, OP4_LINK, OP4_SETATTR,
                      OP4_COMMIT, OP4_LOCK, OP4_LOCKT, OP4_LOCKU, OP4_DELEGPURGE,
                      OP4_OPEN_DOWNGRADE, OP4_OPENATTR, OP4_RELEASE_LOCKOWNER})
    EXPECT_TRUE(nx_op4_find(op)->writes) << op;
  // v4 operation numbers start at 3, so 2 has no entry, and the illegal operation has none either.
  EXPECT_EQ(nx_op4_find(2), nullptr);
  EXPECT_EQ(nx_op4_find(OP4_ILLEGAL), nullptr);

  // OPEN's encoder takes the reading form only.
  struct open_case {
    // Each refused row departs from the first in one field. Access 3 is read and write together,
    // so a request that merely includes writing is refused too.
    uint32_t access, deny, create;
    bool sent;
  } opens[] = {{OPEN4_SHARE_ACCESS_READ, 0, OPEN4_NOCREATE, true},
               {OPEN4_SHARE_ACCESS_WRITE, 0, OPEN4_NOCREATE, false},
               {3, 0, OPEN4_NOCREATE, false},
               {OPEN4_SHARE_ACCESS_READ, 1, OPEN4_NOCREATE, false},
               {OPEN4_SHARE_ACCESS_READ, 0, OPEN4_CREATE, false}};
  for (const open_case &c : opens) {
    v4_args a;
    enc4_putrootfh(&a);
    enc4_open(&a, 0, c.access, c.deny, 1, "o", 1, c.create, "f", 1);
    EXPECT_EQ(!a.refused, c.sent) << c.access << "/" << c.deny << "/" << c.create;
    // PUTROOTFH is already in, so a refused OPEN leaves the count at 1: nothing of it is added to
    // the COMPOUND.
    EXPECT_EQ(a.nops, c.sent ? 2 : 1);
  }

  // A COMPOUND carrying any operation without an encoder has no reply bound, so the
  // engine refuses to send it: hand-made arguments of WRITE, of an OPEN that creates,
  // and of SAVEFH (reading, but not the client's).
  auto hand_made = [](uint32_t op, std::vector<uint32_t> words) {
    // Builds the arguments word by word, going round the enc4 functions and their checks, so that
    // the second barrier is tested by itself. The result is the reply bound, where 0 means that
    // the COMPOUND may not be sent.
    nbuf_guard b;
    xenc e{&b.b};
    xe_u32(&e, 0); // tag
    xe_u32(&e, 0); // minor version
    xe_u32(&e, 2);
    xe_u32(&e, OP4_PUTROOTFH);
    xe_u32(&e, op);
    for (uint32_t w : words)
      xe_u32(&e, w);
    return nx_compound_max_reply(b.b.p, b.b.n);
  };
  EXPECT_EQ(hand_made(OP4_WRITE, {0, 0, 0, 0, 0, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(hand_made(OP4_SAVEFH, {}), 0u);
  // OPEN: seqid, access, deny, client id (two words), owner "o", how, claim, name "f".
  EXPECT_GT(hand_made(OP4_OPEN, {0, 1, 0, 0, 1, 1, 0x6f000000, 0, 0, 1, 0x66000000}), 0u);
  // This and the next two each change one thing in the accepted OPEN above: access 2 for writing,
  // then deny 1, then 1 for creating, with the words that creating adds.
  EXPECT_EQ(hand_made(OP4_OPEN, {0, 2, 0, 0, 1, 1, 0x6f000000, 0, 0, 1, 0x66000000}), 0u);
  EXPECT_EQ(hand_made(OP4_OPEN, {0, 1, 1, 0, 1, 1, 0x6f000000, 0, 0, 1, 0x66000000}), 0u);
  EXPECT_EQ(hand_made(OP4_OPEN, {0, 1, 0, 0, 1, 1, 0x6f000000, 1, 0, 0, 0, 0, 0}), 0u);
  // GETFH passes in the same hand-made frame, so the zeros above come from the operations and not
  // from the way the arguments are built.
  EXPECT_GT(hand_made(OP4_GETFH, {}), 0u);

  nx_sess s;
  nx_sess_init(&s);
  // Set by hand, as the session is never connected: the call is refused while it is being built,
  // before a transport is needed.
  s.vers = 4;
  nbuf_guard args, call;
  xenc e{&args.b};
  xe_u32(&e, 0);
  xe_u32(&e, 0);
  // One operation, REMOVE of the one-letter name "a", padded to a full word as XDR requires.
  xe_u32(&e, 1);
  xe_u32(&e, OP4_REMOVE);
  xe_u32(&e, 1);
  xe_u32(&e, 0x61000000);
  uint32_t xid = 0;
  EXPECT_EQ(build_call(&s, &call.b, PROG_NFS, NFSPROC4_COMPOUND, &args.b, &xid), NX_ENOTSUP);
  EXPECT_STREQ(s.last_err, "NFSPROC4_COMPOUND: an operation outside the read-only table");
  nx_sess_free(&s);
}

TEST(V4Table, ReplyBoundFollowsTheOperations) {
  const nx_fh fh{{1, 2, 3}, 3};
  v4_args a;
  enc4_putfh(&a, &fh);
  // A zeroed stateid is the anonymous one. Both counts are multiples of four, so XDR padding adds
  // nothing to either bound.
  enc4_read(&a, v4_stateid{}, 0, 100000);
  const size_t small = nx_compound_max_reply(a.b.p, a.b.n);
  v4_args b;
  enc4_putfh(&b, &fh);
  enc4_read(&b, v4_stateid{}, 0, 200000);
  const size_t big = nx_compound_max_reply(b.b.p, b.b.n);
  // The two COMPOUNDs differ in the READ count alone, so the bound has to grow by exactly that
  // difference.
  EXPECT_EQ(big - small, 100000u);
  EXPECT_GE(small, NX_REPLY_HEAD_MAX + 100000u);
  // Beyond the reply head and the data, fewer than 64 bytes are allowed for the results' own
  // fields. The bound stays close to what a reply can really need.
  EXPECT_LT(small, NX_REPLY_HEAD_MAX + 100000u + 64);
}

} // namespace
