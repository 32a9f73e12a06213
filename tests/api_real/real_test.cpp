// The exported API against the real NFS server, connected with kvnfsc_connect_json over
// the library's sockets and over the HTTP bridge on its socket-backed I/O table: the
// listings, stat objects and file bytes of both agree with each other and with the
// exported tree on the local disk.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "common/dl_fixture.h"
#include "common/realserver.h"
#include "common/resvport.h"

namespace {

// Compares what the API reports about a real server with the same tree read through lstat, readdir
// and ifstream on the local disk. connect_real picks a transport and then connects with a settings
// text; the fixture does this before each parameterized test and returns to sockets afterwards,
// since the chosen transport outlives a test. read_entry turns a JSON object into a plain struct
// that expect_matches_local checks field by field. The comparison tests at the end connect by
// themselves: one collects the texts of each transport in a map and compares the maps, the other
// lists a folder of 100000 entries over both.
const kvtest::real_server &rs() {
  return kvtest::real_server_env();
}

enum class via { sockets, bridge };

// A std::string must not be built from a null pointer, so null becomes a visible marker. A key
// missing from a JSON object ends up as this text too and then fails the comparison.
std::string S(const char *s) {
  return s ? s : "<NULL>";
}

// The values are pasted into the JSON without escaping, so host, path and encoding must not
// contain quotes or backslashes.
std::string settings(const std::string &encoding = "utf-8") {
  return R"({"HostName":")" + rs().host() + R"(","Path":")" + rs().export_path() +
         R"(","Encoding":")" + encoding + R"(","UseSecuePort":true})";
}

// Selects the transport and connects (and mounts the big export) from a settings text.
int connect_real(via v, const std::string &encoding = "utf-8") {
  // The transport is selected before connecting, because the connect uses the one in force. If the
  // selection fails, the connect is skipped and that code is returned.
  int rc = v == via::sockets ? KV_DL(kvnfsc_use_sockets)()
                             : KV_DL(kvnfsc_use_io)(KV_DL(kvnfsc_io_socket)());
  if (rc == 0) rc = KV_DL(kvnfsc_connect_json)(settings(encoding).c_str());
  return rc;
}

// A file that cannot be opened gives an empty string, just as an empty file does. The stat test
// calls lstat on the path first, which reports a missing one.
std::string local_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char *local_kind(const struct stat &st) {
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISLNK(st.st_mode)) return "symlink";
  return "other";
}

// Besides the dot, a leading $ or @ hides a name. This repeats the library's rule independently
// and must change along with it.
bool hidden_name(const std::string &n) {
  return !n.empty() && (n[0] == '.' || n[0] == '$' || n[0] == '@');
}

// One entry object as the test reads it back.
struct entry {
  std::string name, path, kind;
  bool folder = false, hidden = false;
  long long size = 0, mtime_ms = 0;
  unsigned long long fileid = 0, mode = 0;
};

// Missing keys do not stop the reading: they come out as "<NULL>", false or 0 and fail in the
// later comparison. size is read as signed because a folder has -1. The strings are copied, so the
// entry outlives the document.
entry read_entry(yyjson_val *o) {
  entry e;
  e.name = S(yyjson_get_str(yyjson_obj_get(o, "name")));
  e.path = S(yyjson_get_str(yyjson_obj_get(o, "path")));
  e.kind = S(yyjson_get_str(yyjson_obj_get(o, "kind")));
  e.folder = yyjson_get_bool(yyjson_obj_get(o, "folder"));
  e.hidden = yyjson_get_bool(yyjson_obj_get(o, "hidden"));
  e.size = yyjson_get_sint(yyjson_obj_get(o, "size"));
  e.mtime_ms = yyjson_get_sint(yyjson_obj_get(o, "mtime_ms"));
  e.fileid = yyjson_get_uint(yyjson_obj_get(o, "fileid"));
  e.mode = yyjson_get_uint(yyjson_obj_get(o, "mode"));
  return e;
}

