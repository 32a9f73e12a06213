// Parsing of nfs:// locators: bracketed IPv6 hosts, an optional port, a percent-encoded
// path and the mountport/nfsport/uid/gid query parameters.
#include "url.h"

#include <climits>
#include <cstdlib>
#include <strings.h>

namespace {

// Turns locator text into an nfs_url, stopping at the first error with a reason for the user. The
// text is split at the first '?' and then at the first '/', giving authority, path and query,
// which are parsed in that order into the same result. The query comes last, so its nfsport
// replaces a port from the authority. Numbers from both places pass through one strict range check
// that leaves the target untouched on failure.
bool parse_int(const std::string &s, long lo, long hi, int *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on a truncated or non-hex escape, leaving in out what was decoded so far. For example
// "%2F" gives 2 * 16 + 15 = 47, a '/'.
bool percent_decode(const std::string &in, std::string *out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must exist: "%4" at i = 0 has size 2, and 2 >= 2 rejects it, while "%41" has
    // size 3 and passes.
    if (i + 2 >= in.size()) return false;
    int hi = hexval(in[i + 1]), lo = hexval(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    char c = static_cast<char>(hi * 16 + lo);
    // An encoded NUL would end the path early wherever it is used as a C string.
    if (c == '\0') return false;
    out->push_back(c);
    i += 2;
  }
  return true;
}

bool parse_authority(const std::string &auth, nfs_url *out, std::string *err) {
  std::string port;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    // The comma operator stores the message first and then returns false; the other error returns
    // use the same form.
    if (close == std::string::npos) return *err = "unclosed '[' in host", false;
    out->host = auth.substr(1, close - 1);
    std::string rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return *err = "unexpected text after ']'", false;
      port = rest.substr(1);
      if (port.empty()) return *err = "empty port", false;
    }
  } else {
    size_t colon = auth.find(':');
    // Exactly one colon separates a port: "host:2049" splits, "fe80::1" does not.
    if (colon != std::string::npos && auth.find(':', colon + 1) == std::string::npos) {
      out->host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      if (port.empty()) return *err = "empty port", false;
    } else {
      out->host = auth; // several colons without brackets: a bare IPv6 address
    }
  }
  if (out->host.empty()) return *err = "missing host", false;
  // With no port given, nfsport keeps its default of 0. An explicit 0 is refused here, though the
  // query parameter accepts it.
  if (!port.empty() && !parse_int(port, 1, 65535, &out->nfsport))
    return *err = "port must be 1..65535", false;
  return true;
}

bool parse_query(const std::string &q, nfs_url *out, std::string *err) {
  size_t at = 0;
  while (at <= q.size()) {
    size_t amp = q.find('&', at);
    std::string kv = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // Moving past q.size() ends the loop after the last pair; an empty query makes one pass and is
    // skipped below.
    at = amp == std::string::npos ? q.size() + 1 : amp + 1;
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    // Without '=' the whole piece is the key and the value is empty, which every known key
    // rejects. Values are taken literally, without percent-decoding, and a repeated key overwrites
    // the earlier one.
    std::string key = kv.substr(0, eq), val = eq == std::string::npos ? "" : kv.substr(eq + 1);
    bool ok;
    if (key == "mountport") ok = parse_int(val, 0, 65535, &out->mountport);
    else if (key == "nfsport") ok = parse_int(val, 0, 65535, &out->nfsport);
    else if (key == "charset") ok = !(out->charset = val).empty();
    else if (key == "vers")
      ok = parse_int(val, 0, 4, &out->vers) && out->vers != 1 && out->vers != 2;
    else if (key == "uid") ok = parse_int(val, -INT_MAX, INT_MAX, &out->uid);
    else if (key == "gid") ok = parse_int(val, -INT_MAX, INT_MAX, &out->gid);
    else return *err = "unknown URL parameter '" + key + "'", false;
    if (!ok) return *err = "bad value for URL parameter '" + key + "'", false;
  }
  return true;
}

} // namespace

// Resets out first, so nothing survives from an earlier parse, but after a failure it may be
// partly filled and should not be used.
bool parse_nfs_url(const std::string &text, nfs_url *out, std::string *err) {
  *out = nfs_url{};
  if (text.size() < 6 || strncasecmp(text.c_str(), "nfs://", 6) != 0)
    return *err = "URL must start with nfs://", false;
  std::string rest = text.substr(6);
  size_t qpos = rest.find('?');
  std::string query = qpos == std::string::npos ? "" : rest.substr(qpos + 1);
  rest = rest.substr(0, qpos);
  size_t slash = rest.find('/');
  std::string auth = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!parse_authority(auth, out, err)) return false;
  if (!percent_decode(path, &out->path)) return *err = "bad percent-encoding in path", false;
  return parse_query(query, out, err);
}
