// What reading names in plain "auto" costs: decoding the labelled corpus's non-UTF-8
// names with detection against one fixed charset, and, with --export, listing a folder of
// ASCII names on a real server in an "auto" session against a UTF-8 one (process CPU
// time), alternating the two over several rounds; prints medians and ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "common.h"
#include "kvnfsc.h"

namespace {

using kvbench::cpu_s;
using kvbench::now_s;

struct labelled {
  const char *cls;
  const char *bytes;
  const char *text;
};

const labelled kCorpus[] = {
#include "../tests/api/charset_corpus.inc"
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Nanoseconds per name of kvnfsc_decode_filename over the names in `names`.
double decode_ns(const std::vector<const labelled *> &names, const char *charset, int passes) {
  const double t0 = now_s();
  size_t sink = 0;
  for (int p = 0; p < passes; p++)
    for (const labelled *l : names)
      sink += strlen(kvnfsc_decode_filename(l->bytes, static_cast<int>(strlen(l->bytes)), charset));
  const double t = now_s() - t0;
  if (sink == 0) fprintf(stderr, "nothing decoded\n");
  return t * 1e9 / (static_cast<double>(passes) * static_cast<double>(names.size()));
}

void decode_bench(int rounds) {
  std::vector<const labelled *> names;
  for (const labelled &l : kCorpus)
    if (strcmp(l.cls, "utf8") != 0) names.push_back(&l);
  const char *charsets[] = {"auto", "auto:latin1", "gbk"};
  std::vector<double> ns[3];
  for (int r = 0; r < rounds; r++)
    for (int i = 0; i < 3; i++)
      ns[i].push_back(decode_ns(names, charsets[i], 2000));
  printf("decode: %zu non-UTF-8 names, %d rounds of 2000 passes, median ns per name\n",
         names.size(), rounds);
  for (int i = 0; i < 3; i++)
    printf("  %-12s %8.1f ns\n", charsets[i], median(ns[i]));
  printf("  detection over auto:latin1: %.1f ns per name\n", median(ns[0]) - median(ns[1]));

  // The longest names a component holds (about 250 bytes): detection reads all of them
  // three times.
  static std::string longest[3];
  static labelled long_names[3];
  std::vector<const labelled *> longs;
  for (int i = 0; i < 3; i++) {
    const std::string unit = i == 0   ? "\xB5\xE7\xD3\xB0"
                             : i == 1 ? "\xB9\x71\xBC\x76"
                                      : "Am\xE9lie ";
    while (longest[i].size() + unit.size() <= 250)
      longest[i] += unit;
    long_names[i] = labelled{"long", longest[i].c_str(), ""};
    longs.push_back(&long_names[i]);
  }
  std::vector<double> la, ll;
  for (int r = 0; r < rounds; r++) {
    la.push_back(decode_ns(longs, "auto", 2000));
    ll.push_back(decode_ns(longs, "auto:latin1", 2000));
  }
  printf("decode: 250-byte GBK, Big5 and Latin-1 names, median ns per name\n");
  printf("  auto         %8.1f ns\n  auto:latin1  %8.1f ns\n", median(la), median(ll));
  printf("  detection over auto:latin1: %.1f ns per name\n", median(la) - median(ll));

  // The names of the 100000-entry folder: ASCII, where "auto" must cost what UTF-8 does.
  static char ascii[1000][8];
  static labelled ascii_names[1000];
  std::vector<const labelled *> plain;
  for (int i = 0; i < 1000; i++) {
    snprintf(ascii[i], sizeof ascii[i], "e%06d", i * 97);
    ascii_names[i] = labelled{"ascii", ascii[i], ascii[i]};
    plain.push_back(&ascii_names[i]);
  }
  std::vector<double> a, u;
  for (int r = 0; r < rounds; r++) {
    a.push_back(decode_ns(plain, "auto", 400));
    u.push_back(decode_ns(plain, "utf-8", 400));
  }
  printf("decode: 1000 ASCII names (e000000 ...), %d rounds of 400 passes, median ns per name\n",
         rounds);
  printf("  auto  %8.1f ns\n  utf-8 %8.1f ns\n", median(a), median(u));
}

struct server {
  std::string host = "127.0.0.1";
  std::string exp;
  std::string dir = "big100k";
};

// Listings of the folder per sample: the process CPU clock advances in scheduler ticks, so
// one listing of some 50 ms would be measured to a few ticks only.
constexpr int kListingsPerSample = 5;

// Process CPU seconds per listing of the folder in `charset`, and the entry count.
double list_cpu(const server &sv, const char *charset, int *entries) {
  kvnfsc_set_charset(charset);
  if (kvnfsc_connect(sv.host.c_str(), 0, 0, 60000, 0) != 0 || kvnfsc_mount(sv.exp.c_str()) != 0) {
    fprintf(stderr, "connect/mount: %s\n", kvnfsc_last_error());
    exit(1);
  }
  const double c0 = cpu_s();
  for (int i = 0; i < kListingsPerSample; i++)
    *entries = kvnfsc_list(sv.dir.c_str());
  const double c = cpu_s() - c0;
  kvnfsc_disconnect();
  return c / kListingsPerSample;
}

void list_bench(const server &sv, int rounds) {
  int n = 0;
  list_cpu(sv, "utf-8", &n); // warms the server's caches
  std::vector<double> utf8, detect, ratios;
  for (int r = 0; r < rounds; r++) {
    // Alternate which goes first, so drift of the machine's load favours neither.
    double a, b;
    if (r % 2 == 0) {
      a = list_cpu(sv, "utf-8", &n);
      b = list_cpu(sv, "auto", &n);
    } else {
      b = list_cpu(sv, "auto", &n);
      a = list_cpu(sv, "utf-8", &n);
    }
    utf8.push_back(a);
    detect.push_back(b);
    ratios.push_back(b / a);
  }
  printf("list %s: %d entries, %d rounds of %d listings each, median client CPU per listing\n",
         sv.dir.c_str(), n, rounds, kListingsPerSample);
  printf("  utf-8  %8.1f ms\n", median(utf8) * 1e3);
  printf("  auto   %8.1f ms\n", median(detect) * 1e3);
  printf("  per-round ratio auto/utf-8, median %.3f (min %.3f, max %.3f)\n", median(ratios),
         *std::min_element(ratios.begin(), ratios.end()),
         *std::max_element(ratios.begin(), ratios.end()));
}

} // namespace

int main(int argc, char **argv) {
  server sv;
  int rounds = 9;
  kvbench::parse_options(argc, argv,
                         {kvbench::opt("--host", sv.host), kvbench::opt("--export", sv.exp),
                          kvbench::opt("--dir", sv.dir), kvbench::opt("--rounds", rounds)});
  decode_bench(rounds);
  if (!sv.exp.empty()) list_bench(sv, rounds);
  return 0;
}
