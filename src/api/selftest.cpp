// The self-check: 18 fixed checks of the XDR codec, base64, the character sets and the
// read-only procedure and v4 operation tables, run without a server and without
// touching any state.
#include <stdlib.h>
#include <string.h>

#include "client/client.h"
#include "kvnfsc.h"

namespace {

bool bytes_eq(const void *p, size_t n, const void *want, size_t wn) {
  return p && n == wn && memcmp(p, want, n) == 0;
}

// Checks 1 to 8: encode four values into one buffer and decode them back.
int codec_checks() {
  nbuf_guard g;
  nbuf &b = g.b;
  xenc e{&b};
  xe_u32(&e, 0x01020304u);
  if (b.oom || b.n != 4 || b.p[0] != 0x01 || b.p[3] != 0x04) return 1;
  xe_u64(&e, 0x1122334455667788ull);
  if (b.oom || b.n != 12 || b.p[4] != 0x11 || b.p[11] != 0x88) return 2;
  xe_opaque(&e, "abcde", 5);
  if (b.oom || b.n != 24 || b.p[16] != 0x61 || b.p[21] || b.p[22] || b.p[23]) return 3;
  xe_string(&e, "");
  if (b.oom || b.n != 28) return 4;

  xdec d;
  xd_init(&d, b.p, b.n);
  const uint32_t a = xd_u32(&d);
  const uint64_t c = xd_u64(&d);
  if (!xd_ok(&d) || a != 0x01020304u || c != 0x1122334455667788ull) return 5;
  size_t len = 99;
  const unsigned char *p = xd_opaque(&d, &len, 16);
  if (!xd_ok(&d) || !bytes_eq(p, len, "abcde", 5)) return 6;
  len = 99;
  p = xd_opaque(&d, &len, 16);
  if (!p || len != 0 || !xd_ok(&d) || d.off != b.n) return 7;
  xd_u32(&d);
  if (xd_ok(&d)) return 8;

  // Check 9 needs the length, bytes and fill at 12..27 of the same buffer.
  xd_init(&d, b.p + 12, 16);
  if (xd_opaque(&d, &len, 4) != nullptr || d.err != 2) return 9;
  return 0;
}

// Checks 10 to 12: inputs that must not decode.
int reject_checks() {
  static const unsigned char shortlen[8] = {0, 0, 0, 100, 0x78, 0x79, 0, 0};
  static const unsigned char hugelen[8] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
  static const unsigned char two[4] = {0, 0, 0, 2};
  xdec d;
  size_t len;
  xd_init(&d, shortlen, sizeof shortlen);
  if (xd_opaque(&d, &len, 1000) != nullptr || xd_ok(&d)) return 10;
  xd_init(&d, hugelen, sizeof hugelen);
  if (xd_opaque(&d, &len, SIZE_MAX) != nullptr || xd_ok(&d)) return 11;
  xd_init(&d, two, sizeof two);
  xd_bool(&d);
  if (xd_ok(&d)) return 12;
  return 0;
}

// Checks 13 to 17: base64 round trip and the character sets.
int text_checks() {
  static const unsigned char raw[6] = {0x00, 0xFF, 0x10, 0x72, 0x70, 0x63};
  {
    heap_guard<char> enc{nx_b64enc(raw, sizeof raw)};
    nbuf_guard g;
    if (!enc.p || nx_b64dec(enc.p, &g.b) != 0 || !bytes_eq(g.b.p, g.b.n, raw, sizeof raw))
      return 13;
  }
  static const char zhongwen[] = "\xE4\xB8\xAD\xE6\x96\x87";
  {
    heap_guard<char> s{nx_to_utf8("\xD6\xD0\xCE\xC4", 4, CS_GBK)};
    if (!s.p || strcmp(s.p, zhongwen) != 0) return 14;
  }
  {
    heap_guard<char> s{nx_to_utf8("\xA4\xA4\xA4\xE5", 4, CS_BIG5)};
    if (!s.p || strcmp(s.p, zhongwen) != 0) return 15;
  }
  {
    heap_guard<char> s{nx_to_utf8("a\xFF"
                           "b",
                           3, CS_UTF8)};
    if (!s.p || strcmp(s.p, "a\xEF\xBF\xBD"
                            "b") != 0)
      return 16;
  }
  {
    size_t n = 0;
    heap_guard<char> s{nx_from_utf8("\xE4\xB8\xAD\xE6\x96\x87.mkv", CS_GBK, &n)};
    if (!bytes_eq(s.p, n, "\xD6\xD0\xCE\xC4.mkv", 8)) return 17;
  }
  return 0;
}

// A COMPOUND of one operation with the given argument words: its reply bound, 0 when
// the client may not send it.
size_t compound_bound(uint32_t op, const uint32_t *words, size_t n) {
  nbuf_guard g;
  xenc e{&g.b};
  xe_u32(&e, 0); // tag
  xe_u32(&e, 0); // minor version
  xe_u32(&e, 1);
  xe_u32(&e, op);
  for (size_t i = 0; i < n; i++)
    xe_u32(&e, words[i]);
  return g.b.oom ? 0 : nx_compound_max_reply(g.b.p, g.b.n);
}

// Check 18, v4 side: every always-changing operation is marked and none of the marked
// ones has a reply bound, so none can be sent; OPEN only in its reading form.
bool readonly_v4() {
  for (uint32_t w : nx_write_ops4)
    if (!kvnfsc_op4_is_write(static_cast<int>(w))) return false;
  static const uint32_t no_args[16] = {};
  for (const nx_op4 &o : nx_ops4) {
    if (!o.writes || o.op == OP4_OPEN) continue;
    if (o.encodable || compound_bound(o.op, no_args, 16) != 0) return false;
  }
  // OPEN: seqid, share access, deny, client id, owner "o", how, claim null, name "f".
  static const uint32_t read_open[] = {0, 1, 0, 0, 1, 1, 0x6f000000, 0, 0, 1, 0x66000000};
  static const uint32_t write_open[] = {0, 2, 0, 0, 1, 1, 0x6f000000, 0, 0, 1, 0x66000000};
  static const uint32_t create_open[] = {0, 1, 0, 0, 1, 1, 0x6f000000, 1, 0, 0, 0, 0, 0};
  return compound_bound(OP4_OPEN, read_open, 11) != 0 &&
         compound_bound(OP4_OPEN, write_open, 11) == 0 &&
         compound_bound(OP4_OPEN, create_open, 13) == 0;
}

// Check 18: nothing in the read-only table writes, and no write procedure is allowed;
// the same for the v4 operations.
int readonly_check() {
  for (int i = 0; i < nx_nprocs; i++)
    if (kvnfsc_proc_is_write(static_cast<int>(nx_procs[i].prog),
                             static_cast<int>(nx_procs[i].proc)))
      return 18;
  for (const nx_prog_proc &w : nx_write_procs)
    if (nx_proc_allowed(w.prog, w.prog == PROG_PMAP ? 2 : 3, w.proc)) return 18;
  if (!readonly_v4()) return 18;
  return 0;
}

} // namespace

extern "C" KVNFSC_API int kvnfsc_xdr_selftest(void) {
  int r = codec_checks();
  if (!r) r = reject_checks();
  if (!r) r = text_checks();
  if (!r) r = readonly_check();
  return r;
}
