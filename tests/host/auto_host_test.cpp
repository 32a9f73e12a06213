// The adapters in "auto" sessions (settings "Encoding"), over the simulated server's I/O
// table: the runtime handler lists a folder of mixed charsets with a locator per file,
// gives the same locator as stream URL, the folder-access backend gives it too, and
// every locator reads back, through the exported API, the file it was made for.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "common/trees.h"
#include "host/host_dl.h"

using namespace hosttest;
using namespace kvtrees;

namespace {

// The texts of the six files, each different, so a set of texts read back equals this one only if
// each file was reached.
const std::set<std::string> kTexts = {"utf8 cafe",  "latin1 cafe", "utf8 zhongwen",
                                      "gbk zhongwen", "big5 wohu", "no charset"};

struct item {
  std::string path, locator;
  bool folder;
};

// Strings are copied into the items, because those yyjson returns die with the document. An entry
// without a locator gets an empty one, while path has no such fallback and must be present.
std::vector<item> items_of(const char *json) {
  std::vector<item> v;
  yyjson_doc *d = yyjson_read(json, strlen(json), 0);
  yyjson_val *arr = yyjson_obj_get(yyjson_doc_get_root(d), "items");
  size_t i, n;
  yyjson_val *it;
  yyjson_arr_foreach(arr, i, n, it) {
    const char *loc = yyjson_get_str(yyjson_obj_get(it, "locator"));
    v.push_back({yyjson_get_str(yyjson_obj_get(it, "path")), loc ? loc : "",
                 yyjson_get_bool(yyjson_obj_get(it, "folder"))});
  }
  yyjson_doc_free(d);
  return v;
}

// A missing key or a value that is not a string gives an empty string.
std::string json_field(const char *json, const char *key) {
  yyjson_doc *d = yyjson_read(json, strlen(json), 0);
  const char *s = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), key));
  std::string r = s ? s : "";
  yyjson_doc_free(d);
  return r;
}

// What a locator names, read through the exported API in the charset it carries.
std::string read_locator(const std::string &loc) {
  // Failures come back as text in angle brackets, which matches no expected content, so the failed
  // comparison prints the cause.
  locator_parts lp = parse_locator(loc);
  std::string exp, rel;
  if (!lp.ok || !resolve_locator(lp, {"/share"}, &exp, &rel)) return "<bad locator " + loc + ">";
  const std::string prefix = "charset=";
  auto at = lp.query.find(prefix);
  if (at == std::string::npos) return "<no charset in " + loc + ">";
  // Takes everything after "charset=" to the end of the query, so charset has to be its last
  // parameter: "charset=auto:gbk" gives the Encoding "auto:gbk".
  std::string settings = R"({"HostName":"nas","Path":"/share","UseSecuePort":false,"Encoding":")" +
                         lp.query.substr(at + prefix.size()) + R"("})";
  if (L().kvnfsc_connect_json(settings.c_str()) != 0) return "<" + std::string(L().kvnfsc_last_error()) + ">";
  std::string text;
  bool ok = read_file(rel, &text);
  L().kvnfsc_disconnect();
  return ok ? text : "<cannot read " + rel + ">";
}

class AutoAdapters : public ::testing::TestWithParam<const char *> {
protected:
  const kvrch_handler *h = nullptr;
  const kelvane_io *io = nullptr;
  // Stays null when SetUp stops early; GoogleTest still runs TearDown, which therefore checks it.
  kvffa_backend *b = nullptr;
  std::string settings;
  // Shared by the handler calls, each of which overwrites it; parse or copy a result before the
  // next call.
  char out[16384];

  void SetUp() override {
    KV_REQUIRE_LIB();
    ASSERT_EQ(L().kvnfsc_use_fake(kMixedMediaTree), 0);
    h = L().kvrch_get();
    io = L().kvnfsc_io_fake();
    b = backend();
    settings = std::string(R"({"HostName":"nas","Encoding":")") + GetParam() + R"("})";
    ASSERT_EQ(b->open(b->ctx, settings.c_str()), KVFFA_OK);
  }
  void TearDown() override {
    if (b) b->close(b->ctx);
  }
};

TEST_P(AutoAdapters, EveryLocatorReadsBackItsFile) {
  ASSERT_EQ(h->list(io, settings.c_str(), "/share//mixed", out, sizeof out), KVRCH_OK) << out;
  std::vector<item> items = items_of(out);
  // Six files and one folder.
  ASSERT_EQ(items.size(), 7u) << out;
  std::set<std::string> read;
  for (const item &it : items) {
    SCOPED_TRACE(it.path);
    if (it.folder) {
      // The Latin-1 folder's own file, one level further down.
      ASSERT_EQ(h->list(io, settings.c_str(), it.path.c_str(), out, sizeof out), KVRCH_OK) << out;
      std::vector<item> inner = items_of(out);
      ASSERT_EQ(inner.size(), 1u) << out;
      EXPECT_EQ(read_locator(inner[0].locator), "inner latin1");
      // The inner file's text is not in kTexts, so it is kept out of the set.
      continue;
    }
    const std::string suffix = std::string("?charset=") + GetParam();
    // The min keeps the start at 0 for a locator shorter than the suffix, where substr would
    // otherwise throw. With "auto" the suffix has 13 characters, so a locator of 40 is compared
    // from position 27.
    EXPECT_EQ(it.locator.substr(it.locator.size() - std::min(it.locator.size(), suffix.size())),
              suffix);
    // This connects and disconnects the library's session while the backend from SetUp stays open;
    // the backend calls below must still succeed.
    read.insert(read_locator(it.locator));
    // The path goes in unescaped, which holds only while the tree's names have no quotes or
    // backslashes.
    const std::string entry = R"({"path":")" + it.path + R"("})";
    ASSERT_EQ(h->stream_url(io, settings.c_str(), entry.c_str(), out, sizeof out), KVRCH_OK) << out;
    EXPECT_EQ(json_field(out, "url"), it.locator);
    char loc[1024];
    ASSERT_EQ(b->locator(b->ctx, it.path.c_str(), loc, sizeof loc), KVFFA_OK);
    EXPECT_EQ(std::string(loc), it.locator);
    kvffa_item st{};
    st.struct_size = sizeof st;
    EXPECT_EQ(b->stat(b->ctx, it.path.c_str(), &st), KVFFA_OK);
  }
  // Two locators leading to the same file would leave the set one text short.
  EXPECT_EQ(read, kTexts) << "each file is reached by exactly one locator";
}

INSTANTIATE_TEST_SUITE_P(Charsets, AutoAdapters, ::testing::Values("auto", "auto:gbk", "auto:big5"),
                         [](const auto &info) {
                           std::string n = info.param;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "auto:gbk" becomes "auto_gbk".
                           for (char &c : n)
                             if (c == ':') c = '_';
                           return n;
                         });

} // namespace
