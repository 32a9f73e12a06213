// The client's reply decoding through a hostile transport: an input is a header that
// picks one client operation (and its READ shape) followed by the replies a server
// gives, one record each: a flag byte, a 16-bit length and the reply bytes. The
// transport hands the records out in call order, writing each call's XID over the
// record's first four bytes unless the flag asks to keep them, and fails once the
// records run out. The same operations, run against the simulated server through a
// recording transport, write the seed inputs.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "fuzz/fuzz.h"

namespace kvfuzz {

// The client operations one input drives.
enum op : uint8_t {
  OP_CONNECT_EXPORTS, // portmapper GETPORTs, then EXPORT
  OP_MOUNT,           // MNT and FSINFO
  OP_RESOLVE,         // LOOKUPs and GETATTRs of a three-component path
  OP_LIST_PLUS,       // READDIRPLUS pages, completion LOOKUPs and GETATTRs
  OP_LIST,            // READDIR pages, a LOOKUP (and GETATTR) per entry
  OP_READ,            // pipelined READ batches through callv
  OP_READ_SINGLE,     // the same READs one call at a time
  OP_READLINK,        // LOOKUP, then READLINK
  OP_COUNT
};

constexpr size_t kHeaderLen = 16;
enum : uint8_t { REC_KEEP_XID = 1, REC_FAIL = 2 };

// The fixed part of an input: the operation and the shape of a read.
struct header {
  uint8_t which = 0;
  uint8_t depth = 8;     // READ pipeline depth (taken modulo 32, plus 1)
  uint8_t rsize_log = 0; // READ size 512 << (rsize_log % 12)
  uint8_t cache = 0;     // bit 0: lookup cache on; bit 1: reconnect on
  uint32_t size = 0;     // file size given to nx_read
  uint32_t off = 0;      // offset of the read
  uint32_t count = 0;    // bytes asked for (taken modulo 1 MiB)

  static header parse(const uint8_t *p, size_t n) {
    uint8_t b[kHeaderLen] = {};
    memcpy(b, p, n < kHeaderLen ? n : kHeaderLen);
    auto u32 = [&](int i) {
      return static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
             static_cast<uint32_t>(b[i + 2]) << 8 | b[i + 3];
    };
    header h;
    h.which = static_cast<uint8_t>(b[0] % OP_COUNT);
    h.depth = b[1];
    h.rsize_log = b[2];
    h.cache = b[3];
    h.size = u32(4);
    h.off = u32(8);
    h.count = u32(12) % (1u << 20);
    return h;
  }
  void write(std::vector<uint8_t> &out) const {
    out.insert(out.end(), {which, depth, rsize_log, cache});
    for (uint32_t v : {size, off, count})
      for (int sh = 24; sh >= 0; sh -= 8)
        out.push_back(static_cast<uint8_t>(v >> sh));
  }
  uint32_t rsize() const { return 512u << (rsize_log % 12); }
  int pipeline() const { return 1 + depth % 32; }
};

// The hostile transport: replies come from the input's records.
struct replay_tx {
  nx_tx t{};
  const uint8_t *p;
  size_t n;

  replay_tx(const uint8_t *data, size_t size) : p(data), n(size) {
    t.ctx = this;
    t.call = call;
    t.callv = callv;
  }

  // Fills one reply for the call `req`; a transport result.
  int next(nx_xfer *x, const unsigned char *req, size_t reqn, nbuf *rep) {
    if (n < 3) {
      nx_xfer_err(x, "fuzz: no more replies");
      return TX_ENET;
    }
    const uint8_t flags = p[0];
    size_t len = static_cast<size_t>(p[1]) << 8 | p[2];
    p += 3;
    n -= 3;
    if (len > n) len = n;
    rep->n = 0;
    int r = TX_OK;
    if (flags & REC_FAIL) {
      nx_xfer_err(x, "fuzz: transport failure");
      r = -1 - (flags >> 2) % 4; // TX_ENET to TX_EAUTH
    } else if (nbuf_put(rep, p, len) != 0) {
      r = TX_ENET;
    } else if (!(flags & REC_KEEP_XID) && rep->n >= 4 && reqn >= 4) {
      memcpy(rep->p, req, 4);
    }
    p += len;
    n -= len;
    return r;
  }

