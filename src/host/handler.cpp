// The runtime handler handed to the host: a constant table whose operations each build
// a session over the host's I/O table, do one piece of work (validate, list, stream
// URL) and answer with JSON text delivered whole into the host's buffer, or not at all.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <yyjson.h>

#include "host/host.h"
#include "kvrch.h"
#include "wire/json.h"

namespace {

// An operation passes the settings text through h_setup to get a connected session, asks that
// session one question, releases it and writes a JSON object through put_out. Failures go through
// put_err for the text and to_kvrch for the code, so the host gets both from one call. Error text
// is read out of the session, so it has to be delivered before nx_sess_free. The identifier
// counter below is the only state kept between calls.
uint64_t g_guid_n; // identifiers made so far

// Several internal codes share one host code, and a code without a case, such as NX_ENOMEM, is
// reported as KVRCH_E_NETWORK. A new NX_ code needs a case here unless that answer suits it.
int to_kvrch(int code) {
  switch (code) {
  case NX_OK:
    return KVRCH_OK;
  case NX_ECHARSET:
  case NX_EINVAL:
  case NX_ENOTSUP:
    return KVRCH_E_CONFIG;
  case NX_EUNSAFE:
  case NX_EISDIR:
  case NX_ENOTDIR:
  case NX_ENOENT:
    return KVRCH_E_NOTFOUND;
  case NX_ELIMIT:
  case NX_EPROTO:
    return KVRCH_E_PROTOCOL;
  case NX_ERESVPORT:
  case NX_EACCES:
  case NX_EAUTH:
    return KVRCH_E_AUTH;
  default:
    return KVRCH_E_NETWORK;
  }
}

// Whole text and its NUL, or nothing.
int put_out(const char *text, char *out, int cap) {
  // The NUL counts towards cap: "{}" needs 3 bytes, so cap 2 is refused and out stays untouched.
  if (!out || cap <= 0 || strlen(text) + 1 > static_cast<size_t>(cap)) return KVRCH_E_BUFFER;
  memcpy(out, text, strlen(text) + 1);
  return KVRCH_OK;
}

// The outcome of put_out is dropped because the caller returns its own code; with a buffer too
// small the host gets that code and no text.
void put_err(const char *msg, char *out, int cap) {
  json_mut_doc doc;
  yyjson_mut_val *o = doc.root_obj();
  if (!o) return;
  yyjson_mut_obj_add_strcpy(doc.d, o, "error", msg ? msg : "error");
  char *text = doc.write();
  if (text) (void)put_out(text, out, cap);
  free(text);
}

// Multiplying the counter by an odd constant gives different values for different n, so two calls
// in the same second with the same buffer address and clock still start from different seeds. Each
// round of shifts then yields one byte, the top one of the product.
void new_guid(char o[40]) {
  uint64_t n = ++g_guid_n;
  uint64_t x = static_cast<uint64_t>(time(nullptr)) ^
               (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(o)) << 7) ^
               (static_cast<uint64_t>(clock()) << 20) ^ (0x9E3779B97F4A7C15ull * n);
  unsigned char b[16];
  for (unsigned char &byte : b) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    byte = static_cast<unsigned char>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  // Version and variant bits of a version 4 UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  snprintf(o, 40, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
           b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
           b[15]);
}

// Parses the settings and connects a session over io. On KVRCH_OK the caller owns the
// connected session; otherwise the error object is delivered and nothing is held.
int h_setup(const char *entry, const kelvane_io *io, const char *settings, nx_settings *st,
            nx_sess *s, char *out, int cap) {
  char err[256];
  // This check and the next come before nx_sess_init, so their returns have no session to free.
  if (const int bad = nx_settings_parse(settings, st, err, sizeof err); bad != NX_OK) {
    nx_log_failed(entry, bad, err);
    put_err(err, out, cap);
    return KVRCH_E_CONFIG;
  }
  if (!io || !io->http_post) {
    nx_log_failed(entry, NX_ENET, "no transport installed");
    put_err("no transport installed", out, cap);
    return KVRCH_E_NETWORK;
  }
  nx_sess_init(s);
  // A session that lives for one call keeps no folders for the next.
  st->opt.dircache = 0;
  const int rc = nx_sess_from_settings(s, nx_tx_io(io), st);
  if (rc != NX_OK) {
    nx_log_failure(s, entry, rc);
    // last_err belongs to the session and must be copied out before the session is freed.
    put_err(s->last_err, out, cap);
    nx_sess_free(s);
    return to_kvrch(rc);
  }
  return KVRCH_OK;
}

// Unless the settings carry a non-empty string "ID" (first occurrence), a new one.
bool needs_id(const char *settings) {
  // An "ID" that is absent, empty or not a string, such as 7, makes the answer true.
  json_doc doc{yyjson_read(settings, strlen(settings), 0)};
  yyjson_val *id = yyjson_obj_get(doc.root(), "ID");
  return !(yyjson_is_str(id) && yyjson_get_len(id) > 0);
}

