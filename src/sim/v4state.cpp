// NFS v4.0 state of the simulated server: client records (SETCLIENTID, confirm, RENEW and
// the lease), open owners with their sequence numbers, and opens with their stateids.
// Client ids and stateids carry the handle generation, so that after a simulated restart
// (a new generation) they are stale rather than unknown.
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "sim/server.h"
#include "wire/protocol.h"

namespace {

// Bounds on the records one test or fuzz run can make; past them calls get NFS4ERR_RESOURCE.
constexpr size_t kMaxClients = 256;
constexpr size_t kMaxOwners = 1024;
constexpr size_t kMaxOpens = 4096;
constexpr unsigned char kOpenTag[3] = {'O', 'P', 'N'};

using client4 = v4_client;
using owner4 = v4_owner;
using open4 = v4_open;
using state4 = v4_server;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t epoch(const nx_sim &sim) {
  return static_cast<uint32_t>(sim.f.fh_epoch);
}

int64_t lease_ms(const nx_sim &sim) {
  int v = sim.f.v4_lease_ms;
  return v > 0 ? v : NX_FAKE_DEFAULT_LEASE_MS;
}

void drop_state_of(nx_sim &sim, uint64_t clientid) {
  state4 &s = sim.v4;
  for (open4 &o : s.opens)
    if (s.owners[o.owner].clientid == clientid) o.closed = true;
}

// The live record of a client id, after marking it expired when its lease ran out.
// Sets *status to STALE_CLIENTID (other generation, unknown, replaced or unconfirmed when
// `confirmed` is asked) or EXPIRED.
client4 *find_client(nx_sim &sim, uint64_t id, bool confirmed, uint32_t *status) {
  *status = NFS4ERR_STALE_CLIENTID;
  if (static_cast<uint32_t>(id >> 32) != epoch(sim)) return nullptr;
  for (client4 &c : sim.v4.clients) {
    if (c.id != id || c.gone) continue;
    if (confirmed && !c.confirmed) return nullptr;
    if (!c.expired && c.confirmed && now_ms() - c.renewed_ms > lease_ms(sim)) {
      c.expired = true;
      drop_state_of(sim, c.id);
    }
    if (c.expired) {
      *status = NFS4ERR_EXPIRED;
      return nullptr;
    }
    *status = NFS4_OK;
    return &c;
  }
  return nullptr;
}

void renew(client4 *c) {
  c->renewed_ms = now_ms();
}

void put_be(unsigned char *p, uint64_t v, int n) {
  for (int i = 0; i < n; i++)
    p[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
}
uint64_t get_be(const unsigned char *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++)
    v = v << 8 | p[i];
  return v;
}

// Stateid "other": the tag, the generation, then the open's id.
void make_stateid(const nx_sim &sim, const open4 &o, v4_stateid *out) {
  out->seqid = o.seqid;
  memcpy(out->other, kOpenTag, sizeof kOpenTag);
  out->other[3] = static_cast<unsigned char>(epoch(sim));
  put_be(out->other + 4, o.id, 8);
}

// The open a stateid names, with the status a real server gives for a stateid that names
// none: another generation STALE_STATEID (as for any stateid whose generation byte is not
// this one's, the way servers that carry their boot in the stateid judge one they never
// gave out), a client whose lease ran out EXPIRED, an unknown or closed open BAD_STATEID,
// an older sequence OLD_STATEID.
open4 *find_open(nx_sim &sim, const v4_stateid &s, uint32_t *status) {
  *status = NFS4ERR_STALE_STATEID;
  if (s.other[3] != static_cast<unsigned char>(epoch(sim))) return nullptr;
  *status = NFS4ERR_BAD_STATEID;
  if (memcmp(s.other, kOpenTag, sizeof kOpenTag) != 0) return nullptr;
  uint64_t id = get_be(s.other + 4, 8);
  state4 &st = sim.v4;
  for (open4 &o : st.opens) {
    if (o.id != id) continue;
    uint32_t cs = NFS4_OK;
    if (!find_client(sim, st.owners[o.owner].clientid, true, &cs)) {
      *status = cs == NFS4ERR_EXPIRED ? NFS4ERR_EXPIRED : NFS4ERR_BAD_STATEID;
      return nullptr;
    }
    if (o.closed) return nullptr;
    if (s.seqid < o.seqid) {
      *status = NFS4ERR_OLD_STATEID;
      return nullptr;
    }
    if (s.seqid > o.seqid) return nullptr;
    *status = NFS4_OK;
    return &o;
  }
  return nullptr;
}

owner4 *find_owner(nx_sim &sim, uint64_t clientid, const unsigned char *name, size_t n) {
  for (owner4 &w : sim.v4.owners)
    if (w.clientid == clientid && w.name.size() == n && memcmp(w.name.data(), name, n) == 0)
      return &w;
  return nullptr;
}

// Whether a failed seqid operation still uses up its sequence number (RFC 7530 9.1.7).
bool seqid_consumed(uint32_t status) {
  switch (status) {
  case NFS4ERR_STALE_CLIENTID:
  case NFS4ERR_STALE_STATEID:
  case NFS4ERR_BAD_STATEID:
  case NFS4ERR_BAD_SEQID:
  case NFS4ERR_BADXDR:
  case NFS4ERR_RESOURCE:
  case NFS4ERR_NOFILEHANDLE:
  case NFS4ERR_MOVED:
    return false;
  default:
    return true;
  }
}

// The sequence check of an owner's next operation: a confirmed owner's must be one past
// its last (wrapping past 0xffffffff to 1).
uint32_t check_seqid(const owner4 &w, uint32_t seqid) {
  uint32_t want = w.seqid == 0xFFFFFFFFu ? 1 : w.seqid + 1;
  return seqid == want ? NFS4_OK : NFS4ERR_BAD_SEQID;
}

bool conflicts(const open4 &o, uint32_t access, uint32_t deny) {
  return (o.access & deny) != 0 || (o.deny & access) != 0;
}

} // namespace

