// The runtime handler over the library's socket-backed I/O table and the folder-access
// backend over sockets and over the bridge, against the real NFS server; what they
// report is compared with the exported tree on the local disk.
#include <dirent.h>
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "common/realserver.h"
#include "host/host_dl.h"

using namespace hosttest;

namespace {

const kvtest::real_server &rs() {
  return kvtest::real_server_env();
}

// Escapes only the quote and the backslash, so a"b becomes "a\"b". Other bytes pass unchanged,
// which keeps UTF-8 names as they are, but a control character in the input would make the JSON
// invalid.
std::string json_str(const std::string &s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

// With fixed_ports both port keys are written, and otherwise both are left out. The locator tests
// rely on this: default settings are expected to give a URL without a port, and settings(true) one
// with a port and a query.
std::string settings(bool fixed_ports = false) {
  std::string s = R"({"HostName":)" + json_str(rs().host());
  if (fixed_ports)
    s += R"(,"NFSPort":)" + std::to_string(rs().nfs_port()) + R"(,"MountPort":)" +
         std::to_string(rs().mount_port());
  return s + "}";
}

// The name the listings are expected to show for an export. Leading slashes are dropped and each
// remaining one becomes U+2215, a character that looks like a slash but does not separate path
// parts. "/srv/media" gives "srv∕media", and "/" alone, having nothing left after the drop, gives
// the single "∕".
std::string display(const std::string &exp) {
  size_t i = exp.find_first_not_of('/');
  if (i == std::string::npos) return "\xE2\x88\x95";
  std::string r;
  for (char c : exp.substr(i))
    r += c == '/' ? std::string("\xE2\x88\x95") : std::string(1, c);
  return r;
}

// A file that cannot be opened yields "", the same as an empty one, so a wrong path shows up as a
// content mismatch and not as an error of its own.
std::string local_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Both dir and reg stay false for a symbolic link or a special file. The tests use reg to decide
// whether an entry must have a locator.
struct local_entry {
  std::string name;
  bool dir = false, reg = false;
  int64_t size = 0, mtime_ms = 0;
};

// The rule covers folders only: local_listing calls it after checking dir, so a plain file whose
// name starts with a dot stays in the expected listing.
bool hidden_dir_name(const std::string &n) {
  return !n.empty() && (n[0] == '.' || n[0] == '$' || n[0] == '@');
}

// The entries of a local folder the listing should show, in byte order of the names.
std::vector<local_entry> local_listing(const std::string &dir) {
  std::vector<local_entry> v;
  DIR *d = opendir(dir.c_str());
  // A folder that cannot be opened looks the same as an empty one. Tests that need entries check
  // the count themselves.
  if (!d) return v;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // lstat describes a link itself and not its target, so links keep their own size and time and
    // count neither as folder nor as regular file. With stat, a link to a file would wrongly be
    // expected to carry a locator.
    if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    local_entry le;
    le.name = n;
    le.dir = S_ISDIR(st.st_mode);
    le.reg = S_ISREG(st.st_mode);
    le.size = static_cast<int64_t>(st.st_size);
    // Nanoseconds are cut, not rounded: 5 s and 1999999 ns give 5001 ms. The comparison is exact,
    // so rounding here would make it fail by one.
    le.mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (le.dir && hidden_dir_name(n)) continue;
    v.push_back(le);
  }
  closedir(d);
  // readdir gives no useful order, while the tests compare entries by index. std::string compares
  // bytes as unsigned values, so names starting with a byte above 0x7F sort after the ASCII ones.
  std::sort(v.begin(), v.end(),
            [](const local_entry &a, const local_entry &b) { return a.name < b.name; });
  return v;
}

// Owns the parsed document. Values and strings reached through root() are valid only while this
// object lives. The parser is called without in-place flags, so it keeps its own copy of the text
// and the buffer it came from can be reused at once. Text that does not parse leaves d null, which
// the tests check before using root(); the destructor accepts null too.
struct json_doc {
  yyjson_doc *d = nullptr;
  explicit json_doc(const std::string &s) : d(yyjson_read(s.data(), s.size(), 0)) {}
  ~json_doc() { yyjson_doc_free(d); }
  yyjson_val *root() const { return yyjson_doc_get_root(d); }
};

// A missing key, a value that is not a string and a null object all give "". Callers use this to
// treat an absent locator as an empty one.
std::string get_str(yyjson_val *o, const char *k) {
  yyjson_val *v = yyjson_obj_get(o, k);
  return yyjson_is_str(v) ? yyjson_get_str(v) : "";
}

// Reads a file named by a locator through the exported API over the given settings.
void expect_locator_names(const std::string &loc, const std::string &local_path,
                          const std::string &cfg = settings()) {
  SCOPED_TRACE(loc);
  locator_parts lp = parse_locator(loc);
  ASSERT_TRUE(lp.ok);
  EXPECT_EQ(lp.host, rs().host());
  std::string exp, rel;
  // Both exports are offered so that the longest-prefix rule in resolve_locator has a real choice.
  // The next check then shows that the locator belongs to the main export and not to the small
  // one.
  ASSERT_TRUE(resolve_locator(lp, {rs().export_path(), rs().small_export_path()}, &exp, &rel));
  EXPECT_EQ(exp, rs().export_path());
  // This opens the library's own client connection with cfg. The settings must be those the
  // locator was made under, since names stored in another charset are found again only with the
  // same encoding. A failed ASSERT leaves this helper, not the calling test.
  ASSERT_EQ(L().kvnfsc_connect_json(cfg.c_str()), 0) << L().kvnfsc_last_error();
  ASSERT_EQ(L().kvnfsc_mount(exp.c_str()), 0) << L().kvnfsc_last_error();
  std::string got;
  EXPECT_TRUE(read_file(rel, &got)) << L().kvnfsc_last_error();
  EXPECT_EQ(got, local_bytes(local_path));
  L().kvnfsc_disconnect();
}

// Fetches the handler and the socket I/O table anew for each test, after the checks that the
// library is loaded and a server is available. A fatal failure in SetUp keeps the test body from
// running, so the bodies use h and io without checking them for null.
class HandlerReal : public ::testing::Test {
protected:
  const kvrch_handler *h = nullptr;
  const kelvane_io *io = nullptr;
  // One buffer of 1 MiB shared by the handler calls of a test. Each call overwrites the last
  // answer, so a result has to be parsed or copied before the next call.
  std::vector<char> out = std::vector<char>(1 << 20);

