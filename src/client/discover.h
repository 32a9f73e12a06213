// Finding NFS servers on the local network: the IPv4 interfaces that can broadcast, and a
// portmapper GETPORT for NFS v3 broadcast on each of them, answers collected by sender.
#pragma once

#include <net/if.h>
#include <stddef.h>
#include <stdint.h>

#include "client/client.h"

// One IPv4 interface that is up, is not the loopback and can broadcast.
struct nx_bcast_if {
  char name[IF_NAMESIZE];
  uint32_t addr;  // the interface's address, network byte order
  uint32_t bcast; // its broadcast address, network byte order
};

constexpr int NX_BCAST_MAX = 64; // interfaces looked at, at most

// The broadcast-capable interfaces, in the system's order, at most `max`: through
// getifaddrs, or the SIOCGIFCONF ioctl where getifaddrs is missing (Android before API 24).
// The count, or -1 with a message in err (en bytes) when the list cannot be read.
int nx_bcast_ifs(nx_bcast_if *out, int max, char *err, size_t en);
// The same list through the interface-list ioctl alone (available everywhere, so the two
// ways can be compared).
int nx_bcast_ifs_ioctl(nx_bcast_if *out, int max, char *err, size_t en);

// One server that answered, keyed by the source address of its answers.
struct nx_found {
  char addr[16];     // dotted IPv4 address
  int answered_tcp;  // the TCP question was answered
  int answered_udp;  // the UDP question was answered
  uint32_t tcp_port; // NFS v3 over TCP; 0 when not registered or not answered
  uint32_t udp_port; // NFS v3 over UDP; likewise
};

constexpr int NX_DISCOVER_DEFAULT_MS = 3000;
constexpr int NX_DISCOVER_MAX = 4096; // servers kept, at most; later ones are ignored

// Broadcasts GETPORT (NFS v3, TCP and UDP) to port 111 on every broadcast-capable
// interface and to 255.255.255.255 from UDP sockets of its own, resending on a doubling
// schedule, and collects the answers until timeout_ms (<= 0: NX_DISCOVER_DEFAULT_MS) has
// passed. Servers come in the order of their first answer, each once. Failures (no such
// interface, no socket, nothing could be sent, out of memory, NX_ECANCELLED "cancelled"
// within NX_CANCEL_SLICE_MS of the host's cancel flag) are recorded in `rec`, which
// carries nothing else: the call needs no connection. On success *out (free() it; NULL
// when empty).
[[nodiscard]] int nx_discover(nx_sess *rec, int timeout_ms, nx_found **out, int *n);

// The export list of a found server, through a session of its own over the library's
// sockets: the ordinary engine, so timeout_ms bounds each exchange and the cancel flag
// ends it with NX_ECANCELLED. On failure the message is copied into err (en bytes).
[[nodiscard]] int nx_found_exports(const nx_found *f, int timeout_ms, nx_export **out, int *n,
                                   uint32_t *mount_port, char *err, size_t en);

// Appends the arguments of a portmapper GETPORT for version 3 of `prog`.
void nx_getport_args(xenc *e, uint32_t prog, uint32_t proto);