void v4_state_reset(nx_sim &sim) {
  state4 &s = sim.v4;
  s.clients.clear();
  s.owners.clear();
  s.opens.clear();
  s.clients.shrink_to_fit();
  s.owners.shrink_to_fit();
  s.opens.shrink_to_fit();
}

void v4_stateid_decode(xdec *d, v4_stateid *s) {
  s->seqid = xd_u32(d);
  const unsigned char *o = xd_opaque_fixed(d, sizeof s->other);
  if (o)
    memcpy(s->other, o, sizeof s->other);
  else
    memset(s->other, 0, sizeof s->other);
}

void v4_stateid_encode(xenc *e, const v4_stateid &s) {
  xe_u32(e, s.seqid);
  xe_opaque_fixed(e, s.other, sizeof s.other);
}

bool v4_stateid_special(const v4_stateid &s) {
  bool zeros = s.seqid == 0, ones = s.seqid == 0xFFFFFFFFu;
  for (unsigned char c : s.other) {
    zeros = zeros && c == 0;
    ones = ones && c == 0xFF;
  }
  return zeros || ones;
}

uint32_t v4_setclientid(nx_sim &sim, const unsigned char verf[8], const unsigned char *id,
                        size_t idn, uint64_t *clientid, unsigned char confirm[8]) {
  state4 &s = sim.v4;
  std::string name(reinterpret_cast<const char *>(id), idn);
  uint64_t serial = s.next++;
  put_be(confirm, serial, 8);
  // The same client again with the same verifier: the same id, to be confirmed anew.
  for (client4 &c : s.clients) {
    if (c.gone || c.expired || c.name != name || memcmp(c.verf, verf, 8) != 0) continue;
    if (static_cast<uint32_t>(c.id >> 32) != epoch(sim)) continue;
    memcpy(c.confirm, confirm, 8);
    *clientid = c.id;
    return NFS4_OK;
  }
  if (s.clients.size() >= kMaxClients) return NFS4ERR_RESOURCE;
  client4 c;
  c.id = uint64_t{epoch(sim)} << 32 | (serial & 0xFFFFFFFFu);
  memcpy(c.verf, verf, 8);
  c.name = std::move(name);
  memcpy(c.confirm, confirm, 8);
  s.clients.push_back(std::move(c));
  *clientid = s.clients.back().id;
  return NFS4_OK;
}

uint32_t v4_setclientid_confirm(nx_sim &sim, uint64_t clientid, const unsigned char confirm[8]) {
  uint32_t st = NFS4_OK;
  client4 *c = find_client(sim, clientid, false, &st);
  if (!c) return st;
  if (memcmp(c->confirm, confirm, 8) != 0) return NFS4ERR_STALE_CLIENTID;
  // A rebooted client (same name, new verifier) replaces its old record and its state.
  for (client4 &o : sim.v4.clients) {
    if (&o == c || o.gone || o.name != c->name) continue;
    o.gone = true;
    drop_state_of(sim, o.id);
  }
  c->confirmed = true;
  renew(c);
  return NFS4_OK;
}

uint32_t v4_renew(nx_sim &sim, uint64_t clientid) {
  uint32_t st = NFS4_OK;
  client4 *c = find_client(sim, clientid, true, &st);
  if (c) renew(c);
  return st;
}

