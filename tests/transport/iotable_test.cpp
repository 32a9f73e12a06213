// The library's two host I/O tables, the socket-backed one and the simulated server's,
// through one suite: one adaptor under two URL rules (strict and lenient) in front of two
// servers. Each row of the post table says what each table makes of one URL and body.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/xdr_builder.h"
#include "sim/sim.h"
#include "transport/io_post.h"

using namespace kvt;

namespace {

struct io_table {
  const char *name;
  const kelvane_io *(*get)();
  bool sim; // the simulated server answers; otherwise an echo server on the loopback
  const char *get_refused, *bad_url, *bad_body;
};

const io_table kSocketTable = {
    "socket",         nx_io_socket,     false, "nfsrpc transport: GET is not used",
    "bad nfsrpc url", "bad base64 body"};
const io_table kSimTable = {"sim", nx_io_fake, true, "GET not used", "bad url", "bad body"};

void PrintTo(const io_table &t, std::ostream *os) {
  *os << t.name;
}

enum class outcome { answered, bad_url, bad_body, refused, unresolved };

// "{host}" and "{port}" name the table's server, "{dead}" a port nothing listens on;
// body "{call}" is the base64 of the table's call, nullptr a NULL body.
struct post_case {
  const char *url;
  const char *body;
  outcome socket, sim;
};

using enum outcome;
const post_case kPosts[] = {
    // The lenient rule takes the port after the last ':' and ignores the host and the
    // path; the strict rule reads the host "a:b", which resolves nowhere, and sends /udp
    // over UDP, where the echo server does not listen.
    {"nfsrpc://{host}:{port}/tcp", "{call}", answered, answered},
    {"nfsrpc://{host}:{port}/udp", "{call}", refused, answered},
    {"nfsrpc://a:b:{port}/", "{call}", unresolved, answered},
    {"nfsrpc://{host}:{port}junk/x", "{call}", answered, answered},
    // Refused by both rules.
    {"nfsrpc://x/tcp", "{call}", bad_url, bad_url},
    {"nfsrpc://nas/tcp", "QUJD", bad_url, bad_url},
    {nullptr, "{call}", bad_url, bad_url},
    {"http://x:111/udp", "{call}", bad_url, bad_url},
    {"nfsrpc://x:111", "{call}", bad_url, bad_url},
    {"nfsrpc:///tcp", "{call}", bad_url, bad_url},
    {"nfsrpc://:111/tcp", "{call}", bad_url, bad_url},
    {"nfsrpc://:2049/tcp", "QUJD", bad_url, bad_url},
    {"nfsrpc:", "{call}", bad_url, bad_url},
    // The lenient rule reads any port; the strict one refuses these.
    {"nfsrpc://x:abc/udp", "{call}", bad_url, refused},
    {"nfsrpc://x:99999999999999999999/udp", "{call}", bad_url, refused},
    // Bodies are checked before any call is made.
    {"nfsrpc://{host}:{port}/udp", "QQ\tQQ", bad_body, bad_body},
    {"nfsrpc://{host}:{port}/udp", "*", bad_body, bad_body},
    {"nfsrpc://{host}:{dead}/tcp", "QU\tJD", bad_body, bad_body},
    // Nobody answers.
    {"nfsrpc://{host}:{dead}/udp", "{call}", refused, refused},
    {"nfsrpc://{host}:{dead}/tcp", "AAAAAQ==", refused, refused},
    {"nfsrpc://{host}:{dead}/tcp", nullptr, refused, refused},
    {"nfsrpc://{host}:{port}/udp", nullptr, refused, refused}, // an empty call has no reply
    {"nfsrpc://{host}:{port}/udp", "", refused, refused},
    {"nfsrpc://no-such-host.invalid:2049/udp", "QUJD", unresolved, refused},
};

class IoTable : public ::testing::TestWithParam<io_table> {
protected:
  std::optional<rpc_server> echo;
  int dead = 0;

  void SetUp() override {
    if (table().sim) {
      ASSERT_EQ(nx_fake_load(R"({"exports":[{"path":"/e","root":[]}]})"), 0);
      return;
    }
    echo.emplace();
    ASSERT_TRUE(echo->listening());
    close(listen_tcp(AF_INET, &dead));
  }
  const io_table &table() const { return GetParam(); }
  const kelvane_io *io() const { return table().get(); }
  std::string host() const { return table().sim ? "x" : "127.0.0.1"; }
  int port() const { return table().sim ? 111 : echo->port(); }
  int dead_port() const { return table().sim ? 112 : dead; }
  // A portmapper NULL call for the simulated server, a patterned record for the echo.
  bytes call() const {
    return table().sim ? kvxdr::rpc_call(0x42, PROG_PMAP, 2, 0) : msg(0x4242, 30);
  }
  bytes answer() const {
    return table().sim ? kvxdr::accepted(0x42) : rpc_server::reply_to(call());
  }

