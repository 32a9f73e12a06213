// Virtual paths ("/export//relative/path") spanning every export of one server: the
// typed listing and the stat of whatever a virtual path names.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/host.h"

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

// Mounts exp unless the session already holds exactly that export.
[[nodiscard]] int ensure_mount(nx_sess *s, const char *exp) {
  if (s->mounted && s->export_path && strcmp(s->export_path, exp) == 0) return NX_OK;
  return nx_mount(s, exp);
}

// Appends an item, taking over its texts; on failure they are freed.
[[nodiscard]] int add_item(nx_sess *s, nx_vlist *l, nx_vitem *it) {
  if (!nx_room(l->v, l->n, l->cap, size_t{16})) {
    nx_vitem_free(it);
    return nx_fail(s, NX_ENOMEM, "out of memory");
  }
  l->v[l->n++] = *it;
  return NX_OK;
}

[[nodiscard]] int add_exports(nx_sess *s, nx_vlist *l) {
  nx_export *ex = nullptr;
  int n = 0;
  int rc = nx_exports(s, &ex, &n);
  for (int i = 0; rc == NX_OK && i < n; i++) {
    const char *path = ex[i].path ? ex[i].path : "/";
    nx_vitem it{};
    it.kind = NX_VI_EXPORT;
    it.name = export_display(path);
    it.path = vp_make(path, "");
    it.folder = 1;
    it.size = -1;
    rc = add_item(s, l, &it);
  }
  nx_exports_free(ex, n);
  return rc;
}

// "folder/name", or the name alone in the export root.
char *rel_join(const char *folder, const char *name) {
  if (!*folder) return nx_strdup(name);
  const size_t cap = strlen(folder) + 1 + strlen(name) + 1;
  auto *r = static_cast<char *>(malloc(cap));
  if (r) snprintf(r, cap, "%s/%s", folder, name);
  return r;
}

// One folder entry (its name is taken over); an entry whose relative path cannot be
// made stays empty.
nx_vitem entry_item(const nx_settings *st, const char *exp, const char *folder, nx_entry *e) {
  nx_vitem it{};
  heap_guard<char> rel{rel_join(folder, e->name ? e->name : "")};
  if (!rel.p) {
    it.kind = NX_VI_EMPTY;
    return it;
  }
  it.kind = NX_VI_ENTRY;
  it.name = e->name;
  e->name = nullptr;
  it.path = vp_make(exp, rel.p);
  it.folder = e->a.type == NF3DIR;
  it.size = it.folder ? -1 : static_cast<int64_t>(e->a.size);
  it.has_mtime = 1;
  it.mtime_ms = nx_mtime_ms(&e->a);
  // A backslash in a name would split it into two segments of the locator, naming
  // another file; such a file cannot be reached through a virtual path either.
  if (e->a.type == NF3REG && !(it.name && strchr(it.name, '\\')))
    it.locator = nx_locator(st, exp, rel.p);
  return it;
}

} // namespace

void nx_vitem_free(nx_vitem *it) {
  free(it->name);
  free(it->path);
  free(it->locator);
  *it = nx_vitem{};
}

void nx_vlist_free(nx_vlist *l) {
  for (size_t i = 0; i < l->n; i++)
    nx_vitem_free(&l->v[i]);
  free(l->v);
  *l = nx_vlist{};
}

int nx_vpath_open(nx_sess *s, const nx_settings *st, const char *vp, nx_vfolder *out) {
  *out = nx_vfolder{};
  vpath_guard v;
  int rc = vp_parse(vp, st, &v.v);
  if (rc != NX_OK) return nx_fail(s, rc, "no such folder");
  if (v.v.root) {
    rc = add_exports(s, &out->exports);
    if (rc != NX_OK) nx_vfolder_free(out);
    return rc;
  }
  heap_guard<char> folder{nx_path_trim(v.v.rel)};
  if (!folder.p) return nx_fail(s, NX_ENOMEM, "out of memory");
  if ((rc = ensure_mount(s, v.v.exp)) != NX_OK) return rc;
  nx_entry *e = nullptr;
  int n = 0;
  if ((rc = nx_list(s, folder.p, &e, &n, nullptr, nullptr)) != NX_OK) return rc;
  size_t visible = 0; // hidden entries are not part of the folder
  for (int i = 0; i < n; i++) {
    if (e[i].hidden) {
      free(e[i].name);
      free(e[i].raw);
    } else {
      e[visible++] = e[i];
    }
  }
  out->e = e;
  out->n = visible;
  out->exp = v.v.exp;
  v.v.exp = nullptr;
  out->folder = folder.release();
  return NX_OK;
}

size_t nx_vfolder_count(const nx_vfolder *f) {
  return f->e ? f->n : f->exports.n;
}

const nx_vitem *nx_vfolder_item(const nx_settings *st, nx_vfolder *f, size_t i) {
  if (!f->e) return i < f->exports.n ? &f->exports.v[i] : nullptr;
  if (i >= f->n) return nullptr;
  const size_t b = i / NX_VFOLDER_BLOCK;
  if (!f->blocks) {
    f->nblocks = (f->n + NX_VFOLDER_BLOCK - 1) / NX_VFOLDER_BLOCK;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the elements are block pointers
    f->blocks = static_cast<nx_vitem **>(calloc(f->nblocks, sizeof(nx_vitem *)));
    if (!f->blocks) return nullptr;
  }
  if (!f->blocks[b]) {
    f->blocks[b] = static_cast<nx_vitem *>(calloc(NX_VFOLDER_BLOCK, sizeof(nx_vitem)));
    if (!f->blocks[b]) return nullptr;
  }
  nx_vitem *it = &f->blocks[b][i % NX_VFOLDER_BLOCK];
  // A folder's items are entries (or empty ones); the zeroed kind marks one not made yet.
  if (it->kind == NX_VI_EXPORT) *it = entry_item(st, f->exp, f->folder, &f->e[i]);
  return it;
}

void nx_vfolder_free(nx_vfolder *f) {
  for (size_t b = 0; b < f->nblocks; b++) {
    if (!f->blocks || !f->blocks[b]) continue;
    for (size_t k = 0; k < NX_VFOLDER_BLOCK; k++)
      nx_vitem_free(&f->blocks[b][k]);
    free(f->blocks[b]);
  }
  free(f->blocks);
  nx_entries_free(f->e, static_cast<int>(f->n));
  nx_vlist_free(&f->exports);
  free(f->exp);
  free(f->folder);
  *f = nx_vfolder{};
}

int nx_vpath_items(nx_sess *s, const nx_settings *st, const char *vp, nx_vlist *out) {
  *out = nx_vlist{};
  nx_vfolder f;
  int rc = nx_vpath_open(s, st, vp, &f);
  if (rc != NX_OK) return rc;
  if (!f.e) {
    *out = f.exports;
    f.exports = nx_vlist{};
  }
  for (size_t i = 0; f.e && rc == NX_OK && i < f.n; i++) {
    nx_vitem it = entry_item(st, f.exp, f.folder, &f.e[i]);
    rc = add_item(s, out, &it);
  }
  nx_vfolder_free(&f);
  if (rc != NX_OK) nx_vlist_free(out);
  return rc;
}

int nx_vpath_list(nx_sess *s, const nx_settings *st, const char *vp, char **json_out) {
  *json_out = nullptr;
  nx_vlist l;
  int rc = nx_vpath_items(s, st, vp, &l);
  if (rc != NX_OK) return rc;
  *json_out = nx_vlist_json(vp, &l);
  nx_vlist_free(&l);
  return *json_out ? NX_OK : nx_fail(s, NX_ENOMEM, "out of memory");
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