uint32_t v4_open_check(nx_sim &sim, const v4_open_args &a) {
  uint32_t st = NFS4_OK;
  client4 *c = find_client(sim, a.clientid, true, &st);
  if (!c) return st;
  renew(c);
  owner4 *w = find_owner(sim, a.clientid, a.owner, a.ownern);
  if (w && w->confirmed) return check_seqid(*w, a.seqid);
  return NFS4_OK;
}

uint32_t v4_open_finish(nx_sim &sim, const v4_open_args &a, uint32_t status, const fnode *file,
                        v4_stateid *out, bool *confirm) {
  state4 &s = sim.v4;
  owner4 *w = find_owner(sim, a.clientid, a.owner, a.ownern);
  if (status != NFS4_OK) {
    if (w && w->confirmed && seqid_consumed(status)) w->seqid = a.seqid;
    return status;
  }
  for (const open4 &o : s.opens)
    if (!o.closed && o.file == file && s.owners[o.owner].clientid != a.clientid &&
        conflicts(o, a.access, a.deny)) {
      if (w && w->confirmed) w->seqid = a.seqid;
      return NFS4ERR_SHARE_DENIED;
    }
  if (!w || !w->confirmed) {
    // A new owner, or one whose first OPEN was never confirmed: it starts over.
    if (!w) {
      if (s.owners.size() >= kMaxOwners) return NFS4ERR_RESOURCE;
      s.owners.push_back(
          owner4{a.clientid, std::string(reinterpret_cast<const char *>(a.owner), a.ownern)});
      w = &s.owners.back();
    }
    w->confirmed = false;
  }
  w->seqid = a.seqid;
  size_t wi = static_cast<size_t>(w - s.owners.data());
  *confirm = !w->confirmed;
  // The same owner opening the same file again upgrades its open: same stateid, next seqid.
  for (open4 &o : s.opens) {
    if (o.closed || o.owner != wi || o.file != file) continue;
    o.access |= a.access;
    o.deny |= a.deny;
    o.seqid++;
    make_stateid(sim, o, out);
    return NFS4_OK;
  }
  if (s.opens.size() >= kMaxOpens) return NFS4ERR_RESOURCE;
  s.opens.push_back(open4{s.next++, wi, file, 1, a.access, a.deny});
  make_stateid(sim, s.opens.back(), out);
  return NFS4_OK;
}

uint32_t v4_open_confirm(nx_sim &sim, const v4_stateid &in, uint32_t seqid, const fnode *cur,
                         v4_stateid *out) {
  uint32_t st = NFS4_OK;
  open4 *o = find_open(sim, in, &st);
  if (!o) return st;
  owner4 &w = sim.v4.owners[o->owner];
  if (o->file != cur) return NFS4ERR_BAD_STATEID;
  if (w.confirmed) return NFS4ERR_BAD_STATEID; // nothing to confirm
  if (check_seqid(w, seqid) != NFS4_OK) return NFS4ERR_BAD_SEQID;
  w.seqid = seqid;
  w.confirmed = true;
  o->seqid++;
  make_stateid(sim, *o, out);
  uint32_t cs = NFS4_OK;
  if (client4 *c = find_client(sim, w.clientid, true, &cs)) renew(c);
  return NFS4_OK;
}

uint32_t v4_close(nx_sim &sim, const v4_stateid &in, uint32_t seqid, const fnode *cur,
                  v4_stateid *out) {
  uint32_t st = NFS4_OK;
  open4 *o = find_open(sim, in, &st);
  if (!o) return st;
  owner4 &w = sim.v4.owners[o->owner];
  if (!w.confirmed) return NFS4ERR_BAD_STATEID;
  if (check_seqid(w, seqid) != NFS4_OK) return NFS4ERR_BAD_SEQID;
  w.seqid = seqid;
  if (o->file != cur) return NFS4ERR_BAD_STATEID;
  o->seqid++;
  make_stateid(sim, *o, out);
  o->closed = true;
  uint32_t cs = NFS4_OK;
  if (client4 *c = find_client(sim, w.clientid, true, &cs)) renew(c);
  return NFS4_OK;
}

uint32_t v4_read_stateid(nx_sim &sim, const v4_stateid &s, const fnode *file) {
  uint32_t st = NFS4_OK;
  open4 *o = find_open(sim, s, &st);
  if (!o) return st;
  const owner4 &w = sim.v4.owners[o->owner];
  if (!w.confirmed) return NFS4ERR_BAD_STATEID;
  if (o->file != file) return NFS4ERR_BAD_STATEID;
  if (!(o->access & OPEN4_SHARE_ACCESS_READ)) return NFS4ERR_OPENMODE;
  uint32_t cs = NFS4_OK;
  if (client4 *c = find_client(sim, w.clientid, true, &cs)) renew(c);
  return NFS4_OK;
}
