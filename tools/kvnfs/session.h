// The session a kvnfs command works on: the library's default session (the functions
// without a session argument) or a handle of its own, which several threads may share
// (get --jobs, ls -R). Each call goes to the one or to its kvnfsc_session_ twin.
#pragma once

#include <cstdint>

#include "kvnfsc.h"

// Lets a command be written once against either kind of session: each method tests s at the time
// of the call and forwards its arguments unchanged, in the same order. The wrapper keeps no state
// besides that pointer, so copies of it reach the same session, and changing s redirects later
// calls but moves nothing already set up. Results come back exactly as the library gives them,
// with no check, retry or translation here, so callers must test the return codes themselves.
struct session_ref {
  // Borrowed: there is no destructor here, so whoever created the handle must release it, and only
  // after the last use of every copy of this struct.
  kvnfsc_session *s = nullptr; // null: the default session

  int use_fake(const char *tree) const {
    return s ? kvnfsc_session_use_fake(s, tree) : kvnfsc_use_fake(tree);
  }
  int fake_set_fault(const char *name, int v) const {
    return s ? kvnfsc_session_fake_set_fault(s, name, v) : kvnfsc_fake_set_fault(name, v);
  }
  int use_io(const kelvane_io *io) const {
    return s ? kvnfsc_session_use_io(s, io) : kvnfsc_use_io(io);
  }
  int use_sockets() const { return s ? kvnfsc_session_use_sockets(s) : kvnfsc_use_sockets(); }
  int set_charset(const char *cs) const {
    return s ? kvnfsc_session_set_charset(s, cs) : kvnfsc_set_charset(cs);
  }
  int set_rsize(int b) const { return s ? kvnfsc_session_set_rsize(s, b) : kvnfsc_set_rsize(b); }
  int set_pipeline(int d) const {
    return s ? kvnfsc_session_set_pipeline(s, d) : kvnfsc_set_pipeline(d);
  }
  int set_readahead(int b) const {
    return s ? kvnfsc_session_set_readahead(s, b) : kvnfsc_set_readahead(b);
  }
  int set_hidden_mode(int m) const {
    return s ? kvnfsc_session_set_hidden_mode(s, m) : kvnfsc_set_hidden_mode(m);
  }
  int set_cache(int on) const { return s ? kvnfsc_session_set_cache(s, on) : kvnfsc_set_cache(on); }
  int set_dircache(int n) const {
    return s ? kvnfsc_session_set_dircache(s, n) : kvnfsc_set_dircache(n);
  }
  int set_ports(int m, int n) const {
    return s ? kvnfsc_session_set_ports(s, m, n) : kvnfsc_set_ports(m, n);
  }
  int set_nfs_version(int v) const {
    return s ? kvnfsc_session_set_nfs_version(s, v) : kvnfsc_set_nfs_version(v);
  }
  // The pointer itself is handed on, not the flag's current value. The volatile qualifier lets the
  // flag change outside the normal flow of the code that reads it.
  void set_cancel(const volatile int *flag) const {
    if (s)
      kvnfsc_session_set_cancel(s, flag);
    else
      kvnfsc_set_cancel(flag);
  }
  int connect(const char *host, int uid, int gid, int timeout_ms, int secure) const {
    return s ? kvnfsc_session_connect(s, host, uid, gid, timeout_ms, secure)
             : kvnfsc_connect(host, uid, gid, timeout_ms, secure);
  }
  int is_connected() const { return s ? kvnfsc_session_is_connected(s) : kvnfsc_is_connected(); }
  int mount(const char *exp) const { return s ? kvnfsc_session_mount(s, exp) : kvnfsc_mount(exp); }
  int exports() const { return s ? kvnfsc_session_exports(s) : kvnfsc_exports(); }
  // The library's pointer is returned without copying the text, so how long it stays valid is
  // decided by the library, not by this wrapper.
  const char *export_json(int i) const {
    return s ? kvnfsc_session_export_json(s, i) : kvnfsc_export_json(i);
  }
  // Asks whichever session s names now, so read it through the same session as the call that
  // failed.
  const char *last_error() const { return s ? kvnfsc_session_last_error(s) : kvnfsc_last_error(); }
  int last_code() const { return s ? kvnfsc_session_last_code(s) : kvnfsc_last_code(); }
  int list(const char *rel) const { return s ? kvnfsc_session_list(s, rel) : kvnfsc_list(rel); }
  const char *item_json(int i) const {
    return s ? kvnfsc_session_item_json(s, i) : kvnfsc_item_json(i);
  }
  const char *list_json() const { return s ? kvnfsc_session_list_json(s) : kvnfsc_list_json(); }
  int list_hidden_count() const {
    return s ? kvnfsc_session_list_hidden_count(s) : kvnfsc_list_hidden_count();
  }
  const char *stat_json(const char *rel) const {
    return s ? kvnfsc_session_stat_json(s, rel) : kvnfsc_stat_json(rel);
  }
  // The result is a plain int that does not record its session. Pass it to size, read_at, close
  // and file_stats_json through a ref with the same s.
  int open(const char *rel) const { return s ? kvnfsc_session_open(s, rel) : kvnfsc_open(rel); }
  int64_t size(int h) const { return s ? kvnfsc_session_size(s, h) : kvnfsc_size(h); }
  int read_at(int h, int64_t off, void *buf, int n) const {
    return s ? kvnfsc_session_read_at(s, h, off, buf, n) : kvnfsc_read_at(h, off, buf, n);
  }
  void close(int h) const {
    if (s)
      kvnfsc_session_close(s, h);
    else
      kvnfsc_close(h);
  }
  const char *stats_json() const { return s ? kvnfsc_session_stats_json(s) : kvnfsc_stats_json(); }
  const char *file_stats_json(int h) const {
    return s ? kvnfsc_session_file_stats_json(s, h) : kvnfsc_file_stats_json(h);
  }
};
