// How plain "auto" reads a share's names: a labelled corpus of film, series, music, folder,
// camera and subtitle names in GBK, Big5, Latin-1, Windows-1252 and UTF-8, each decoded by
// kvnfsc_decode_filename(..., "auto") and compared with its true text.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/api_support.h"

using namespace apitest;

namespace {

struct labelled {
  const char *cls;
  const char *bytes;
  const char *text;
};

const labelled kCorpus[] = {
#include "api/charset_corpus.inc"
};

struct tally {
  int right = 0;
  int total = 0;
  double share() const { return total ? 100.0 * right / total : 0.0; }
};

TEST(CharsetCorpus, PlainAutoReadsNamesAsWritten) {
  KV_REQUIRE_DL();
  std::map<std::string, tally> by_class;
  tally all;
  std::vector<std::string> wrong;
  for (const labelled &l : kCorpus) {
    const int len = static_cast<int>(strlen(l.bytes));
    const std::string got = S(KV_DL(kvnfsc_decode_filename)(l.bytes, len, "auto"));
    const bool ok = got == l.text;
    tally &t = by_class[l.cls];
    t.total++;
    all.total++;
    t.right += ok;
    all.right += ok;
    if (!ok) wrong.push_back(std::string(l.cls) + ": \"" + l.text + "\" read as \"" + got + "\"");
  }
  for (const std::string &w : wrong)
    printf("wrong %s\n", w.c_str());
  for (const auto &[cls, t] : by_class)
    printf("%-7s %3d of %3d right (%.1f %%)\n", cls.c_str(), t.right, t.total, t.share());
  printf("all     %3d of %3d right (%.1f %%)\n", all.right, all.total, all.share());

  EXPECT_GE(all.total, 150);
  EXPECT_GE(all.share(), 97.0);
  for (const char *cls : {"gbk", "big5", "latin1", "cp1252", "utf8"}) {
    ASSERT_EQ(by_class.count(cls), 1u) << cls;
    EXPECT_GE(by_class[cls].share(), 95.0) << cls;
  }
}

} // namespace