// The local truth for one entry of the exported tree.
void expect_matches_local(const entry &e, const std::string &local_path) {
  struct stat st;
  // lstat describes a symbolic link itself, as the server's attributes do. The assertion ends only
  // this helper, and the caller goes on with its next entry.
  ASSERT_EQ(lstat(local_path.c_str(), &st), 0) << local_path;
  EXPECT_EQ(e.kind, local_kind(st)) << e.path;
  EXPECT_EQ(e.folder, S_ISDIR(st.st_mode)) << e.path;
  EXPECT_EQ(e.size, S_ISDIR(st.st_mode) ? -1 : static_cast<long long>(st.st_size)) << e.path;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  EXPECT_EQ(e.mode, static_cast<unsigned long long>(st.st_mode & 07777)) << e.path;
  EXPECT_EQ(e.fileid, static_cast<unsigned long long>(st.st_ino)) << e.path;
  // The server's time has milliseconds and st_mtime whole seconds, so the fraction is cut:
  // 1700000000123 becomes 1700000000.
  EXPECT_EQ(e.mtime_ms / 1000, static_cast<long long>(st.st_mtime)) << e.path;
}

// Names in a local folder that a listing in hidden mode 1 shows (hidden folders dropped).
std::set<std::string> local_visible(const std::string &dir, int *hidden) {
  std::set<std::string> names;
  *hidden = 0;
  DIR *d = opendir(dir.c_str());
  // A folder that cannot be opened counts as empty, with nothing hidden.
  if (!d) return names;
  while (dirent *de = readdir(d)) {
    const std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // Only folders are dropped. A hidden file, or a name whose lstat fails, stays in the visible
    // set.
    if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && hidden_name(n))
      ++*hidden;
    else
      names.insert(n);
  }
  closedir(d);
  return names;
}

// Folders compared name by name with the local tree (UTF-8 names only).
const char *const kFolders[] = {"",      "files",  "nested", "nested/a", "nested/a/b/c/d",
                                "links", "hidden", "dir250", "names"};
// No sizes or contents are written down here: the expected values are read from the local copy of
// each file. Symbolic links are left out because opening one is refused.
const char *const kFiles[] = {"files/empty.bin",
                              "files/one.bin",
                              "files/f4095.bin",
                              "files/f4096.bin",
                              "files/f4097.bin",
                              "files/f32768.bin",
                              "files/f65537.bin",
                              "files/f1m_plus.bin",
                              "files/f3m.bin",
                              "files/hello.txt",
                              "nested/a/b/c/d/deep.txt",
                              "names/with space.txt",
                              "names/emoji\xF0\x9F\x98\x80.txt"};

// What one transport saw: texts keyed by what they describe, compared across transports.
using snapshot = std::map<std::string, std::string>;

class ApiReal : public ::testing::TestWithParam<via> {
protected:
  void SetUp() override {
    KV_REQUIRE_DL();
    KV_REQUIRE_REAL_SERVER();
    ASSERT_EQ(connect_real(GetParam()), 0) << KV_DL(kvnfsc_last_error)();
  }
  // Without this a bridge test would leave its I/O table selected for whatever runs next.
  void TearDown() override { KV_DL(kvnfsc_use_sockets)(); }
};

