// The reserved-port hint on a refused mount, over the library's own sockets: a relay on
// the loopback carries record-marked TCP calls to the simulated server's I/O table, and
// a child process without root privileges connects through it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "common/resvport.h"

using namespace apitest;

namespace {

// Each test forks a child that mounts through a relay thread in the parent, then compares the
// mount result and the text the child sends back. The relay turns every TCP record into a base64
// post to the simulated server's table and frames the answer as a record again. The simulated
// server thus lives in the parent, and a fault set there acts on the child's calls. The runs
// differ in whether the child gave up root and whether it asked for a reserved port.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters, and one or two left over are padded with '='. The single
// byte 0x4D gives 19, 16 and two pads: "TQ==".
std::string b64enc(const std::string &in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

// Collects 6 bits a character and emits a byte once 8 are there. For "TQ==", 19 and 16 make 1232
// in 12 bits; shifted right by 4 that is 77, or 0x4D, and the 4 spare bits are dropped at the '='.
std::string b64dec(const char *s) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (; *s && *s != '='; s++) {
    const char *p = std::strchr(kB64, *s);
    if (!p) continue;
    v = v << 6 | static_cast<unsigned>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// TCP may deliver a record in pieces, so this loops until n bytes are in. A closed connection or
// an error gives false, and n of 0 gives true without reading.
bool read_full(int fd, void *p, size_t n) {
  auto *c = static_cast<char *>(p);
  while (n) {
    const ssize_t r = recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Listens on two loopback ports and hands every TCP record to the simulated server as
// if it had arrived at the MOUNT or NFS port.
class sim_relay {
public:
  // A failed step returns early with no thread started. The NFS port is filled in last, so a test
  // that sees it above 0 knows that both listeners are up.
  sim_relay() {
    for (int i = 0; i < 2; i++) {
      fd_[i] = socket(AF_INET, SOCK_STREAM, 0);
      // The port stays 0, so the kernel picks a free one and getsockname tells which.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(fd_[i], reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_[i], 8) != 0 ||
          getsockname(fd_[i], reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
      port_[i] = ntohs(a.sin_port);
    }
    th_ = std::thread([this] { loop(); });
  }
  // The thread is joined before the listeners are closed, since it polls them until it sees stop_.
  ~sim_relay() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  int mount_port() const { return port_[0]; }
  int nfs_port() const { return port_[1]; }

private:
  void loop() {
    // fds and target run in parallel: entry i of target is the simulated port for socket i.
    // Entries 0 and 1 are the listeners, and accepted connections follow.
    std::vector<pollfd> fds = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
    std::vector<int> target = {20048, 2049};
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (i < 2) {
          const int c = accept(fds[i].fd, nullptr, nullptr);
          if (c >= 0) {
            fds.push_back({c, POLLIN, 0});
            target.push_back(target[i]);
          }
        } else if (!serve(fds[i].fd, target[i])) {
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<long>(i));
          target.erase(target.begin() + static_cast<long>(i));
          // The erase moved the later entries down, so the round ends here; sockets still readable
          // show up in the next poll.
          break;
        }
      }
    }
    for (size_t i = 2; i < fds.size(); i++)
      close(fds[i].fd);
  }

  static bool serve(int fd, int port) {
    std::string call;
    for (bool last = false; !last;) {
      unsigned char mark[4];
      if (!read_full(fd, mark, 4)) return false;
      // The top bit marks the last fragment and the other 31 bits give its length: 80 00 00 28 is
      // a final fragment of 40 bytes.
      last = mark[0] & 0x80;
      const size_t len = (size_t)(mark[0] & 0x7F) << 24 | mark[1] << 16 | mark[2] << 8 | mark[3];
      std::string frag(len, '\0');
      if (!read_full(fd, frag.data(), len)) return false;
      call += frag;
    }
    const kelvane_io *io = KV_DL(kvnfsc_io_fake)();
    const std::string url = "nfsrpc://sim:" + std::to_string(port) + "/tcp";
    char *body = nullptr, *err = nullptr;
    long status = 0;
    const int rc = io->http_post(io->ctx, url.c_str(), b64enc(call).c_str(),
                                 "application/x-onc-rpc+base64", &body, &status, &err);
    std::string reply = rc == 0 && body ? b64dec(body) : std::string();
    if (body && io->free_buf) io->free_buf(io->ctx, body);
    if (err && io->free_buf) io->free_buf(io->ctx, err);
    if (reply.empty()) return false;
    const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(reply.size()));
    std::string out(reinterpret_cast<const char *>(&mark), 4);
    out += reply;
    // MSG_NOSIGNAL turns a write to a child that has gone into an error instead of a SIGPIPE that
    // would end the test process.
    return send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }

  int fd_[2] = {-1, -1};
  int port_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A mount below 0 is the child's negated exit status; 99 means no pipe and 100 that the child did
// not exit normally.
struct outcome {
  int mount = 0;
  std::string text; // last error, or the file-system object after a successful mount
};

// Connects with a reserved port asked for and mounts /media, in a child process that
// has given up root when `drop_root` is set.
outcome mount_via_relay(const sim_relay &relay, bool drop_root, int secure) {
  int pfd[2];
  if (pipe(pfd) != 0) return {99, "pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pfd[0]);
    // The group goes first, because after setuid the process may no longer change it.
    if (drop_root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(98);
    // The fork copied the library's state, so this switches the child alone to sockets.
    KV_DL(kvnfsc_use_sockets)();
    KV_DL(kvnfsc_set_ports)(relay.mount_port(), relay.nfs_port());
    int rc = KV_DL(kvnfsc_connect)("127.0.0.1", 0, 0, 3000, secure);
    if (rc == 0) rc = KV_DL(kvnfsc_mount)("/media");
    const std::string text = rc == 0 ? KV_DL(kvnfsc_fsinfo_json)() : KV_DL(kvnfsc_last_error)();
    if (write(pfd[1], text.data(), text.size()) < 0) _exit(97);
    // An exit status holds 8 bits, so the negative code is passed as its positive value and
    // negated again by the parent.
    _exit(-rc);
  }
  // While the parent held this write end open, the read loop below would never see the end of the
  // text.
  close(pfd[1]);
  outcome o;
  char buf[1024];
  ssize_t n;
  while ((n = read(pfd[0], buf, sizeof buf)) > 0)
    o.text.append(buf, static_cast<size_t>(n));
  close(pfd[0]);
  int st = 0;
  // The pipe is drained before the wait, so a child with a long text cannot block on a full pipe.
  waitpid(pid, &st, 0);
  o.mount = WIFEXITED(st) ? -WEXITSTATUS(st) : 100;
  return o;
}

class ApiReservedPort : public ::testing::Test {
protected:
  void SetUp() override {
    KV_REQUIRE_DL();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind reserved ports and to drop root";
    // The root child must get a reserved port even where parallel runs hold many.
    kvtest::await_reserved_ports();
    reset_library();
    ASSERT_EQ(KV_DL(kvnfsc_use_fake)(kMediaTree), 0);
  }
  void TearDown() override { reset_library(); }
  sim_relay relay;
};

TEST_F(ApiReservedPort, RefusedMountNamesTheReservedPortWhenItCouldNotBeHad) {
  ASSERT_GT(relay.nfs_port(), 0);
  // Set in the parent once, the fault refuses all three mounts below.
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("mount_deny", 1), 0);
  const outcome unpriv = mount_via_relay(relay, true, 1);
  EXPECT_EQ(unpriv.mount, KVNFSC_ERESVPORT) << unpriv.text;
  EXPECT_EQ(unpriv.text,
            "mount refused: UseSecuePort is on but this process may not bind a port < 1024 "
            "(needs root/CAP_NET_BIND_SERVICE); the export probably has the 'secure' option");
  // Root gets its reserved port: the refusal stays a plain one.
  const outcome root = mount_via_relay(relay, false, 1);
  EXPECT_EQ(root.mount, KVNFSC_EACCES) << root.text;
  EXPECT_EQ(root.text, "mount refused (mountstat3 13): this client is not allowed by the export");
  // Not asked for: no hint either.
  const outcome plain = mount_via_relay(relay, true, 0);
  EXPECT_EQ(plain.mount, KVNFSC_EACCES) << plain.text;
}

TEST_F(ApiReservedPort, FileSystemObjectShowsTheFallback) {
  ASSERT_GT(relay.nfs_port(), 0);
  // Without the fault, the missing reserved port does not stop the mount; it only shows in the
  // object.
  const outcome unpriv = mount_via_relay(relay, true, 1);
  ASSERT_EQ(unpriv.mount, 0) << unpriv.text;
  EXPECT_NE(unpriv.text.find(R"("secure_port_fell_back":true})"), std::string::npos) << unpriv.text;
  EXPECT_NE(unpriv.text.find(R"("mount_port":)" + std::to_string(relay.mount_port())),
            std::string::npos);
  const outcome root = mount_via_relay(relay, false, 1);
  ASSERT_EQ(root.mount, 0) << root.text;
  EXPECT_NE(root.text.find(R"("secure_port_fell_back":false})"), std::string::npos) << root.text;
}

} // namespace
