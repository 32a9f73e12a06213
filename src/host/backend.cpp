// The folder-access backend handed to the host: one static context holding a session
// from open to close, folder listings served page by page from the cached listing (each
// item made when it is first handed out), stat of single items and file locators.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "host/host.h"
#include "kvffa.h"

namespace {

struct fctx {
  int open;
  nx_settings st;
  nx_sess s;
  char *list_path;  // the folder of the cached listing; NULL: none cached
  nx_vfolder list;
  char cursor[32];
  char *stat_name;
  char *stat_path;
  char *stat_loc;
};

// The table of kvnfsc_kvffa_backend and its context, zeroed at load.
fctx g_f;
kvffa_backend g_table;

// A table of kvnfsc_kvffa_backend_new: the table and a context of its own.
struct own_backend {
  kvffa_backend table;
  fctx f;
  own_backend *next;
};
std::mutex g_own_lock;
own_backend *g_own = nullptr; // the tables made and not yet freed

int to_kvffa(int code) {
  switch (code) {
  case NX_OK:
    return KVFFA_OK;
  case NX_ENOENT:
  case NX_ENOTDIR:
    return KVFFA_E_NOTFOUND;
  case NX_EISDIR:
  case NX_EINVAL:
  case NX_EUNSAFE:
    return KVFFA_E_INVALID;
  case NX_EAUTH:
  case NX_EACCES:
  case NX_ERESVPORT:
    return KVFFA_E_ACCESS;
  case NX_ENOTSUP:
    return KVFFA_E_UNSUPPORTED;
  case NX_ECHARSET:
    return KVFFA_E_CONFIG;
  case NX_ENOMEM:
    return KVFFA_E_NOMEM;
  case NX_ECANCELLED:
    return KVFFA_E_CANCELLED;
  default:
    return KVFFA_E_IO;
  }
}

void f_drop_list(fctx *c) {
  nx_vfolder_free(&c->list);
  free(c->list_path);
  c->list_path = nullptr;
}

void drop_stat(fctx *c) {
  free(c->stat_name);
  free(c->stat_path);
  free(c->stat_loc);
  c->stat_name = c->stat_path = c->stat_loc = nullptr;
}

// The path a host passes may be a text handed out earlier (an item's path in the cached
// listing, the last stat's path): what a call replaces is taken out of the context at
// once but freed only when the call returns.
struct list_hold {
  nx_vfolder list{};
  char *path = nullptr;
  ~list_hold() {
    nx_vfolder_free(&list);
    free(path);
  }
  void take(fctx *c) {
    list = c->list;
    path = c->list_path;
    c->list = nx_vfolder{};
    c->list_path = nullptr;
  }
};

struct stat_hold {
  char *name = nullptr, *path = nullptr, *loc = nullptr;
  ~stat_hold() {
    free(name);
    free(path);
    free(loc);
  }
  void take(fctx *c) {
    name = c->stat_name;
    path = c->stat_path;
    loc = c->stat_loc;
    c->stat_name = c->stat_path = c->stat_loc = nullptr;
  }
};

// The pointer the host hands back is not trusted: a context of a table made by
// kvnfsc_kvffa_backend_new and not freed is used as it is, anything else is the single
// table's context.
fctx *ctx_of(void *ctx) {
  std::lock_guard<std::mutex> g(g_own_lock);
  for (own_backend *b = g_own; b; b = b->next)
    if (ctx == &b->f) return &b->f;
  return &g_f;
}

void close_ctx(fctx *c) {
  f_drop_list(c);
  drop_stat(c);
  if (c->open) {
    nx_umount(&c->s);
    nx_sess_free(&c->s);
  }
  c->open = 0;
}

void f_close(void *ctx) {
  close_ctx(ctx_of(ctx));
}

int f_open(void *ctx, const char *cfg) {
  fctx *c = ctx_of(ctx);
  close_ctx(c);
  char err[256];
  if (const int bad = nx_settings_parse(cfg, &c->st, err, sizeof err); bad != NX_OK) {
    nx_log_failed("kvffa open", bad, err);
    return KVFFA_E_CONFIG;
  }
  nx_sess_init(&c->s);
  const int rc = nx_sess_from_settings(&c->s, nx_make_tx(), &c->st);
  if (rc != NX_OK) {
    nx_log_failure(&c->s, "kvffa open", rc);
    nx_sess_free(&c->s);
    return to_kvffa(rc);
  }
  c->open = 1;
  return KVFFA_OK;
}

// Fetches the listing of key into the cache.
int fetch_list(fctx *c, const char *key) {
  nx_vfolder l;
  int rc = nx_vpath_open(&c->s, &c->st, key, &l);
  if (rc != NX_OK) return to_kvffa(nx_log_failure(&c->s, "kvffa list", rc));
  char *kp = nx_strdup(key);
  if (!kp) {
    nx_vfolder_free(&l);
    return KVFFA_E_NOMEM;
  }
  c->list = l;
  c->list_path = kp;
  return KVFFA_OK;
}

// The host's view of one item; its texts point into the cached listing.
void fill_item(kvffa_item *it, const nx_vitem &v) {
  it->fields = 0;
  it->name = nx_vitem_name(&v);
  it->path = nx_vitem_path(&v);
  it->is_folder = v.kind != NX_VI_EMPTY && v.folder ? 1 : 0;
  it->size = -1;
  it->mtime_ms = -1;
  if (v.kind == NX_VI_EMPTY) return;
  if (v.size >= 0) {
    it->size = v.size;
    it->fields |= KVFFA_F_SIZE;
  }
  if (v.has_mtime && v.mtime_ms >= 0) {
    it->mtime_ms = v.mtime_ms;
    it->fields |= KVFFA_F_MTIME;
  }
  if (v.locator) {
    it->locator = v.locator;
    it->fields |= KVFFA_F_LOCATOR;
  }
}

int f_list(void *ctx, const char *path, kvffa_page *pg) {
  fctx *c = ctx_of(ctx);
  const char *key = nx_names_root(path) ? "" : path;
  if (!c->open) return KVFFA_E_NOTOPEN;
  if (!pg || (!pg->items && pg->cap > 0)) return KVFFA_E_INVALID;
  unsigned long start = 0;
  list_hold old;
  if (pg->cursor && *pg->cursor) {
    char *end = nullptr;
    start = strtoul(pg->cursor, &end, 10);
    if (*end != '\0' || !c->list_path || strcmp(c->list_path, key) != 0) old.take(c);
  } else {
    old.take(c);
  }
  if (!c->list_path) {
    // The page's flag ends the fetch's waits as the library-wide one does.
    nx_cancel_scope scope(pg->cancel, true);
    int rc = fetch_list(c, key);
    if (rc != KVFFA_OK) return rc;
  }
  pg->count = 0;
  size_t j = 0;
  for (const size_t n = nx_vfolder_count(&c->list); start < n; start++) {
    if (j == pg->cap) {
      pg->more = 1;
      snprintf(c->cursor, sizeof c->cursor, "%lu", start);
      pg->next_cursor = c->cursor;
      return KVFFA_OK;
    }
    if (pg->cancel && *pg->cancel) return KVFFA_E_CANCELLED;
    const nx_vitem *v = nx_vfolder_item(&c->st, &c->list, start);
    if (!v) return KVFFA_E_NOMEM;
    fill_item(&pg->items[j], *v);
    pg->count = ++j;
  }
  pg->more = 0;
  pg->next_cursor = nullptr;
  return KVFFA_OK;
}

int f_stat(void *ctx, const char *path, kvffa_item *out) {
  fctx *c = ctx_of(ctx);
  if (!c->open) return KVFFA_E_NOTOPEN;
  if (!out) return KVFFA_E_INVALID;
  stat_hold old;
  old.take(c);
  if (nx_names_root(path)) {
    c->stat_name = nx_strdup("");
    c->stat_path = nx_strdup("/");
    if (!c->stat_name || !c->stat_path) {
      drop_stat(c);
      return KVFFA_E_NOMEM;
    }
    out->name = c->stat_name;
    out->path = c->stat_path;
    out->is_folder = 1;
    out->fields = 0;
    out->size = -1;
    out->mtime_ms = -1;
    return KVFFA_OK;
  }
  nx_attr a{};
  char *exp = nullptr, *rel = nullptr;
  int rc = nx_vpath_stat(&c->s, &c->st, path, &a, &exp, &rel);
  if (rc != NX_OK) {
    nx_log_failure(&c->s, "kvffa stat", rc);
    return rc == NX_EISDIR ? KVFFA_E_NOTFOUND : to_kvffa(rc);
  }
  const char *last = nx_base_name(rel);
  c->stat_name = *last ? nx_strdup(last) : export_display(exp);
  c->stat_path = nx_strdup(path);
  if (!c->stat_name || !c->stat_path) {
    drop_stat(c);
    free(exp);
    free(rel);
    return KVFFA_E_NOMEM;
  }
  out->name = c->stat_name;
  out->path = c->stat_path;
  out->is_folder = a.type == NF3DIR ? 1 : 0;
  out->fields = KVFFA_F_MTIME;
  out->mtime_ms = nx_mtime_ms(&a);
  out->size = -1;
  if (a.type != NF3DIR) {
    out->size = static_cast<int64_t>(a.size);
    out->fields |= KVFFA_F_SIZE;
  }
  if (a.type == NF3REG) {
    c->stat_loc = nx_locator(&c->st, exp, rel);
    if (c->stat_loc) {
      out->locator = c->stat_loc;
      out->fields |= KVFFA_F_LOCATOR;
    }
  }
  free(exp);
  free(rel);
  return KVFFA_OK;
}

int f_locator(void *ctx, const char *path, char *out, size_t n) {
  fctx *c = ctx_of(ctx);
  if (!c->open) return KVFFA_E_NOTOPEN;
  if (!out || n == 0) return KVFFA_E_INVALID;
  nx_attr a{};
  char *exp = nullptr, *rel = nullptr;
  int rc = nx_vpath_stat(&c->s, &c->st, path, &a, &exp, &rel);
  if (rc != NX_OK) return to_kvffa(nx_log_failure(&c->s, "kvffa locator", rc));
  char *loc = a.type == NF3DIR ? nullptr : nx_locator(&c->st, exp, rel);
  free(exp);
  free(rel);
  if (a.type == NF3DIR) return KVFFA_E_INVALID;
  if (!loc) return KVFFA_E_NOMEM;
  size_t len = strlen(loc);
  rc = len + 1 > n ? KVFFA_E_INVALID : KVFFA_OK;
  if (rc == KVFFA_OK) memcpy(out, loc, len + 1);
  free(loc);
  return rc;
}

} // namespace