TEST_P(ApiReal, ListingsMatchTheLocalTree) {
  for (const char *dir : kFolders) {
    const int n = KV_DL(kvnfsc_list)(dir);
    int hidden = 0;
    const std::set<std::string> want = local_visible(rs().local(dir), &hidden);
    // An error code fails here as well, since it cannot equal the size of a set. The later checks
    // rely on this listing being the stored one.
    ASSERT_EQ(n, static_cast<int>(want.size())) << dir << ": " << KV_DL(kvnfsc_last_error)();
    EXPECT_EQ(KV_DL(kvnfsc_list_hidden_count)(), hidden) << dir;
    const std::string json = KV_DL(kvnfsc_list_json)();
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    ASSERT_NE(doc, nullptr) << json;
    yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(doc), "items");
    std::set<std::string> got;
    std::string prev;
    size_t i, max;
    yyjson_val *o;
    yyjson_arr_foreach(items, i, max, o) {
      const entry e = read_entry(o);
      // Strictly smaller, starting from an empty string: an empty name or a duplicate fails as
      // well as a wrong order. The comparison goes byte by byte, so UTF-8 names have one fixed
      // order.
      EXPECT_LT(prev, e.name) << "listing not sorted in " << dir;
      prev = e.name;
      got.insert(e.name);
      // At the export root the path is the bare name; elsewhere the folder is put before it, as in
      // nested/a.
      EXPECT_EQ(e.path, std::string(dir).empty() ? e.name : std::string(dir) + "/" + e.name);
      EXPECT_FALSE(e.hidden);
      expect_matches_local(e, rs().local(e.path));
    }
    yyjson_doc_free(doc);
    EXPECT_EQ(got, want) << dir;
  }
}

TEST_P(ApiReal, StatReadAndReadlinkMatchTheLocalTree) {
  for (const char *path : kFiles) {
    const std::string json = KV_DL(kvnfsc_stat_json)(path);
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    // A failed stat hands out "", which does not parse, so the error is reported at this point.
    ASSERT_NE(doc, nullptr) << path << ": " << KV_DL(kvnfsc_last_error)();
    expect_matches_local(read_entry(yyjson_doc_get_root(doc)), rs().local(path));
    yyjson_doc_free(doc);

    const std::string want = local_bytes(rs().local(path));
    const int h = KV_DL(kvnfsc_open)(path);
    ASSERT_GT(h, 0) << path << ": " << KV_DL(kvnfsc_last_error)();
    // This has to hold before the reading starts. Each read asks for 700001 bytes wherever off
    // stands, so the end of the file, not the count, is what keeps the last one inside the buffer.
    ASSERT_EQ(KV_DL(kvnfsc_size)(h), static_cast<int64_t>(want.size()));
    std::string got(want.size(), '\0');
    // Reads of odd sizes that cross every READ boundary.
    for (int64_t off = 0; off < static_cast<int64_t>(want.size());) {
      const int n = KV_DL(kvnfsc_read_at)(h, off, got.data() + off, 700001);
      ASSERT_GT(n, 0) << path << " at " << off << ": " << KV_DL(kvnfsc_last_error)();
      // The offset moves by what arrived, so a short read is accepted; 0 or an error before the
      // end fails the assertion above and cannot loop forever.
      off += n;
    }
    // A mismatch prints only the path; an equality macro would print the file's bytes.
    EXPECT_TRUE(got == want) << path;
    char tail[8];
    // Reading exactly at the end returns 0 and is not an error.
    EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, static_cast<int64_t>(want.size()), tail, 8), 0);
    KV_DL(kvnfsc_close)(h);
  }
  // The target is handed out as stored in the link, neither resolved nor looked up, so the
  // dangling link works too.
  EXPECT_STREQ(KV_DL(kvnfsc_readlink)("links/to_file"), "../files/hello.txt");
  EXPECT_STREQ(KV_DL(kvnfsc_readlink)("links/dangling"), "../does/not/exist");
  EXPECT_EQ(KV_DL(kvnfsc_open)("links/to_file"), KVNFSC_EINVAL);
  // The message belongs to the last failure, so it is read before the next failing open.
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "not a regular file (symlink)");
  EXPECT_EQ(KV_DL(kvnfsc_open)("nested"), KVNFSC_EISDIR);
  EXPECT_EQ(KV_DL(kvnfsc_open)("files/missing.bin"), KVNFSC_ENOENT);
}

