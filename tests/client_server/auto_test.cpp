// "auto" sessions against the real server: in folders whose names are Latin-1, GBK,
// Big5, Windows-1252 and UTF-8 side by side (the same text in two byte spellings among
// them), every listed entry resolves and reads byte-identical with the local file, in the
// session that listed it and in one that never did; the default UTF-8 session still opens
// every UTF-8 name.
#include <sys/stat.h>

#include <iostream>
#include <set>

#include "client_server/real_session.h"

using namespace kvtest;

namespace {

// Folders of the test tree with names in other charsets. "mixed" and "big5" came later: a server
// that another build tree started from an older tree lacks it (never under CI, where the
// fixture builds this tree).
const char *const kFolders[] = {"latin1", "gbk", "big5", "names", "mixed", "mixed/r\xE9pertoire"};

bool local_exists(const std::string &rel) {
  struct stat st;
  return stat(real_server_env().local(rel).c_str(), &st) == 0;
}

std::set<std::string> as_set(std::vector<std::string> v) {
  return {v.begin(), v.end()};
}

// The path of entry e of the folder `dir` as the session spells it: the folder's own
// components are listed spellings too, so the spelled path of "mixed/r\xE9pertoire"
// is taken from the listing of "mixed".
struct spelled_tree {
  real_sess &rs;
  std::string spelled(const std::string &dir) {
    auto slash = dir.rfind('/');
    if (slash == std::string::npos) return dir;
    listing parent;
    list_into(&rs.s, dir.substr(0, slash).c_str(), parent);
    for (int i = 0; i < parent.n; i++)
      if (std::string(parent.v[i].raw, parent.v[i].rawn) == dir.substr(slash + 1))
        return spelled(dir.substr(0, slash)) + "/" + parent.v[i].name;
    return "<not listed>";
  }
};

TEST(RealAuto, EveryListedEntryOpensAndReadsLikeTheLocalFile) {
  KV_REQUIRE_REAL_SERVER();
  for (const char *charset : {"auto", "auto:gbk", "auto:big5", "auto:cp1252"}) {
    for (const char *dir : kFolders) {
      SCOPED_TRACE(std::string(charset) + " " + dir);
      if (!local_exists(dir)) {
        if (under_ci()) ADD_FAILURE() << "the served tree has no folder " << dir;
        std::cerr << "note: the running server's tree has no " << dir
                  << " (built by an older make-test-tree.py); not checked\n";
        continue;
      }
      const std::string local = real_server_env().local(dir);
      real_sess rs;
      ASSERT_EQ(rs.mount(nx_charset_id(charset)), NX_OK) << rs.err();
      spelled_tree t{rs};
      const std::string sdir = t.spelled(dir);
      listing l;
      list_into(&rs.s, sdir.c_str(), l);
      ASSERT_EQ(l.rc, NX_OK) << rs.err();
      EXPECT_EQ(as_set(l.raw_names()), as_set(local_names(local)));
      EXPECT_EQ(as_set(l.names()).size(), static_cast<size_t>(l.n)) << "one spelling per name";

      real_sess fresh; // never lists the folder
      ASSERT_EQ(fresh.mount(nx_charset_id(charset)), NX_OK) << fresh.err();
      for (int i = 0; i < l.n; i++) {
        const nx_entry &e = l.v[i];
        const std::string rel = sdir + "/" + e.name;
        const std::string bytes = local + "/" + std::string(e.raw, e.rawn);
        for (real_sess *s : {&rs, &fresh}) {
          nx_fh fh{};
          nx_attr a{};
          ASSERT_EQ(nx_resolve(&s->s, rel.c_str(), &fh, &a), NX_OK) << rel << ": " << s->err();
          EXPECT_EQ(a.fileid, e.a.fileid) << rel;
          if (e.a.type == NF3REG) EXPECT_EQ(read_small(*s, rel), slurp(bytes)) << rel;
        }
      }
    }
  }
}

// Plain "auto" reads the Latin-1, GBK and Big5 folders as their writers meant: every name
// is listed as its true text (each file holds its name in UTF-8), and opens by it.
TEST(RealAuto, PlainAutoDetectsEachFoldersCharset) {
  KV_REQUIRE_REAL_SERVER();
  const struct {
    const char *dir;
    std::set<std::string> names;
  } cases[] = {
      {"latin1", {"café.txt", "Ärger.txt", "naïve", "ñandú.bin", "plain.txt"}},
      {"gbk", {"中文.txt", "测试目录", "数据.bin", "plain.txt"}},
      {"big5", {"電影.mkv", "無間道.avi", "周杰倫 - 七里香.mp3", "新資料夾", "plain.txt"}},
  };
  real_sess rs;
  ASSERT_EQ(rs.mount(nx_charset_id("auto")), NX_OK) << rs.err();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dir);
    if (!local_exists(c.dir)) {
      if (under_ci()) ADD_FAILURE() << "the served tree has no folder " << c.dir;
      continue; // the note is printed by the test above
    }
    listing l;
    list_into(&rs.s, c.dir, l);
    ASSERT_EQ(l.rc, NX_OK) << rs.err();
    EXPECT_EQ(as_set(l.names()), c.names);
    for (int i = 0; i < l.n; i++) {
      const std::string rel = std::string(c.dir) + "/" + l.v[i].name;
      if (l.v[i].a.type == NF3DIR) {
        EXPECT_EQ(read_small(rs, rel + "/inner.txt"), "inner\n") << rel;
        continue;
      }
      EXPECT_EQ(read_small(rs, rel), std::string(l.v[i].name) + "\n") << rel;
    }
    // A session that never listed the folder opens the names by their text too.
    real_sess fresh;
    ASSERT_EQ(fresh.mount(nx_charset_id("auto")), NX_OK) << fresh.err();
    for (int i = 0; i < l.n; i++) {
      const std::string name = l.v[i].name;
      const std::string rel =
          std::string(c.dir) + "/" + name + (l.v[i].a.type == NF3DIR ? "/inner.txt" : "");
      EXPECT_EQ(read_small(fresh, rel), l.v[i].a.type == NF3DIR ? "inner\n" : name + "\n") << rel;
    }
  }
}

TEST(RealAuto, DefaultSessionStillOpensEveryUtf8Name) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  for (const char *dir : {"latin1", "gbk", "mixed"}) {
    if (!local_exists(dir)) continue; // the note is printed by the test above
    listing l;
    list_into(&rs.s, dir, l);
    ASSERT_EQ(l.rc, NX_OK) << rs.err();
    int utf8 = 0;
    for (int i = 0; i < l.n; i++) {
      const nx_entry &e = l.v[i];
      if (!nx_utf8_valid(e.raw, e.rawn)) {
        // Shown with U+FFFD as before, and not found under that name.
        EXPECT_NE(std::string(e.name).find("\xEF\xBF\xBD"), std::string::npos) << e.name;
        continue;
      }
      utf8++;
      if (e.a.type != NF3REG) continue;
      const std::string rel = std::string(dir) + "/" + e.name;
      EXPECT_EQ(read_small(rs, rel), slurp(real_server_env().local(rel))) << rel;
    }
    EXPECT_GT(utf8, 0) << dir;
  }
}

} // namespace
