// What the NFS v4.0 side of the simulated server shares between its files: the COMPOUND
// entry, the attribute encoder and the client and open state. Private to src/sim.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sim/sim.h"

// An accepted RPC reply header with an empty AUTH_NONE verifier.
void nx_fake_reply_head(xenc *e, uint32_t xid, uint32_t accept_stat);

// Answers one NFS v4 call (NULL or COMPOUND) after its RPC header: REPLIED (0), or -1
// when memory ran out. The caller holds the instance's lock.
[[nodiscard]] int nx_fake_v4_call(nx_sim &s, xdec *d, xenc *e, uint32_t xid, uint32_t proc);

// Forgets every v4 client, owner and open, and the pseudo-filesystem (a new tree).
void nx_fake_v4_reset(nx_sim &s);

// ---- Attributes ----

constexpr uint32_t kV4MtimeNs = 123000000; // an unedited node's mtime nanoseconds, as in fattr3

// The facts about one object that its attributes are made of.
struct v4_attr_src {
  uint32_t type; // NF4REG, NF4DIR, NF4LNK (the same numbers as ftype3)
  uint64_t size;
  uint64_t fileid;
  uint64_t mounted_on_fileid;
  uint64_t fsid_major, fsid_minor;
  uint32_t mtime, mtime_ns;
  uint32_t ctime, ctime_ns;
  uint64_t change;
  uint32_t lease_s;
  const unsigned char *fh;
  size_t fhn;
};

// A bitmap4 as requested (words past the second are read and ignored: none of them is
// supported).
struct v4_bitmap {
  uint32_t w[2];
  uint32_t nw; // words requested, at most 2 kept
};
[[nodiscard]] bool v4_bitmap_decode(xdec *d, v4_bitmap *out);
// fattr4 of the object: the requested attributes it supports, in order.
void v4_fattr_encode(xenc *e, const v4_bitmap &want, const v4_attr_src &a);

// ---- State ----

// One directory of the pseudo-filesystem: a component of an export path. Index 0 is the
// root. `ex` is the export whose root sits at this path (the junction), or -1.
struct v4_pdir {
  std::string name;
  int parent;
  int ex;
};

struct v4_client {
  uint64_t id;
  unsigned char verf[8];
  std::string name;
  unsigned char confirm[8];
  bool confirmed = false;
  bool expired = false;
  bool gone = false; // replaced by a newer record of the same client
  int64_t renewed_ms = 0;
};

struct v4_owner {
  uint64_t clientid;
  std::string name;
  uint32_t seqid = 0;
  bool confirmed = false;
};

struct v4_open {
  uint64_t id;
  size_t owner; // index into owners
  const fnode *file;
  uint32_t seqid;
  uint32_t access, deny;
  bool closed = false;
};

// The v4 side of one server instance.
struct v4_server {
  std::vector<v4_pdir> pseudo; // built on first use for the loaded tree
  std::vector<v4_client> clients;
  std::vector<v4_owner> owners;
  std::vector<v4_open> opens;
  uint64_t next = 1; // serial of client ids, confirm verifiers and opens; kept across loads
};

void v4_state_reset(nx_sim &sim); // forgets every client, owner and open

struct v4_stateid {
  uint32_t seqid;
  unsigned char other[12];
};
void v4_stateid_decode(xdec *d, v4_stateid *s);
void v4_stateid_encode(xenc *e, const v4_stateid &s);
bool v4_stateid_special(const v4_stateid &s); // all zeros, or the read bypass (all ones)

uint32_t v4_setclientid(nx_sim &sim, const unsigned char verf[8], const unsigned char *id,
                        size_t idn, uint64_t *clientid, unsigned char confirm[8]);
uint32_t v4_setclientid_confirm(nx_sim &sim, uint64_t clientid, const unsigned char confirm[8]);
uint32_t v4_renew(nx_sim &sim, uint64_t clientid);

struct v4_open_args {
  uint64_t clientid;
  const unsigned char *owner;
  size_t ownern;
  uint32_t seqid;
  uint32_t access, deny;
};
// Checks the client (renewing its lease) and a confirmed owner's sequence number before
// the OPEN goes on.
uint32_t v4_open_check(nx_sim &sim, const v4_open_args &a);
// Records the open of `file` (after v4_open_check); for a failed OPEN (status not
// NFS4_OK) advances the owner's sequence where the failure uses it up. *confirm: the
// owner is new and must OPEN_CONFIRM. Returns the final status.
uint32_t v4_open_finish(nx_sim &sim, const v4_open_args &a, uint32_t status, const fnode *file,
                        v4_stateid *out, bool *confirm);
uint32_t v4_open_confirm(nx_sim &sim, const v4_stateid &in, uint32_t seqid, const fnode *cur,
                         v4_stateid *out);
uint32_t v4_close(nx_sim &sim, const v4_stateid &in, uint32_t seqid, const fnode *cur,
                  v4_stateid *out);
// The stateid of a READ of `file` by an open of its own (not a special one).
uint32_t v4_read_stateid(nx_sim &sim, const v4_stateid &s, const fnode *file);
