// JSON views of the library-wide session: exports, listings, single entries and the
// server's transfer limits, plus the rule that every handed-out string follows.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "api/state.h"
#include "api/views.h"
#include "kvnfsc.h"

namespace api {

char *write_doc(yyjson_mut_doc *doc, yyjson_mut_val *root, bool ok) {
  char *out = nullptr;
  if (ok && root) {
    yyjson_mut_doc_set_root(doc, root);
    out = yyjson_mut_write_opts(doc, 0, nullptr, nullptr, nullptr);
  }
  yyjson_mut_doc_free(doc);
  return out;
}

const char *keep_doc(call &k, yyjson_mut_doc *doc, yyjson_mut_val *root, bool ok) {
  return k.keep(write_doc(doc, root, ok));
}

yyjson_mut_val *export_obj(yyjson_mut_doc *doc, const nx_export &x, bool *ok) {
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  yyjson_mut_val *groups = yyjson_mut_arr(doc);
  if (!o || !groups) {
    *ok = false;
    return nullptr;
  }
  bool r = yyjson_mut_obj_add_strcpy(doc, o, "path", x.path ? x.path : "");
  for (int i = 0; i < x.ngroups; i++)
    r &= yyjson_mut_arr_add_strcpy(doc, groups, x.groups[i] ? x.groups[i] : "");
  r &= yyjson_mut_obj_add_val(doc, o, "groups", groups);
  if (!r) *ok = false;
  return o;
}

} // namespace api

using namespace api;

namespace {

// JSON text written straight into a buffer, for the views as large as a whole listing:
// the text the JSON library writes for the same values (compact, raw UTF-8, "/" as it
// is, quotes, backslashes and control characters escaped as it escapes them), without a
// document of every value beside the text. Text that is not valid UTF-8, like memory
// running out, fails the whole result.
class jtext {
public:
  jtext() = default;
  jtext(const jtext &) = delete;
  jtext &operator=(const jtext &) = delete;
  ~jtext() { nbuf_free(&b_); }

  void raw(const char *t) { ok_ = ok_ && nbuf_puts(&b_, t) == 0; }
  void str(const char *t) {
    static const char hex[] = "0123456789ABCDEF";
    const size_t n = strlen(t);
    ok_ = ok_ && nx_utf8_valid(t, n) && nbuf_reserve(&b_, b_.n + n + 3) == 0;
    raw("\"");
    const char *run = t; // bytes written as they are, up to the next escaped one
    for (const char *p = t;; p++) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      ok_ = ok_ && nbuf_put(&b_, run, static_cast<size_t>(p - run)) == 0;
      if (!c) break;
      run = p + 1;
      const char *esc = c == '"'    ? "\\\""
                        : c == '\\' ? "\\\\"
                        : c == '\b' ? "\\b"
                        : c == '\f' ? "\\f"
                        : c == '\n' ? "\\n"
                        : c == '\r' ? "\\r"
                        : c == '\t' ? "\\t"
                                    : nullptr;
      if (esc) {
        raw(esc);
      } else {
        const char u[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0};
        raw(u);
      }
    }
    raw("\"");
  }
  void i64(int64_t v) {
    char t[24];
    snprintf(t, sizeof t, "%lld", static_cast<long long>(v));
    raw(t);
  }
  void u64(uint64_t v) {
    char t[24];
    snprintf(t, sizeof t, "%llu", static_cast<unsigned long long>(v));
    raw(t);
  }
  void boolean(bool v) { raw(v ? "true" : "false"); }
  // The text, cut to its size, or NULL when anything failed.
  char *take() {
    if (!ok_ || !b_.p) return nullptr;
    if (b_.cap > b_.n + 1) (void)nx_resize(b_.p, b_.n + 1);
    auto *r = reinterpret_cast<char *>(b_.p);
    nbuf_init(&b_);
    return r;
  }

private:
  nbuf b_{};
  bool ok_ = true;
};