  void SetUp() override {
    KV_REQUIRE_LIB();
    KV_REQUIRE_REAL_SERVER();
    ASSERT_EQ(L().kvnfsc_use_sockets(), 0);
    h = L().kvrch_get();
    io = L().kvnfsc_io_socket();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // result is "", which does not parse, so the caller's check of d.d stops the test.
  std::string list(const std::string &folder) {
    int rc =
        h->list(io, settings().c_str(), folder.c_str(), out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(rc, KVRCH_OK) << out.data();
    return rc == KVRCH_OK ? std::string(out.data()) : "";
  }
};

TEST_F(HandlerReal, ValidateAndListTheExports) {
  char buf[256];
  ASSERT_EQ(h->validate(io, settings().c_str(), buf, sizeof buf), KVRCH_OK) << buf;
  const std::string prefix = R"({"RuntimeType":"NFS","ID":")";
  EXPECT_EQ(std::string(buf).compare(0, prefix.size(), prefix), 0) << buf;
  // The prefix has 27 characters, the ID must have 36, and the closing quote and brace add 2, so
  // the whole answer is 65 long.
  EXPECT_EQ(strlen(buf), prefix.size() + 36 + 2) << buf;

  json_doc d(list("/"));
  ASSERT_TRUE(d.d);
  EXPECT_EQ(get_str(d.root(), "path"), "/");
  yyjson_val *items = yyjson_obj_get(d.root(), "items");
  std::vector<std::pair<std::string, std::string>> got;
  size_t i, max;
  yyjson_val *it;
  yyjson_arr_foreach(items, i, max, it) {
    got.emplace_back(get_str(it, "name"), get_str(it, "path"));
    EXPECT_TRUE(yyjson_is_true(yyjson_obj_get(it, "folder")));
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(it, "size")), -1);
  }
  // Only the presence of the two exports is required, in any order, so a server that exports more
  // still passes. The path of an export is its name plus "//", which marks where the export ends
  // and the path inside it begins.
  for (const std::string &e : {rs().export_path(), rs().small_export_path()})
    EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(display(e), e + "//")), got.end())
        << e;
}