  std::string fill(std::string s) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{host}", host()},
                              {"{port}", std::to_string(port())},
                              {"{dead}", std::to_string(dead_port())},
                              {"{call}", b64(call())}})
      for (size_t at; (at = s.find(key)) != std::string::npos;)
        s.replace(at, key.size(), value);
    return s;
  }
  // The texts a failed post may carry; a refusal names the port of the row's URL.
  std::vector<std::string> texts(outcome o, const post_case &c) const {
    const io_table &t = table();
    switch (o) {
    case bad_url:
      return {t.bad_url};
    case bad_body:
      return {t.bad_body};
    case unresolved:
      return {"cannot resolve host"};
    case refused:
      break;
    case answered:
      return {};
    }
    if (t.sim) return {"connection refused"};
    const std::string url = c.url ? c.url : "";
    const int p = url.find("{dead}") != std::string::npos ? dead : port();
    if (url.ends_with("/udp")) return {port_msg("no UDP reply from port %d", p)};
    return {port_msg("connect to port %d failed (111)", p),
            port_msg("connection to port %d refused (111)", p)};
  }
};

TEST_P(IoTable, ShapeAndGetRefusal) {
  const kelvane_io *t = io();
  ASSERT_EQ(t, io());
  EXPECT_EQ(t->ctx, nullptr);
  ASSERT_NE(t->http_get, nullptr);
  ASSERT_NE(t->http_post, nullptr);
  ASSERT_NE(t->free_buf, nullptr);
  char *ob = reinterpret_cast<char *>(1), *oe = nullptr;
  long status = 7;
  EXPECT_EQ(t->http_get(t->ctx, "nfsrpc://x:111/udp", &ob, &status, &oe), -1);
  EXPECT_EQ(ob, nullptr);
  ASSERT_NE(oe, nullptr);
  EXPECT_STREQ(oe, table().get_refused);
  EXPECT_EQ(status, 7);
  t->free_buf(t->ctx, oe);
  EXPECT_EQ(t->http_get(t->ctx, "nfsrpc://x:111/tcp", &ob, &status, nullptr), -1);
  EXPECT_EQ(t->http_get(t->ctx, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_P(IoTable, PostsAreAnsweredOrFailWithTheTablesText) {
  for (const post_case &c : kPosts) {
    const std::string url = c.url ? fill(c.url) : "";
    const std::string body = c.body ? fill(c.body) : "";
    const outcome want = table().sim ? c.sim : c.socket;
    SCOPED_TRACE(c.url ? url : "(null)");
    SCOPED_TRACE(c.body ? body : "(null body)");
    post_result r = post(io(), c.url ? url.c_str() : nullptr, c.body ? body.c_str() : nullptr);
    if (want == answered) {
      ASSERT_EQ(r.rc, 0) << r.err;
      EXPECT_EQ(r.status, 200);
      EXPECT_FALSE(r.has_err);
      EXPECT_EQ(r.body, answer());
      continue;
    }
    EXPECT_EQ(r.rc, -1);
    EXPECT_FALSE(r.has_body);
    EXPECT_EQ(r.status, -5);
    const std::vector<std::string> ok = texts(want, c);
    EXPECT_TRUE(std::find(ok.begin(), ok.end(), r.err) != ok.end()) << r.err;
  }
}

// Without places for the outputs nothing is written and nothing leaks.
TEST_P(IoTable, PostsWithoutOutputs) {
  const kelvane_io *t = io();
  EXPECT_EQ(t->http_post(t->ctx, "nfsrpc://x/tcp", "", "", nullptr, nullptr, nullptr), -1);
  const std::string url = fill("nfsrpc://{host}:{port}/tcp");
  EXPECT_EQ(
      t->http_post(t->ctx, url.c_str(), b64(call()).c_str(), nullptr, nullptr, nullptr, nullptr),
      0);
}

INSTANTIATE_TEST_SUITE_P(Tables, IoTable, ::testing::Values(kSocketTable, kSimTable),
                         [](const auto &i) { return std::string(i.param.name); });

// The lenient rule takes the program from the URL's port: MOUNT on 20048.
TEST(SimIo, PostReachesTheProgramOnTheUrlsPort) {
  ASSERT_EQ(nx_fake_load(R"({"exports":[{"path":"/e","root":[]}]})"), 0);
  kvxdr::xb m;
  m.opaque("/e");
  post_result r = post(nx_io_fake(), "nfsrpc://srv:20048/tcp",
                       b64(kvxdr::rpc_call(3, PROG_MOUNT, 3, MNT3_MNT, m.get())).c_str());
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, MNT3_MNT), 1);
}

} // namespace