// Entry object of one listed or resolved entry, keys in their fixed order.
void entry_text(jtext &j, const nx_entry &e, const char *path) {
  const nx_attr &a = e.a;
  const bool folder = a.type == NF3DIR;
  j.raw("{");
  if (e.name) {
    j.raw("\"name\":");
    j.str(e.name);
    j.raw(",");
  }
  j.raw("\"path\":");
  j.str(path ? path : "");
  j.raw(",\"folder\":");
  j.boolean(folder);
  j.raw(",\"kind\":");
  j.str(nx_kind(a.type));
  j.raw(",\"size\":");
  j.i64(folder ? -1 : static_cast<int64_t>(a.size));
  j.raw(",\"mtime_ms\":");
  j.i64(nx_mtime_ms(&a));
  j.raw(",\"fileid\":");
  j.u64(a.fileid);
  j.raw(",\"hidden\":");
  j.boolean(e.hidden != 0);
  j.raw(",\"mode\":");
  j.u64(a.mode & 0xfffu);
  j.raw("}");
}

// Path of a listed entry from the export root: dir without leading separators, every
// backslash turned to "/", trailing slashes dropped, then "/" and the name.
char *join_rel(const char *dir, const char *name) {
  const size_t dn = dir ? strlen(dir) : 0;
  const size_t nn = strlen(name);
  char *out = static_cast<char *>(malloc(dn + nn + 2));
  if (!out) return nullptr;
  size_t k = 0;
  if (dir) {
    const char *p = dir;
    while (nx_is_sep(*p))
      p++;
    for (; *p; p++)
      out[k++] = *p == '\\' ? '/' : *p;
    while (k > 0 && out[k - 1] == '/')
      k--;
    if (k > 0) out[k++] = '/';
  }
  memcpy(out + k, name, nn + 1);
  return out;
}

void item_text(const nx_listing &l, jtext &j, const nx_entry &e) {
  char *path = join_rel(l.path, e.name ? e.name : "");
  entry_text(j, e, path ? path : "");
  free(path);
}

// Visible entry i of the stored listing (below its count), copied or lent; a lent one's
// texts stay the folder's.
nx_entry list_item(const nx_listing &l, int i) {
  if (!l.lent) return l.items[i];
  nx_entry e;
  nx_dc_entry(l.lent, l.vis ? l.vis[i] : i, &e);
  return e;
}

// The stored listing from a lent folder: its visible entries under the session's hidden
// mode, as an index when any are hidden. Only the names that may be hidden are looked at.
// False when memory runs out.
bool store_lent(nx_listing &l, int mode, nx_dc_dir *d) {
  l.lent = d;
  const int n = nx_dc_count(d);
  const int *dotted = nullptr;
  const int nd = nx_dc_dotted(d, &dotted);
  int visible = 0, next = 0; // next: the first entry not yet given its place
  for (int k = 0; k < nd; k++) {
    const int i = dotted[k];
    if (!(mode == 2 || (mode == 1 && nx_dc_type(d, i) == NF3DIR))) continue;
    if (!l.vis) {
      l.vis = static_cast<int *>(malloc(static_cast<size_t>(n) * sizeof(int)));
      if (!l.vis) return false;
    }
    for (; next < i; next++)
      l.vis[visible++] = next;
    next = i + 1;
    l.hidden++;
  }
  if (l.vis)
    for (; next < n; next++)
      l.vis[visible++] = next;
  l.n = l.vis ? visible : n;
  return true;
}

// How many names of the thread's listing pass `test` in charset (NULL: the session's).
template <typename T> int count_names(nx_client *c, const char *fn, const char *charset, T test) {
  call k(c, fn);
  if (!k) return NX_EINVAL;
  const nx_listing &l = k.t().list;
  const int cs = charset ? nx_charset_id(charset) : k.s()->opt.charset;
  if (cs < 0) return k.done(k.fail(NX_ECHARSET, "unknown charset"));
  int count = 0;
  for (int i = 0; i < l.n; i++) {
    const nx_entry e = list_item(l, i);
    count += test(e.raw, e.rawn, cs) != 0;
  }
  return k.done(count);
}

int exports_impl(nx_client *c, const char *fn) {
  call k(c, fn);
  if (!k) return NX_EINVAL;
  nx_tstate &t = k.t();
  clear_exports(t);
  const int rc = nx_exports(k.s(), &t.ex, &t.nex);
  return k.done(rc ? rc : t.nex);
}