// Every visible entry of each folder, with kind, size, time and locator, as on disk.
TEST_F(HandlerReal, FolderListingsMatchTheTree) {
  for (const char *folder : {"names", "files", "links", "hidden", "nested", "dir250"}) {
    SCOPED_TRACE(folder);
    std::string vfolder = rs().export_path() + "//" + folder;
    json_doc d(list(vfolder));
    ASSERT_TRUE(d.d);
    std::vector<local_entry> want = local_listing(rs().local(folder));
    yyjson_val *items = yyjson_obj_get(d.root(), "items");
    // Must be an ASSERT: the loop below walks both lists with one index, and that is valid only
    // when they have the same length.
    ASSERT_EQ(yyjson_arr_size(items), want.size());
    for (size_t k = 0; k < want.size(); k++) {
      yyjson_val *it = yyjson_arr_get(items, k);
      const local_entry &w = want[k];
      SCOPED_TRACE(w.name);
      // Entries are matched by position, so this also checks that the handler sorts names by their
      // bytes.
      EXPECT_EQ(get_str(it, "name"), w.name);
      EXPECT_EQ(get_str(it, "path"), vfolder + "/" + w.name);
      EXPECT_EQ(yyjson_is_true(yyjson_obj_get(it, "folder")), w.dir);
      EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(it, "size")), w.dir ? -1 : w.size);
      EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(it, "mtime_ms")), w.mtime_ms);
      // Folders, links and special files must have no locator key at all.
      EXPECT_EQ(yyjson_obj_get(it, "locator") != nullptr, w.reg);
    }
  }
}

