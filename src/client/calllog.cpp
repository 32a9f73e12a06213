// The call engine's log lines: one debug line per RPC, read from the call and reply
// messages themselves (procedure, XID, sizes, outcome), and the warnings of faults the
// engine rides out or gives up on.
#include <stdio.h>
#include <string.h>

#include "client/client.h"
#include "client/v4.h"

namespace {

struct code_name {
  int code;
  const char *name;
};

// Expands the public code list into value and name pairs and drops each entry's text, so a code
// added to that list gets its log name here without a second edit.
constexpr code_name code_names[] = {
#define KV_CODE_NAME(name, value, text) {value, #name},
    KVNFSC_CODE_LIST(KV_CODE_NAME)
#undef KV_CODE_NAME
};

// Reads a big-endian 32-bit word, giving 0 when fewer than four bytes remain at off. Bytes 00 01
// 86 A3 give 100003; with n = 22 and off = 20 the result is 0, so a truncated message is never
// read past its end.
uint32_t word_at(const unsigned char *p, size_t n, size_t off) {
  if (off + 4 > n) return 0;
  return static_cast<uint32_t>(p[off]) << 24 | static_cast<uint32_t>(p[off + 1]) << 16 |
         static_cast<uint32_t>(p[off + 2]) << 8 | p[off + 3];
}

// A call message: XID, CALL, RPC version, program (12), version (16), procedure (20).
const char *proc_name(const unsigned char *req, size_t n) {
  const uint32_t prog = word_at(req, n, 12), vers = word_at(req, n, 16), proc = word_at(req, n, 20);
  const nx_proc *p = nx_proc_find(prog, vers, proc);
  return p ? p->name : "?";
}

// What a reply that arrived says: the RPC outcome, and for NFS and MNT calls the status
// word that starts their results.
void reply_outcome(const unsigned char *req, size_t reqn, const nbuf &rep, char *out, size_t on) {
  // The fields are decoded strictly in wire order, because the verifier has a variable length and
  // the accept status has no fixed offset. The XID and message type are read only to step over
  // them.
  xdec d;
  xd_init(&d, rep.p, rep.n);
  (void)xd_u32(&d);
  (void)xd_u32(&d);
  const uint32_t rstat = xd_u32(&d);
  if (!xd_ok(&d) || rstat != MSG_ACCEPTED) {
    snprintf(out, on, "%s", xd_ok(&d) ? "rpc denied" : "malformed reply");
    return;
  }
  // Steps over the verifier's flavor and its body of at most 400 bytes.
  size_t vn = 0;
  (void)xd_u32(&d);
  (void)xd_opaque(&d, &vn, 400);
  const uint32_t astat = xd_u32(&d);
  if (!xd_ok(&d) || astat != ACCEPT_SUCCESS) {
    snprintf(out, on, "rpc accept_stat %u", astat);
    return;
  }
  // A reply does not name its program or procedure, so both come from the request it answers.
  const uint32_t prog = word_at(req, reqn, 12), proc = word_at(req, reqn, 20);
  // Procedure 0 returns no results, and of the MOUNT procedures only MNT is read as starting with
  // a status. Taking a word from another reply would report part of its results as an error.
  const bool has_status =
      (prog == PROG_NFS && proc != 0) || (prog == PROG_MOUNT && proc == MNT3_MNT);
  const uint32_t st = has_status ? xd_u32(&d) : 0;
  if (!has_status || !xd_ok(&d)) {
    snprintf(out, on, "ok");
  } else if (prog == PROG_NFS && word_at(req, reqn, 16) == 4) {
    // A COMPOUND's status is that of its first operation that failed.
    const char *name = nfs4stat_name(st);
    // The bare type name is treated as a status without a name of its own, so the number is
    // printed instead.
    if (strcmp(name, "nfsstat4") == 0)
      snprintf(out, on, "nfsstat4 %u", st);
    else
      snprintf(out, on, "%s", name);
  } else if (prog == PROG_NFS) {
    const char *name = st == NFS3_OK ? "NFS3_OK" : nfsstat_name(st);
    if (strcmp(name, "nfsstat3") == 0)
      snprintf(out, on, "nfsstat3 %u", st);
    else
      snprintf(out, on, "%s", name);
  } else {
    // For status 0 the chosen format has no conversion, and the surplus argument is ignored.
    snprintf(out, on, st == 0 ? "MNT3_OK" : "mountstat3 %u", st);
  }
}

} // namespace

