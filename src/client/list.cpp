// Directory listing: READDIRPLUS (or READDIR once the server turned it down) paged by
// cookie and verifier, completion of entries that came without attributes, byte-order
// sort and hidden-name marking.
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "client/client.h"
#include "client/v4.h"

namespace {

constexpr uint32_t kPlusDirCount = 32768;
constexpr uint32_t kPlusMaxCount = 262144;
constexpr uint32_t kDirCount = 65536;
constexpr size_t kMaxName = 1020;
constexpr int kMaxPageEntries = 100000;
constexpr int kMaxEntries = 2000000;
constexpr int kMaxPages = 1000000;
constexpr int kFirstCap = 64;
constexpr int kDoubleUpTo = 65536; // entries; growth by 1/32 beyond

void entry_free(nx_entry *e) {
  free(e->name);
  free(e->raw);
  e->name = nullptr;
  e->raw = nullptr;
}

} // namespace

bool nx_entry_set_raw(nx_entry *e, const void *name, size_t n, const nx_fh *fh) {
  free(e->raw);
  e->rawn = 0;
  e->has_fh = 0;
  e->fh = nx_fh_ref{};
  const uint32_t fhn = fh ? fh->n : 0;
  e->raw = static_cast<char *>(malloc(n + 1 + fhn));
  if (!e->raw) return false;
  if (n) memcpy(e->raw, name, n);
  e->raw[n] = 0;
  e->rawn = n;
  if (fh) {
    if (fhn) memcpy(e->raw + n + 1, fh->d, fhn);
    e->has_fh = 1;
    e->fh = nx_fh_ref{reinterpret_cast<unsigned char *>(e->raw) + n + 1, fhn};
  }
  return true;
}

bool nx_entry_set_fh(nx_entry *e, const nx_fh *fh) {
  auto *raw = static_cast<char *>(realloc(e->raw, e->rawn + 1 + fh->n));
  if (!raw) return false;
  e->raw = raw;
  if (fh->n) memcpy(raw + e->rawn + 1, fh->d, fh->n);
  e->has_fh = 1;
  e->fh = nx_fh_ref{reinterpret_cast<unsigned char *>(raw) + e->rawn + 1, fh->n};
  return true;
}

namespace {

// The growing array of one listing; frees whatever it still holds when it goes.
struct elist {
  nx_entry *v = nullptr;
  int n = 0;
  int cap = 0;

  elist() = default;
  elist(const elist &) = delete;
  elist &operator=(const elist &) = delete;
  ~elist() { clear(); }

  void clear() {
    nx_entries_free(v, n);
    v = nullptr;
    n = cap = 0;
  }
  // Gives the unused slots back; the array stays as it is when that fails.
  void shrink() {
    if (n == 0 || n == cap) return;
    if (nx_resize(v, static_cast<size_t>(n))) cap = n;
  }
  // Hands the array over to the caller.
  nx_entry *release() {
    nx_entry *r = v;
    v = nullptr;
    n = cap = 0;
    return r;
  }
};

// The cookies this pass has sent, as an open-addressing hash set. Cookies are opaque and
// need not grow, so progress means only this: no page may hand back a cookie the pass
// already asked from, or the next page would repeat an earlier one and the listing would
// never end. One slot per page, not per entry, keeps it small next to the entries.
class cookie_set {
public:
  cookie_set() = default;
  cookie_set(const cookie_set &) = delete;
  cookie_set &operator=(const cookie_set &) = delete;
  ~cookie_set() { free(v_); }

  void clear() {
    free(v_);
    v_ = nullptr;
    n_ = cap_ = 0;
    has_zero_ = false;
  }
  bool has(uint64_t c) const {
    if (c == 0) return has_zero_;
    for (size_t i = slot(c);; i = (i + 1) & (cap_ - 1)) {
      if (!cap_ || v_[i] == 0) return false;
      if (v_[i] == c) return true;
    }
  }
  // false when the set cannot grow.
  [[nodiscard]] bool add(uint64_t c) {
    if (c == 0) {
      has_zero_ = true;
      return true;
    }
    if ((n_ + 1) * 2 > cap_ && !grow()) return false;
    size_t i = slot(c);
    while (v_[i] != 0 && v_[i] != c)
      i = (i + 1) & (cap_ - 1);
    if (v_[i] == 0) n_++;
    v_[i] = c;
    return true;
  }

private:
  size_t slot(uint64_t c) const { return cap_ ? (c * 0x9E3779B97F4A7C15ull >> 32) & (cap_ - 1) : 0; }
  bool grow() {
    size_t cap = cap_ ? cap_ * 2 : 64;
    auto *v = static_cast<uint64_t *>(calloc(cap, sizeof(uint64_t)));
    if (!v) return false;
    uint64_t *old = v_;
    size_t old_cap = cap_;
    v_ = v;
    cap_ = cap;
    n_ = 0;
    for (size_t i = 0; i < old_cap; i++)
      if (old[i]) (void)add(old[i]);
    free(old);
    return true;
  }

