// The directory cache: folders kept whole as they were listed (every entry, hidden ones
// too), each with the change attributes it had (over v4 its change attribute too), used
// again only when a fresh look at the folder shows them unchanged; bounded by entries over all
// folders, least recently used first to go.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "client/client.h"
#include "client/mcache.h"

namespace {

// One kept entry. Its name, bytes and handle live in the folder's pool: the name, a NUL,
// the bytes, a NUL, the handle at its own length (as a listing's entry keeps it).
struct dc_ent {
  size_t off;
  uint16_t namen, rawn;
  uint8_t has_attr, has_fh, fhn;
  nx_attr a;
};

} // namespace

struct nx_dc_dir {
  nx_fh fh;
  char *key; // the folder's path from the export root as the lookup cache spells it
  nx_dir_stamp st; // the folder's attributes (and change) it was listed with
  dc_ent *v; // sorted by name (strcmp), as the listing was
  int n;
  char *pool;
  size_t pooln;
  int pages, plus;
  int64_t fetched_ms; // when the listing started (nx_now_ms)
  uint64_t used;      // the tick of its last use
  int refs; // the cache's hold and each listing lent out (nx_dc_lend); changed atomically
  int *dotted;        // entries whose names the hidden modes may hide, in order
  int ndotted;
};

struct nx_dc {
  nx_dc_dir **d;
  int n, cap;
  int64_t entries;
  uint64_t tick;
};

