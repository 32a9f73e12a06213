// Transports: the record every RPC message leaves through, the socket transport,
// the HTTP bridge over a host I/O table, and the library's socket-backed table.
#pragma once

#include "kelvane-io.h"
#include "wire/wire.h"

// Transport results.
enum { TX_OK = 0, TX_ENET = -1, TX_EBODY = -2, TX_ETOOBIG = -3, TX_EAUTH = -4 };

constexpr uint32_t NX_MAX_RECORD = 8388608; // largest TCP reply record accepted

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
};

// Writes a failure message into the transport's err text (cut to fit).
__attribute__((format(printf, 2, 3))) void nx_tx_set_err(nx_tx *t, const char *fmt, ...);

nx_tx *nx_tx_sockets();
nx_tx *nx_tx_io(const kelvane_io *io);
const kelvane_io *nx_io_socket();

// Splits nfsrpc://host:port/tcp|udp (IPv6 hosts may be bracketed) into its parts; host
// receives at most hn - 1 bytes. 0 on success, -1 for a URL the socket-backed table refuses.
[[nodiscard]] int parse_rpc_url(const char *url, char *host, size_t hn, int *port, int *udp);
