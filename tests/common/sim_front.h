// Test-only front end of the simulated server: real TCP (record marking) and UDP
// sockets on 127.0.0.1 whose calls are handed to nx_fake_handle as if they had
// arrived at a simulated port, with a hook through which tests inject faults.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"

// One call as it arrived.
struct sim_front_call {
  int listener; // index of the listener (its position in the simulated port list)
  int sim_port; // the simulated port the call is handed to
  bool udp;
  const unsigned char *req;
  size_t n;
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

class sim_front {
public:
  // One TCP+UDP listener pair on a free port of 127.0.0.1 per simulated port.
  explicit sim_front(std::vector<int> sim_ports = {NX_FAKE_MOUNT_PORT, NX_FAKE_NFS_PORT});
  ~sim_front();
  sim_front(const sim_front &) = delete;
  sim_front &operator=(const sim_front &) = delete;

  bool start(); // false (with error()) when the sockets or the thread cannot be made
  void stop();  // idempotent; closes every socket and joins the thread

  int port(size_t listener) const; // real port of a listener, 0 before start
  int mount_port() const { return port(0); }
  int nfs_port() const { return port(1); }
  const std::string &error() const { return err_; }

  void set_hook(sim_front_hook hook);
  // Calls served so far (TCP records and UDP datagrams).
  long calls() const { return calls_.load(); }

  // Held around every nx_fake_handle call; take it to change the server while running.
  static std::mutex &server_mutex();

private:
  struct listener {
    int sim_port;
    int port = 0;
    int tcp = -1;
    int udp = -1;
  };
  struct conn {
    int fd;
    int listener;
    std::vector<unsigned char> in;     // bytes received, not yet a whole record
    std::vector<unsigned char> record; // fragments gathered so far
  };

  void run();
  void serve_udp(listener &l, int index);
  bool serve_tcp(conn &c); // false: close the connection
  sim_front_reply answer(int index, bool udp, const unsigned char *req, size_t n);

  std::vector<listener> ls_;
  std::vector<conn> conns_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex hook_mu_;
  sim_front_hook hook_;
  std::atomic<long> calls_{0};
  std::string err_;
};