// Stream URLs of names that need encoding: the URL is the listing's locator, spells
// each byte as it must, and resolves back to the same file.
TEST_F(HandlerReal, StreamUrlsOfOddNamesNameTheSameFile) {
  // Each expected spelling is written out by hand, so a mistake shared by encoder and decoder
  // cannot hide. A percent sign in a name is itself encoded: "percent%20sign" must become
  // "percent%2520sign", or decoding would turn it into a space. Some literals are split because a
  // hex escape takes every hex digit after it, so \xAF followed directly by c would be read as one
  // escape.
  const struct {
    const char *name, *encoded;
  } odd[] = {
      {"with space.txt", "with%20space.txt"},
      {"two  spaces.txt", "two%20%20spaces.txt"},
      {"plus+sign.txt", "plus%2Bsign.txt"},
      {"percent%20sign.txt", "percent%2520sign.txt"},
      {"100%.txt", "100%25.txt"},
      {"\xC3\xBCn\xC3\xAF"
       "c\xC3\xB6"
       "d\xC3\xA9.txt",
       "%C3%BCn%C3%AFc%C3%B6d%C3%A9.txt"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "%E6%97%A5%E6%9C%AC%E8%AA%9E.txt"},
      {"emoji\xF0\x9F\x98\x80.txt", "emoji%F0%9F%98%80.txt"},
      {"hash#tag.txt", "hash%23tag.txt"},
      {"question?.txt", "question%3F.txt"},
      {"amp&er.txt", "amp%26er.txt"},
  };
  std::string vfolder = rs().export_path() + "//names";
  json_doc listing(list(vfolder));
  ASSERT_TRUE(listing.d);
  std::string prefix = "nfs://" + rs().host();
  for (const std::string &seg : split_segments(rs().export_path()))
    prefix += "/" + seg; // the fixture's export path holds only unreserved bytes
  for (const auto &o : odd) {
    SCOPED_TRACE(o.name);
    // The name "x" matches none of these files on purpose: the expected URL ends in the file's
    // real name, so it has to come from the path.
    std::string entry = R"({"name":"x","path":)" + json_str(vfolder + "/" + o.name) + "}";
    ASSERT_EQ(h->stream_url(io, settings().c_str(), entry.c_str(), out.data(),
                            static_cast<int>(out.size())),
              KVRCH_OK)
        << out.data();
    json_doc d(out.data());
    std::string url = get_str(d.root(), "url");
    EXPECT_EQ(url, prefix + "/names/" + o.encoded);
    struct stat st {};
    ASSERT_EQ(stat(rs().local(std::string("names/") + o.name).c_str(), &st), 0);
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(d.root(), "size")), st.st_size);
    // Stays empty when the listing lacks the file, and the comparison with the URL then fails.
    std::string listed;
    size_t i, max;
    yyjson_val *it;
    yyjson_arr_foreach(yyjson_obj_get(listing.root(), "items"), i, max, it) {
      if (get_str(it, "name") == o.name) listed = get_str(it, "locator");
    }
    EXPECT_EQ(listed, url);
    expect_locator_names(url, rs().local(std::string("names/") + o.name));
  }
}

// Raw name bytes of the server's charset as UTF-8 ("" when they do not convert).
std::string to_utf8(const std::string &raw, const char *charset) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  // Four output bytes per input byte are enough for UTF-8, and the extra 4 keep the buffer from
  // being empty. "caf\xE9" in Latin-1 gets 20 bytes, 5 are written, ol ends at 15, and the resize
  // below leaves 5.
  std::string in = raw, out(raw.size() * 4 + 4, '\0');
  char *ip = in.data(), *op = out.data();
  size_t il = in.size(), ol = out.size();
  // iconv moves the pointers and lowers the remaining counts, so ol afterwards tells how much of
  // the buffer was not used.
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return "";
  out.resize(out.size() - ol);
  return out;
}

// Names stored in another charset: listed in UTF-8, and their locators (UTF-8,
// percent-encoded) name the same files again under the same settings.
TEST_F(HandlerReal, NamesInTheServerCharsetRoundTrip) {
  const struct {
    const char *folder, *encoding, *iconv_name;
  } cases[] = {{"latin1", "latin1", "ISO-8859-1"}, {"gbk", "gbk", "GBK"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    std::string cfg =
        R"({"HostName":)" + json_str(rs().host()) + R"(,"Encoding":")" + c.encoding + R"("})";
    // Keyed by the converted name because sorting by raw bytes and sorting by UTF-8 can differ,
    // which rules out matching by index as the other listing test does. The entry keeps the raw
    // name, which is needed to open the file on disk.
    std::map<std::string, local_entry> want; // UTF-8 name -> entry under its raw name
    for (const local_entry &e : local_listing(rs().local(c.folder)))
      want[to_utf8(e.name, c.iconv_name)] = e;
    // to_utf8 returns "" on failure, so this key would mean that a name in the served tree is not
    // in the charset the case claims.
    ASSERT_FALSE(want.count(""));
    std::string vfolder = rs().export_path() + "//" + c.folder;
    int rc = h->list(io, cfg.c_str(), vfolder.c_str(), out.data(), static_cast<int>(out.size()));
    ASSERT_EQ(rc, KVRCH_OK) << out.data();
    json_doc d(out.data());
    yyjson_val *items = yyjson_obj_get(d.root(), "items");
    ASSERT_EQ(yyjson_arr_size(items), want.size());
    size_t i, max, files = 0;
    yyjson_val *it;
    yyjson_arr_foreach(items, i, max, it) {
      std::string name = get_str(it, "name");
      SCOPED_TRACE(name);
      auto w = want.find(name);
      ASSERT_NE(w, want.end());
      EXPECT_EQ(yyjson_obj_get(it, "locator") != nullptr, w->second.reg);
      if (!w->second.reg) continue;
      EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(it, "size")), w->second.size);
      expect_locator_names(get_str(it, "locator"),
                           rs().local(std::string(c.folder) + "/" + w->second.name), cfg);
      files++;
    }
    // Keeps the case from passing when the folder holds too few regular files to show anything.
    EXPECT_GE(files, 3u);
  }
}