const char *export_json_impl(nx_client *c, const char *fn, int i) {
  call k(c, fn);
  if (!k) return kEmpty;
  const nx_tstate &t = k.t();
  if (i < 0 || i >= t.nex) return k.done_str(kEmpty);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return k.done_str(k.keep(nullptr));
  bool ok = true;
  yyjson_mut_val *o = export_obj(doc, t.ex[i], &ok);
  return k.done_str(keep_doc(k, doc, o, ok));
}

int list_impl(nx_client *c, const char *fn, const char *relpath) {
  call k(c, fn);
  if (!k) return NX_EINVAL;
  nx_listing &l = k.t().list;
  nx_sess *s = k.s();
  clear_list(l);
  if (!relpath) relpath = "";
  nx_entry *v = nullptr;
  nx_dc_dir *lent = nullptr;
  int n = 0, pages = 0, plus = 0;
  // A folder the directory cache serves is handed out as it is kept, not copied.
  const int rc = nx_list_lent(s, relpath, &lent, &v, &n, &pages, &plus);
  if (rc) return k.done(rc);
  l.pages = pages;
  l.plus = plus;
  if (lent) {
    l.path = nx_strdup(relpath);
    if (!store_lent(l, s->opt.hidden_mode, lent) || !l.path) {
      clear_list(l);
      return k.done(k.fail(NX_ENOMEM, "out of memory"));
    }
    return k.done(l.n);
  }
  int visible = 0;
  for (int i = 0; i < n; i++) {
    if (v[i].hidden) {
      free(v[i].name);
      free(v[i].raw);
      l.hidden++;
    } else {
      v[visible++] = v[i];
    }
  }
  l.items = v;
  l.n = visible;
  l.path = nx_strdup(relpath);
  return k.done(visible);
}

const char *item_json_impl(nx_client *c, const char *fn, int i) {
  call k(c, fn);
  if (!k) return kEmpty;
  const nx_listing &l = k.t().list;
  if (i < 0 || i >= l.n) return k.done_str(kEmpty);
  jtext j;
  item_text(l, j, list_item(l, i));
  return k.done_str(k.keep(j.take()));
}

// Written item by item into the text: a large listing's JSON takes about the size of
// the text, not a document of all its values as well.
const char *list_json_impl(nx_client *c, const char *fn) {
  call k(c, fn);
  if (!k) return kEmpty;
  const nx_listing &l = k.t().list;
  jtext j;
  j.raw("{\"path\":");
  j.str(l.path ? l.path : "");
  j.raw(",\"items\":[");
  for (int i = 0; i < l.n; i++) {
    if (i) j.raw(",");
    item_text(l, j, list_item(l, i));
  }
  j.raw("],\"hidden\":");
  j.i64(l.hidden);
  j.raw(",\"pages\":");
  j.i64(l.pages);
  j.raw(",\"readdirplus\":");
  j.boolean(l.plus != 0);
  j.raw("}");
  return k.done_str(k.keep(j.take()));
}

// One figure of the thread's listing.
int listing_figure(nx_client *c, const char *fn, int nx_listing::*field) {
  call k(c, fn);
  return k ? k.t().list.*field : 0;
}

int list_hidden_count_impl(nx_client *c, const char *fn) {
  return listing_figure(c, fn, &nx_listing::hidden);
}
int list_pages_impl(nx_client *c, const char *fn) {
  return listing_figure(c, fn, &nx_listing::pages);
}
int list_used_plus_impl(nx_client *c, const char *fn) {
  return listing_figure(c, fn, &nx_listing::plus);
}

int list_invalid_count_impl(nx_client *c, const char *fn, const char *charset) {
  return count_names(c, fn, charset, [](const char *raw, size_t n, int cs) {
    return !nx_name_valid(raw, n, cs);
  });
}

int list_plausible_count_impl(nx_client *c, const char *fn, const char *charset) {
  return count_names(c, fn, charset, nx_name_plausible);
}

