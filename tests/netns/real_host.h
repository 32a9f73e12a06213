// nfs-ganesha and rpcbind of a test's own, started by tests/netns/real_host.sh in a
// namespace of a netns_lab (a private mount namespace holds their /run and /var/lib/nfs),
// and the waits for them to serve. For the tests that run a server of their own.
#pragma once

#include <unistd.h>

#include <string>

#include "client/client.h"
#include "common/serve_proc.h"
#include "common/shell.h"
#include "netns/lab.h"

// True once something listens on TCP `port` in namespace ns (40 s at most).
inline bool ns_listening(const std::string &ns, int port) {
  for (int i = 0; i < 160; i++) {
    kvshell::run_result r = kvshell::run("ip netns exec '" + ns + "' ss -ltn 2>&1");
    if (r.out.find(":" + std::to_string(port) + " ") != std::string::npos) return true;
    usleep(250000);
  }
  return false;
}

// True once the portmapper of namespace ns registers NFS v3 and MOUNT v3 over TCP (40 s
// at most).
inline bool ns_v3_registered(const std::string &ns) {
  for (int i = 0; i < 160; i++) {
    kvshell::run_result r = kvshell::run("ip netns exec '" + ns + "' rpcinfo -p 127.0.0.1 2>&1");
    if (r.out.find("100003    3   tcp") != std::string::npos &&
        r.out.find("100005    3   tcp") != std::string::npos)
      return true;
    usleep(250000);
  }
  return false;
}

// Starts the daemons in namespace ns on dir/ganesha.conf and waits until they serve:
// NFS v3 and MOUNT v3 registered when `v3`, else port 2049 listening (a v4-only server
// registers nothing). host.seen tells what they printed when it fails.
inline bool start_real_host(serve_proc &host, const std::string &ns, const std::string &dir,
                            bool v3) {
  if (!host.launch({"ip", "netns", "exec", ns, "unshare", "--mount", "--propagation", "private",
                    "sh", std::string(KV_SOURCE_DIR) + "/tests/netns/real_host.sh", dir},
                   "started rpcbind", 15000))
    return false;
  return v3 ? ns_v3_registered(ns) : ns_listening(ns, 2049);
}

// The ganesha configuration of one export of `tree` at `pseudo`, for NFS `protocols` 3 or
// 4 (3 also over UDP); `no_caching` turns its own attribute and folder caches off.
inline std::string ganesha_conf(int protocols, const std::string &tree, const std::string &pseudo,
                                bool no_caching = false) {
  const std::string p = std::to_string(protocols);
  std::string conf = "NFS_CORE_PARAM { Protocols = " + p +
                     "; NFS_Port = 2049; MNT_Port = 20048; Enable_NLM = false;\n"
                     "  Enable_RQUOTA = false; }\n"
                     "NFSV4 { Graceless = true; }\n";
  // Its own caches of attributes and folders would hide changes made beneath it.
  if (no_caching) conf += "MDCACHE { Dir_Chunk = 0; Use_Getattr_Directory_Invalidation = true; }\n";
  conf += "EXPORT { Export_Id = 1; Path = " + tree + "; Pseudo = " + pseudo +
          ";\n"
          "  Protocols = " +
          p + "; Access_Type = RO; Squash = No_Root_Squash; SecType = sys;\n" +
          (no_caching ? "  Attr_Expiration_Time = 0;\n" : "") +
          "  Transports = " + (protocols == 3 ? "TCP, UDP" : "TCP") +
          "; FSAL { Name = VFS; } }\n"
          "LOG { Default_Log_Level = WARN; }\n";
  return conf;
}

// Skips the test (fails it under CI) when namespaces cannot be made here or a tool the
// server of its own needs is missing.
#define KV_REQUIRE_REAL_HOST()                                                                     \
  do {                                                                                             \
    KV_REQUIRE_NETNS();                                                                            \
    for (const char *tool : {"rpcbind", "ganesha.nfsd", "rpcinfo", "unshare", "ss"}) {             \
      if (kvshell::have_tool(tool)) continue;                                                      \
      if (kvshell::in_ci()) FAIL() << tool << " is required under CI (scripts/install-deps.sh)";   \
      GTEST_SKIP() << tool << " is not installed";                                                 \
    }                                                                                              \
  } while (0)

// A session over the socket transport speaking NFS `version` (as kvnfsc_set_nfs_version),
// freed with the record.
struct host_session {
  nx_sess s{};
  explicit host_session(int version) {
    nx_sess_init(&s);
    s.tx = nx_tx_sockets();
    s.own_tx = 1;
    s.opt.nfs_version = version;
  }
  ~host_session() { nx_sess_free(&s); }
  host_session(const host_session &) = delete;
  host_session &operator=(const host_session &) = delete;
  // Connects to 127.0.0.1; the server may take a moment after it listens: a few tries.
  int connect(int timeout_ms = 10000) {
    int rc = NX_ENET;
    for (int i = 0; i < 40 && rc != NX_OK; i++) {
      rc = nx_connect(&s, "127.0.0.1", 0, 0, timeout_ms, 0);
      if (rc != NX_OK) usleep(250000);
    }
    return rc;
  }
};
