// The socket-backed host I/O table: its URL rule, posts answered over real loopback
// sockets (IPv4, IPv6, UDP), also through the bridge, and the terms of a posted call.
// What it shares with the simulated server's table is in iotable_test.cpp.
#include <gtest/gtest.h>

#include "transport/io_post.h"

using namespace kvt;

namespace {

struct url_case {
  const char *url;
  int ok;
  const char *host;
  int port;
  int udp;
};

const url_case kUrls[] = {
    {"nfsrpc://nas:2049/tcp", 1, "nas", 2049, 0},
    {"nfsrpc://nas:2049/udp", 1, "nas", 2049, 1},
    {"nfsrpc://nas:2049/anything", 1, "nas", 2049, 0},
    {"nfsrpc://nas:2049/udp/", 1, "nas", 2049, 0},
    {"nfsrpc://nas:2049/UDP", 1, "nas", 2049, 0},
    {"nfsrpc://nas:2049/", 1, "nas", 2049, 0},
    {"nfsrpc://[::1]:2049/tcp", 1, "::1", 2049, 0},
    {"nfsrpc://::1:2049/udp", 1, "::1", 2049, 1},
    {"nfsrpc://[fe80::1%lo]:111/tcp", 1, "fe80::1%lo", 111, 0},
    {"nfsrpc://nas:1/tcp", 1, "nas", 1, 0},
    {"nfsrpc://nas:65535/tcp", 1, "nas", 65535, 0},
    {"nfsrpc://nas:2049x/tcp", 1, "nas", 2049, 0}, // the port ends at the first non-digit
    {"nfsrpc://nas/tcp", 0, "", 0, 0},
    {"nfsrpc://:2049/tcp", 0, "", 0, 0},
    {"nfsrpc://nas:0/tcp", 0, "", 0, 0},
    {"nfsrpc://nas:70000/tcp", 0, "", 0, 0},
    {"nfsrpc://nas:99999999999999999999/tcp", 0, "", 0, 0},
    {"nfsrpc://nas:/tcp", 0, "", 0, 0},
    {"nfsrpc://nas:x1/tcp", 0, "", 0, 0},
    {"nfsrpc://nas:2049", 0, "", 0, 0},
    {"nfsrpc:///tcp", 0, "", 0, 0},
    {"nfsrpc://[::1:2049/tcp", 0, "", 0, 0},
    {"nfsrpc://[:2049/tcp", 0, "", 0, 0},
    {"http://nas:2049/tcp", 0, "", 0, 0},
    {"NFSRPC://nas:2049/tcp", 0, "", 0, 0},
    {"", 0, "", 0, 0},
};

TEST(RpcUrl, Rules) {
  for (const url_case &c : kUrls) {
    SCOPED_TRACE(c.url);
    char host[256] = "untouched";
    int port = -7, udp = -7;
    int r = parse_rpc_url(c.url, host, sizeof host, &port, &udp);
    ASSERT_EQ(r, c.ok ? 0 : -1);
    if (c.ok) {
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(udp, c.udp);
    }
  }
}

TEST(RpcUrl, HostLength) {
  char host[256];
  int port = 0, udp = 0;
  std::string h255(255, 'h');
  EXPECT_EQ(parse_rpc_url(("nfsrpc://" + h255 + ":1/tcp").c_str(), host, sizeof host, &port, &udp),
            0);
  EXPECT_EQ(host, h255);
  EXPECT_EQ(parse_rpc_url(("nfsrpc://" + h255 + "h:1/tcp").c_str(), host, sizeof host, &port, &udp),
            -1);
  EXPECT_EQ(
      parse_rpc_url(("nfsrpc://[" + h255 + "]:1/tcp").c_str(), host, sizeof host, &port, &udp),
      -1); // 257 bytes with the brackets
}

TEST(SocketTable, PostsReachTcpServersOverIpv4AndIpv6) {
  bytes req = msg(0x4242, 30);
  auto post_ok = [&](const std::string &u) {
    SCOPED_TRACE(u);
    post_result r = post(nx_io_socket(), u.c_str(), b64(req).c_str());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has_err);
    EXPECT_EQ(r.body, rpc_server::reply_to(req));
  };
  rpc_server v4;
  ASSERT_TRUE(v4.listening());
  post_ok("nfsrpc://127.0.0.1:" + std::to_string(v4.port()) + "/tcp");
  EXPECT_EQ(v4.accepts(), 1);
  KV_REQUIRE_IPV6();
  rpc_server v6(AF_INET6);
  ASSERT_TRUE(v6.listening());
  post_ok("nfsrpc://[::1]:" + std::to_string(v6.port()) + "/tcp");
  post_ok("nfsrpc://::1:" + std::to_string(v6.port()) + "/anything");
  // Both host texts read "::1": the connection stays cached in the table's one transport.
  EXPECT_EQ(v6.accepts(), 1);
}

