// Virtual paths ("/export//relative/path") spanning every export of one server, the
// nfs:// locators of files, and the listing and stat of whatever a virtual path names.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "host/host.h"
#include "kelvane-io.h"
#include "wire/json.h"

namespace {

// A parsed virtual path: exp/rel NULL and root 1 for the list of exports.
struct vpath {
  char *exp;
  char *rel;
  int root;
};

void vp_free(vpath *v) {
  free(v->exp);
  free(v->rel);
  v->exp = nullptr;
  v->rel = nullptr;
}

struct vpath_guard {
  vpath v{};
  ~vpath_guard() { vp_free(&v); }
};

// The separator is the last two slashes of the first run of two or more.
[[nodiscard]] int vp_parse(const char *p, const nx_settings *st, vpath *v) {
  *v = vpath{};
  if (nx_names_root(p)) {
    v->root = 1;
    if (st->path[0]) {
      v->exp = nx_strdup(st->path);
      v->rel = nx_strdup("");
      v->root = 0;
      if (!v->exp || !v->rel) {
        vp_free(v);
        return NX_ENOMEM;
      }
    }
    return NX_OK;
  }
  if (p[0] != '/') return NX_ENOENT;
  const char *run = strstr(p, "//");
  if (!run) return NX_ENOENT;
  const char *end = run;
  while (*end == '/')
    end++;
  const char *sep = end - 2;
  if (sep == p) return NX_ENOENT;
  v->exp = nx_strndup(p, static_cast<size_t>(sep - p));
  v->rel = nx_strdup(end);
  if (!v->exp || !v->rel) {
    vp_free(v);
    return NX_ENOMEM;
  }
  if (st->path[0] && strcmp(st->path, v->exp) != 0) {
    vp_free(v);
    return NX_ENOENT;
  }
  return NX_OK;
}

char *vp_make(const char *exp, const char *rel) {
  size_t cap = strlen(exp) + 2 + strlen(rel) + 1;
  char *r = static_cast<char *>(malloc(cap));
  if (!r) return nullptr;
  snprintf(r, cap, "%s//%s", exp, rel);
  return r;
}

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

// Mounts exp unless the session already holds exactly that export.
[[nodiscard]] int ensure_mount(nx_sess *s, const char *exp) {
  if (s->mounted && s->export_path && strcmp(s->export_path, exp) == 0) return NX_OK;
  return nx_mount(s, exp);
}

void add_str_or(yyjson_mut_doc *d, yyjson_mut_val *o, const char *key, const char *v,
                const char *fallback) {
  yyjson_mut_obj_add_strcpy(d, o, key, v ? v : fallback);
}

yyjson_mut_val *export_item(yyjson_mut_doc *d, const char *path) {
  yyjson_mut_val *o = yyjson_mut_obj(d);
  if (!o) return nullptr;
  heap_guard<char> name{export_display(path)};
  heap_guard<char> vp{vp_make(path, "")};
  add_str_or(d, o, "name", name.p, "?");
  add_str_or(d, o, "path", vp.p, "");
  yyjson_mut_obj_add_bool(d, o, "folder", true);
  yyjson_mut_obj_add_int(d, o, "size", -1);
  return o;
}

// One folder entry; an entry whose relative path cannot be made stays an empty object.
yyjson_mut_val *item_obj(yyjson_mut_doc *d, const nx_settings *st, const char *exp,
                         const char *folder, const nx_entry *e) {
  yyjson_mut_val *o = yyjson_mut_obj(d);
  if (!o) return nullptr;
  const char *name = e->name ? e->name : "";
  heap_guard<char> rel;
  if (!*folder) {
    rel.p = nx_strdup(name);
  } else {
    size_t a = strlen(folder), b = strlen(name);
    rel.p = static_cast<char *>(malloc(a + 1 + b + 1));
    if (rel.p) {
      memcpy(rel.p, folder, a);
      rel.p[a] = '/';
      memcpy(rel.p + a + 1, name, b + 1);
    }
  }
  if (!rel.p) return o;
  heap_guard<char> vp{vp_make(exp, rel.p)};
  bool dir = e->a.type == NF3DIR;
  yyjson_mut_obj_add_strcpy(d, o, "name", name);
  add_str_or(d, o, "path", vp.p, "");
  yyjson_mut_obj_add_bool(d, o, "folder", dir);
  yyjson_mut_obj_add_sint(d, o, "size", dir ? -1 : static_cast<int64_t>(e->a.size));
  yyjson_mut_obj_add_sint(d, o, "mtime_ms", nx_mtime_ms(&e->a));
  // A backslash in a name would split it into two segments of the locator, naming
  // another file; such a file cannot be reached through a virtual path either.
  if (e->a.type == NF3REG && !strchr(name, '\\')) {
    heap_guard<char> loc{nx_locator(st, exp, rel.p)};
    if (loc.p) yyjson_mut_obj_add_strcpy(d, o, "locator", loc.p);
  }
  return o;
}

[[nodiscard]] int add_exports(nx_sess *s, yyjson_mut_doc *d, yyjson_mut_val *items) {
  nx_export *ex = nullptr;
  int n = 0;
  int rc = nx_exports(s, &ex, &n);
  if (rc != NX_OK) return rc;
  for (int i = 0; i < n; i++) {
    yyjson_mut_val *o = export_item(d, ex[i].path ? ex[i].path : "/");
    if (o) yyjson_mut_arr_append(items, o);
  }
  nx_exports_free(ex, n);
  return NX_OK;
}

[[nodiscard]] int add_folder(nx_sess *s, const nx_settings *st, const vpath *v, yyjson_mut_doc *d,
                             yyjson_mut_val *items) {
  heap_guard<char> folder{nx_path_trim(v->rel)};
  if (!folder.p) return nx_fail(s, NX_ENOMEM, "out of memory");
  int rc = ensure_mount(s, v->exp);
  if (rc != NX_OK) return rc;
  nx_entry *e = nullptr;
  int n = 0;
  rc = nx_list(s, folder.p, &e, &n, nullptr, nullptr);
  if (rc != NX_OK) return rc;
  for (int i = 0; i < n; i++) {
    if (e[i].hidden) continue;
    yyjson_mut_val *o = item_obj(d, st, v->exp, folder.p, &e[i]);
    if (o) yyjson_mut_arr_append(items, o);
  }
  nx_entries_free(e, n);
  return NX_OK;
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
  }
  if (!ok || b.oom || !b.p) {
    nbuf_free(&b);
    return nullptr;
  }
  return reinterpret_cast<char *>(b.p);
}

