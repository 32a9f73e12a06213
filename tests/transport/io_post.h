// One post to a host I/O table as a host makes it: the reply body decoded from base64,
// and the body and error texts the table hands out given back through its free_buf.
#pragma once

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "kelvane-io.h"
#include "transport/servers.h"

namespace kvt {

struct post_result {
  int rc;
  long status;
  bool has_body;
  bytes body; // decoded
  std::string err;
  bool has_err;
};

// The outputs start as a non-NULL body, a NULL error and status -5, so that a table that
// leaves them alone shows it.
inline post_result post(const kelvane_io *io, const char *url, const char *body) {
  char *ob = reinterpret_cast<char *>(1), *oe = nullptr;
  long status = -5;
  post_result r{};
  r.rc = io->http_post(io->ctx, url, body, "application/x-onc-rpc+base64", &ob, &status, &oe);
  r.status = status;
  r.has_body = ob != nullptr;
  if (ob) {
    nbuf b{};
    EXPECT_EQ(nx_b64dec(ob, &b), 0);
    r.body = nbuf_bytes(b);
    nbuf_free(&b);
    io->free_buf(io->ctx, ob);
  }
  r.has_err = oe != nullptr;
  if (oe) {
    r.err = oe;
    io->free_buf(io->ctx, oe);
  }
  return r;
}

inline std::string b64(const bytes &b) {
  char *s = nx_b64enc(b.data(), b.size());
  std::string r = s;
  free(s);
  return r;
}

} // namespace kvt
