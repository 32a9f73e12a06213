// `kvnfs discover`: the NFS servers that answer a broadcast on the local network, as a
// table (with their exports on request) or as the library's JSON array.
#include <cstdio>
#include <cstring>
#include <string>

#include <yyjson.h>

#include "commands.h"
#include "kvnfsc.h"

namespace {

// Asks the library for the servers as one JSON array and either prints it unchanged or walks it
// into a table. Every row goes through port_text, which shows "-" for a transport the server does
// not offer. With exports requested, the wider query is used and each row is followed by that
// server's exports and groups.
std::string port_text(yyjson_val *server, const char *flag, const char *port) {
  if (!yyjson_get_bool(yyjson_obj_get(server, flag))) return "-";
  return std::to_string(yyjson_get_uint(yyjson_obj_get(server, port)));
}

void print_exports(yyjson_val *server) {
  yyjson_val *exports = yyjson_obj_get(server, "exports");
  size_t i, n;
  yyjson_val *e;
  yyjson_arr_foreach(exports, i, n, e) {
    std::string groups;
    size_t j, m;
    yyjson_val *g;
    yyjson_arr_foreach(yyjson_obj_get(e, "groups"), j, m, g) {
      if (!groups.empty()) groups += ", ";
      groups += yyjson_get_str(g) ? yyjson_get_str(g) : "";
    }
    const char *path = yyjson_get_str(yyjson_obj_get(e, "path"));
    printf("    %-30s %s\n", path ? path : "", groups.empty() ? "(no groups listed)" : groups.c_str());
  }
  // The error is checked first, because an unread list must not be shown as a server with no
  // exports.
  if (const char *err = yyjson_get_str(yyjson_obj_get(server, "error")))
    printf("    (exports not read: %s)\n", err);
  else if (yyjson_arr_size(exports) == 0)
    printf("    (no exports)\n");
}

} // namespace

int cmd_discover(const cli_opts &o) {
  const char *js = o.exports ? kvnfsc_discover_exports_json(o.timeout_ms)
                             : kvnfsc_discover_json(o.timeout_ms);
  // An empty string is the failure; a search nobody answered is an empty array, which ends below
  // with EXIT_OK.
  if (!*js) return fail("discovering servers", kvnfsc_last_code());
  if (o.json) {
    printf("%s\n", js);
    return EXIT_OK;
  }
  yyjson_doc *doc = yyjson_read(js, strlen(js), 0);
  yyjson_val *servers = yyjson_doc_get_root(doc);
  if (yyjson_arr_size(servers) == 0) {
    printf("no NFS server answered\n");
    yyjson_doc_free(doc);
    return EXIT_OK;
  }
  printf("%-16s %-10s %s\n", "ADDRESS", "NFS3/TCP", o.exports ? "NFS3/UDP   MOUNT" : "NFS3/UDP");
  size_t i, n;
  yyjson_val *s;
  yyjson_arr_foreach(servers, i, n, s) {
    const char *addr = yyjson_get_str(yyjson_obj_get(s, "address"));
    printf("%-16s %-10s ", addr ? addr : "", port_text(s, "tcp", "tcp_port").c_str());
    if (o.exports) {
      // A missing port reads as 0 and is shown as "-".
      uint64_t mp = yyjson_get_uint(yyjson_obj_get(s, "mount_port"));
      printf("%-10s %s\n", port_text(s, "udp", "udp_port").c_str(), mp ? std::to_string(mp).c_str() : "-");
      print_exports(s);
    } else {
      printf("%s\n", port_text(s, "udp", "udp_port").c_str());
    }
  }
  // Freed only after the table, since the addresses and paths printed above point into the
  // document.
  yyjson_doc_free(doc);
  return EXIT_OK;
}
