// The caches of a mounted export shared by a session and its workers: the lookup cache
// (resolve.cpp), the spellings of an "auto" session (spell.cpp) and the directory cache
// (dircache.cpp), all behind one lock that is held only while a cache is read or
// changed, never across a call on the wire. Private to src/client.
#pragma once

#include <mutex>

#include "client/client.h"

struct nx_mcache {
  // Recursive: keeping a folder prunes the lookup cache and the spellings under it.
  std::recursive_mutex mu;
  nx_cache_entry *cache = nullptr;
  int ncache = 0;
  nx_spell_dir *spell = nullptr; // "auto" sessions: the folders listed lately, oldest first
  int nspell = 0;
  nx_dc *dc = nullptr; // the directory cache; NULL until a folder is kept
};

// The session's caches, locked for the life of the guard; m is NULL (nothing held) for
// a session that never mounted.
struct mc_guard {
  nx_mcache *m;
  explicit mc_guard(const nx_sess *s) : m(s->mc) {
    if (m) m->mu.lock();
  }
  ~mc_guard() {
    if (m) m->mu.unlock();
  }
  mc_guard(const mc_guard &) = delete;
  mc_guard &operator=(const mc_guard &) = delete;
};

// Makes the session's caches when it has none (its mount, or the first entry of a session
// made ready by hand); false when memory ran out. A session copied for a worker
// (nx_sess_clone) is given its owner's record, made by the mount before the copy.
bool nx_mcache_ensure(nx_sess *s);
// Frees what the caches hold and, when the session owns them, the caches themselves.
void nx_mcache_release(nx_sess *s);
