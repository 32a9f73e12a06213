// A client session over the simulated server, for the client tests that run against it:
// loads a tree, builds the session on nx_tx_fake and frees it after the test. Back-off
// sleeps are recorded instead of slept (record_sleep).
#pragma once

#include <gtest/gtest.h>

#include "client/test_support.h"
#include "sim/sim.h"

namespace kvtest {

struct sim_session_test : ::testing::Test {
  nx_sess s{};

  // Loads `tree` and gives the session a fresh simulated-server transport.
  void start(const char *tree) {
    ASSERT_EQ(nx_fake_load(tree), 0);
    nx_sess_init(&s);
    s.sleep_ms = record_sleep;
    s.tx = nx_tx_fake();
    ASSERT_NE(s.tx, nullptr);
    s.own_tx = 1;
    sleeps().clear();
  }
  // start(), then connect without a reserved port and mount `exp`.
  void start_mounted(const char *tree, const char *exp) {
    start(tree);
    ASSERT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 2000, 0), NX_OK);
    ASSERT_EQ(nx_mount(&s, exp), NX_OK);
  }
  void fault(const char *name, int value) { ASSERT_EQ(nx_fake_fault(name, value), 0); }
  void TearDown() override { nx_sess_free(&s); }
};

} // namespace kvtest