const char *nx_code_name(int code) {
  for (const auto &r : code_names)
    if (r.code == code) return r.name;
  return "KVNFSC_E?";
}

int nx_log_calls(const nx_call *c, int k, int64_t since_us, int code) {
  if (!nx_log_on(NX_LOG_DEBUG)) return code;
  // Taken once, so all k lines show the same time: that of the whole exchange, not of one call.
  const int64_t us = since_us ? nx_now_us() - since_us : -1; // -1: debug came on meanwhile
  for (int i = 0; i < k; i++) {
    const unsigned char *req = c[i].req.p;
    const size_t n = c[i].req.n;
    char result[64];
    // The code describes only calls left without a reply. If two of three calls were answered
    // before a failure, their lines show what their replies say and the third shows the code's
    // name.
    const bool got = c[i].answered != 0;
    if (got)
      reply_outcome(req, n, c[i].rep, result, sizeof result);
    else
      snprintf(result, sizeof result, "%s", nx_code_name(code));
    nx_log_call(proc_name(req, n), word_at(req, n, 0), n, got ? c[i].rep.n : 0, us, result);
  }
  return code;
}

void nx_log_sent(nx_call *c, int k) {
  if (!nx_log_on(NX_LOG_DEBUG)) return;
  const int64_t now = nx_now_us();
  for (int i = 0; i < k; i++)
    c[i].sent_us = now;
}

// A sending time of 0 makes the line report -1 instead of a duration.
void nx_log_lane_call(const nx_call *c, int code) {
  nx_log_calls(c, 1, c->sent_us, code);
}

void nx_log_unanswered(const nx_call *c, int k, const char *why) {
  if (!nx_log_on(NX_LOG_DEBUG)) return;
  const int64_t now = nx_now_us();
  for (int i = 0; i < k; i++)
    if (!c[i].answered)
      nx_log_call(proc_name(c[i].req.p, c[i].req.n), word_at(c[i].req.p, c[i].req.n, 0), c[i].req.n,
                  0, c[i].sent_us ? now - c[i].sent_us : -1, why);
}

void nx_log_fault(const char *host, int port, const char *why, bool again) {
  nx_log(NX_LOG_WARN, "connection to %s port %d lost: %s%s", host, port,
         why && *why ? why : "transport failure", again ? "; sending again" : "");
}

void nx_log_recovered(const char *host, int port, int64_t ms, bool lost_reserved) {
  nx_log(NX_LOG_WARN, "reconnected to %s port %d after %lld ms%s", host, port,
         static_cast<long long>(ms),
         lost_reserved ? ", from an ordinary source port: no reserved port could be bound" : "");
}

// The recorded message is used only when it belongs to rc; otherwise it may describe another
// failure, and the line goes out without one.
int nx_log_failure(const nx_sess *s, const char *entry, int rc) {
  return nx_log_failed(entry, rc, s->last_code == rc ? s->last_err : "");
}

namespace {

// "ENTRY VERB: CODE (text): message", the message's quoted names masked; in full at debug.
void log_recorded(int level, const char *entry, const char *verb, int code, const char *msg) {
  // Tested first so that no masking work is done for a line that would be dropped.
  if (!nx_log_on(level)) return;
  char masked[512];
  bool hid = false;
  nx_log_mask(msg, masked, sizeof masked, &hid);
  nx_log(level, "%s %s: %s (%s)%s%s", entry, verb, nx_code_name(code), nx_code_text(code),
         *masked ? ": " : "", masked);
  if (hid) nx_log(NX_LOG_DEBUG, "%s %s: %s", entry, verb, msg);
}

} // namespace

int nx_log_failed(const char *entry, int rc, const char *msg) {
  if (rc < 0) log_recorded(NX_LOG_ERROR, entry, "failed", rc, msg);
  return rc;
}

void nx_log_warning(const char *entry, int code, const char *msg) {
  log_recorded(NX_LOG_WARN, entry, "met a failure it goes past", code, msg);
}

// Only the masked text is logged here; unlike log_recorded, no debug line with the full message
// follows.
void nx_log_window_lost(const nx_sess *s, int lane) {
  if (!nx_log_on(NX_LOG_WARN)) return;
  char masked[sizeof s->last_err];
  bool hid = false;
  nx_log(NX_LOG_WARN, "read-ahead window on lane %d given up: %s", lane,
         nx_log_mask(s->last_err, masked, sizeof masked, &hid));
}