  static int call(nx_tx *t, nx_xfer *x, nx_call *c) {
    const int r = static_cast<replay_tx *>(t->ctx)->next(x, c->req.p, c->req.n, &c->rep);
    if (r == TX_OK) c->answered = 1;
    return r;
  }
  static int callv(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
    for (int i = 0; i < k; i++)
      if (int r = call(t, x, &c[i]); r != TX_OK) return r;
    return TX_OK;
  }
};

// Runs one operation on a session whose transport is set. Before it, the session is
// connected and mounted (or, for the first two operations, only initialised); `file` is
// the handle that reads and the read-only paths start from.
inline void run_op(nx_sess *s, const header &h, const nx_fh &file, std::vector<uint8_t> *sink) {
  s->opt.use_cache = h.cache & 1;
  switch (h.which) {
  case OP_CONNECT_EXPORTS: {
    if (nx_connect(s, "fuzz", 0, 0, 1000, 0) != NX_OK) return;
    nx_export *ex = nullptr;
    int n = 0;
    if (nx_exports(s, &ex, &n) == NX_OK) nx_exports_free(ex, n);
    return;
  }
  case OP_MOUNT:
    (void)nx_mount(s, "/e");
    return;
  case OP_RESOLVE: {
    nx_fh fh;
    nx_attr a;
    (void)nx_resolve(s, "d/sub/f", &fh, &a);
    (void)nx_resolve(s, "d/sub/f", &fh, &a); // from the cache when it is on
    return;
  }
  case OP_LIST_PLUS:
  case OP_LIST: {
    s->no_plus = h.which == OP_LIST;
    nx_entry *v = nullptr;
    int n = 0, pages = 0, plus = 0;
    if (nx_list(s, "d", &v, &n, &pages, &plus) == NX_OK) nx_entries_free(v, n);
    return;
  }
  case OP_READ:
  case OP_READ_SINGLE: {
    s->opt.pipeline = h.pipeline();
    s->opt.rsize_override = static_cast<int>(h.rsize());
    std::vector<unsigned char> buf(h.count);
    nx_fh now = file;
    int64_t got = nx_read(s, &file, h.size, h.off, buf.data(), h.count, "d/sub/f", &now);
    if (got >= 0 && sink) sink->assign(buf.begin(), buf.begin() + got);
    // Never more than asked for, never past the end of the file.
    if (got > static_cast<int64_t>(h.count) ||
        (got > 0 && static_cast<uint64_t>(h.off) + static_cast<uint64_t>(got) > h.size))
      abort();
    return;
  }
  case OP_READLINK: {
    char *t = nullptr;
    if (nx_readlink(s, "d/l", &t) == NX_OK) free(t);
    return;
  }
  }
}

// One input: the session set up as the operation expects (connected, and mounted on a
// made-up root handle from OP_RESOLVE on), then the operation. `sink` receives the bytes a
// read returned; `left` the reply bytes no call asked for.
inline void replay(const uint8_t *data, size_t size, std::vector<uint8_t> *sink, size_t *left) {
  if (size < kHeaderLen) return;
  const header h = header::parse(data, size);
  replay_tx rt(data + kHeaderLen, size - kHeaderLen);
  if (h.which == OP_READ_SINGLE) rt.t.callv = nullptr;

  nx_sess s;
  nx_sess_init(&s);
  s.sleep_ms = no_sleep;
  // Riding out a dropped connection waits between attempts until the time-out: a short
  // one keeps an input whose replies run out quick, and it is on only when the header
  // asks (bit 1 of the cache byte).
  s.timeout_ms = 20;
  s.opt.reconnect = (h.cache >> 1) & 1;
  s.tx = &rt.t;
  snprintf(s.host, sizeof s.host, "fuzz");
  snprintf(s.stamp_host, sizeof s.stamp_host, "kelvanestudio");
  nx_fh file{};
  if (h.which != OP_CONNECT_EXPORTS) {
    s.connected = 1;
    s.mount_port = 20048;
    s.nfs_port = 2049;
  }
  if (h.which > OP_MOUNT) {
    s.mounted = 1;
    s.root.n = 8;
    memcpy(s.root.d, "ROOT\0\0\0\1", 8);
    file = s.root;
  }
  run_op(&s, h, file, sink);
  if (s.last_err[sizeof s.last_err - 1] != 0) abort();
  if (left) *left = rt.n;
  s.tx = nullptr; // not the session's to destroy
  nx_sess_free(&s);
}

} // namespace kvfuzz