namespace {

void fill_table(kvffa_backend *t, fctx *f) {
  t->struct_size = sizeof(kvffa_backend);
  t->id = "nfs";
  t->capabilities = 2;
  t->ctx = f;
  t->open = f_open;
  t->list = f_list;
  t->stat = f_stat;
  t->locator = f_locator;
  t->close = f_close;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void *kvnfsc_kvffa_backend(void) {
  fill_table(&g_table, &g_f);
  return &g_table;
}

extern "C" __attribute__((visibility("default"))) const kvffa_backend *kvnfsc_kvffa_backend_new(void) {
  auto *b = static_cast<own_backend *>(calloc(1, sizeof(own_backend)));
  if (!b) return nullptr;
  fill_table(&b->table, &b->f);
  std::lock_guard<std::mutex> g(g_own_lock);
  b->next = g_own;
  g_own = b;
  return &b->table;
}

extern "C" __attribute__((visibility("default"))) void kvnfsc_kvffa_backend_free(const kvffa_backend *t) {
  own_backend *b = nullptr;
  {
    std::lock_guard<std::mutex> g(g_own_lock);
    for (own_backend **p = &g_own; *p; p = &(*p)->next) {
      if (&(*p)->table != t) continue;
      b = *p;
      *p = b->next;
      break;
    }
  }
  if (!b) return; // NULL, the single table, or a table not made here
  close_ctx(&b->f);
  free(b);
}