TEST(SocketTable, PostOverUdp) {
  int port = 0;
  int fd = bind_udp(&port);
  script srv([&] {
    unsigned char buf[1024];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n >= 4) {
      bytes rep = msg(get32(buf), 17);
      sendto(fd, rep.data(), rep.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
  });
  std::string url = "nfsrpc://127.0.0.1:" + std::to_string(port) + "/udp";
  post_result r = post(nx_io_socket(), url.c_str(), b64(msg(0x5151, 12)).c_str());
  srv.th.join();
  close(fd);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, msg(0x5151, 17));
}

TEST(SocketTable, BridgeOverTheSocketTable) {
  rpc_server s;
  tx_guard t(nx_tx_io(nx_io_socket()));
  replies rep(1);
  bytes req = msg(0x6161, 44);
  ASSERT_EQ(call_one(t.t, "127.0.0.1", s.port(), 0, kSureMs, req, &rep[0]), 0) << last_err();
  EXPECT_EQ(nbuf_bytes(rep[0]), rpc_server::reply_to(req));
  int closed = 0;
  close(listen_tcp(AF_INET, &closed));
  EXPECT_EQ(call_one(t.t, "127.0.0.1", closed, 0, 1000, req, &rep[0]), TX_ENET);
  std::string err = last_err();
  EXPECT_TRUE(err == port_msg("transport failure: connect to port %d failed (111)", closed) ||
              err == port_msg("transport failure: connection to port %d refused (111)", closed))
      << err;
}

// A call the library's bridge has posted reaches the table inside the library with its
// terms: its deadline replaces the table's own 30 s, and a core that retries failed posts
// itself gets one attempt here. A post the library did not make (a host posting
// directly) keeps the table's rules.
struct posted_scope {
  bytes m;
  nx_call c{};
  posted_scope(const bytes &message, int timeout_ms, int caller_retries) : m(message) {
    c = call_over(m.data(), m.size());
    nx_xfer x = nx_xfer_to("127.0.0.1", 0, 0, timeout_ms);
    x.single_attempt = caller_retries;
    nx_posted_add(&c, &x);
  }
  ~posted_scope() { nx_posted_remove(&c); }
};

// Answers the first call on its first connection, takes the second and closes without
// answering; answers every call on later connections.
struct closes_after_one {
  int fd = -1, port = 0;
  std::atomic<int> accepts{0}, current{-1};
  std::thread th;
  closes_after_one() {
    fd = listen_tcp(AF_INET, &port);
    th = std::thread([this] {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        current = c;
        int n = ++accepts;
        for (int i = 0;; ++i) {
          auto r = read_record(c);
          if (!r || (n == 1 && i == 1)) break;
          write_record(c, rpc_server::reply_to(*r));
        }
        close(c);
      }
    });
  }
  ~closes_after_one() {
    shutdown(fd, SHUT_RDWR);
    // The table keeps its connection cached: end the server's side of it.
    if (int c = current; c >= 0) shutdown(c, SHUT_RDWR);
    th.join();
    close(fd);
  }
  std::string url() const { return "nfsrpc://127.0.0.1:" + std::to_string(port) + "/tcp"; }
};

TEST(SocketTable, ASessionsExchangeSetsTheTimeOut) {
  {
    listener l;
    const int port = l.port;
    script srv([&] {
      int c = l.accept_one();
      (void)read_record(c);
      pollfd p{c, POLLIN, 0};
      (void)poll(&p, 1, kSureMs); // silent until the table gives up
      close(c);
    });
    std::string url = "nfsrpc://127.0.0.1:" + std::to_string(port) + "/tcp";
    const bytes m = msg(0x7171, 12);
    posted_scope x(m, 300, 0);
    int64_t start = mono_ms();
    post_result r = post(nx_io_socket(), url.c_str(), b64(m).c_str());
    int64_t took = mono_ms() - start;
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, port_msg("no reply from port %d (timeout or connection closed)", port));
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 400) << "the table waited its own 30 s, not the posted call's 300 ms";
    srv.th.join();
  }
}

TEST(SocketTable, OneRetryLayer) {
  for (int caller_retries : {0, 1}) {
    SCOPED_TRACE(caller_retries ? "the core retries: one attempt" : "no core retries: the table's one retry");
    closes_after_one srv;
    const bytes first = msg(1, 12), second = msg(2, 12);
    posted_scope x1(first, kSureMs, caller_retries), x2(second, kSureMs, caller_retries);
    ASSERT_EQ(post(nx_io_socket(), srv.url().c_str(), b64(first).c_str()).rc, 0);
    post_result r = post(nx_io_socket(), srv.url().c_str(), b64(second).c_str());
    if (caller_retries) {
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.err, port_msg("no reply from port %d (timeout or connection closed)", srv.port));
      EXPECT_EQ(srv.accepts, 1);
    } else {
      EXPECT_EQ(r.rc, 0) << r.err;
      EXPECT_EQ(srv.accepts, 2);
    }
  }
}

} // namespace
