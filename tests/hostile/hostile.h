// Pieces of the hostile servers: reading the call a hook was given, sending replies
// written with the XDR builder of tests/common, and a fixture that connects the public
// API to the simulated server's loopback front end and mounts /e.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/alloc_counter.h"
#include "common/xdr_builder.h"
#include "kvnfsc.h"
#include "sim/front/front.h"
#include "sim/sim.h"

namespace hostile {

using namespace kvxdr;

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

// The attributes the hostile servers give every entry: mode 0644, one link, owner 0, the
// size also as space used, file system 42 and all three times 1700000000.
inline nx_attr entry_attr(uint32_t type, uint64_t size, uint64_t fileid) {
  nx_attr a{};
  a.type = type;
  a.mode = 0644;
  a.nlink = 1;
  a.size = a.used = size;
  a.fsid = 42;
  a.fileid = fileid;
  a.atime_s = a.mtime_s = a.ctime_s = 1700000000;
  return a;
}

// Sends the reply written in x.
inline void send_reply(sim_front_reply &r, const xb &x) {
  r.rc = 0;
  r.what = sim_front_reply::send;
  r.bytes = x.get();
}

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