// The contents of the file a locator names, read through the exported API with the
// charset the locator carries.
std::string read_by_locator(const std::string &loc) {
  // Failures come back as text in angle brackets, not as assertions, so the caller's size and
  // content checks print the reason.
  locator_parts lp = parse_locator(loc);
  std::string exp, rel;
  if (!lp.ok || !resolve_locator(lp, {rs().export_path(), rs().small_export_path()}, &exp, &rel))
    return "<bad locator>";
  const std::string key = "charset=";
  size_t at = lp.query.find(key);
  if (at == std::string::npos) return "<locator without charset>";
  // Everything after "charset=" is taken as the encoding, so the charset must be the last part of
  // the query and stand unencoded: "charset=auto:gbk" gives "auto:gbk". The session is thus set up
  // from the locator and not from the settings that produced it.
  std::string cfg = R"({"HostName":)" + json_str(rs().host()) + R"(,"UseSecuePort":false,"Encoding":)" +
                    json_str(lp.query.substr(at + key.size())) + "}";
  if (L().kvnfsc_connect_json(cfg.c_str()) != 0 || L().kvnfsc_mount(exp.c_str()) != 0)
    return std::string("<") + L().kvnfsc_last_error() + ">";
  std::string got;
  bool ok = read_file(rel, &got);
  // Copied before the disconnect so that the text describes the read.
  std::string err = L().kvnfsc_last_error();
  L().kvnfsc_disconnect();
  return ok ? got : "<" + err + ">";
}

