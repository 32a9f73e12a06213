// The nfs:// locators of files and the display names of exports.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/host.h"
#include "kelvane-io.h"

namespace {

// Appends "/" and the encoding of every non-empty segment of p; false when memory ran
// out while a segment was copied or encoded (the buffer's own failure is sticky).
bool put_segments(nbuf *b, const char *p) {
  while (*p) {
    while (nx_is_sep(*p))
      p++;
    size_t n = 0;
    while (p[n] && !nx_is_sep(p[n]))
      n++;
    if (n == 0) break;
    heap_guard<char> seg{nx_strndup(p, n)};
    if (!seg.p) return false;
    heap_guard<char> enc{kelvane_percent_encode(seg.p)};
    if (!enc.p) return false;
    (void)nbuf_puts(b, "/");
    (void)nbuf_puts(b, enc.p);
    p += n;
  }
  return true;
}

} // namespace

char *export_display(const char *exp) {
  static const char slash[] = "\xE2\x88\x95"; // U+2215 DIVISION SLASH
  if (!exp) exp = "";
  while (*exp == '/')
    exp++;
  if (!*exp) return nx_strdup(slash);
  size_t n = 0;
  for (const char *p = exp; *p; p++)
    n += *p == '/' ? 3 : 1;
  char *r = static_cast<char *>(malloc(n + 1));
  if (!r) return nullptr;
  char *w = r;
  for (const char *p = exp; *p; p++) {
    if (*p == '/') {
      memcpy(w, slash, 3);
      w += 3;
    } else {
      *w++ = *p;
    }
  }
  *w = '\0';
  return r;
}

namespace {

// The charset a locator of an "auto" session names, so that this library reading the
// locator back resolves its spellings the same way; NULL for the single charsets,
// whose locators stay as they were.
const char *auto_param(int cs) {
  if (!nx_cs_auto(cs)) return nullptr;
  switch (nx_cs_fallback(cs)) {
  case CS_GBK:
    return "auto:gbk";
  case CS_BIG5:
    return "auto:big5";
  case CS_CP1252:
    return "auto:cp1252";
  case CS_LATIN1:
    return "auto:latin1";
  default:
    return "auto";
  }
}

} // namespace

char *nx_locator(const nx_settings *st, const char *exp, const char *rel) {
  nbuf b;
  nbuf_init(&b);
  char tmp[96];
  (void)nbuf_puts(&b, "nfs://");
  bool bracket = strchr(st->host, ':') != nullptr;
  if (bracket) (void)nbuf_puts(&b, "[");
  (void)nbuf_puts(&b, st->host);
  if (bracket) (void)nbuf_puts(&b, "]");
  const int nfs_port = st->opt.fixed_nfs_port;
  if (nfs_port != 0) {
    snprintf(tmp, sizeof tmp, ":%d", nfs_port);
    (void)nbuf_puts(&b, tmp);
  }
  bool ok = put_segments(&b, exp) && put_segments(&b, rel);
  const struct {
    const char *name;
    int v;
  } q[] = {
      {"mountport", st->opt.fixed_mount_port}, {"nfsport", nfs_port}, {"uid", st->uid}, {"gid", st->gid}};
  const char *sep = "?";
  for (const auto &p : q) {
    if (p.v == 0) continue;
    snprintf(tmp, sizeof tmp, "%s%s=%d", sep, p.name, p.v);
    (void)nbuf_puts(&b, tmp);
    sep = "&";
  }
  if (const char *cs = auto_param(st->opt.charset)) {
    snprintf(tmp, sizeof tmp, "%scharset=%s", sep, cs);
    (void)nbuf_puts(&b, tmp);
    sep = "&";
  }
  // A v4 session's locators say so: the server may answer nothing but NFS v4.
  if (st->opt.nfs_version == 4) (void)nbuf_puts(&b, sep[0] == '?' ? "?vers=4" : "&vers=4");
  if (!ok || b.oom || !b.p) {
    nbuf_free(&b);
    return nullptr;
  }
  return reinterpret_cast<char *>(b.p);
}
