// Pieces of the hostile servers: reading the call a hook was given, writing replies with
// the library's XDR encoder, and a fixture that connects the public API to the simulated
// server's loopback front end and mounts /e.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/alloc_counter.h"
#include "sim/front/front.h"
#include "kvnfsc.h"
#include "sim/sim.h"

namespace hostile {

// The parts of an RPC call a hook decides by.
struct call_view {
  uint32_t xid = 0, prog = 0, proc = 0;
  xdec args{}; // positioned at the procedure's arguments
  bool ok = false;

  explicit call_view(const sim_front_call &c) {
    xd_init(&args, c.req, c.n);
    xid = xd_u32(&args);
    for (int i = 0; i < 2; i++)
      (void)xd_u32(&args); // message type, RPC version
    prog = xd_u32(&args);
    (void)xd_u32(&args);
    proc = xd_u32(&args);
    for (int i = 0; i < 2; i++) { // credential and verifier
      (void)xd_u32(&args);
      size_t n = 0;
      (void)xd_opaque(&args, &n, 400);
    }
    ok = xd_ok(&args);
  }
  bool is_nfs(uint32_t p) const { return ok && prog == PROG_NFS && proc == p; }
};

// A reply under construction: the accepted-SUCCESS header for the call's XID first.
struct reply {
  nbuf_guard g;
  xenc e{&g.b};

  explicit reply(uint32_t xid) {
    for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u})
      xe_u32(&e, w);
  }
  reply &u32(uint32_t v) {
    xe_u32(&e, v);
    return *this;
  }
  reply &u64(uint64_t v) {
    xe_u64(&e, v);
    return *this;
  }
  reply &opaque(const void *p, size_t n) {
    xe_opaque(&e, p, n);
    return *this;
  }
  reply &str(const std::string &s) { return opaque(s.data(), s.size()); }
  reply &zeros(size_t n) {
    static const unsigned char z[8] = {};
    for (; n >= 8; n -= 8)
      xe_opaque_fixed(&e, z, 8);
    if (n) xe_opaque_fixed(&e, z, n);
    return *this;
  }
  // fattr3 of a regular file (type 1) or folder (type 2).
  reply &fattr(uint32_t type, uint64_t size, uint64_t fileid) {
    u32(type).u32(0644).u32(1).u32(0).u32(0).u64(size).u64(size).u64(0).u64(42).u64(fileid);
    for (int i = 0; i < 3; i++)
      u32(1700000000).u32(0);
    return *this;
  }
  void into(sim_front_reply &r) {
    r.rc = 0;
    r.what = sim_front_reply::send;
    r.bytes.assign(g.b.p, g.b.p + g.b.n);
  }
};

// The public API connected over loopback sockets to the simulated server holding `tree`,
// with /e mounted.
struct api_test : ::testing::Test {
  sim_front front;

  void start(const char *tree) {
    ASSERT_EQ(nx_fake_load(tree), 0);
    ASSERT_TRUE(front.start()) << front.error();
    ASSERT_EQ(kvnfsc_use_sockets(), 0);
    ASSERT_EQ(kvnfsc_set_ports(front.mount_port(), front.nfs_port()), 0);
    ASSERT_EQ(kvnfsc_connect("127.0.0.1", 0, 0, 5000, 0), 0) << kvnfsc_last_error();
    ASSERT_EQ(kvnfsc_mount("/e"), 0) << kvnfsc_last_error();
  }
  void TearDown() override {
    kvnfsc_disconnect();
    front.stop();
  }
};

} // namespace hostile
