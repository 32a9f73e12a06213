// The settings document: parsing it into nx_settings with every rule and message,
// connecting a session from the parsed record, and kvnfsc_connect_json.
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "api/state.h"
#include "kvnfsc.h"
#include "wire/json.h"

namespace {

// Values a key's rule never sees, because the document cannot mean them as written: a
// string with a NUL inside (the C text would silently end there) and a real number that
// is not a whole 64-bit integer (no key takes a fraction).
enum { VAL_OK, VAL_NUL, VAL_FRACTION };

// A member's value as text: strings as they are, integers and whole reals in decimal,
// booleans as "True"/"False"; null, arrays, objects (and a missing key) give no text.
struct sval {
  const char *p = nullptr;
  char buf[24] = {};
  int bad = VAL_OK;
  sval() = default;
  // An integer's text lives in buf: a copy must point at its own buf, not the source's
  // (member_text returns by value, and copy elision of a named local is not guaranteed).
  sval(const sval &o) : p(o.p == o.buf ? buf : o.p), bad(o.bad) { memcpy(buf, o.buf, sizeof buf); }
  sval &operator=(const sval &) = delete;
};

// 1e3 and 1000.0 are the integer 1000; 2^63 and beyond is no 64-bit integer.
bool whole_real(double d, long long *out) {
  if (!isfinite(d) || d != trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return false;
  *out = static_cast<long long>(d);
  return true;
}

sval member_text(yyjson_val *obj, const char *key) {
  sval v;
  const size_t klen = strlen(key);
  size_t idx, max;
  yyjson_val *k, *val;
  yyjson_obj_foreach(obj, idx, max, k, val) {
    if (yyjson_get_len(k) != klen || memcmp(yyjson_get_str(k), key, klen) != 0) continue;
    // Only the first occurrence counts, whatever its type.
    if (yyjson_is_str(val)) {
      v.p = yyjson_get_str(val);
      if (strlen(v.p) != yyjson_get_len(val)) v.bad = VAL_NUL;
    } else if (yyjson_is_real(val)) {
      long long n = 0;
      if (whole_real(yyjson_get_real(val), &n)) {
        snprintf(v.buf, sizeof v.buf, "%lld", n);
        v.p = v.buf;
      } else {
        v.bad = VAL_FRACTION;
      }
    } else if (yyjson_is_int(val)) {
      snprintf(v.buf, sizeof v.buf, "%" PRId64, yyjson_get_sint(val));
      v.p = v.buf;
    } else if (yyjson_is_bool(val)) {
      v.p = yyjson_get_bool(val) ? "True" : "False";
    }
    return v;
  }
  return v;
}

bool is_empty(const sval &v) {
  return !v.p || !*v.p;
}

// 0 when accepted (or defaulted), -1 when rejected.
int parse_int(const sval &v, int def, int *out) {
  if (is_empty(v)) {
    *out = def;
    return 0;
  }
  const char *s = v.p;
  while (*s == ' ')
    s++;
  char *end = nullptr;
  errno = 0;
  const long long n = strtoll(s, &end, 10);
  if (end == s) return -1;
  while (*end == ' ')
    end++;
  if (*end || errno == ERANGE || n < -2147483647LL || n > 2147483647LL) return -1;
  *out = static_cast<int>(n);
  return 0;
}

bool is_white(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int parse_bool(const sval &v, int def, int *out) {
  if (is_empty(v)) {
    *out = def;
    return 0;
  }
  const char *s = v.p;
  while (is_white(*s))
    s++;
  char t[16];
  size_t n = 0;
  for (; n < 15 && s[n]; n++)
    t[n] = (s[n] >= 'A' && s[n] <= 'Z') ? static_cast<char>(s[n] - 'A' + 'a') : s[n];
  while (n > 0 && is_white(t[n - 1]))
    n--;
  t[n] = 0;
  if (n == 0) {
    *out = def;
    return 0;
  }
  if (!strcmp(t, "true"))
    *out = 1;
  else if (!strcmp(t, "false"))
    *out = 0;
  else
    return -1;
  return 0;
}

// Copies at most cap - 1 bytes and terminates.
void copy_cut(char *dst, size_t cap, const char *src) {
  size_t n = strlen(src);
  if (n > cap - 1) n = cap - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
}

[[gnu::format(printf, 4, 5)]] int fail(char *err, size_t en, int code, const char *fmt, ...) {
  if (err && en) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, en, fmt, ap);
    va_end(ap);
  }
  return code;
}

// A settings key that sets one session option: a True/False switch or an integer in
// [lo, hi], with its default when the key is missing or empty and the message that
// rejects anything else. Checked in this order, after UseSecuePort, before Encoding.
struct option_key {
  const char *key;
  int nx_opts::*field;
  bool is_bool;
  int def, lo, hi;
  const char *rejected;
};

constexpr option_key kOptionKeys[] = {
    {"UseCache", &nx_opts::use_cache, true, 0, 0, 1, "settings: UseCache is not True/False"},
    {"MountPort", &nx_opts::fixed_mount_port, false, 0, 0, 65535,
     "settings: MountPort out of range"},
    {"NFSPort", &nx_opts::fixed_nfs_port, false, 0, 0, 65535, "settings: NFSPort out of range"},
    {"Reconnect", &nx_opts::reconnect, true, 1, 0, 1, "settings: Reconnect is not True/False"},
    {"ReadAhead", &nx_opts::readahead, false, 0, NX_READAHEAD_MIN, NX_READAHEAD_MAX,
     "settings: ReadAhead must be 0 or 65536..33554432"},
    {"DirCache", &nx_opts::dircache, false, 0, NX_DIRCACHE_MIN, NX_DIRCACHE_MAX,
     "settings: DirCache must be 0 or 1000..10000000"},
};

// NX_OK, or the failure that refuses a value no rule may see (VAL_NUL, VAL_FRACTION).
int refused(const sval &v, const char *key, char *err, size_t en) {
  if (v.bad == VAL_NUL)
    return fail(err, en, NX_EINVAL, "settings: %s holds a NUL character (\\u0000)", key);
  if (v.bad == VAL_FRACTION)
    return fail(err, en, NX_EINVAL, "settings: %s is not a whole number within range", key);
  return NX_OK;
}

// The member's text, or the failure for its key (refused() first, then the rule).
#define KV_MEMBER(var, key)                                                                        \
  const sval var = member_text(root, key);                                                         \
  if (int bad_ = refused(var, key, err, en)) return bad_

int parse_option(yyjson_val *root, const option_key &k, nx_opts *o, char *err, size_t en) {
  KV_MEMBER(v, k.key);
  int n = 0;
  const int rc = k.is_bool ? parse_bool(v, k.def, &n) : parse_int(v, k.def, &n);
  // 0 is always accepted: it is every integer option's "off" or "ask the server".
  if (rc != 0 || (n != 0 && (n < k.lo || n > k.hi)))
    return fail(err, en, NX_EINVAL, "%s", k.rejected);
  o->*k.field = n;
  return NX_OK;
}

// NFSVersion: "v3"/"3", "v4"/"4" or "auto"/"0" as the option's 3, 4 or 0; -1 for others.
int nfs_version_of(const char *v) {
  if (!strcmp(v, "v3") || !strcmp(v, "3")) return 3;
  if (!strcmp(v, "v4") || !strcmp(v, "4")) return 4;
  if (!strcmp(v, "auto") || !strcmp(v, "0")) return 0;
  return -1;
}

int parse_fields(yyjson_val *root, nx_settings *st, char *err, size_t en) {
  KV_MEMBER(host, "HostName");
  if (is_empty(host)) return fail(err, en, NX_EINVAL, "settings: HostName is required");
  const char *h = host.p;
  while (*h == ' ')
    h++;
  if (strlen(h) >= sizeof st->host) return fail(err, en, NX_EINVAL, "settings: HostName too long");
  copy_cut(st->host, sizeof st->host, h);
  for (size_t n = strlen(st->host); n > 0 && st->host[n - 1] == ' '; n--)
    st->host[n - 1] = 0;
  st->have_host = 1;

  KV_MEMBER(ver, "NFSVersion");
  copy_cut(st->version, sizeof st->version, is_empty(ver) ? "v3" : ver.p);
  st->opt.nfs_version = nfs_version_of(st->version);
  if (st->opt.nfs_version < 0)
    return fail(err, en, NX_ENOTSUP,
                "NFS version '%s' is not supported: this client speaks NFS v3 and v4.0 "
                "(v3, v4 or auto)",
                st->version);

  KV_MEMBER(path, "Path");
  if (path.p) {
    if (strlen(path.p) > sizeof st->path - 1)
      return fail(err, en, NX_EINVAL, "settings: Path too long");
    copy_cut(st->path, sizeof st->path, path.p);
  }

  KV_MEMBER(uid, "UserID");
  if (parse_int(uid, 0, &st->uid))
    return fail(err, en, NX_EINVAL, "settings: UserID is not an integer");
  KV_MEMBER(gid, "GroupID");
  if (parse_int(gid, 0, &st->gid))
    return fail(err, en, NX_EINVAL, "settings: GroupID is not an integer");
  KV_MEMBER(timeout, "CommandTimeout");
  if (parse_int(timeout, 60000, &st->timeout_ms) || st->timeout_ms <= 0)
    return fail(err, en, NX_EINVAL, "settings: CommandTimeout is not a positive integer");
  KV_MEMBER(secure, "UseSecuePort");
  if (parse_bool(secure, 1, &st->secure))
    return fail(err, en, NX_EINVAL, "settings: UseSecuePort is not True/False");
  for (const option_key &k : kOptionKeys)
    if (int rc = parse_option(root, k, &st->opt, err, en)) return rc;

  KV_MEMBER(enc, "Encoding");
  copy_cut(st->encoding, sizeof st->encoding, is_empty(enc) ? "utf-8" : enc.p);
  st->opt.charset = nx_charset_id(st->encoding);
  if (st->opt.charset < 0)
    return fail(err, en, NX_ECHARSET,
                "settings: unsupported Encoding '%.40s' (utf-8, gbk, big5, latin1, ascii or "
                "a codepage number)",
                st->encoding);
  return NX_OK;
}

#undef KV_MEMBER

} // namespace

int nx_settings_parse(const char *json, nx_settings *st, char *err, size_t en) {
  memset(st, 0, sizeof *st);
  nx_opts_init(&st->opt);
  if (!json) return fail(err, en, NX_EINVAL, "settings: NULL");
  json_doc doc{yyjson_read_opts(const_cast<char *>(json), strlen(json), 0, nullptr, nullptr)};
  if (!doc.d) return fail(err, en, NX_EINVAL, "settings: not JSON");
  yyjson_val *root = yyjson_doc_get_root(doc.d);
  if (!yyjson_is_obj(root)) return fail(err, en, NX_EINVAL, "settings: not an object");
  return parse_fields(root, st, err, en);
}

void nx_settings_opts(const nx_settings *st, nx_opts *o) {
  o->charset = st->opt.charset;
  o->nfs_version = st->opt.nfs_version;
  for (const option_key &k : kOptionKeys)
    o->*k.field = st->opt.*k.field;
}

int nx_sess_from_settings(nx_sess *s, nx_tx *tx, const nx_settings *st) {
  nx_settings_opts(st, &s->opt);
  return nx_sess_open(s, tx, st->host, st->uid, st->gid, st->timeout_ms, st->secure);
}

