// Reserved source ports: bound from 1023 downwards when the process may, and a fallback to
// an ordinary port, noted in secure_fell_back, when it may not.
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/resvport.h"
#include "transport/servers.h"

using namespace kvt;

namespace {

constexpr const char *kLoop = "127.0.0.1";

TEST(ReservedPort, BoundBelow1024WhenPermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "binding ports below 1024 needs root here";
  kvtest::await_reserved_ports();
  rpc_server s;
  tx_guard t(nx_tx_sockets());
  t->secure = 1;
  replies rep(1);
  ASSERT_EQ(call_one(t.t, kLoop, s.port(), 0, kSureMs, msg(1, 8), &rep[0]), 0) << last_err();
  // Closed connections hold their reserved ports for a while (TIME-WAIT), and other
  // programs on a shared machine take them too: a fallback is right only if none is free.
  if (t->secure_fell_back) {
    int free_ports = kvtest::reserved_ports_free();
    if (free_ports == 0) GTEST_SKIP() << "every port from 1023 down to 600 is in use";
    FAIL() << "fell back although " << free_ports << " reserved ports were free";
  }
  ASSERT_EQ(s.peer_ports().size(), 1u);
  EXPECT_GE(s.peer_ports()[0], 600);
  EXPECT_LE(s.peer_ports()[0], 1023);
}

// Exit codes of the unprivileged child.
enum { CHILD_OK = 0, CHILD_NO_DROP = 10, CHILD_NO_TX = 11, CHILD_CALL = 12, CHILD_FLAG = 13 };

int fallback_in_child(int port) {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return CHILD_NO_DROP;
  nx_tx *t = nx_tx_sockets();
  if (!t) return CHILD_NO_TX;
  t->secure = 1;
  nbuf rep{};
  bytes req = msg(2, 8);
  int rc = call_one(t, kLoop, port, 0, kSureMs, req, &rep);
  int fell_back = t->secure_fell_back;
  nbuf_free(&rep);
  t->destroy(t);
  if (rc != 0) return CHILD_CALL;
  return fell_back == 1 ? CHILD_OK : CHILD_FLAG;
}

TEST(ReservedPort, FallsBackWhenBindingIsNotPermitted) {
  std::ifstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int start = 1024;
  if (f >> start; start <= 600)
    GTEST_SKIP() << "every process may bind ports from " << start << " here";
  rpc_server s;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(fallback_in_child(s.port()));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), CHILD_OK);
  ASSERT_EQ(s.peer_ports().size(), 1u);
  EXPECT_GE(s.peer_ports()[0], 1024);
}

} // namespace