TEST_P(ApiReal, ExportsFileSystemAndCharsets) {
  if (GetParam() == via::sockets) {
    // The file-system text below says whether the reserved port asked for was obtained.
    kvtest::await_reserved_ports();
    ASSERT_EQ(connect_real(GetParam()), 0) << KV_DL(kvnfsc_last_error)();
  }
  ASSERT_GE(KV_DL(kvnfsc_exports)(), 2) << KV_DL(kvnfsc_last_error)();
  std::set<std::string> paths;
  // The count is asked for again on each turn, so the index is checked against the current list.
  for (int i = 0; i < KV_DL(kvnfsc_exports)(); i++) {
    const std::string j = KV_DL(kvnfsc_export_json)(i);
    yyjson_doc *doc = yyjson_read(j.data(), j.size(), 0);
    ASSERT_NE(doc, nullptr) << j;
    paths.insert(S(yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), "path"))));
    yyjson_doc_free(doc);
  }
  EXPECT_TRUE(paths.count(rs().export_path())) << rs().export_path();
  EXPECT_TRUE(paths.count(rs().small_export_path())) << rs().small_export_path();

  const std::string fs = KV_DL(kvnfsc_fsinfo_json)();
  // Both ports are matched in one piece, and the closing comma ties the second to its full number:
  // 2049 would not match 20490.
  EXPECT_NE(fs.find(R"("mount_port":)" + std::to_string(rs().mount_port()) + R"(,"nfs_port":)" +
                    std::to_string(rs().nfs_port()) + ","),
            std::string::npos)
      << fs;
  EXPECT_NE(fs.find(R"("secure_port_fell_back":false})"), std::string::npos) << fs;

  // The expected names are in UTF-8 whatever the server's bytes are. plain.txt is pure ASCII and
  // reads the same in both charsets.
  struct {
    const char *enc, *dir;
    std::set<std::string> names;
  } sets[] = {{"latin1", "latin1", {"café.txt", "Ärger.txt", "naïve", "ñandú.bin", "plain.txt"}},
              {"gbk", "gbk", {"中文.txt", "测试目录", "数据.bin", "plain.txt"}}};
  for (auto &s : sets) {
    // The encoding is part of the settings text, so each row needs a connection of its own.
    ASSERT_EQ(connect_real(GetParam(), s.enc), 0) << KV_DL(kvnfsc_last_error)();
    ASSERT_EQ(KV_DL(kvnfsc_list)(s.dir), static_cast<int>(s.names.size())) << s.dir;
    std::set<std::string> got;
    for (int i = 0; i < static_cast<int>(s.names.size()); i++) {
      const std::string j = KV_DL(kvnfsc_item_json)(i);
      yyjson_doc *doc = yyjson_read(j.data(), j.size(), 0);
      ASSERT_NE(doc, nullptr) << j;
      got.insert(S(yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), "name"))));
      yyjson_doc_free(doc);
    }
    EXPECT_EQ(got, s.names) << s.enc;
    // The UTF-8 names lead back to the files.
    const std::string file = std::string(s.dir) + "/plain.txt";
    // The first letter of the encoding tells latin1 from gbk. Each of these files contains its own
    // UTF-8 name and a newline, so the content shows that the right file was opened.
    const int h = KV_DL(kvnfsc_open)(
        (std::string(s.dir) + "/" + (s.enc[0] == 'l' ? "café.txt" : "中文.txt")).c_str());
    ASSERT_GT(h, 0) << KV_DL(kvnfsc_last_error)();
    char buf[64];
    const int n = KV_DL(kvnfsc_read_at)(h, 0, buf, sizeof buf);
    // A negative n would turn into a huge length, so it is replaced by 0 and the comparison fails
    // normally.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), s.enc[0] == 'l' ? "café.txt\n" : "中文.txt\n");
    EXPECT_GT(KV_DL(kvnfsc_open)(file.c_str()), 0);
  }
}

// The text becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
std::string transport_name(const ::testing::TestParamInfo<via> &i) {
  return i.param == via::sockets ? "sockets" : "bridge";
}

INSTANTIATE_TEST_SUITE_P(Real, ApiReal, ::testing::Values(via::sockets, via::bridge),
                         transport_name);

