// Transports: the record every RPC message leaves through, the socket transport,
// the HTTP bridge over a host I/O table, and the library's socket-backed table.
#pragma once

#include "kelvane-io.h"
#include "wire/wire.h"

// Transport results.
enum { TX_OK = 0, TX_ENET = -1, TX_EBODY = -2, TX_ETOOBIG = -3, TX_EAUTH = -4 };

constexpr uint32_t NX_MAX_RECORD = 8388608; // largest TCP reply record accepted

// Streams of outstanding calls: lane 0 is the ordinary cached connection to a host and
// port, lanes 1 to NX_LANES are connections of their own (one per streaming file), so
// that calls made meanwhile never queue behind a stream's replies.
constexpr int NX_LANES = 4;

// One call on the wire: the message (its first 4 bytes are the XID), the reply once it
// has arrived, and the largest reply record the call accepts (0: NX_MAX_RECORD). The
// engine makes one for every call, whether it is answered before the engine returns or
// kept outstanding on a lane.
struct nx_call {
  nbuf req;
  nbuf rep;
  size_t max_reply;
  int answered;
  int64_t sent_us; // when it was sent, for its log line (set only while debug lines are on)
  // A READ whose data belongs in the caller's buffer: where it goes and how much fits
  // (NULL: the whole reply goes to rep). A transport that can receives the data of a
  // successful reply of at most sink_cap bytes straight there, sets sunk and keeps in
  // rep only the reply without its data; otherwise sunk stays 0 and rep has all of it.
  unsigned char *sink;
  size_t sink_cap;
  int sunk;
  size_t sunk_len;
};

// The terms of one transport operation, made by the engine for it and never kept by the
// transport: where the calls go, their absolute deadline, how the engine retries, and
// what the operation reports back (a refused connection, the failure text).
struct nx_xfer {
  const char *host;
  int port;
  int udp;
  int lane;            // 0: the cached connection to host:port; 1..NX_LANES: a stream's own
  int64_t deadline_ms; // on the monotonic clock of nx_now_ms
  // Non-zero: the engine sends failed calls again itself, so the transport makes one
  // attempt (two layers of retries would each take their share of the time-out).
  int single_attempt;
  int idle_ms;  // non-zero: a connection silent this long while calls wait is given up
  int refused;  // out: the connection was refused (the server is up, the port not)
  char err[256]; // out: what failed
};

// Makes the terms of a call to host:port with `timeout_ms` from now.
nx_xfer nx_xfer_to(const char *host, int port, int udp, int timeout_ms);
// The time left before the deadline, at least 0 and at most INT32_MAX.
int nx_xfer_left_ms(const nx_xfer *x);

struct nx_tx {
  void *ctx;
  // One call, answered before it returns.
  int (*call)(nx_tx *t, nx_xfer *x, nx_call *c);
  // k calls over TCP sent together and all answered before it returns (NULL: the
  // engine sends them one by one through call).
  int (*callv)(nx_tx *t, nx_xfer *x, nx_call *c, int k);
  void (*reset)(nx_tx *t);
  void (*destroy)(nx_tx *t);
  int secure;
  int secure_fell_back;
  // Outstanding calls; both NULL for transports that answer in place. send_calls writes
  // k calls on the lane's connection (opening it when needed) and returns without
  // waiting; collect waits until the deadline for the next reply on that lane that
  // answers one of the k calls not yet answered, stores it there and returns the call's
  // index (records for no such call are read and dropped). A failure closes the lane's
  // connection: its replies still due are lost, and the engine sends those calls again.
  int (*send_calls)(nx_tx *t, nx_xfer *x, nx_call *c, int k);
  int (*collect)(nx_tx *t, nx_xfer *x, nx_call *c, int k);
  // Closes the lane's connection when nothing more is awaited on it, so that replies
  // still due are neither sent nor read (the next send_calls opens a new one).
  void (*drop_lane)(nx_tx *t, int lane);
};

// The largest reply record a call accepts.
inline size_t nx_reply_limit(const nx_call *c) {
  return c->max_reply && c->max_reply < NX_MAX_RECORD ? c->max_reply : NX_MAX_RECORD;
}

