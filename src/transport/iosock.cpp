// The library's socket-backed host I/O table: bridge posts answered by one library-wide
// socket transport, with the strict URL rule.
#include "transport/transport.h"

namespace {

constexpr nx_io_rules kSocketRules = {
    "nfsrpc transport: GET is not used", 1, "bad nfsrpc url", "bad base64 body", nullptr, nullptr,
};

nx_io_over g_over = {&kSocketRules, nx_tx_sockets, {}, 0}; // its transport lives as long as the process

int iosock_get(void *, const char *, char **ob, long *, char **oe) {
  return nx_io_get(&g_over, ob, oe);
}

int iosock_post(void *, const char *url, const char *body, const char *, char **ob, long *code,
                char **oe) {
  return nx_io_post(&g_over, url, body, ob, code, oe);
}

constexpr kelvane_io g_io_socket = {nullptr, iosock_get, iosock_post, nx_io_free};

} // namespace

const kelvane_io *nx_io_socket() {
  return &g_io_socket;
}
