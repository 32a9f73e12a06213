// Spellings of an "auto" session: the names a listing hands out for one folder, the
// distinct spelling of names that decode alike, and the per-folder record that leads a
// handed-out spelling back to the bytes of its name.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/client.h"
#include "client/mcache.h"

// One name whose spelling is not its own bytes.
struct nx_spell_name {
  char *name;
  char *raw;
  size_t rawn;
};

// The names of one folder, sorted by spelling (strcmp) for a binary search.
struct nx_spell_dir {
  nx_fh dir;
  nx_spell_name *v;
  int n;
};

namespace {

// Folders held at once, and names over all of them; the oldest folder goes first. A
// folder that is forgotten is still resolved by the lookups of each spelling.
constexpr int kMaxDirs = 64;
constexpr long kMaxNames = 500000;

void dir_free(nx_spell_dir *d) {
  for (int i = 0; i < d->n; i++) {
    free(d->v[i].name);
    free(d->v[i].raw);
  }
  free(d->v);
  *d = nx_spell_dir{};
}

bool same_fh(const nx_fh *a, const nx_fh *b) {
  return a->n == b->n && memcmp(a->d, b->d, a->n) == 0;
}

bool spelled_as_bytes(const nx_entry *e) {
  return strlen(e->name) == e->rawn && memcmp(e->name, e->raw, e->rawn) == 0;
}

uint32_t fnv1a(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++)
    h = (h ^ b[i]) * 16777619u;
  return h;
}

// An entry of the folder, with the place of its bytes among its text's spellings.
struct ranked {
  nx_entry *e;
  int rank; // the place of its bytes among the spellings a lookup tries; NX_MAX_SPELLINGS: none
};

int by_name(const void *x, const void *y) {
  return strcmp(static_cast<const ranked *>(x)->e->name, static_cast<const ranked *>(y)->e->name);
}

// Equal names: the bytes a lookup of the text finds first come first, then byte order.
int by_rank(const void *x, const void *y) {
  const auto *a = static_cast<const ranked *>(x);
  const auto *b = static_cast<const ranked *>(y);
  if (a->rank != b->rank) return a->rank < b->rank ? -1 : 1;
  int c = memcmp(a->e->raw, b->e->raw, a->e->rawn < b->e->rawn ? a->e->rawn : b->e->rawn);
  if (c) return c;
  return a->e->rawn < b->e->rawn ? -1 : a->e->rawn > b->e->rawn;
}

[[nodiscard]] int rank_of(nx_sess *s, ranked *r) {
  nx_spellings sp;
  if (nx_auto_spellings(r->e->name, s->opt.charset, &sp) != 0)
    return nx_fail(s, NX_ENOMEM, "out of memory");
  r->rank = NX_MAX_SPELLINGS;
  for (int i = 0; i < sp.count && r->rank == NX_MAX_SPELLINGS; i++)
    if (sp.n[i] == r->e->rawn && memcmp(sp.b[i], r->e->raw, sp.n[i]) == 0) r->rank = i;
  nx_spellings_free(&sp);
  return NX_OK;
}

// Every name after the first of a run of equal names gets its distinct spelling.
[[nodiscard]] int split_run(nx_sess *s, ranked *run, int k) {
  for (int i = 0; i < k; i++) {
    int rc = rank_of(s, &run[i]);
    if (rc != NX_OK) return rc;
  }
  qsort(run, static_cast<size_t>(k), sizeof *run, by_rank);
  for (int i = 1; i < k; i++) {
    nx_entry *e = run[i].e;
    char *d = nx_distinct_spelling(e->name, e->raw, e->rawn);
    if (!d) return nx_fail(s, NX_ENOMEM, "out of memory");
    free(e->name);
    e->name = d;
  }
  return NX_OK;
}

[[nodiscard]] int split_collisions(nx_sess *s, nx_entry *v, int n) {
  heap_guard<ranked> order{static_cast<ranked *>(malloc(static_cast<size_t>(n) * sizeof(ranked)))};
  if (!order.p) return nx_fail(s, NX_ENOMEM, "out of memory");
  for (int i = 0; i < n; i++)
    order.p[i] = ranked{&v[i], NX_MAX_SPELLINGS};
  qsort(order.p, static_cast<size_t>(n), sizeof(ranked), by_name);
  for (int i = 0; i < n;) {
    int k = 1;
    while (i + k < n && strcmp(order.p[i].e->name, order.p[i + k].e->name) == 0)
      k++;
    if (k > 1) {
      int rc = split_run(s, order.p + i, k);
      if (rc != NX_OK) return rc;
    }
    i += k;
  }
  return NX_OK;
}

int by_spelling(const void *x, const void *y) {
  return strcmp(static_cast<const nx_spell_name *>(x)->name,
                static_cast<const nx_spell_name *>(y)->name);
}

