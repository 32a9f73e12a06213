// Path resolution: splitting and validating relative paths, walking them one LOOKUP at
// a time from the export root (in "auto" sessions through the spellings handed out), and
// the per-session lookup cache of resolved prefixes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "client/client.h"
#include "client/mcache.h"
#include "client/v4.h"

namespace {

struct comps_guard {
  comps c{};
  ~comps_guard() { comps_free(&c); }
};

// Grows a malloc'ed string key by "/" and a component; false when memory runs out.
bool key_append(char **key, size_t *len, const char *comp) {
  size_t cl = strlen(comp);
  auto *k = static_cast<char *>(realloc(*key, *len + 1 + cl + 1));
  if (!k) return false;
  k[*len] = '/';
  memcpy(k + *len + 1, comp, cl + 1);
  *key = k;
  *len += 1 + cl;
  return true;
}

// One LOOKUP of a component in the session's single charset.
[[nodiscard]] int lookup_encoded(nx_sess *s, const nx_fh *dir, const char *comp, nx_fh *out,
                                 nx_attr *a, int *has_attr) {
  size_t rawn = 0;
  heap_guard<char> raw{nx_from_utf8(comp, s->opt.charset, &rawn)};
  if (!raw.p)
    return nx_fail(s, NX_ECHARSET, "a path component is not representable in the server charset");
  return lookup_raw(s, dir, raw.p, rawn, out, a, has_attr);
}

bool ascii_only(const char *p) {
  for (; *p; p++)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

// Lists the folder of component i (its first i components), which records the spellings
// of its names.
[[nodiscard]] int list_folder(nx_sess *s, const comps *c, int i) {
  std::string path;
  for (int k = 0; k < i; k++)
    (path += '/') += c->c[k];
  nx_entry *v = nullptr;
  int n = 0;
  int r = nx_list(s, path.c_str(), &v, &n, nullptr, nullptr);
  nx_entries_free(v, n);
  return r;
}

// One component of an "auto" session: the bytes this session handed the spelling out for;
// else each byte spelling of the text in turn; else the name a listing of the folder
// hands the spelling out for. A name that is not UTF-8 always spells with a character
// outside ASCII, so an ASCII component that missed is not looked for in a listing.
[[nodiscard]] int lookup_spelled(nx_sess *s, const nx_fh *dir, const comps *c, int i, nx_fh *out,
                                 nx_attr *a, int *has_attr) {
  const char *comp = c->c[i];
  nbuf_guard raw;
  int r = NX_ENOENT;
  if (nx_spell_find(s, dir, comp, &raw.b)) {
    r = lookup_raw(s, dir, raw.b.p, raw.b.n, out, a, has_attr);
    if (r != NX_ENOENT) return r;
  }
  nx_spellings sp;
  if (nx_auto_spellings(comp, s->opt.charset, &sp) != 0)
    return nx_fail(s, NX_ENOMEM, "out of memory");
  if (sp.count == 0)
    return nx_fail(s, NX_ECHARSET, "a path component is not representable in the server charset");
  for (int k = 0; k < sp.count && r == NX_ENOENT; k++)
    r = lookup_raw(s, dir, sp.b[k], sp.n[k], out, a, has_attr);
  nx_spellings_free(&sp);
  if (r == NX_ENOENT && !ascii_only(comp)) {
    // When the listing does not know the name either, the call fails as its LOOKUP did.
    char missed[sizeof s->last_err];
    snprintf(missed, sizeof missed, "%s", s->last_err);
    if ((r = list_folder(s, c, i)) != NX_OK) return r;
    if (!nx_spell_find(s, dir, comp, &raw.b)) return nx_fail(s, NX_ENOENT, "%s", missed);
    r = lookup_raw(s, dir, raw.b.p, raw.b.n, out, a, has_attr);
  }
  return r;
}

} // namespace

bool nx_mcache_ensure(nx_sess *s) {
  if (s->mc) return true;
  s->mc = new (std::nothrow) nx_mcache;
  s->own_mc = s->mc != nullptr;
  return s->mc != nullptr;
}

void nx_mcache_release(nx_sess *s) {
  if (s->mc && s->own_mc) {
    cache_clear(s);
    delete s->mc;
  }
  s->mc = nullptr;
  s->own_mc = 0;
}

void cache_clear(nx_sess *s) {
  mc_guard g(s);
  nx_mcache *m = g.m;
  if (!m) return;
  nx_spell_clear(s);
  nx_dc_clear(s);
  for (int i = 0; i < m->ncache; i++)
    free(m->cache[i].path);
  free(m->cache);
  m->cache = nullptr;
  m->ncache = 0;
}

int cache_get(const nx_sess *s, const char *key, nx_fh *fh, nx_attr *a) {
  mc_guard g(s);
  const nx_mcache *m = g.m;
  for (int i = 0; m && i < m->ncache; i++) {
    if (strcmp(m->cache[i].path, key) != 0) continue;
    if (fh) *fh = m->cache[i].fh;
    if (a) *a = m->cache[i].a;
    return 1;
  }
  return 0;
}

void cache_put(nx_sess *s, const char *key, const nx_fh *fh, const nx_attr *a) {
  if (!nx_mcache_ensure(s)) return;
  mc_guard g(s);
  nx_mcache *m = g.m;
  if (!m || m->ncache >= NX_CACHE_MAX) return;
  if (!nx_room(m->cache, m->ncache)) return;
  char *k = nx_strdup(key);
  if (!k) return;
  m->cache[m->ncache] = nx_cache_entry{k, *fh, *a};
  m->ncache++;
}

void cache_drop_below(nx_sess *s, const char *key) {
  mc_guard g(s);
  nx_mcache *m = g.m;
  if (!m) return;
  const size_t kl = strlen(key);
  int k = 0;
  for (int i = 0; i < m->ncache; i++) {
    nx_cache_entry &e = m->cache[i];
    if (strncmp(e.path, key, kl) == 0 && (e.path[kl] == 0 || e.path[kl] == '/')) {
      if (e.a.type == NF3DIR) nx_spell_forget(s, &e.fh);
      free(e.path);
    } else {
      m->cache[k++] = e;
    }
  }
  m->ncache = k;
}

bool nx_names_root(const char *p) {
  return !p || !*p || strcmp(p, "/") == 0;
}

const char *nx_base_name(const char *p) {
  const char *base = p;
  for (const char *q = p; *q; q++)
    if (nx_is_sep(*q) && q[1]) base = q + 1;
  return base;
}

char *nx_path_trim(const char *p) {
  while (nx_is_sep(*p))
    p++;
  size_t n = strlen(p);
  while (n > 0 && nx_is_sep(p[n - 1]))
    n--;
  return nx_strndup(p, n);
}

void comps_free(comps *c) {
  for (int i = 0; i < c->n; i++)
    free(c->c[i]);
  free(c->c);
  c->c = nullptr;
  c->n = 0;
}

int split_path(nx_sess *s, const char *path, comps *out) {
  *out = comps{};
  comps_guard g;
  const char *p = path ? path : "";
  while (*p) {
    while (nx_is_sep(*p))
      p++;
    const char *start = p;
    while (*p && !nx_is_sep(*p))
      p++;
    size_t len = static_cast<size_t>(p - start);
    if (len == 0) continue;
    if (len == 2 && start[0] == '.' && start[1] == '.')
      return nx_fail(s, NX_EUNSAFE, "'..' is not allowed in a path");
    if (len == 1 && start[0] == '.') continue;
    if (nx_cs_auto(s->opt.charset) ? len > NX_MAX_AUTO_COMP_LEN : len > NX_MAX_COMP_LEN)
      return nx_fail(s, NX_EINVAL, "a path component is longer than %zu bytes",
                     nx_cs_auto(s->opt.charset) ? NX_MAX_AUTO_COMP_LEN : NX_MAX_COMP_LEN);
    for (size_t i = 0; i < len; i++) {
      auto ch = static_cast<unsigned char>(start[i]);
      if (ch < 0x20 || ch == 0x7F) return nx_fail(s, NX_EUNSAFE, "control byte in path");
    }
    if (g.c.n >= NX_MAX_COMPS) return nx_fail(s, NX_EINVAL, "path too deep");
    char *copy = nx_strndup(start, len);
    if (!copy) return nx_fail(s, NX_ENOMEM, "out of memory");
    if (!nx_room(g.c.c, g.c.n)) {
      free(copy);
      return nx_fail(s, NX_ENOMEM, "out of memory");
    }
    g.c.c[g.c.n++] = copy;
  }
  *out = g.c;
  g.c = comps{};
  return NX_OK;
}

int lookup_raw(nx_sess *s, const nx_fh *dir, const void *name, size_t n, nx_fh *out, nx_attr *a,
               int *has_attr) {
  if (s->vers == 4) {
    const int r = v4_lookup(s, dir, name, n, out, a);
    *has_attr = r == NX_OK;
    return r;
  }
  nbuf_guard args, rep;
  xenc e{&args.b};
  enc_fh(&e, dir);
  xe_opaque(&e, name, n);
  if (args.b.oom) return nx_fail(s, NX_ENOMEM, "out of memory");
  xdec d;
  uint32_t st = 0;
  int r = nfs_rpc(s, NFS3_LOOKUP, &args.b, &rep.b, &d, &st);
  if (r != NX_OK) return r;
  if (st != NFS3_OK) return nx_fail(s, nx_code_from_nfsstat(st), "LOOKUP: %s", nfsstat_name(st));
  if (!dec_fh(&d, out)) return limit_or_proto(s, &d, "LOOKUP");
  *has_attr = dec_post_attr(&d, a);
  if (!xd_ok(&d)) return limit_or_proto(s, &d, "LOOKUP");
  return NX_OK;
}

namespace {

int resolve_from_root(nx_sess *s, const char *path, nx_fh *out, nx_attr *a) {
  comps_guard cg;
  int r = split_path(s, path, &cg.c);
  if (r != NX_OK) return r;

  nx_fh cur = s->root;
  nx_attr at{};
  if (cg.c.n == 0) {
    if ((r = getattr(s, &cur, &at)) != NX_OK) return r;
  }
  heap_guard<char> key;
  size_t keylen = 0;
  for (int i = 0; i < cg.c.n; i++) {
    const char *comp = cg.c.c[i];
    char *k = key.p;
    bool have_key = key_append(&k, &keylen, comp);
    key.p = k;
    if (!have_key) return nx_fail(s, NX_ENOMEM, "out of memory");
    if (s->opt.use_cache && cache_get(s, k, &cur, &at)) continue;

    nx_fh next{};
    nx_attr na{};
    int has_attr = 0;
    r = nx_cs_auto(s->opt.charset) ? lookup_spelled(s, &cur, &cg.c, i, &next, &na, &has_attr)
                                   : lookup_encoded(s, &cur, comp, &next, &na, &has_attr);
    if (r != NX_OK) return r;
    cur = next;
    if (!has_attr && (r = getattr(s, &cur, &na)) != NX_OK) return r;
    at = na;
    if (i + 1 < cg.c.n && at.type != NF3DIR && at.type != NF3LNK)
      return nx_fail(s, NX_ENOTDIR, "'%s' is not a directory", comp);
    if (s->opt.use_cache) cache_put(s, k, &cur, &at);
  }
  *out = cur;
  if (a) *a = at;
  return NX_OK;
}

// A server that restarted may call the root handle itself stale: the export is mounted
// again for a new one, so that the host need not remount. NX_OK when it was remounted.
int remount_if_root_stale(nx_sess *s) {
  nx_attr at{};
  if (!s->export_path || getattr(s, &s->root, &at) != NX_ESTALE) return NX_ESTALE;
  heap_guard<char> exp(nx_strdup(s->export_path));
  if (!exp.p) return nx_fail(s, NX_ENOMEM, "out of memory");
  nx_log(NX_LOG_WARN, "stale root handle: the export is mounted again");
  return nx_mount(s, exp.p);
}

} // namespace

int nx_resolve(nx_sess *s, const char *path, nx_fh *out, nx_attr *a) {
  if (!s->mounted) return nx_fail(s, NX_ENOTCONN, "no export is mounted");
  const int r = resolve_from_root(s, path, out, a);
  if (r != NX_ESTALE) return r;
  const int m = remount_if_root_stale(s);
  if (m != NX_OK) return m == NX_ESTALE ? r : m;
  return resolve_from_root(s, path, out, a);
}
