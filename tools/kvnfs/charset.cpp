// kvnfs charset: how well each charset reads the names of one folder (valid, and
// plausible: read as their writers meant), the setting that reads the most of them
// plausibly, and the one-line hint that ls prints when names do not read right.
#include <cstdio>
#include <string>

#include "commands.h"
#include "kvnfsc.h"

namespace {

// The settings the table shows; the ones a suggestion may name come first, in the order
// that wins a tie: UTF-8, then detection (which reads a name plausibly wherever one
// fallback does, unless two readings tie), then the single fallbacks.
struct setting {
  const char *name;
  bool suggestible;
};
constexpr setting kSettings[] = {
    {"utf-8", true},       {"auto", true}, {"auto:gbk", true}, {"auto:big5", true},
    {"auto:cp1252", true}, {"gbk", false}, {"big5", false},    {"auto:latin1", false},
};

// The suggestible setting under which most names of the stored listing read plausibly.
std::string best() {
  const char *pick = "utf-8";
  int most = -1;
  for (const setting &s : kSettings) {
    if (!s.suggestible) continue;
    const int n = kvnfsc_list_plausible_count(s.name);
    if (n > most) {
      most = n;
      pick = s.name;
    }
  }
  return pick;
}

std::string plural(int n, const char *word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

} // namespace

int cmd_charset(const cli_opts &o, const nfs_url &u) {
  cli_opts all = o;
  all.all = true; // hidden names are names too
  std::string rel;
  int st = connect_url(all, u, true, &rel);
  if (st != EXIT_OK) return st;
  int n = kvnfsc_list(rel.c_str());
  if (n < 0) return fail("listing " + u.path, n);
  printf("%s, %d not ASCII\n", plural(n, "name").c_str(), kvnfsc_list_invalid_count("ascii"));
  printf("%-12s %6s %10s %10s\n", "charset", "valid", "not valid", "plausible");
  for (const setting &s : kSettings) {
    const int bad = kvnfsc_list_invalid_count(s.name);
    printf("%-12s %6d %10d %10d\n", s.name, n - bad, bad, kvnfsc_list_plausible_count(s.name));
  }
  printf("suggested: --charset %s\n", best().c_str());
  return EXIT_OK;
}

void charset_hint(const cli_opts &o, const nfs_url &u, int names) {
  const int plausible = kvnfsc_list_plausible_count(nullptr);
  if (plausible < 0 || plausible >= names) return;
  std::string now = !o.charset.empty() ? o.charset : !u.charset.empty() ? u.charset : "utf-8";
  std::string fits = best();
  if (fits == now || kvnfsc_list_plausible_count(fits.c_str()) <= plausible) return;
  fflush(stdout); // after the listing, also when both streams go to one terminal
  fprintf(stderr,
          "kvnfs: %s of %d not plausible in %s; --charset %s fits best (see kvnfs charset)\n",
          plural(names - plausible, "name").c_str(), names, now.c_str(), fits.c_str());
}
