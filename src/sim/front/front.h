// Socket front end of the simulated server: real TCP (record marking) and UDP sockets
// whose calls are handed to nx_fake_handle as if they had arrived at a simulated port,
// with a hook through which callers delay, silence, cut or rewrite replies. `kvnfs serve`
// and the tests that need the simulated server behind real sockets both use it. It runs
// one background thread and is not part of the shared library.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"

// One simulated service to put on a real port.
struct sim_front_endpoint {
  int sim_port;          // NX_FAKE_PMAP_PORT, NX_FAKE_MOUNT_PORT or NX_FAKE_NFS_PORT
  int port = 0;          // real port; 0 picks one that is free for both TCP and UDP
  bool optional = false; // a port that cannot be bound leaves this service out
};

// One call as it arrived.
struct sim_front_call {
  int listener; // index of the listener (its position in the endpoint list)
  int sim_port; // the simulated port the call is handed to
  bool udp;
  const unsigned char *req;
  size_t n;
  std::string peer; // "address:port" of the caller
};

// What goes back. Filled from nx_fake_handle before the hook runs; the hook may
// change any of it (the bytes, the action, the fragmenting) or sleep to delay it.
struct sim_front_reply {
  enum action { send, silence, close }; // close: drop the TCP connection (UDP: silence)
  int rc = 0;                           // nx_fake_handle's result
  std::vector<unsigned char> bytes;
  action what = send;  // default: send for rc 0, close for -1, silence for 1
  size_t fragment = 0; // TCP: record fragments of at most this size (0: one)
};

using sim_front_hook = std::function<void(const sim_front_call &, sim_front_reply &)>;

// One line about a call and its answer, for logs: caller, protocol, procedure, outcome.
std::string sim_front_describe(const sim_front_call &c, const sim_front_reply &r);

class sim_front {
public:
  // One TCP+UDP listener pair on a free port of 127.0.0.1 per simulated port.
  explicit sim_front(const std::vector<int> &sim_ports = {NX_FAKE_MOUNT_PORT, NX_FAKE_NFS_PORT});
  // Listeners as described, on the IPv4 address `listen` ("0.0.0.0" for every interface).
  sim_front(const std::vector<sim_front_endpoint> &endpoints, std::string listen);
  ~sim_front();
  sim_front(const sim_front &) = delete;
  sim_front &operator=(const sim_front &) = delete;

  bool start(); // false (with error()) when the sockets or the thread cannot be made
  void stop();  // idempotent; closes every socket and joins the thread

  int port(size_t listener) const;  // real port of a listener, 0 before start or when left out
  int port_for(int sim_port) const; // real port serving a simulated port, 0 when none
  int mount_port() const { return port_for(NX_FAKE_MOUNT_PORT); }
  int nfs_port() const { return port_for(NX_FAKE_NFS_PORT); }
  int pmap_port() const { return port_for(NX_FAKE_PMAP_PORT); }
  const std::string &error() const { return err_; }

  // Replaces the hook; returns once a call of the previous one in progress is over.
  void set_hook(sim_front_hook hook);
  // Clears the hook when it goes out of scope. Declared after what a hook refers to (a
  // test's locals), it ends the hook before those go, even when a late call (a READ of a
  // window given up, a CLOSE) is still to come.
  struct hook_scope {
    sim_front &f;
    explicit hook_scope(sim_front &front) : f(front) {}
    hook_scope(const hook_scope &) = delete;
    hook_scope &operator=(const hook_scope &) = delete;
    ~hook_scope() { f.set_hook(nullptr); }
  };
  // Calls served so far (TCP records and UDP datagrams).
  long calls() const { return calls_.load(); }

  // Held around every nx_fake_handle call; take it to change the server while running.
  static std::mutex &server_mutex();

private:
  struct listener {
    int sim_port;
    int want = 0; // requested real port, 0 for any
    bool optional = false;
    int port = 0;
    int tcp = -1;
    int udp = -1;
  };
  struct conn {
    int fd;
    int listener;
    std::string peer;
    std::vector<unsigned char> in;     // bytes received, not yet a whole record
    std::vector<unsigned char> record; // fragments gathered so far
  };

  bool bind_listener(listener &l);
  void run();
  void serve_udp(listener &l, int index);
  bool serve_tcp(conn &c); // false: close the connection
  sim_front_reply answer(int index, bool udp, const unsigned char *req, size_t n,
                         const std::string &peer);
  void advertise_real_ports(const unsigned char *req, size_t n, sim_front_reply &r) const;

  std::vector<listener> ls_;
  std::string listen_ = "127.0.0.1";
  std::vector<conn> conns_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex hook_mu_;
  sim_front_hook hook_;
  std::atomic<long> calls_{0};
  std::string err_;
};
