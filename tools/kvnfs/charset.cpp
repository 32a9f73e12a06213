// kvnfs charset: how well each charset decodes the names of one folder, the setting that
// fits them best, and the one-line hint that ls prints when names do not fit.
#include <cstdio>
#include <string>

#include "commands.h"
#include "kvnfsc.h"

namespace {

// The names of the stored listing that each charset leaves invalid.
struct fit {
  int names;
  int ascii_bad; // names that are not ASCII
  int utf8_bad;
  int gbk_bad, big5_bad;           // as the only charset
  int auto_gbk_bad, auto_big5_bad; // UTF-8 or the double-byte charset
  int auto_cp1252_bad;             // UTF-8 or Windows-1252
  int auto_bad;                    // UTF-8 or Latin-1
};

fit measure(int names) {
  auto bad = [](const char *cs) { return kvnfsc_list_invalid_count(cs); };
  return fit{names,          bad("ascii"),     bad("utf-8"),    bad("gbk"),
             bad("big5"),    bad("auto:gbk"),  bad("auto:big5"), bad("auto:cp1252"),
             bad("auto")};
}

// UTF-8 when it decodes every name; else "auto" with the double-byte fallback that
// decodes all the others (GBK before Big5, whose bytes GBK often decodes as well); only
// when neither does, Windows-1252 or Latin-1, which decode any bytes.
std::string best(const fit &f) {
  if (f.utf8_bad == 0) return "utf-8";
  if (f.auto_gbk_bad == 0) return "auto:gbk";
  if (f.auto_big5_bad == 0) return "auto:big5";
  if (f.auto_cp1252_bad == 0) return "auto:cp1252";
  return "auto";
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
  const fit f = measure(n);
  printf("%s, %d not ASCII\n", plural(n, "name").c_str(), f.ascii_bad);
  printf("%-12s %6s %10s\n", "charset", "valid", "not valid");
  const struct {
    const char *name;
    int bad;
  } rows[] = {{"utf-8", f.utf8_bad},         {"gbk", f.gbk_bad},
              {"big5", f.big5_bad},          {"auto:gbk", f.auto_gbk_bad},
              {"auto:big5", f.auto_big5_bad}, {"auto:cp1252", f.auto_cp1252_bad},
              {"auto", f.auto_bad}};
  for (const auto &r : rows)
    printf("%-12s %6d %10d\n", r.name, n - r.bad, r.bad);
  printf("suggested: --charset %s\n", best(f).c_str());
  return EXIT_OK;
}

void charset_hint(const cli_opts &o, const nfs_url &u, int names) {
  int bad = kvnfsc_list_invalid_count(nullptr);
  if (bad <= 0) return;
  std::string now = !o.charset.empty() ? o.charset : !u.charset.empty() ? u.charset : "utf-8";
  std::string fits = best(measure(names));
  if (fits == now) return;
  fflush(stdout); // after the listing, also when both streams go to one terminal
  fprintf(stderr, "kvnfs: %s of %d not valid in %s; --charset %s fits best (see kvnfs charset)\n",
          plural(bad, "name").c_str(), names, now.c_str(), fits.c_str());
}