const char *stat_json_impl(nx_client *c, const char *fn, const char *relpath) {
  call k(c, fn);
  if (!k) return kEmpty;
  nx_sess *s = k.s();
  if (!relpath) relpath = "";
  nx_entry e{};
  nx_fh fh;
  // A name of a folder listed within the last seconds takes the attributes it was
  // listed with.
  const bool listed = s->opt.dircache > 0 && nx_dc_stat(s, relpath, &e.a);
  if (!listed && nx_resolve(s, relpath, &fh, &e.a)) return k.done_str(kEmpty);
  e.has_attr = 1;
  const char *base = nx_base_name(relpath);
  e.name = nx_strdup(*base ? base : "/");
  if (e.name) {
    for (size_t n = strlen(e.name); n > 1 && nx_is_sep(e.name[n - 1]); n--)
      e.name[n - 1] = 0;
  }
  if (e.a.type == NF3DIR || s->opt.hidden_mode == 2) e.hidden = nx_hidden_name(e.name);
  jtext j;
  entry_text(j, e, relpath);
  free(e.name);
  return k.done_str(k.keep(j.take()));
}

const char *fsinfo_json_impl(nx_client *c, const char *fn) {
  call k(c, fn);
  if (!k) return kEmpty;
  nx_sess *sp = k.s();
  if (!sp->mounted) {
    (void)k.fail(NX_ENOTCONN, "not mounted");
    return k.done_str(kEmpty);
  }
  if (!sp->have_fsinfo && nx_fsinfo(sp)) return k.done_str(kEmpty);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return k.done_str(k.keep(nullptr));
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  bool ok = o != nullptr;
  if (ok) {
    const nx_sess &s = *sp;
    ok &= yyjson_mut_obj_add_uint(doc, o, "rtmax", s.rtmax);
    ok &= yyjson_mut_obj_add_uint(doc, o, "rtpref", s.rtpref);
    ok &= yyjson_mut_obj_add_uint(doc, o, "rtmult", s.rtmult);
    ok &= yyjson_mut_obj_add_uint(doc, o, "wtmax", s.wtmax);
    ok &= yyjson_mut_obj_add_uint(doc, o, "wtpref", s.wtpref);
    ok &= yyjson_mut_obj_add_uint(doc, o, "dtpref", s.dtpref);
    ok &= yyjson_mut_obj_add_uint(doc, o, "maxfilesize", s.maxfilesize);
    ok &= yyjson_mut_obj_add_uint(doc, o, "properties", s.fsprops);
    ok &= yyjson_mut_obj_add_uint(doc, o, "rsize", nx_rsize(&s));
    ok &= yyjson_mut_obj_add_sint(doc, o, "pipeline", s.opt.pipeline);
    ok &= yyjson_mut_obj_add_sint(
        doc, o, "legacy_block",
        kvnfsc_legacy_block_size(static_cast<int>(s.rtpref), static_cast<int>(s.wtpref)));
    ok &= yyjson_mut_obj_add_sint(doc, o, "mount_port", s.mount_port);
    ok &= yyjson_mut_obj_add_sint(doc, o, "nfs_port", s.nfs_port);
    ok &= yyjson_mut_obj_add_bool(doc, o, "secure_port_fell_back", s.tx && s.tx->secure_fell_back);
  }
  return k.done_str(keep_doc(k, doc, o, ok));
}

} // namespace

KV_TWIN0(int, exports)
KV_TWIN(const char *, export_json, (int i), (i))
KV_TWIN(int, list, (const char *relpath), (relpath))
KV_TWIN(const char *, item_json, (int i), (i))
KV_TWIN0(const char *, list_json)
KV_TWIN0(int, list_hidden_count)
KV_TWIN0(int, list_pages)
KV_TWIN0(int, list_used_plus)
KV_TWIN(int, list_invalid_count, (const char *charset), (charset))
KV_TWIN(int, list_plausible_count, (const char *charset), (charset))
KV_TWIN(const char *, stat_json, (const char *relpath), (relpath))
KV_TWIN0(const char *, fsinfo_json)

extern "C" KVNFSC_API int kvnfsc_legacy_block_size(int rtpref, int wtpref) {
  if (rtpref < 8001 || wtpref < 8001) return 8000;
  if (rtpref > 65336 && wtpref > 65336) return 65336;
  return (rtpref < wtpref ? rtpref : wtpref) - 200;
}