// Folders of Latin-1, GBK and mixed names in "auto" sessions: the handler lists every
// name once, each file's locator carries the session's charset, and what the locators
// read back are exactly the folder's files, byte for byte.
TEST_F(HandlerReal, AutoLocatorsReadBackEveryFile) {
  for (const char *charset : {"auto", "auto:gbk"}) {
    for (const char *folder : {"latin1", "gbk", "mixed", "mixed/r\xE9pertoire"}) {
      SCOPED_TRACE(std::string(charset) + " " + folder);
      struct stat st {};
      if (stat(rs().local(folder).c_str(), &st) != 0) {
        // A missing folder is an error under CI and is passed over elsewhere.
        if (kvtest::under_ci()) ADD_FAILURE() << "the served tree has no " << folder;
        continue; // a server started from an older tree (the client tests print a note)
      }
      std::string cfg = R"({"HostName":)" + json_str(rs().host()) + R"(,"Encoding":")" + charset + R"("})";
      // Files are compared by content because the raw names and the listed names differ. Multisets
      // keep count, so two files with equal bytes must both be read back.
      std::multiset<std::string> want, got;
      for (const local_entry &e : local_listing(rs().local(folder)))
        if (e.reg) want.insert(local_bytes(rs().local(folder) + "/" + e.name));
      // The virtual path of a folder below a non-UTF-8 one is its listed spelling.
      std::string vfolder = rs().export_path() + "//" + folder;
      // The raw byte in this folder's name is not valid UTF-8, so the path cannot be built from
      // it. The parent is listed instead and the path of its subfolder is taken; this expects
      // "mixed" to hold a single visible folder, as the last one found wins.
      if (strchr(folder, '/')) {
        int rc = h->list(io, cfg.c_str(), (rs().export_path() + "//mixed").c_str(), out.data(),
                         static_cast<int>(out.size()));
        ASSERT_EQ(rc, KVRCH_OK) << out.data();
        json_doc parent(out.data());
        size_t i, max;
        yyjson_val *it;
        yyjson_arr_foreach(yyjson_obj_get(parent.root(), "items"), i, max, it) {
          if (yyjson_get_bool(yyjson_obj_get(it, "folder"))) vfolder = get_str(it, "path");
        }
      }
      int rc = h->list(io, cfg.c_str(), vfolder.c_str(), out.data(), static_cast<int>(out.size()));
      ASSERT_EQ(rc, KVRCH_OK) << out.data();
      json_doc d(out.data());
      kvffa_backend *b = backend(); // over sockets, with the same settings
      ASSERT_EQ(b->open(b->ctx, cfg.c_str()), KVFFA_OK);
      size_t i, max;
      yyjson_val *it;
      yyjson_arr_foreach(yyjson_obj_get(d.root(), "items"), i, max, it) {
        std::string loc = get_str(it, "locator");
        // Entries without a locator, such as folders and links, are left out, just as want holds
        // regular files only.
        if (loc.empty()) continue;
        EXPECT_NE(loc.find(std::string("charset=") + charset), std::string::npos) << loc;
        char bloc[2048];
        // The backend must give the same locator as the handler for the same path and settings.
        EXPECT_EQ(b->locator(b->ctx, get_str(it, "path").c_str(), bloc, sizeof bloc), KVFFA_OK);
        EXPECT_EQ(std::string(bloc), loc);
        // Connects and disconnects the client while the backend session stays open, and the
        // locator call of the next round still needs that session.
        std::string bytes = read_by_locator(loc);
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), yyjson_get_sint(yyjson_obj_get(it, "size")))
            << loc << ": " << bytes;
        got.insert(bytes);
      }
      b->close(b->ctx);
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(HandlerReal, ServerThatDoesNotAnswerIsANetworkFailure) {
  // Both ports are fixed to 1, where no NFS or mount service is expected, so the host is reachable
  // but the service is not.
  std::string cfg = R"({"HostName":)" + json_str(rs().host()) +
                    R"(,"MountPort":1,"NFSPort":1,"CommandTimeout":3000})";
  char buf[512];
  EXPECT_EQ(h->validate(io, cfg.c_str(), buf, sizeof buf), KVRCH_E_NETWORK);
  // The opening text {"error":" is 10 characters long. The message after it is left unchecked.
  EXPECT_EQ(std::string(buf).compare(0, 10, R"({"error":")"), 0) << buf;
}

TEST_F(HandlerReal, FixedPortsAppearInTheLocator) {
  std::string entry = R"({"path":)" + json_str(rs().export_path() + "//files/hello.txt") + "}";
  ASSERT_EQ(h->stream_url(io, settings(true).c_str(), entry.c_str(), out.data(),
                          static_cast<int>(out.size())),
            KVRCH_OK)
      << out.data();
  json_doc d(out.data());
  locator_parts lp = parse_locator(get_str(d.root(), "url"));
  ASSERT_TRUE(lp.ok);
  EXPECT_EQ(lp.port, rs().nfs_port());
  // The order of the two parameters is part of the check. With ports 2049 and 20048 the query must
  // read "mountport=20048&nfsport=2049", while the host part carries the NFS port as well.
  EXPECT_EQ(lp.query, "mountport=" + std::to_string(rs().mount_port()) +
                          "&nfsport=" + std::to_string(rs().nfs_port()));
  // files/hello.txt in the served tree must stay 13 bytes long.
  EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(d.root(), "size")), 13);
}

