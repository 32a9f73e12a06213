// One simulated server instance as its own files see it: the record, the NFS v4 state
// and the lock that serializes everything done to them. Private to src/sim.
#pragma once

#include <pthread.h>

#include "sim/sim.h"
#include "sim/v4.h"

struct nx_sim {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  fserver f{};
  v4_server v4;
};

// Holds an instance's lock for a scope.
class sim_lock {
public:
  explicit sim_lock(nx_sim &s) : mu_(&s.mu) { pthread_mutex_lock(mu_); }
  ~sim_lock() { pthread_mutex_unlock(mu_); }
  sim_lock(const sim_lock &) = delete;
  sim_lock &operator=(const sim_lock &) = delete;

private:
  pthread_mutex_t *mu_;
};

// What follows needs the instance's lock held.

// Frees the tree and the v4 state and sets the record to its defaults, not loaded.
void sim_reset(nx_sim &s);
// The registered node a handle names, or NULL; and the handle of a node.
const fnode *sim_by_fh(const fserver &F, const unsigned char *fh, size_t n);
void sim_fh(const fserver &F, const fnode *node, unsigned char out[NX_FAKE_FH_LEN]);