// The record of the names of v that are not spelled as their bytes.
[[nodiscard]] int record_of(nx_sess *s, const nx_fh *dir, const nx_entry *v, int n, int count,
                            nx_spell_dir *out) {
  nx_spell_dir d{*dir, nullptr, 0};
  d.v = static_cast<nx_spell_name *>(calloc(static_cast<size_t>(count), sizeof(nx_spell_name)));
  if (!d.v) return nx_fail(s, NX_ENOMEM, "out of memory");
  for (int i = 0; i < n; i++) {
    if (spelled_as_bytes(&v[i])) continue;
    nx_spell_name *m = &d.v[d.n++];
    m->name = nx_strdup(v[i].name);
    m->raw = nx_strndup(v[i].raw, v[i].rawn);
    m->rawn = v[i].rawn;
    if (!m->name || !m->raw) {
      dir_free(&d);
      return nx_fail(s, NX_ENOMEM, "out of memory");
    }
  }
  qsort(d.v, static_cast<size_t>(d.n), sizeof *d.v, by_spelling);
  *out = d;
  return NX_OK;
}

void drop_dir(nx_mcache *m, int i) {
  dir_free(&m->spell[i]);
  memmove(&m->spell[i], &m->spell[i + 1],
          static_cast<size_t>(m->nspell - i - 1) * sizeof(nx_spell_dir));
  m->nspell--;
}

long names_held(const nx_mcache *m) {
  long total = 0;
  for (int i = 0; i < m->nspell; i++)
    total += m->spell[i].n;
  return total;
}

// Replaces the folder's earlier record by d (taking it over), forgetting the oldest
// folders while the bounds need it. Without memory for the caches nothing is kept.
[[nodiscard]] int remember(nx_sess *s, nx_spell_dir *d) {
  (void)nx_mcache_ensure(s); // without it nothing is kept
  mc_guard g(s);
  nx_mcache *m = g.m;
  if (!m) {
    dir_free(d);
    return NX_OK;
  }
  for (int i = 0; i < m->nspell; i++)
    if (same_fh(&m->spell[i].dir, &d->dir)) drop_dir(m, i--);
  if (d->n == 0 || d->n > kMaxNames) {
    dir_free(d);
    return NX_OK;
  }
  while (m->nspell > 0 && (m->nspell >= kMaxDirs || names_held(m) + d->n > kMaxNames))
    drop_dir(m, 0);
  if (!m->spell) {
    m->spell = static_cast<nx_spell_dir *>(calloc(kMaxDirs, sizeof(nx_spell_dir)));
    if (!m->spell) {
      dir_free(d);
      return nx_fail(s, NX_ENOMEM, "out of memory");
    }
  }
  m->spell[m->nspell++] = *d;
  *d = nx_spell_dir{};
  return NX_OK;
}

} // namespace

char *nx_distinct_spelling(const char *name, const void *raw, size_t rawn) {
  const char *dot = strrchr(name, '.');
  size_t stem = dot && dot != name ? static_cast<size_t>(dot - name) : strlen(name);
  size_t len = strlen(name) + 10;
  auto *r = static_cast<char *>(malloc(len));
  if (!r) return nullptr;
  snprintf(r, len, "%.*s~%08X%s", static_cast<int>(stem), name,
           static_cast<unsigned>(fnv1a(raw, rawn)), name + stem);
  return r;
}

int nx_spell_entries(nx_sess *s, const nx_fh *dir, nx_entry *v, int n) {
  if (!nx_cs_auto(s->opt.charset)) return NX_OK;
  int foreign = 0;
  for (int i = 0; i < n; i++)
    foreign += !nx_utf8_valid(v[i].raw, v[i].rawn);
  if (foreign > 0) {
    // Two names decode alike only when at least one of them is not UTF-8.
    int rc = split_collisions(s, v, n);
    if (rc != NX_OK) return rc;
  }
  int count = 0;
  for (int i = 0; i < n; i++)
    count += !spelled_as_bytes(&v[i]);
  nx_spell_dir d{*dir, nullptr, 0};
  if (count > 0) {
    int rc = record_of(s, dir, v, n, count, &d);
    if (rc != NX_OK) return rc;
  }
  return remember(s, &d);
}

int nx_spell_find(const nx_sess *s, const nx_fh *dir, const char *name, nbuf *raw) {
  raw->n = 0;
  mc_guard g(s);
  const nx_mcache *m = g.m;
  for (int i = m ? m->nspell - 1 : -1; i >= 0; i--) {
    const nx_spell_dir *d = &m->spell[i];
    if (!same_fh(&d->dir, dir)) continue;
    nx_spell_name key{const_cast<char *>(name), nullptr, 0};
    const auto *f = static_cast<const nx_spell_name *>(
        bsearch(&key, d->v, static_cast<size_t>(d->n), sizeof *d->v, by_spelling));
    // Copied: the record may give way to another thread's listing once the lock is gone.
    return f && nbuf_put(raw, f->raw, f->rawn) == 0 ? 1 : 0;
  }
  return 0;
}

void nx_spell_clear(nx_sess *s) {
  mc_guard g(s);
  nx_mcache *m = g.m;
  if (!m) return;
  for (int i = 0; i < m->nspell; i++)
    dir_free(&m->spell[i]);
  free(m->spell);
  m->spell = nullptr;
  m->nspell = 0;
}

void nx_spell_forget(nx_sess *s, const nx_fh *dir) {
  mc_guard g(s);
  nx_mcache *m = g.m;
  for (int i = 0; m && i < m->nspell; i++)
    if (same_fh(&m->spell[i].dir, dir)) drop_dir(m, i--);
}