// The refusals differ by kind: a folder counts as not found, a link as a configuration error, and
// a missing name passes on the server's NFS status. For an unknown export only a negative result
// is required, not a particular code.
TEST_F(HandlerReal, RefusalsFromTheRealServer) {
  char buf[512];
  std::string dir = R"({"path":)" + json_str(rs().export_path() + "//nested") + "}";
  EXPECT_EQ(h->stream_url(io, settings().c_str(), dir.c_str(), buf, sizeof buf), KVRCH_E_NOTFOUND);
  EXPECT_STREQ(buf, R"({"error":"not a regular file"})");
  std::string link = R"({"path":)" + json_str(rs().export_path() + "//links/to_file") + "}";
  EXPECT_EQ(h->stream_url(io, settings().c_str(), link.c_str(), buf, sizeof buf), KVRCH_E_CONFIG);
  std::string missing = rs().export_path() + "//files/none";
  EXPECT_EQ(h->list(io, settings().c_str(), missing.c_str(), buf, sizeof buf), KVRCH_E_NOTFOUND);
  EXPECT_STREQ(buf, R"({"error":"LOOKUP: NFS3ERR_NOENT"})");
  EXPECT_EQ(h->list(io, settings().c_str(), "/not/exported//", buf, sizeof buf) < 0, true);
}

// ---- Folder-access backend -----------------------------------------------------------

enum class mode { sockets, bridge };

