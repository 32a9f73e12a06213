// What the public API offers the rest of the library: the parsed settings document
// and its parser, opening any session from a parsed record and a transport, and the
// transport that the host's current transport selection names.
#pragma once

#include <stddef.h>

#include "client/client.h"

// Transport modes chosen by kvnfsc_use_sockets / kvnfsc_use_io / kvnfsc_use_fake.
enum { MODE_SOCK = 0, MODE_IO = 1, MODE_FAKE = 2 };

// The settings document, parsed. Filled by value: no pointers, nothing to free.
struct nx_settings {
  char host[256];    // server name or address, trimmed of spaces
  char path[1024];   // export path to mount (UTF-8); empty for none
  char version[16];  // "v3" or "3" as read
  char encoding[64]; // character-set name as read
  int uid;
  int gid;
  int timeout_ms;
  int secure;    // 1: ask for a reserved source port
  int have_host; // 1 once HostName was accepted
  // The session options the document governs: charset (from encoding), the lookup
  // cache and the fixed ports; the others keep their defaults and are not applied.
  nx_opts opt;
};

// Parses the settings JSON text (NULL allowed) into st. On failure writes a message of
// at most en - 1 bytes into err (callers pass 256 bytes) and returns NX_EINVAL,
// NX_ENOTSUP or NX_ECHARSET; st is then partly filled and must not be used.
// Records nothing in any session.
[[nodiscard]] int nx_settings_parse(const char *json, nx_settings *st, char *err, size_t en);

// Writes the options the settings document governs into o, leaving the others.
void nx_settings_opts(const nx_settings *st, nx_opts *o);

// Opens an initialised session from settings and a transport (owned by the session
// from now on, also on failure): the document's options, then nx_sess_open. Does not
// mount.
[[nodiscard]] int nx_sess_from_settings(nx_sess *s, nx_tx *tx, const nx_settings *st);

// A new transport for the host's current selection: sockets, the bridge over the
// host's I/O table, or the simulated server. NULL when it cannot be built. The caller
// owns it.
nx_tx *nx_make_tx();