// Proves the settings by connecting and asking for the exports; a server that answers with an
// empty list still fails, as KVRCH_E_NOTFOUND. An ID already in the settings is not repeated in
// the reply.
int h_validate(const kelvane_io *io, const char *settings, char *out, int cap) {
  nx_settings st;
  nx_sess s;
  int rc = h_setup("kvrch validate", io, settings, &st, &s, out, cap);
  if (rc != KVRCH_OK) return rc;
  nx_export *ex = nullptr;
  int n = 0;
  int code = nx_exports(&s, &ex, &n);
  if (code != NX_OK) {
    nx_log_failure(&s, "kvrch validate", code);
    put_err(s.last_err, out, cap);
    nx_sess_free(&s);
    return to_kvrch(code);
  }
  // Only the count matters, and n stays usable after the list is gone.
  nx_exports_free(ex, n);
  nx_sess_free(&s);
  if (n == 0) {
    nx_log_failed("kvrch validate", NX_ENOENT, "the server exports nothing to this client");
    put_err("the server exports nothing to this client", out, cap);
    return KVRCH_E_NOTFOUND;
  }
  json_mut_doc doc;
  yyjson_mut_val *o = doc.root_obj();
  if (!o) return KVRCH_E_PROTOCOL;
  yyjson_mut_obj_add_str(doc.d, o, "RuntimeType", "NFS");
  if (needs_id(settings)) {
    char id[40];
    new_guid(id);
    // id ends with this block while the document is written after it, so the text must be copied;
    // the literal above needs no copy.
    yyjson_mut_obj_add_strcpy(doc.d, o, "ID", id);
  }
  char *text = doc.write();
  if (!text) return KVRCH_E_PROTOCOL;
  rc = put_out(text, out, cap);
  free(text);
  return rc;
}

// A NULL folder lists the root. Both outcomes share one release path, with the error text
// delivered ahead of it.
int h_list(const kelvane_io *io, const char *settings, const char *folder, char *out, int cap) {
  nx_settings st;
  nx_sess s;
  int rc = h_setup("kvrch list", io, settings, &st, &s, out, cap);
  if (rc != KVRCH_OK) return rc;
  char *text = nullptr;
  int code = nx_vpath_list(&s, &st, folder ? folder : "", &text);
  if (code != NX_OK) {
    nx_log_failure(&s, "kvrch list", code);
    put_err(s.last_err, out, cap);
  }
  nx_umount(&s);
  nx_sess_free(&s);
  // text is still NULL on this path, so there is nothing to free.
  if (code != NX_OK) return to_kvrch(code);
  rc = put_out(text, out, cap);
  free(text);
  return rc;
}

// The first "path" member of the entry object, copied; NULL when there is none.
char *entry_path(const char *entry) {
  // A NULL entry ends like one without a path, so h_stream reports both alike. The string found
  // belongs to the parsed document, hence the copy, which the caller frees.
  if (!entry) return nullptr;
  json_doc doc{yyjson_read(entry, strlen(entry), 0)};
  yyjson_val *root = doc.root();
  yyjson_val *p = yyjson_obj_size(root) > 0 ? yyjson_obj_get(root, "path") : nullptr;
  return yyjson_is_str(p) ? nx_strdup(yyjson_get_str(p)) : nullptr;
}

// Answers with a locator, size and modification time taken from one stat; no file content is read
// here.
int h_stream(const kelvane_io *io, const char *settings, const char *entry, char *out, int cap) {
  nx_settings st;
  nx_sess s;
  int rc = h_setup("kvrch stream", io, settings, &st, &s, out, cap);
  if (rc != KVRCH_OK) return rc;
  char *path = entry_path(entry);
  if (!path) {
    nx_log_failed("kvrch stream", NX_EINVAL, "entry has no path");
    nx_sess_free(&s);
    put_err("entry has no path", out, cap);
    return KVRCH_E_CONFIG;
  }
  nx_attr a{};
  char *exp = nullptr, *rel = nullptr;
  int code = nx_vpath_stat(&s, &st, path, &a, &exp, &rel);
  free(path);
  // nx_fail stores the message that put_err delivers below. A directory ends as KVRCH_E_NOTFOUND,
  // any other non-regular type as KVRCH_E_CONFIG.
  if (code == NX_OK && a.type != NF3REG)
    code = nx_fail(&s, a.type == NF3DIR ? NX_EISDIR : NX_EINVAL, "not a regular file");
  if (code != NX_OK) {
    nx_log_failure(&s, "kvrch stream", code);
    put_err(s.last_err, out, cap);
    // Both paths are set when the stat succeeded and only the type check failed.
    free(exp);
    free(rel);
    nx_umount(&s);
    nx_sess_free(&s);
    return to_kvrch(code);
  }
  // The locator needs just the settings and the two paths, so the session can go first.
  nx_umount(&s);
  nx_sess_free(&s);
  char *loc = nx_locator(&st, exp, rel);
  free(exp);
  free(rel);
  if (!loc) return KVRCH_E_PROTOCOL;
  json_mut_doc doc;
  yyjson_mut_val *o = doc.root_obj();
  char *text = nullptr;
  if (o) {
    yyjson_mut_obj_add_strcpy(doc.d, o, "url", loc);
    yyjson_mut_obj_add_sint(doc.d, o, "size", static_cast<int64_t>(a.size));
    yyjson_mut_obj_add_sint(doc.d, o, "mtime_ms", nx_mtime_ms(&a));
    text = doc.write();
  }
  // Reached with or without a document; the "url" member holds its own copy.
  free(loc);
  if (!text) return KVRCH_E_PROTOCOL;
  rc = put_out(text, out, cap);
  free(text);
  return rc;
}

int h_download(const kelvane_io *, const char *, const char *, char *out, int cap) {
  put_err("NFS has no download capability", out, cap);
  return KVRCH_E_NOTSUPPORTED;
}

// The initialisers are positional. h_list, h_stream and h_download have the same signature, so
// swapping them would compile and misroute the host's calls.
constexpr kvrch_handler g_handler = {"NFS", 0x23, h_validate, h_list, h_stream, h_download};

} // namespace

// The table is a constant with static storage: the caller must not free it.
extern "C" __attribute__((visibility("default"))) const kvrch_handler *kvrch_get(void) {
  return &g_handler;
}
