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

// One call kept outstanding on a lane: the message (its first 4 bytes are the XID), the
// reply once it has arrived, and the largest reply record the call accepts.
struct nx_call {
  nbuf req;
  nbuf rep;
  size_t max_reply; // 0: NX_MAX_RECORD
  int answered;
};

struct nx_tx {
  void *ctx;
  int (*call)(nx_tx *t, const char *host, int port, int udp, int timeout_ms,
              const unsigned char *req, size_t n, nbuf *rep);
  int (*callv)(nx_tx *t, const char *host, int port, int timeout_ms,
               const unsigned char *const *req, const size_t *n, int k, nbuf *rep);
  void (*reset)(nx_tx *t);
  void (*destroy)(nx_tx *t);
  int secure;
  int secure_fell_back;
  char err[256];
  // The largest reply record the call or batch being made accepts (0: NX_MAX_RECORD).
  // The core sets it for each exchange; a longer record is refused as soon as its length
  // is known, before it is received, with TX_ETOOBIG.
  size_t max_reply;
  // Outstanding calls; both NULL for transports that answer in place. send_calls writes
  // k calls on the lane's connection (opening it when needed) and returns without
  // waiting; collect waits up to timeout_ms for the next reply on that lane that answers
  // one of the k calls not yet answered, stores it there and returns the call's index
  // (records for no such call are read and dropped). A failure closes the lane's
  // connection: its replies still due are lost.
  int (*send_calls)(nx_tx *t, const char *host, int port, int lane, int timeout_ms, nx_call *c,
                    int k);
  int (*collect)(nx_tx *t, const char *host, int port, int lane, int timeout_ms, nx_call *c, int k);
  // When non-zero, call and callv make one attempt: the caller retries failed exchanges
  // itself, and two layers of retries would each take their share of the time-out.
  int single_attempt;
  // Set to 1 by a call whose connection was refused (the server is up, the port not).
  int refused;
  // Closes the lane's connection when nothing more is awaited on it, so that replies
  // still due are neither sent nor read (the next send_calls opens a new one).
  void (*drop_lane)(nx_tx *t, int lane);
};

// The host's cancel flag (kvnfsc_set_cancel). While it is non-zero every wait of the
// library ends within NX_CANCEL_SLICE_MS and the exchange fails; the core reports that
// as NX_ECANCELLED.
constexpr int NX_CANCEL_SLICE_MS = 50;
void nx_set_cancel(const volatile int *flag);
bool nx_cancelled();
// A wait of ms cut to one slice when a flag is installed, so that it is looked at again.
int nx_wait_slice(int ms);
// Sleeps ms in slices; false (at once or early) when the flag is set.
bool nx_pause_ms(int ms);

// The exchange the client core is carrying on this thread, for the library's own host
// I/O tables (a host's table passes the post on to them in between): the deadline of the
// whole exchange and whether the core retries a failed post itself.
struct nx_exchange {
  int64_t deadline_ms; // on the monotonic clock of nx_now_ms
  int caller_retries;
  int idle_ms; // non-zero: a connection silent this long while calls wait is given up
};
// Sets the current exchange (NULL: none) and returns the one it replaces.
const nx_exchange *nx_exchange_set(const nx_exchange *x);
const nx_exchange *nx_exchange_now();

// The monotonic clock in milliseconds, the base of every deadline.
int64_t nx_now_ms();

// Writes a failure message into the transport's err text (cut to fit).
__attribute__((format(printf, 2, 3))) void nx_tx_set_err(nx_tx *t, const char *fmt, ...);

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

// An I/O table's transport, made by `make` on the first post and kept for the process.
struct nx_io_over {
  const nx_io_rules *rules;
  nx_tx *(*make)();
  nx_tx *tx;
};

// The operations of such a table. A post carries the body to the URL's port through the
// transport, under the time-out of the session exchange in progress (30 s without one).
int nx_io_get(const nx_io_over *o, char **out_body, char **out_err);
int nx_io_post(nx_io_over *o, const char *url, const char *body, char **out_body, long *out_status,
               char **out_err);
void nx_io_free(void *ctx, void *p);