int nx_vpath_list(nx_sess *s, const nx_settings *st, const char *vp_in, char **json_out) {
  *json_out = nullptr;
  vpath_guard v;
  int rc = vp_parse(vp_in, st, &v.v);
  if (rc != NX_OK) return nx_fail(s, rc, "no such folder");
  json_mut_doc doc;
  yyjson_mut_val *root = doc.d ? yyjson_mut_obj(doc.d) : nullptr;
  yyjson_mut_val *items = doc.d ? yyjson_mut_arr(doc.d) : nullptr;
  if (!root || !items) return nx_fail(s, NX_ENOMEM, "out of memory");
  yyjson_mut_doc_set_root(doc.d, root);
  yyjson_mut_obj_add_strcpy(doc.d, root, "path", vp_in ? vp_in : "");
  rc = v.v.root ? add_exports(s, doc.d, items) : add_folder(s, st, &v.v, doc.d, items);
  if (rc != NX_OK) return rc;
  yyjson_mut_obj_add_val(doc.d, root, "items", items);
  char *text = yyjson_mut_write_opts(doc.d, 0, nullptr, nullptr, nullptr);
  if (!text) return nx_fail(s, NX_ENOMEM, "out of memory");
  *json_out = text;
  return NX_OK;
}

int nx_vpath_stat(nx_sess *s, const nx_settings *st, const char *vp, nx_attr *a, char **exp_out,
                  char **rel_out) {
  if (exp_out) *exp_out = nullptr;
  if (rel_out) *rel_out = nullptr;
  vpath_guard v;
  int rc = vp_parse(vp, st, &v.v);
  if (rc != NX_OK) return nx_fail(s, rc, "no such item");
  if (v.v.root) return nx_fail(s, NX_EISDIR, "the root is not a file");
  heap_guard<char> rel{nx_path_trim(v.v.rel)};
  if (!rel.p) return nx_fail(s, NX_ENOMEM, "out of memory");
  rc = ensure_mount(s, v.v.exp);
  if (rc != NX_OK) return rc;
  nx_fh fh;
  rc = nx_resolve(s, rel.p, &fh, a);
  if (rc != NX_OK) return rc;
  if (exp_out) {
    *exp_out = v.v.exp;
    v.v.exp = nullptr;
  }
  if (rel_out) *rel_out = rel.release();
  return NX_OK;
}