namespace {

void dir_free(nx_dc_dir *d) {
  free(d->key); // NOLINT(clang-analyzer-unix.Malloc): see drop_dir
  free(d->dotted);
  free(d->v);
  free(d->pool);
  *d = nx_dc_dir{};
}

bool same_fh(const nx_fh *a, const nx_fh *b) {
  return a->n == b->n && memcmp(a->d, b->d, a->n) == 0;
}

// mtime, ctime and size compared in full, and the change attribute where the folder was
// listed with one: a folder whose change moved is a changed folder, whatever its times say
// (a server's coarse timestamps, or times set back), and so is one that no longer has it.
bool same_change(const nx_dir_stamp *kept, const nx_dir_stamp *now) {
  const nx_attr *a = &kept->a, *b = &now->a;
  if (kept->has_change && (!now->has_change || kept->change != now->change)) return false;
  return a->mtime_s == b->mtime_s && a->mtime_ns == b->mtime_ns && a->ctime_s == b->ctime_s &&
         a->ctime_ns == b->ctime_ns && a->size == b->size;
}

int64_t wall_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int64_t stamp_ms(uint32_t sec, uint32_t nsec) {
  return static_cast<int64_t>(sec) * 1000 + nsec / 1000000;
}

// Whether the folder changed so lately that another change could share its timestamps.
// The server's time is taken as the host's clock, or as the folder's own access or
// change time where that is later (a server whose clock runs ahead).
bool too_recent(const nx_attr *a) {
  int64_t now = wall_ms();
  now = std::max(now, stamp_ms(a->atime_s, a->atime_ns));
  now = std::max(now, stamp_ms(a->ctime_s, a->ctime_ns));
  const int64_t changed =
      std::max(stamp_ms(a->mtime_s, a->mtime_ns), stamp_ms(a->ctime_s, a->ctime_ns));
  return changed + NX_DC_TICK_MS > now;
}

const char *ent_name(const nx_dc_dir *d, const dc_ent *e) {
  return d->pool + e->off;
}

const char *ent_raw(const nx_dc_dir *d, const dc_ent *e) {
  return d->pool + e->off + e->namen + 1;
}

const unsigned char *ent_fh(const nx_dc_dir *d, const dc_ent *e) {
  return reinterpret_cast<const unsigned char *>(ent_raw(d, e) + e->rawn + 1);
}

int find_dir(const nx_dc *c, const nx_fh *fh) {
  for (int i = 0; c && c->d && i < c->n; i++)
    if (same_fh(&c->d[i]->fh, fh)) return i;
  return -1;
}

int find_key(const nx_dc *c, const char *key) {
  for (int i = 0; c && c->d && i < c->n; i++)
    if (strcmp(c->d[i]->key, key) == 0) return i;
  return -1;
}

// The last folder takes the place of the one that goes. (The analyzer loses track of the
// move and of i < n: it reports the moved folder as freed and d as possibly NULL.)
void drop_dir(nx_dc *c, int i) {
  if (!c->d || i < 0 || i >= c->n) return;
  nx_dc_dir *gone = c->d[i];
  c->n--;
  c->d[i] = c->d[c->n];
  c->d[c->n] = nullptr;
  c->entries -= gone->n;
  nx_dc_release(gone);
}

// Drops least recently used folders until `room` more entries fit under the bound.
void make_room(nx_dc *c, int64_t bound, int64_t room) {
  while (c->n > 0 && c->entries + room > bound) {
    int lru = 0;
    for (int i = 1; i < c->n; i++)
      if (c->d[i]->used < c->d[lru]->used) lru = i;
    drop_dir(c, lru);
  }
}

// The entry named `name` in a folder's sorted entries, or NULL.
const dc_ent *find_name(const nx_dc_dir *d, const char *name) {
  int lo = 0, hi = d->n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const int c = strcmp(ent_name(d, &d->v[mid]), name);
    if (c == 0) return &d->v[mid];
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// The index of `name` in sorted entries, or -1.
int find_entry(const nx_entry *v, int n, const char *name) {
  int lo = 0, hi = n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const int c = strcmp(v[mid].name, name);
    if (c == 0) return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

// split_path without recording its failure in the session: a path that listed or
// resolved fine splits again, so only memory can fail it, and then nothing is cached.
bool split_quiet(nx_sess *s, const char *path, comps *out) {
  const int code = s->last_code;
  const int64_t fails = s->nfails;
  char err[sizeof s->last_err];
  memcpy(err, s->last_err, sizeof err);
  const bool ok = split_path(s, path, out) == NX_OK;
  s->last_code = code;
  s->nfails = fails;
  memcpy(s->last_err, err, sizeof err);
  return ok;
}

// The key the lookup cache gives the first k components: "/" before each; "" for none.
char *join_key(const comps *c, int k) {
  size_t len = 1;
  for (int i = 0; i < k; i++)
    len += 1 + strlen(c->c[i]);
  auto *key = static_cast<char *>(malloc(len));
  if (!key) return nullptr;
  size_t at = 0;
  for (int i = 0; i < k; i++) {
    key[at++] = '/';
    const size_t cl = strlen(c->c[i]);
    memcpy(key + at, c->c[i], cl);
    at += cl;
  }
  key[at] = 0;
  return key;
}

struct comps_hold {
  comps c{};
  ~comps_hold() { comps_free(&c); }
};

char *path_key(nx_sess *s, const char *path) {
  comps_hold h;
  return split_quiet(s, path, &h.c) ? join_key(&h.c, h.c.n) : nullptr;
}

// The lookup-cache entries and spellings below the folder `key` whose names its new
// listing no longer holds (or holds with another handle) go.
// Runs with the caches locked (nx_dc_keep).
void prune_below(nx_sess *s, nx_mcache *m, const char *key, const nx_entry *v, int n,
                 const nx_dc_dir *old) {
  const size_t kl = strlen(key);
  for (int i = 0; i < m->ncache;) {
    const char *p = m->cache[i].path;
    if (strncmp(p, key, kl) != 0 || p[kl] != '/') {
      i++;
      continue;
    }
    const char *name = p + kl + 1;
    const char *end = strchr(name, '/');
    const size_t nl = end ? static_cast<size_t>(end - name) : strlen(name);
    heap_guard<char> first{nx_strndup(name, nl)};
    if (!first.p) return;
    const int at = find_entry(v, n, first.p);
    const bool held = at >= 0 && (!v[at].has_fh || end || nx_fh_same(v[at].fh, m->cache[i].fh));
    if (held) {
      i++;
      continue;
    }
    heap_guard<char> child{nx_strndup(p, kl + 1 + nl)};
    if (!child.p) return;
    const int before = m->ncache;
    cache_drop_below(s, child.p);
    if (m->ncache == before) i++; // nothing matched: move on rather than loop
  }
  if (!old) return;
  for (int i = 0; i < old->n; i++) {
    const dc_ent *e = &old->v[i];
    if (!e->has_fh || e->a.type != NF3DIR) continue;
    const int at = find_entry(v, n, ent_name(old, e));
    nx_fh fh{};
    memcpy(fh.d, ent_fh(old, e), e->fhn);
    fh.n = e->fhn;
    if (at < 0 || (v[at].has_fh && !nx_fh_same(v[at].fh, fh))) nx_spell_forget(s, &fh);
  }
}

// The kept form of a listing, in one pool for all its names. False when memory runs out.
bool make_dir(const char *key, const nx_fh *dir, const nx_dir_stamp *a, const nx_entry *v, int n,
              nx_dc_dir *out) {
  nx_dc_dir d{};
  d.fh = *dir;
  d.st = *a;
  d.key = nx_strdup(key);
  size_t pooln = 0;
  for (int i = 0; i < n; i++)
    pooln += strlen(v[i].name) + 1 + v[i].rawn + 1 + (v[i].has_fh ? v[i].fh.n : 0);
  d.v = static_cast<dc_ent *>(malloc((n ? static_cast<size_t>(n) : 1) * sizeof(dc_ent)));
  d.pool = static_cast<char *>(malloc(pooln ? pooln : 1));
  if (!d.key || !d.v || !d.pool) {
    dir_free(&d);
    return false;
  }
  size_t at = 0;
  for (int i = 0; i < n; i++) {
    const nx_entry &e = v[i];
    const size_t namen = strlen(e.name);
    dc_ent &k = d.v[i];
    k.off = at;
    k.namen = static_cast<uint16_t>(namen);
    k.rawn = static_cast<uint16_t>(e.rawn);
    k.has_attr = static_cast<uint8_t>(e.has_attr != 0);
    k.has_fh = static_cast<uint8_t>(e.has_fh != 0);
    k.fhn = static_cast<uint8_t>(e.has_fh ? e.fh.n : 0);
    k.a = e.a;
    memcpy(d.pool + at, e.name, namen + 1);
    at += namen + 1;
    memcpy(d.pool + at, e.raw, e.rawn);
    d.pool[at + e.rawn] = 0;
    at += e.rawn + 1;
    if (k.fhn) memcpy(d.pool + at, e.fh.d, k.fhn);
    at += k.fhn;
  }
  d.n = n;
  d.pooln = pooln;
  for (int i = 0; i < n; i++) {
    if (!nx_hidden_name(v[i].name)) continue;
    if (!nx_room(d.dotted, d.ndotted)) {
      dir_free(&d);
      return false;
    }
    d.dotted[d.ndotted++] = i;
  }
  *out = d;
  return true;
}

// Names longer than a kept entry's lengths can say are not kept (no listing makes them).
bool fits(const nx_entry *v, int n) {
  for (int i = 0; i < n; i++)
    if (strlen(v[i].name) > UINT16_MAX || v[i].rawn > UINT16_MAX || v[i].fh.n > UINT8_MAX)
      return false;
  return true;
}

} // namespace

void nx_dc_release(nx_dc_dir *d) {
  // A lent folder is released by its borrower's thread, the cache's hold under its lock.
  if (!d || __atomic_sub_fetch(&d->refs, 1, __ATOMIC_ACQ_REL) > 0) return;
  dir_free(d);
  free(d);
}

nx_dc_dir *nx_dc_lend(nx_sess *s, const nx_fh *dir, const nx_dir_stamp *now) {
  mc_guard g(s);
  nx_dc *c = g.m ? g.m->dc : nullptr;
  const int i = c ? find_dir(c, dir) : -1;
  if (i < 0 || !same_change(&c->d[i]->st, now)) return nullptr;
  c->d[i]->used = ++c->tick;
  __atomic_add_fetch(&c->d[i]->refs, 1, __ATOMIC_ACQ_REL);
  return c->d[i];
}

int nx_dc_dotted(const nx_dc_dir *d, const int **idx) {
  *idx = d->dotted;
  return d->ndotted;
}

uint32_t nx_dc_type(const nx_dc_dir *d, int i) {
  return d->v[i].a.type;
}

int nx_dc_count(const nx_dc_dir *d) {
  return d->n;
}

void nx_dc_listing(const nx_dc_dir *d, int *pages, int *plus) {
  *pages = d->pages;
  *plus = d->plus;
}

void nx_dc_entry(const nx_dc_dir *d, int i, nx_entry *e) {
  const dc_ent &k = d->v[i];
  *e = nx_entry{};
  e->name = const_cast<char *>(ent_name(d, &k));
  e->raw = const_cast<char *>(ent_raw(d, &k));
  e->rawn = k.rawn;
  e->has_attr = k.has_attr;
  e->a = k.a;
  e->has_fh = k.has_fh;
  e->fh = nx_fh_ref{ent_fh(d, &k), k.fhn};
}

int nx_dc_has(const nx_sess *s, const nx_fh *dir) {
  mc_guard g(s);
  return find_dir(g.m ? g.m->dc : nullptr, dir) >= 0;
}

int nx_dc_take(nx_sess *s, const nx_fh *dir, const nx_dir_stamp *now, nx_entry **out, int *n,
               int *pages, int *plus) {
  *out = nullptr;
  *n = 0;
  mc_guard g(s);
  nx_dc *c = g.m ? g.m->dc : nullptr;
  const int i = c ? find_dir(c, dir) : -1;
  if (i < 0) return 0;
  const nx_dc_dir &d = *c->d[i];
  if (!same_change(&d.st, now)) return 0; // kept for nx_dc_keep's pruning, replaced there
  auto *v = static_cast<nx_entry *>(calloc(d.n ? static_cast<size_t>(d.n) : 1, sizeof(nx_entry)));
  if (!v) return nx_fail(s, NX_ENOMEM, "out of memory");
  for (int k = 0; k < d.n; k++) {
    const dc_ent &e = d.v[k];
    nx_entry &o = v[k];
    o.name = nx_strndup(ent_name(&d, &e), e.namen);
    o.raw = static_cast<char *>(malloc(e.rawn + 1u + e.fhn));
    if (!o.name || !o.raw) {
      nx_entries_free(v, k + 1);
      return nx_fail(s, NX_ENOMEM, "out of memory");
    }
    memcpy(o.raw, ent_raw(&d, &e), e.rawn + 1u + e.fhn);
    o.rawn = e.rawn;
    o.has_attr = e.has_attr;
    o.a = e.a;
    o.has_fh = e.has_fh;
    o.fh = nx_fh_ref{reinterpret_cast<unsigned char *>(o.raw) + e.rawn + 1, e.fhn};
  }
  c->d[i]->used = ++c->tick;
  *out = v;
  *n = d.n;
  if (pages) *pages = d.pages;
  if (plus) *plus = d.plus;
  return 1;
}

void nx_dc_keep(nx_sess *s, const char *path, const nx_fh *dir, const nx_dir_stamp *a, bool stable,
                const nx_entry *v, int n, int pages, int plus, int64_t fetched_ms) {
  heap_guard<char> key{path_key(s, path)};
  if (!key.p || !nx_mcache_ensure(s)) return;
  mc_guard g(s);
  nx_mcache *m = g.m;
  if (!m) return;
  if (!m->dc) {
    m->dc = static_cast<nx_dc *>(calloc(1, sizeof(nx_dc)));
    if (!m->dc) return;
  }
  nx_dc *c = m->dc;
  const int old = find_dir(c, dir);
  prune_below(s, m, key.p, v, n, old >= 0 ? c->d[old] : nullptr);
  if (old >= 0) drop_dir(c, old);
  // The same path may have named another folder before (removed and made again).
  const int same_path = find_key(c, key.p);
  if (same_path >= 0) drop_dir(c, same_path);

  const int64_t bound = s->opt.dircache;
  if (!stable || too_recent(&a->a) || n > bound || !fits(v, n)) return;
  make_room(c, bound, n);
  if (!nx_room(c->d, c->n, c->cap, 8)) return;
  auto *d = static_cast<nx_dc_dir *>(calloc(1, sizeof(nx_dc_dir)));
  if (!d) return;
  if (!make_dir(key.p, dir, a, v, n, d)) {
    free(d);
    return;
  }
  d->pages = pages;
  d->plus = plus;
  d->fetched_ms = fetched_ms;
  d->used = ++c->tick;
  d->refs = 1;
  c->d[c->n++] = d;
  c->entries += n;
}

int nx_dc_stat(nx_sess *s, const char *path, nx_attr *a) {
  if (!path) return 0;
  comps_hold h;
  if (!split_quiet(s, path, &h.c) || h.c.n == 0) return 0;
  mc_guard g(s);
  const nx_dc *c = g.m ? g.m->dc : nullptr;
  if (!c || c->n == 0) return 0;
  heap_guard<char> key{join_key(&h.c, h.c.n - 1)};
  if (!key.p) return 0;
  const int i = find_key(c, key.p);
  if (i < 0 || nx_now_ms() - c->d[i]->fetched_ms >= NX_DC_ATTR_MS) return 0;
  const dc_ent *e = find_name(c->d[i], h.c.c[h.c.n - 1]);
  if (!e || !e->has_attr) return 0;
  *a = e->a;
  return 1;
}

void nx_dc_trim(nx_sess *s) {
  mc_guard g(s);
  if (!g.m || !g.m->dc) return;
  if (s->opt.dircache == 0) {
    nx_dc_clear(s);
    return;
  }
  make_room(g.m->dc, s->opt.dircache, 0);
}

void nx_dc_clear(nx_sess *s) {
  mc_guard g(s);
  nx_dc *c = g.m ? g.m->dc : nullptr;
  if (!c) return;
  for (int i = 0; i < c->n; i++)
    nx_dc_release(c->d[i]);
  free(c->d);
  free(c);
  g.m->dc = nullptr;
}

nx_dc_usage nx_dc_used(const nx_sess *s) {
  nx_dc_usage u{};
  mc_guard g(s);
  const nx_dc *c = g.m ? g.m->dc : nullptr;
  if (!c) return u;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the array holds pointers to the folders
  u.bytes = static_cast<int64_t>(sizeof(nx_dc) + static_cast<size_t>(c->cap) * sizeof(nx_dc_dir *));
  for (int i = 0; i < c->n; i++) {
    const nx_dc_dir &d = *c->d[i];
    u.folders++;
    u.bytes +=
        static_cast<int64_t>(sizeof(nx_dc_dir) + static_cast<size_t>(d.ndotted) * sizeof(int));
    u.entries += d.n;
    u.name_bytes += static_cast<int64_t>(d.pooln);
    u.bytes += static_cast<int64_t>(strlen(d.key) + 1 + d.pooln +
                                    static_cast<size_t>(d.n) * sizeof(dc_ent));
  }
  return u;
}
