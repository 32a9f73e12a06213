// JSON views of the library-wide session: exports, listings, single entries and the
// server's transfer limits, plus the rule that every handed-out string follows.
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

const char *keep_doc(nx_client &c, yyjson_mut_doc *doc, yyjson_mut_val *root, bool ok) {
  return keep(c, write_doc(doc, root, ok));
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

// Entry object of one listed or resolved entry; false when memory ran out.
yyjson_mut_val *entry_obj(yyjson_mut_doc *doc, const nx_entry &e, const char *path, bool *ok) {
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  if (!o) {
    *ok = false;
    return nullptr;
  }
  const nx_attr &a = e.a;
  const bool folder = a.type == NF3DIR;
  bool r = true;
  if (e.name) r &= yyjson_mut_obj_add_strcpy(doc, o, "name", e.name);
  r &= yyjson_mut_obj_add_strcpy(doc, o, "path", path ? path : "");
  r &= yyjson_mut_obj_add_bool(doc, o, "folder", folder);
  r &= yyjson_mut_obj_add_str(doc, o, "kind", nx_kind(a.type));
  r &= yyjson_mut_obj_add_sint(doc, o, "size", folder ? -1 : static_cast<int64_t>(a.size));
  r &= yyjson_mut_obj_add_sint(doc, o, "mtime_ms", nx_mtime_ms(&a));
  r &= yyjson_mut_obj_add_uint(doc, o, "fileid", a.fileid);
  r &= yyjson_mut_obj_add_bool(doc, o, "hidden", e.hidden != 0);
  r &= yyjson_mut_obj_add_uint(doc, o, "mode", a.mode & 0xfffu);
  if (!r) *ok = false;
  return o;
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

yyjson_mut_val *item_obj(const nx_client &c, yyjson_mut_doc *doc, const nx_entry &e, bool *ok) {
  char *path = join_rel(c.list.path, e.name ? e.name : "");
  yyjson_mut_val *o = entry_obj(doc, e, path ? path : "", ok);
  free(path);
  return o;
}

} // namespace

extern "C" {

KVNFSC_API int kvnfsc_exports(void) {
  nx_client &c = lib();
  clear_exports(c);
  const int rc = nx_exports(&c.s, &c.ex, &c.nex);
  return rc ? rc : c.nex;
}

KVNFSC_API const char *kvnfsc_export_json(int i) {
  nx_client &c = lib();
  if (i < 0 || i >= c.nex) return kEmpty;
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return keep(c, nullptr);
  bool ok = true;
  yyjson_mut_val *o = export_obj(doc, c.ex[i], &ok);
  return keep_doc(c, doc, o, ok);
}

KVNFSC_API int kvnfsc_list(const char *relpath) {
  nx_client &c = lib();
  clear_list(c);
  if (!relpath) relpath = "";
  nx_entry *v = nullptr;
  int n = 0, pages = 0, plus = 0;
  const int rc = nx_list(&c.s, relpath, &v, &n, &pages, &plus);
  if (rc) return rc;
  c.list.pages = pages;
  c.list.plus = plus;
  int visible = 0;
  for (int i = 0; i < n; i++) {
    if (v[i].hidden) {
      free(v[i].name);
      free(v[i].raw);
      c.list.hidden++;
    } else {
      v[visible++] = v[i];
    }
  }
  c.list.items = v;
  c.list.n = visible;
  c.list.path = nx_strdup(relpath);
  return visible;
}

KVNFSC_API const char *kvnfsc_item_json(int i) {
  nx_client &c = lib();
  if (i < 0 || i >= c.list.n) return kEmpty;
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return keep(c, nullptr);
  bool ok = true;
  yyjson_mut_val *o = item_obj(c, doc, c.list.items[i], &ok);
  return keep_doc(c, doc, o, ok);
}

KVNFSC_API const char *kvnfsc_list_json(void) {
  nx_client &c = lib();
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return keep(c, nullptr);
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  yyjson_mut_val *items = yyjson_mut_arr(doc);
  bool ok = o && items;
  if (ok) {
    ok &= yyjson_mut_obj_add_strcpy(doc, o, "path", c.list.path ? c.list.path : "");
    for (int i = 0; i < c.list.n && ok; i++) {
      yyjson_mut_val *it = item_obj(c, doc, c.list.items[i], &ok);
      ok = ok && yyjson_mut_arr_append(items, it);
    }
    ok = ok && yyjson_mut_obj_add_val(doc, o, "items", items);
    ok = ok && yyjson_mut_obj_add_sint(doc, o, "hidden", c.list.hidden);
    ok = ok && yyjson_mut_obj_add_sint(doc, o, "pages", c.list.pages);
    ok = ok && yyjson_mut_obj_add_bool(doc, o, "readdirplus", c.list.plus != 0);
  }
  return keep_doc(c, doc, o, ok);
}

KVNFSC_API int kvnfsc_list_hidden_count(void) {
  return lib().list.hidden;
}
KVNFSC_API int kvnfsc_list_pages(void) {
  return lib().list.pages;
}
KVNFSC_API int kvnfsc_list_used_plus(void) {
  return lib().list.plus;
}

KVNFSC_API int kvnfsc_list_invalid_count(const char *charset) {
  nx_client &c = lib();
  const int cs = charset ? nx_charset_id(charset) : c.s.opt.charset;
  if (cs < 0) return nx_fail(&c.s, NX_ECHARSET, "unknown charset");
  int invalid = 0;
  for (int i = 0; i < c.list.n; i++)
    invalid += !nx_name_valid(c.list.items[i].raw, c.list.items[i].rawn, cs);
  return invalid;
}

KVNFSC_API const char *kvnfsc_stat_json(const char *relpath) {
  nx_client &c = lib();
  if (!relpath) relpath = "";
  nx_entry e{};
  nx_fh fh;
  if (nx_resolve(&c.s, relpath, &fh, &e.a)) return kEmpty;
  e.has_attr = 1;
  const char *base = nx_base_name(relpath);
  e.name = nx_strdup(*base ? base : "/");
  if (e.name) {
    for (size_t n = strlen(e.name); n > 1 && nx_is_sep(e.name[n - 1]); n--)
      e.name[n - 1] = 0;
  }
  if (e.a.type == NF3DIR || c.s.opt.hidden_mode == 2) e.hidden = nx_hidden_name(e.name);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) {
    free(e.name);
    return keep(c, nullptr);
  }
  bool ok = true;
  yyjson_mut_val *o = entry_obj(doc, e, relpath, &ok);
  free(e.name);
  return keep_doc(c, doc, o, ok);
}

KVNFSC_API int kvnfsc_legacy_block_size(int rtpref, int wtpref) {
  if (rtpref < 8001 || wtpref < 8001) return 8000;
  if (rtpref > 65336 && wtpref > 65336) return 65336;
  return (rtpref < wtpref ? rtpref : wtpref) - 200;
}

KVNFSC_API const char *kvnfsc_fsinfo_json(void) {
  nx_client &c = lib();
  if (!c.s.mounted) {
    nx_fail(&c.s, NX_ENOTCONN, "not mounted");
    return kEmpty;
  }
  if (!c.s.have_fsinfo && nx_fsinfo(&c.s)) return kEmpty;
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return keep(c, nullptr);
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  bool ok = o != nullptr;
  if (ok) {
    const nx_sess &s = c.s;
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
  return keep_doc(c, doc, o, ok);
}

} // extern "C"