  uint64_t *v_ = nullptr; // 0 marks a free slot; cookie 0 is kept in has_zero_
  size_t n_ = 0, cap_ = 0;
  bool has_zero_ = false;
};

// The capacity after a full array of n: doubling while the array is small, then by a
// thirty-second, so that a large folder's array never has more than about 3 % of its
// slots unused (growing a large block moves its pages; it does not copy them).
int next_cap(int n) {
  if (n < kDoubleUpTo) return n ? n * 2 : kFirstCap;
  return n + n / 32;
}

// Appends e, taking over its strings; on failure they are freed.
[[nodiscard]] int elist_add(nx_sess *s, elist *l, nx_entry *e) {
  if (l->n == l->cap) {
    const int cap = next_cap(l->n);
    if (!nx_resize(l->v, static_cast<size_t>(cap))) {
      entry_free(e);
      return nx_fail(s, NX_ENOMEM, "out of memory");
    }
    l->cap = cap;
  }
  // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage): grown above to at least n + 1
  l->v[l->n++] = *e;
  return NX_OK;
}

// The UTF-8 form of a name. Bytes 0x01 to 0x7F stand for themselves in every server
// charset, so a name made only of them is copied without going through the converter.
char *utf8_name(const unsigned char *p, size_t n, int charset) {
  for (size_t i = 0; i < n; i++)
    if (p[i] == 0 || p[i] >= 0x80) return nx_to_utf8(p, n, charset);
  auto *r = static_cast<char *>(malloc(n + 1));
  if (!r) return nullptr;
  memcpy(r, p, n);
  r[n] = 0;
  return r;
}

bool skipped_name(const unsigned char *p, size_t n) {
  if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return true;
  return memchr(p, '/', n) != nullptr || memchr(p, 0, n) != nullptr;
}

// READDIR/READDIRPLUS arguments: dir fh, cookie, 8-byte verifier, then the counts.
void enc_readdir(xenc *e, const nx_fh *dir, bool plus, uint64_t cookie,
                 const unsigned char verf[8]) {
  enc_fh(e, dir);
  xe_u64(e, cookie);
  xe_opaque_fixed(e, verf, 8);
  if (plus) {
    xe_u32(e, kPlusDirCount);
    xe_u32(e, kPlusMaxCount);
  } else {
    xe_u32(e, kDirCount);
  }
}

// What the pages of one listing said of their folder: the attributes each carried, and
// whether every page carried the same change attributes (mtime, ctime, size, and over v4
// the change attribute).
struct dir_seen {
  nx_dir_stamp st{};
  bool any = false;
  bool stable = true;