// Runs every test once per transport. The transport has to be chosen before the backend is opened.
// Bridge mode hands the library its own socket table through kvnfsc_use_io, so both modes reach
// the same server and must give the same answers.
class BackendReal : public ::testing::TestWithParam<mode> {
protected:
  kvffa_backend *b = nullptr;
  void SetUp() override {
    KV_REQUIRE_LIB();
    KV_REQUIRE_REAL_SERVER();
    if (GetParam() == mode::sockets)
      ASSERT_EQ(L().kvnfsc_use_sockets(), 0);
    else
      ASSERT_EQ(L().kvnfsc_use_io(L().kvnfsc_io_socket()), 0);
    b = backend();
    ASSERT_EQ(b->open(b->ctx, settings().c_str()), KVFFA_OK);
  }
  // Runs even when SetUp stopped early, hence the checks for null. The transport is set back to
  // sockets because the choice is process-wide and would carry over into later tests.
  void TearDown() override {
    if (b) b->close(b->ctx);
    if (L().h) L().kvnfsc_use_sockets();
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, BackendReal, ::testing::Values(mode::sockets, mode::bridge),
                         [](const auto &info) {
                           return info.param == mode::sockets ? "Sockets" : "Bridge";
                         });

TEST_P(BackendReal, RootShowsBothExports) {
  std::vector<kvffa_item> items(10);
  kvffa_page pg{};
  pg.items = items.data();
  pg.cap = items.size();
  // A null folder asks for the root. Unlike the handler test, this one demands exactly two
  // exports.
  ASSERT_EQ(b->list(b->ctx, nullptr, &pg), KVFFA_OK);
  ASSERT_EQ(pg.count, 2u);
  std::vector<std::string> paths;
  for (size_t i = 0; i < pg.count; i++) {
    EXPECT_EQ(items[i].is_folder, 1);
    EXPECT_EQ(items[i].fields, 0u);
    paths.push_back(items[i].path);
  }
  // Both sides are sorted, so the order in which the server reports its exports does not matter.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> want = {rs().export_path() + "//", rs().small_export_path() + "//"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
}

TEST_P(BackendReal, FolderOf250PagedBy100) {
  std::string folder = rs().export_path() + "//dir250";
  std::vector<local_entry> want = local_listing(rs().local("dir250"));
  ASSERT_EQ(want.size(), 250u);
  std::vector<kvffa_item> items(100);
  kvffa_page pg{};
  pg.items = items.data();
  pg.cap = 100;
  // What each call must return: 100 + 100 + 50 = 250 entries. The cursor is the number of entries
  // already delivered, in decimal, and the last page has neither the more flag nor a cursor.
  const struct {
    size_t count;
    int more;
    const char *next;
  } pages[] = {{100, 1, "100"}, {100, 1, "200"}, {50, 0, nullptr}};
  // Holds a copy of the cursor, so the next request does not depend on a pointer from the page it
  // is about to overwrite.
  std::string cursor;
  size_t k = 0;
  for (const auto &p : pages) {
    pg.cursor = cursor.empty() ? nullptr : cursor.c_str();
    ASSERT_EQ(b->list(b->ctx, folder.c_str(), &pg), KVFFA_OK);
    ASSERT_EQ(pg.count, p.count);
    EXPECT_EQ(pg.more, p.more);
    // i restarts on each page while k runs on through the whole folder: entry 37 of the second
    // page is k = 137. Entries skipped or repeated at a page boundary would therefore show up as
    // wrong names.
    for (size_t i = 0; i < pg.count; i++, k++) {
      SCOPED_TRACE(want[k].name);
      EXPECT_STREQ(items[i].name, want[k].name.c_str());
      EXPECT_EQ(items[i].path, folder + "/" + want[k].name);
      // The value expected for regular files, made of the bits 0x20, 0x02 and 0x01. Further down a
      // link is expected without 0x20, and the top of an export with 0x02 alone.
      EXPECT_EQ(items[i].fields, 0x23u);
      EXPECT_EQ(items[i].size, want[k].size);
      EXPECT_EQ(items[i].mtime_ms, want[k].mtime_ms);
      // One file from each page, namely the first of all, one inside the second page and the last
      // of all. Each check opens its own connection and reads the file, so doing it for all 250
      // would be slow.
      if (k == 0 || k == 137 || k == 249)
        expect_locator_names(items[i].locator, rs().local("dir250/" + want[k].name));
    }
    if (p.next) {
      ASSERT_NE(pg.next_cursor, nullptr);
      EXPECT_STREQ(pg.next_cursor, p.next);
      cursor = pg.next_cursor;
    } else {
      EXPECT_EQ(pg.next_cursor, nullptr);
    }
  }
  EXPECT_EQ(k, 250u);
}

TEST_P(BackendReal, StatAndLocatorAgreeWithTheListing) {
  std::string folder = rs().export_path() + "//names";
  std::vector<local_entry> want = local_listing(rs().local("names"));
  for (const local_entry &w : want) {
    SCOPED_TRACE(w.name);
    std::string path = folder + "/" + w.name;
    kvffa_item it{};
    ASSERT_EQ(b->stat(b->ctx, path.c_str(), &it), KVFFA_OK);
    EXPECT_EQ(it.name, w.name);
    EXPECT_EQ(it.size, w.size);
    // Every visible entry of the "names" folder has to be a regular file for this to hold.
    EXPECT_EQ(it.fields, 0x23u);
    char buf[1024];
    ASSERT_EQ(b->locator(b->ctx, path.c_str(), buf, sizeof buf), KVFFA_OK);
    // The item is read after the locator call, so the strings from stat must still be valid then.
    EXPECT_STREQ(buf, it.locator);
  }
  kvffa_item it{};
  std::string link = rs().export_path() + "//links/to_file";
  ASSERT_EQ(b->stat(b->ctx, link.c_str(), &it), KVFFA_OK);
  EXPECT_EQ(it.fields, 0x03u);
  char buf[1024];
  // The backend gives a locator for a link when asked directly, though the fields from stat lack
  // 0x20. The handler's stream_url refuses the same link.
  EXPECT_EQ(b->locator(b->ctx, link.c_str(), buf, sizeof buf), KVFFA_OK);
  std::string top = rs().export_path() + "//";
  // The path ends at "//", so it names the export itself, and its name must be the display form
  // and not a path segment.
  ASSERT_EQ(b->stat(b->ctx, top.c_str(), &it), KVFFA_OK);
  EXPECT_EQ(it.name, display(rs().export_path()));
  EXPECT_EQ(it.fields, 0x02u);
}

} // namespace