// Everything one transport hands out for the compared folders and files.
snapshot take_snapshot(via v) {
  snapshot s;
  // A failed connect leaves a single entry under "connect", which the comparing test looks for
  // before anything else.
  if (connect_real(v) != 0) {
    s["connect"] = KV_DL(kvnfsc_last_error)();
    return s;
  }
  for (const char *dir : kFolders) {
    KV_DL(kvnfsc_list)(dir);
    s[std::string("list:") + dir] = KV_DL(kvnfsc_list_json)();
  }
  for (const char *path : kFiles) {
    s[std::string("stat:") + path] = KV_DL(kvnfsc_stat_json)(path);
    const int h = KV_DL(kvnfsc_open)(path);
    // A size that is not above 0 gives an empty buffer instead of a huge allocation from a
    // negative number.
    std::string bytes(static_cast<size_t>(KV_DL(kvnfsc_size)(h) > 0 ? KV_DL(kvnfsc_size)(h) : 0),
                      '\0');
    // The whole file is asked for in one call here, whereas the parameterized test reads it in
    // steps.
    const int n = KV_DL(kvnfsc_read_at)(h, 0, bytes.data(), static_cast<int>(bytes.size()));
    s[std::string("bytes:") + path] = n == static_cast<int>(bytes.size()) ? bytes : "short read";
    KV_DL(kvnfsc_close)(h);
  }
  s["fsinfo"] = KV_DL(kvnfsc_fsinfo_json)();
  // The export list has to be fetched on this connection before an entry of it can be read.
  KV_DL(kvnfsc_exports)();
  s["export0"] = KV_DL(kvnfsc_export_json)(0);
  KV_DL(kvnfsc_use_sockets)();
  return s;
}

TEST(ApiRealCompare, SocketsAndBridgeHandOutTheSameTexts) {
  KV_REQUIRE_DL();
  KV_REQUIRE_REAL_SERVER();
  kvtest::await_reserved_ports(); // the file-system texts say whether one was obtained
  const snapshot a = take_snapshot(via::sockets);
  const snapshot b = take_snapshot(via::bridge);
  // The message is evaluated only when the assertion fails, so at() is not reached while the key
  // is absent.
  ASSERT_EQ(a.count("connect"), 0u) << a.at("connect");
  ASSERT_EQ(b.count("connect"), 0u) << b.at("connect");
  // Equal sizes together with the lookup of each key below mean that both maps hold the same keys.
  ASSERT_EQ(a.size(), b.size());
  for (const auto &[key, text] : a) {
    ASSERT_TRUE(b.count(key)) << key;
    // File contents may be empty, as for files/empty.bin; the other texts may not.
    if (key.rfind("bytes:", 0) != 0) EXPECT_FALSE(text.empty()) << key;
    EXPECT_TRUE(text == b.at(key))
        << key << "\nsockets: " << text.substr(0, 300) << "\nbridge:  " << b.at(key).substr(0, 300);
  }
}

TEST(ApiRealCompare, HundredThousandEntriesOverBothTransports) {
  KV_REQUIRE_DL();
  KV_REQUIRE_REAL_SERVER();
  for (via v : {via::sockets, via::bridge}) {
    ASSERT_EQ(connect_real(v), 0) << KV_DL(kvnfsc_last_error)();
    ASSERT_EQ(KV_DL(kvnfsc_list)("big100k"), 100000) << KV_DL(kvnfsc_last_error)();
    EXPECT_GT(KV_DL(kvnfsc_list_pages)(), 1);
    // The numbers are padded with zeros, so byte order is numeric order and the first and last
    // index must be e000000 and e099999.
    EXPECT_NE(S(KV_DL(kvnfsc_item_json)(0)).find(R"("name":"e000000","path":"big100k/e000000",)"),
              std::string::npos);
    EXPECT_NE(S(KV_DL(kvnfsc_item_json)(99999)).find(R"("name":"e099999",)"), std::string::npos);
  }
  KV_DL(kvnfsc_use_sockets)();
}

} // namespace