  void page(bool has, const nx_dir_stamp &ps) {
    if (!has) {
      stable = false;
      return;
    }
    const nx_attr &a = st.a, &pa = ps.a;
    if (any && (pa.mtime_s != a.mtime_s || pa.mtime_ns != a.mtime_ns || pa.ctime_s != a.ctime_s ||
                pa.ctime_ns != a.ctime_ns || pa.size != a.size || ps.has_change != st.has_change ||
                ps.change != st.change))
      stable = false;
    st = ps;
    any = true;
  }
  void page(bool has, const nx_attr &pa) { page(has, nx_dir_stamp{pa, 0, 0}); }
};

// A v4 page's entries added to the listing as READDIRPLUS's are (they carry attributes
// and handles), with the same cookie and name checks.
struct page4 {
  nx_sess *s;
  cookie_set *sent;
  elist *l;
  int decoded = 0;
};

int add_entry4(void *ctx, uint64_t cookie, const unsigned char *name, size_t namen,
               const v4_attrs &at) {
  auto *p = static_cast<page4 *>(ctx);
  nx_sess *s = p->s;
  if (p->sent->has(cookie))
    return nx_fail(s, NX_EPROTO,
                   "READDIR: the server sent cookie %" PRIu64 " again; the listing would never end",
                   cookie);
  p->decoded++;
  if (skipped_name(name, namen)) return NX_OK;
  nx_entry ent{};
  ent.has_attr = at.rdattr_error == 0 && at.has_type;
  if (ent.has_attr) ent.a = at.a;
  ent.a.fileid = at.a.fileid;
  const bool has_fh = at.has_fh && at.rdattr_error == 0;
  const bool raw_ok = nx_entry_set_raw(&ent, name, namen, has_fh ? &at.fh : nullptr);
  ent.name = utf8_name(name, namen, s->opt.charset);
  if (!raw_ok || !ent.name) {
    entry_free(&ent);
    return nx_fail(s, NX_ENOMEM, "out of memory");
  }
  if (p->l->n >= kMaxEntries) {
    entry_free(&ent);
    return nx_fail(s, NX_ELIMIT, "directory has more than %d entries", kMaxEntries);
  }
  return elist_add(s, p->l, &ent);
}

// One READDIR page over v4, the folder's attributes from the same COMPOUND.
[[nodiscard]] int readdir_page4(nx_sess *s, const nx_fh *dir, uint64_t *cookie,
                                unsigned char verf[8], cookie_set *sent, elist *l, int *eof,
                                int *decoded, dir_seen *seen) {
  *decoded = 0;
  if (!sent->add(*cookie)) return nx_fail(s, NX_ENOMEM, "out of memory");
  page4 p{s, sent, l};
  v4_dir_sink sink{&p, add_entry4};
  v4_attrs da;
  const int rc = v4_readdir_page(s, dir, cookie, verf, &sink, eof, &da);
  if (rc != NX_OK) return rc;
  seen->page(true, nx_dir_stamp{da.a, da.change, da.has_change ? 1 : 0});
  *decoded = p.decoded;
  return NX_OK;
}

// One page into l. *decoded counts every entry of the page, skipped ones included.
[[nodiscard]] int readdir_page(nx_sess *s, const nx_fh *dir, bool plus, uint64_t *cookie,
                               unsigned char verf[8], cookie_set *sent, elist *l, int *eof,
                               int *decoded, dir_seen *seen) {
  if (s->vers == 4) return readdir_page4(s, dir, cookie, verf, sent, l, eof, decoded, seen);
  const char *label = plus ? "READDIRPLUS" : "READDIR";
  *eof = 0;
  *decoded = 0;

  nbuf_guard args, rep;
  xenc e{&args.b};
  enc_readdir(&e, dir, plus, *cookie, verf);
  if (args.b.oom) return nx_fail(s, NX_ENOMEM, "out of memory");
  xdec d;
  uint32_t st = 0;
  if (!sent->add(*cookie)) return nx_fail(s, NX_ENOMEM, "out of memory");
  int rc = nfs_rpc(s, plus ? NFS3_READDIRPLUS : NFS3_READDIR, &args.b, &rep.b, &d, &st);
  if (rc != NX_OK) return rc;

  nx_attr dir_attr{};
  const bool has_dir_attr = dec_post_attr(&d, &dir_attr) != 0;
  if (st == NFS3ERR_BAD_COOKIE)
    return nx_fail(s, NX_EPROTO, "directory changed while listing (NFS3ERR_BAD_COOKIE)");
  if (st != NFS3_OK) return nx_fail(s, nx_code_from_nfsstat(st), "%s: %s", label, nfsstat_name(st));

  if (const unsigned char *v = xd_opaque_fixed(&d, 8)) memcpy(verf, v, 8);
  seen->page(has_dir_attr && xd_ok(&d), dir_attr);

  int n = 0;
  for (;;) {
    int more = xd_bool(&d);
    if (!xd_ok(&d) || !more) break;
    nx_entry ent{};
    uint64_t fileid = xd_u64(&d);
    size_t namen = 0;
    const unsigned char *name = xd_opaque(&d, &namen, kMaxName);
    if (!xd_ok(&d)) break; // a further read would turn an over-long name into "malformed"
    uint64_t next = xd_u64(&d);
    if (xd_ok(&d)) {
      if (sent->has(next))
        return nx_fail(s, NX_EPROTO,
                       "%s: the server sent cookie %" PRIu64
                       " again; the listing would never end",
                       label, next);
      *cookie = next;
    }
    nx_fh efh{};
    bool has_fh = false;
    if (plus) {
      ent.has_attr = dec_post_attr(&d, &ent.a);
      has_fh = dec_post_fh(&d, &efh) != 0;
    }
    if (!xd_ok(&d)) break;
    if (n == kMaxPageEntries) {
      d.err = 2;
      break;
    }
    n++;
    if (skipped_name(name, namen)) continue;
    if (!ent.has_attr) ent.a.fileid = fileid;

    const bool raw_ok = nx_entry_set_raw(&ent, name, namen, has_fh ? &efh : nullptr);
    ent.name = utf8_name(name, namen, s->opt.charset);
    if (!raw_ok || !ent.name) {
      entry_free(&ent);
      return nx_fail(s, NX_ENOMEM, "out of memory");
    }
    if (l->n >= kMaxEntries) {
      entry_free(&ent);
      return nx_fail(s, NX_ELIMIT, "directory has more than %d entries", kMaxEntries);
    }
    rc = elist_add(s, l, &ent);
    if (rc != NX_OK) return rc;
  }
  if (xd_ok(&d)) *eof = xd_bool(&d);
  if (!xd_ok(&d)) return limit_or_proto(s, &d, label);
  *decoded = n;
  return NX_OK;
}

// LOOKUP (and GETATTR when the LOOKUP carried no attributes) for every entry a page left
// without attributes. An entry that vanished meanwhile stays without them.
[[nodiscard]] int complete(nx_sess *s, const nx_fh *dir, elist *l) {
  for (int i = 0; i < l->n; i++) {
    nx_entry *e = &l->v[i];
    if (e->has_attr) continue;
    nx_fh fh;
    nx_attr a{};
    int has_attr = 0;
    int rc = lookup_raw(s, dir, e->raw, e->rawn, &fh, &a, &has_attr);
    if (rc == NX_ENOENT) continue;
    if (rc != NX_OK) return rc;
    if (!has_attr) {
      rc = getattr(s, &fh, &a);
      if (rc != NX_OK) return rc;
    }
    if (!nx_entry_set_fh(e, &fh)) return nx_fail(s, NX_ENOMEM, "out of memory");
    e->a = a;
    e->has_attr = 1;
  }
  return NX_OK;
}

// Drops entries still without attributes, keeping the order of the rest.
void drop_incomplete(elist *l) {
  int k = 0;
  for (int i = 0; i < l->n; i++) {
    if (l->v[i].has_attr)
      l->v[k++] = l->v[i];
    else
      entry_free(&l->v[i]);
  }
  l->n = k;
}

// Byte order of the UTF-8 names (strcmp); equal names end in no particular order. The
// entries are sorted where they stand: a folder's array is by far the largest block of a
// listing, and sorting through keys or a merge buffer would need another block beside it.
void sort_by_name(nx_entry *v, int n) {
  // The analyzer loses track of drop_incomplete moving the kept entries up and reports a
  // dropped entry's freed name as compared here.
  // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
  std::sort(v, v + n, [](const nx_entry &a, const nx_entry &b) { return strcmp(a.name, b.name) < 0; });
}

void mark_hidden(int mode, nx_entry *v, int n) {
  for (int i = 0; i < n; i++) {
    bool eligible = mode == 2 || (mode == 1 && v[i].a.type == NF3DIR);
    v[i].hidden = eligible && nx_hidden_name(v[i].name);
  }
}

} // namespace

