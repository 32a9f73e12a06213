// Simulated server instances: making and freeing them, the process-wide one, the fault
// switches and the call counters, each taken under the instance's lock.
#include <string.h>

#include <new>

#include "sim/server.h"

// A new record is all zeros, ports and page size included; the first nx_sim_load puts the defaults
// in through sim_reset, which also wipes any switch set before it.
nx_sim *nx_sim_new() {
  auto *s = new (std::nothrow) nx_sim;
  if (!s) return nullptr;
  if (pthread_mutex_init(&s->mu, nullptr) != 0) {
    delete s;
    return nullptr;
  }
  return s;
}

void nx_sim_free(nx_sim *s) {
  // The process-wide instance has static storage, so it must never reach delete.
  if (!s || s == nx_fake_sim()) return;
  // The record holds its tree through raw pointers, which delete alone would leak; this runs
  // unlocked because the caller guarantees that nobody else uses the instance.
  sim_reset(*s);
  pthread_mutex_destroy(&s->mu);
  delete s;
}

nx_sim *nx_fake_sim() {
  // Its mutex comes from the member initializer in nx_sim, not from pthread_mutex_init.
  static nx_sim process; // constructed on first use: no global constructor
  return &process;
}

int nx_sim_loaded(nx_sim *s) {
  sim_lock g(*s);
  return s->f.loaded;
}

const fserver *nx_sim_state(const nx_sim *s) {
  return &s->f;
}

int nx_sim_fault(nx_sim *s, const char *what, int v) {
  if (!what) return -1;
  struct sw {
    const char *name;
    // A pointer to member, so one constant table serves every instance.
    int fserver::*field;
  };
  static constexpr sw table[] = {
      {"noplus", &fserver::noplus},
      {"jukebox", &fserver::jukebox},
      {"stale", &fserver::stale},
      {"tooweak", &fserver::tooweak},
      {"drop", &fserver::drop},
      {"garbage", &fserver::garbage},
      {"page", &fserver::page},
      {"verf_change", &fserver::verf_change},
      {"mount_deny", &fserver::mount_deny},
      {"bad_count", &fserver::bad_count},
      {"huge_len", &fserver::huge_len},
      {"pmap_dead", &fserver::pmap_dead},
      {"nfs_v4_only", &fserver::nfs_v4_only},
      {"nfs_port", &fserver::nfs_port}, // the NFS service moves (a restart on another port)
      {"fh_epoch", &fserver::fh_epoch}, // new handles for everything (a restart that forgets them)
      {"v4", &fserver::v4},
      {"v3_off", &fserver::v3_off},
      {"v4_anon_refused", &fserver::v4_anon_refused},
      {"v4_grace", &fserver::v4_grace},
      {"v4_lease_ms", &fserver::v4_lease_ms},
      {"one_second", &fserver::one_second},
  };
  sim_lock g(*s);
  fserver &F = s->f;
  for (const sw &w : table) {
    if (strcmp(what, w.name) == 0) {
      F.*w.field = v;
      return 0;
    }
  }
  // The counters are arrays and can't sit in the table of int fields; v is ignored here.
  if (strcmp(what, "reset_counts") == 0) {
    memset(F.calls, 0, sizeof F.calls);
    memset(F.calls4, 0, sizeof F.calls4);
    return 0;
  }
  return -1;
}

int64_t nx_sim_count(nx_sim *s, int prog, int proc) {
  // Portmapper, MOUNT and NFS map to rows 0, 1 and 2 of calls: program 100003 with procedure 1
  // reads calls[2][1].
  int row = prog == 100000 ? 0 : prog == 100005 ? 1 : prog == 100003 ? 2 : -1;
  if (row < 0 || proc < 0 || proc > 31) return -1;
  sim_lock g(*s);
  return s->f.calls[row][proc];
}

int64_t nx_sim_count4(nx_sim *s, int op) {
  if (op < 0) return -1;
  sim_lock g(*s);
  // Slot 2 collects whatever has no slot of its own: 39 reads calls4[39], while 2, 40 and 10044
  // all read calls4[2].
  if (op <= 1 || (op >= 3 && op < NX_FAKE_V4_SLOTS)) return s->f.calls4[op];
  return s->f.calls4[2];
}

int nx_fake_loaded() {
  return nx_sim_loaded(nx_fake_sim());
}

const fserver *nx_fake_state() {
  return nx_sim_state(nx_fake_sim());
}

fserver *nx_fake_rec() {
  return &nx_fake_sim()->f;
}

int nx_fake_fault(const char *what, int v) {
  return nx_sim_fault(nx_fake_sim(), what, v);
}

int64_t nx_fake_count(int prog, int proc) {
  return nx_sim_count(nx_fake_sim(), prog, proc);
}

int64_t nx_fake_count4(int op) {
  return nx_sim_count4(nx_fake_sim(), op);
}
