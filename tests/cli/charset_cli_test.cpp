// kvnfs and folders of mixed charsets: the charset command's table and suggestion, the
// hint after a listing, --charset auto and the charset parameter of a locator, against
// the demo tree's /share/mixed and small trees of one kind of names each.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/run_cli.h"

namespace {

const std::string kMixed = "nfs://demo/share/mixed";

TEST(CliCharset, TableAndSuggestionForTheDemoFolder) {
  auto r = run_cli({"charset", "--sim", kMixed});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two UTF-8 names, two Latin-1 ones, one GBK and one Big5: Windows-1252 decodes them
  // all but reads the GBK and Big5 ones as nonsense; only detection reads all six.
  EXPECT_EQ(r.out, "6 names, 6 not ASCII\n"
                   "charset       valid  not valid  plausible\n"
                   "utf-8             2          4          2\n"
                   "auto              6          0          6\n"
                   "auto:gbk          4          2          3\n"
                   "auto:big5         5          1          4\n"
                   "auto:cp1252       6          0          4\n"
                   "gbk               3          3          1\n"
                   "big5              4          2          2\n"
                   "auto:latin1       6          0          4\n"
                   "suggested: --charset auto\n");
}

// The ranking, one tree per kind of folder: the setting that reads the most names
// plausibly, ties to UTF-8, then detection, then a single fallback; a setting that
// decodes names only into nonsense (GBK as Latin-1, Latin-1 as GBK) never wins.
TEST(CliCharset, SuggestionReadsTheMostNamesPlausibly) {
  const struct {
    const char *what;
    std::vector<std::string> names;
    const char *suggested;
    const char *hint; // after a listing in the default session; "" for none
  } cases[] = {
      {"UTF-8 only", {"café.txt", "中文.txt"}, "utf-8", ""},
      {"GBK beside UTF-8",
       {"café.txt", "hex:d6d0cec42e747874"},
       "auto",
       "kvnfs: 1 name of 2 not plausible in utf-8; --charset auto fits best (see kvnfs "
       "charset)\n"},
      {"Big5 that GBK refuses",
       {"hex:aad7aaeac2c3c0732e6d6b76"},
       "auto",
       "kvnfs: 1 name of 1 not plausible in utf-8; --charset auto fits best (see kvnfs "
       "charset)\n"},
      // auto:gbk reads Noël as GBK, auto:cp1252 reads 中文 as Latin letters: both decode
      // every name, neither reads both right.
      {"GBK beside Latin-1",
       {"hex:d6d0cec42e747874", "hex:4e6feb6c2e6d7033"},
       "auto",
       "kvnfs: 2 names of 2 not plausible in utf-8; --charset auto fits best (see kvnfs "
       "charset)\n"},
      {"GBK, Big5 and Latin-1",
       {"hex:cecacce22e6d6b76", "hex:b971bc762e6d6b76", "hex:416de96c69652e6d6b76"},
       "auto",
       "kvnfs: 3 names of 3 not plausible in utf-8; --charset auto fits best (see kvnfs "
       "charset)\n"},
      // No setting reads 0x81 (undefined in Windows-1252) plausibly; the quotes read in
      // both auto and auto:cp1252, so the tie goes to auto.
      {"a byte Windows-1252 leaves undefined",
       {"hex:9371942e747874", "hex:812e62696e"},
       "auto",
       "kvnfs: 2 names of 2 not plausible in utf-8; --charset auto fits best (see kvnfs "
       "charset)\n"},
      // A1 BC reads as well in GBK (〖) as in Big5 (□): auto counts it ambiguous, so the
      // first fallback that reads it plausibly fits best.
      {"a name two charsets read equally well",
       {"hex:a1bc2e747874"},
       "auto:gbk",
       "kvnfs: 1 name of 1 not plausible in utf-8; --charset auto:gbk fits best (see kvnfs "
       "charset)\n"},
  };
  char dir[] = "/tmp/kvnfs-charset-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string tree = std::string(dir) + "/tree.json";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string doc = R"({"exports":[{"path":"/x","root":[)";
    for (size_t i = 0; i < c.names.size(); i++)
      doc += (i ? "," : "") + std::string(R"({"name":")") + c.names[i] + R"(","size":1})";
    doc += "]}]}";
    std::ofstream(tree) << doc;
    auto r = run_cli({"charset", "--sim=" + tree, "nfs://t/x"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(text_lines(r.out).empty());
    EXPECT_EQ(text_lines(r.out).back(), std::string("suggested: --charset ") + c.suggested);
    r = run_cli({"ls", "--sim=" + tree, "nfs://t/x"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.hint);
    // Taking the advice leaves nothing to hint at.
    r = run_cli({"ls", "--sim=" + tree, "--charset", c.suggested, "nfs://t/x"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  unlink(tree.c_str());
  rmdir(dir);
}

// Every name that ls shows in an auto session can be stat'ed and read back by that name,
// also through the bridge; and a locator's charset parameter works without --charset.
TEST(CliCharset, EveryListedNameOpensInAuto) {
  for (const char *charset : {"auto", "auto:gbk", "auto:big5", "auto:cp1252"}) {
    SCOPED_TRACE(charset);
    auto r = run_cli({"ls", "--sim", "--charset", charset, kMixed});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto names = text_lines(r.out);
    ASSERT_EQ(names.size(), 6u);
    for (const auto &name : names) {
      const std::string url = kMixed + "/" + percent_encode(name);
      auto s = run_cli({"stat", "--sim", "--charset", charset, url});
      EXPECT_EQ(s.status, 0) << name << ": " << s.err;
      EXPECT_NE(s.out.find("name:     " + name + "\n"), std::string::npos) << s.out;
      auto viaurl =
          run_cli({"cat", "--sim", "--bridge", "--length", "16", url + "?charset=" + charset});
      EXPECT_EQ(viaurl.status, 0) << name << ": " << viaurl.err;
      EXPECT_FALSE(viaurl.out.empty()) << name;
    }
  }
  // The default session still cannot open what it shows with U+FFFD.
  auto r = run_cli({"stat", "--sim", kMixed + "/Caf%EF%BF%BD.mp3"});
  EXPECT_EQ(r.status, 3) << r.err;
}

} // namespace