int nx_hidden_name(const char *name) {
  return name && (name[0] == '$' || name[0] == '.' || name[0] == '@');
}

void nx_entries_free(nx_entry *v, int n) {
  if (!v) return;
  for (int i = 0; i < n; i++)
    entry_free(&v[i]);
  free(v);
}

namespace {

// The held listing of the folder when a GETATTR shows it unchanged (over v3 the root's
// attributes came from one already, in the resolve; over v4 the resolve's carry no change
// attribute, and the root is not resolved for this: then `known` is false, and *da is
// filled in whether the folder is held or not). 1 when served; 0 with *dir and *da renewed
// when it must be listed; or a recorded code.
[[nodiscard]] int from_cache(nx_sess *s, const char *path, bool known, nx_fh *dir, nx_attr *da,
                             dir_seen *seen, nx_dc_dir **lent, nx_entry **v, int *n, int *pages,
                             int *plus) {
  if (known && !nx_dc_has(s, dir)) return 0;
  nx_dir_stamp now{*da, 0, 0};
  int rc = nx_names_root(path) && s->vers != 4 ? NX_OK : nx_dir_stamp_get(s, dir, &now);
  if (rc == NX_ESTALE) {
    // A stale folder handle: every cache goes, and the path is walked again.
    cache_clear(s);
    rc = nx_resolve(s, path, dir, da);
    return rc != NX_OK ? rc : 0;
  }
  if (rc != NX_OK) return rc;
  *da = now.a;
  if (lent) {
    *lent = nx_dc_lend(s, dir, &now);
    rc = *lent ? 1 : 0;
  } else {
    rc = nx_dc_take(s, dir, &now, v, n, pages, plus);
  }
  if (rc == 0) seen->page(true, now);
  return rc;
}

// Both listings; lent NULL: every entry copied.
int list_folder(nx_sess *s, const char *path, nx_dc_dir **lent, nx_entry **out, int *n,
                int *pages, int *used_plus) {
  *out = nullptr;
  *n = 0;
  if (lent) *lent = nullptr;
  const bool caching = s->opt.dircache > 0;
  nx_fh dir;
  nx_attr da{};
  // A held root over v4 is looked at once, by from_cache's GETATTR.
  const bool held_root4 =
      caching && s->vers == 4 && s->mounted && nx_names_root(path) && nx_dc_has(s, &s->root);
  int rc = NX_OK;
  if (held_root4)
    dir = s->root;
  else
    rc = nx_resolve(s, path, &dir, &da);
  if (rc != NX_OK) return rc;

  elist l;
  dir_seen seen;
  bool plus = false;
  int npages = 0;
  if (caching) {
    int cached_plus = 0;
    rc =
        from_cache(s, path, !held_root4, &dir, &da, &seen, lent, &l.v, &l.n, &npages, &cached_plus);
    if (rc < 0) return rc;
    if (rc == 1 && lent) {
      *n = nx_dc_count(*lent);
      nx_dc_listing(*lent, &npages, &cached_plus);
      if (pages) *pages = npages;
      if (used_plus) *used_plus = cached_plus;
      return NX_OK;
    }
    if (rc == 1) {
      l.cap = l.n;
      mark_hidden(s->opt.hidden_mode, l.v, l.n);
      *n = l.n;
      *out = l.release();
      if (pages) *pages = npages;
      if (used_plus) *used_plus = cached_plus;
      return NX_OK;
    }
  }
  const int64_t started = nx_now_ms();

  cookie_set sent;
  bool stale_used = false;
  for (bool pass_done = false; !pass_done;) {
    if (da.type != NF3DIR) return nx_fail(s, NX_ENOTDIR, "not a directory");
    plus = !s->no_plus;
    uint64_t cookie = 0;
    unsigned char verf[8] = {};
    npages = 0;
    sent.clear();
    bool restart = false;
    for (;;) {
      int eof = 0, decoded = 0;
      rc = readdir_page(s, &dir, plus, &cookie, verf, &sent, &l, &eof, &decoded, &seen);
      if (rc != NX_OK) {
        if (npages == 0 && rc == NX_ENOTSUP && plus) {
          // The server does without READDIRPLUS: this listing and the session's later
          // ones go on with READDIR, asking for the first page again.
          s->no_plus = 1;
          plus = false;
          sent.clear();
          continue;
        }
        if (rc == NX_ESTALE && !stale_used) {
          cache_clear(s);
          l.clear();
          seen = dir_seen{};
          rc = nx_resolve(s, path, &dir, &da);
          if (rc != NX_OK) return rc;
          stale_used = true;
          restart = true;
          break;
        }
        return rc;
      }
      if (decoded == 0 && !eof)
        return nx_fail(s, NX_EPROTO, "server returned an empty page without EOF");
      if (npages >= kMaxPages) return nx_fail(s, NX_ELIMIT, "too many READDIR pages");
      npages++;
      if (eof) break;
    }
    pass_done = !restart;
  }

  rc = complete(s, &dir, &l);
  if (rc != NX_OK) return rc;
  drop_incomplete(&l);
  l.shrink();
  rc = nx_spell_entries(s, &dir, l.v, l.n);
  if (rc != NX_OK) return rc;
  if (l.n >= 2) sort_by_name(l.v, l.n);
  if (caching)
    nx_dc_keep(s, path, &dir, &seen.st, seen.any && seen.stable, l.v, l.n, npages, plus ? 1 : 0,
               started);
  mark_hidden(s->opt.hidden_mode, l.v, l.n);

  *n = l.n;
  *out = l.release();
  if (pages) *pages = npages;
  if (used_plus) *used_plus = plus ? 1 : 0;
  return NX_OK;
}

} // namespace

int nx_list(nx_sess *s, const char *path, nx_entry **out, int *n, int *pages, int *used_plus) {
  return list_folder(s, path, nullptr, out, n, pages, used_plus);
}

int nx_list_lent(nx_sess *s, const char *path, nx_dc_dir **lent, nx_entry **out, int *n,
                 int *pages, int *used_plus) {
  return list_folder(s, path, lent, out, n, pages, used_plus);
}