// The host's cancel flag (kvnfsc_set_cancel). While it is non-zero every wait of the
// library ends within NX_CANCEL_SLICE_MS and the exchange fails; the core reports that
// as NX_ECANCELLED.
constexpr int NX_CANCEL_SLICE_MS = 50;
void nx_set_cancel(const volatile int *flag);
bool nx_cancelled();
// Whether a look at the flag on this thread found it set since the last nx_cancel_hit_clear:
// a wait the flag ended is a cancelled call even when the host has cleared the flag by the
// time the failure is reported.
void nx_cancel_hit_clear();
bool nx_cancel_hit();
// While one lives, this thread's waits look at `flag` (NULL: none) instead of the
// library-wide flag (or beside it, with also_global): a session with a cancel flag of its
// own runs its calls under one, a plug-in table's page under the page's flag.
class nx_cancel_scope {
public:
  explicit nx_cancel_scope(const volatile int *flag, bool also_global = false);
  ~nx_cancel_scope();
  nx_cancel_scope(const nx_cancel_scope &) = delete;
  nx_cancel_scope &operator=(const nx_cancel_scope &) = delete;

private:
  const volatile int *prev_;
  bool had_;
  bool prev_global_;
};
// A wait of ms cut to one slice when a flag is installed, so that it is looked at again.
int nx_wait_slice(int ms);
// Sleeps ms in slices; false (at once or early) when the flag is set.
bool nx_pause_ms(int ms);

// Calls that the HTTP bridge has handed to a host's I/O table, with their terms, for the
// library's own tables: a host's table may pass a post on to one of them, and the call's
// deadline and retry rule hold there too. A post is found by its message bytes.
void nx_posted_add(const nx_call *c, const nx_xfer *x);
void nx_posted_remove(const nx_call *c);
// The terms of a posted call whose message is these bytes; false when none is posted.
bool nx_posted_terms(const unsigned char *msg, size_t n, int64_t *deadline_ms, int *single_attempt);

// The monotonic clock in milliseconds, the base of every deadline.
int64_t nx_now_ms();

// Writes a failure message into the operation's err text (cut to fit).
__attribute__((format(printf, 2, 3))) void nx_xfer_err(nx_xfer *x, const char *fmt, ...);

nx_tx *nx_tx_sockets();
nx_tx *nx_tx_io(const kelvane_io *io);
const kelvane_io *nx_io_socket();

// Splits nfsrpc://host:port/tcp|udp (IPv6 hosts may be bracketed) into its parts; host
// receives at most hn - 1 bytes. 0 on success, -1 for a URL the socket-backed table refuses.
[[nodiscard]] int parse_rpc_url(const char *url, char *host, size_t hn, int *port, int *udp);

// ---- Host I/O tables over a transport (iotable.cpp) ----------------------------------

// What one of the library's own I/O tables answers besides the RPC replies: the texts it
// hands out and which nfsrpc:// URLs it takes.
struct nx_io_rules {
  const char *get_refused; // a GET
  // 1: parse_rpc_url (host, port 1 to 65535, "/udp" for datagrams). 0: only the port
  // counts, read as atoi would after the last ":" of the authority, and calls go as TCP.
  int strict_url;
  const char *bad_url;
  const char *bad_body;    // a body that is not base64
  const char *call_failed; // the transport failed; NULL: its own error text
  const char *no_memory;   // the reply could not be encoded; NULL: no text
};

// An I/O table's transports, made by `make` as posts need them: a post takes an idle
// one (posts from several threads at once each get their own) and gives it back; up
// to NX_IO_IDLE stay for the process.
constexpr int NX_IO_IDLE = 8;
struct nx_io_over {
  const nx_io_rules *rules;
  nx_tx *(*make)();
  nx_tx *idle[NX_IO_IDLE];
  int nidle;
};

// The operations of such a table. A post carries the body to the URL's port through the
// transport, under the terms of the posted call it carries (30 s and the transport's own
// retry for a post the library did not make).
int nx_io_get(const nx_io_over *o, char **out_body, char **out_err);
int nx_io_post(nx_io_over *o, const char *url, const char *body, char **out_body, long *out_status,
               char **out_err);
void nx_io_free(void *ctx, void *p);
