/* kvnfsc: read-only NFS v3 client. The exported functions over the library's one
 * session: connection and options, JSON views, open files, utilities, self-check and
 * transport selection. Plain C99.
 *
 * Codes: 0 is success, a negative value is a result code (kvnfsc_strerror gives its
 * text); every failure is also kept for kvnfsc_last_code / kvnfsc_last_error.
 * Strings: every returned string is owned by the library and never NULL (the empty
 * string on failure). Strings marked "kept" stay valid only until the next call that
 * returns a kept string: copy what you need. The host never frees any of them. */
#ifndef KVNFSC_H
#define KVNFSC_H

#include <stdint.h>

#include "kelvane-io.h"
#include "kvnfsc_version.h" /* KVNFSC_VERSION_*: the version these headers belong to */

#if defined(__GNUC__) || defined(__clang__)
#define KVNFSC_API __attribute__((visibility("default")))
#else
#define KVNFSC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ----
 * Every code with its fixed text (kvnfsc_strerror), one X(name, value, text) per code:
 * the constants below and the library's text table are both made from this list. */
#define KVNFSC_CODE_LIST(X) \
  X(KVNFSC_OK,          0, "ok") \
  X(KVNFSC_ENET,       -1, "network error") \
  X(KVNFSC_EPROTO,     -2, "protocol error") \
  X(KVNFSC_EAUTH,      -3, "authentication error") \
  X(KVNFSC_EACCES,     -4, "access denied") \
  X(KVNFSC_ENOENT,     -5, "not found") \
  X(KVNFSC_ESTALE,     -6, "stale file handle") \
  X(KVNFSC_ENOTDIR,    -7, "not a directory") \
  X(KVNFSC_EISDIR,     -8, "is a directory") \
  X(KVNFSC_ENOTSUP,    -9, "unsupported") \
  X(KVNFSC_EINVAL,    -10, "invalid argument") \
  X(KVNFSC_ENOTCONN,  -11, "not connected") \
  X(KVNFSC_ERESVPORT, -12, "reserved port required") \
  X(KVNFSC_ELIMIT,    -13, "limit exceeded") \
  X(KVNFSC_ENOMEM,    -14, "out of memory") \
  X(KVNFSC_ESERVER,   -15, "server error") \
  X(KVNFSC_ENOPROG,   -16, "program not registered") \
  X(KVNFSC_EUNSAFE,   -17, "unsafe path") \
  X(KVNFSC_ECHARSET,  -18, "charset error") \
  X(KVNFSC_ECANCELLED, -19, "cancelled")

#define KVNFSC_CODE_ENUMERATOR_(name, value, text) name = (value),
enum kvnfsc_code { KVNFSC_CODE_LIST(KVNFSC_CODE_ENUMERATOR_) };
#undef KVNFSC_CODE_ENUMERATOR_

/* kvnfsc_kvffa_backend (kvffa.h) and kvrch_get (kvrch.h) are exported as well. */

/* ---- Connection, options, errors, version ---- */

/* Disconnects, builds a transport of the selected mode and connects to host (finds
 * the MOUNT and NFS ports). timeout_ms <= 0 means 60000. Code. */
KVNFSC_API int kvnfsc_connect(const char *host, int uid, int gid, int timeout_ms, int secure_port);
/* Unmounts, closes every file, forgets listing and exports, resets the session.
 * Keeps the last code and message, the transport selection and the options. */
KVNFSC_API void kvnfsc_disconnect(void);
/* 1 while connected, else 0. */
KVNFSC_API int kvnfsc_is_connected(void);
/* Mounts an export (closing the listing and every open file). Code; KVNFSC_ERESVPORT
 * when the server refused and a reserved source port could not be had. */
KVNFSC_API int kvnfsc_mount(const char *export_path);
/* The mounted export path, or "". Valid until the next mount, unmount or disconnect. */
KVNFSC_API const char *kvnfsc_mounted(void);
/* Server character set for names ("utf-8", "gbk", "big5", "latin1", "ascii" or a
 * codepage number; NULL or "" is UTF-8). Code.
 * Extension: "auto" or "auto:FALLBACK" with FALLBACK gbk, big5, latin1 or cp1252
 * (Windows-1252 itself here, whose 0x80-0x9F are quotes and dashes; plain "cp1252" stays
 * Latin-1). Each name that is valid UTF-8 is taken as UTF-8 (export paths and link
 * targets: each "/" part on its own). With "auto:FALLBACK" any other is decoded with the
 * fallback, and one that fails the fallback too as Latin-1. Plain "auto" (since 1.2;
 * before, it fell back to Latin-1, which "auto:latin1" still does) reads any other with
 * each of GBK, Big5 and Windows-1252 and takes the most plausible reading: each
 * character from U+0080 up costs about -log2 of its share of text in that script (Han
 * characters from the Unicode Character Database's Unihan data: Mandarin occurrence
 * counts, GB 2312 and General Standard Chinese Characters levels, traditional frequency
 * levels and the Big5 frequent range; accented letters among letters and the
 * Windows-1252 quotes, dashes, ellipsis and euro sign cheaply, other symbols dearly, C1
 * control codes more than random bytes); a reading is plausible when it costs at most 8
 * bits per byte of those characters plus 4 bits, the cheapest plausible one wins (ties
 * go to GBK, then Big5, then Windows-1252), and a name no reading suits is Latin-1.
 * Every path given back is resolved component by component to the server's bytes: a
 * spelling handed out for a name of a folder leads back to that name's bytes; a name
 * never listed in this session is looked up as its UTF-8 bytes, then its fallback bytes
 * (plain "auto": its GBK, Big5 and Windows-1252 bytes), then its Latin-1 bytes (each
 * only when it decodes back to the same text, except the Latin-1 bytes in plain "auto",
 * which 1.1 handed out as such), and only when all miss is the folder listed. When names of one folder decode to the same text, the one whose bytes come first
 * in that order (then by bytes) keeps it and each other one is spelled "STEM~XXXXXXXX.EXT":
 * 8 upper-case hex digits of the 32-bit FNV-1a hash of its bytes before the extension
 * (from the last ".", unless that is the first character); such a spelling leads back to
 * its bytes through the listing of its folder. */
KVNFSC_API int kvnfsc_set_charset(const char *cs);
/* Fixed MOUNT and NFS ports, 0 to 65535 each; 0 asks the portmapper. Code. */
KVNFSC_API int kvnfsc_set_ports(int mount_port, int nfs_port);
/* READ size: 0 (from the server's limits) or 512 to 1048576. Code. */
KVNFSC_API int kvnfsc_set_rsize(int b);
/* READ calls in flight, 1 to 32. Code. */
KVNFSC_API int kvnfsc_set_pipeline(int d);
/* Hidden names ($, . or @ first): 0 none, 1 folders, 2 folders and files. Code. */
KVNFSC_API int kvnfsc_set_hidden_mode(int m);
/* Lookup cache on (non-zero) or off. Always 0. */
KVNFSC_API int kvnfsc_set_cache(int on);
/* Read-ahead window per streaming file, in bytes: 0 turns it off (the default), otherwise
 * 65536 to 33554432; anything else gives KVNFSC_EINVAL and changes nothing. While it is
 * on, a file read sequentially keeps READ calls of the READ size outstanding beyond the
 * bytes asked for (window / READ size of them, at most 32) on a connection of its own,
 * and later kvnfsc_read_at calls are served from the replies that have arrived; the
 * window starts small and grows with sequential reads, and a read elsewhere gives it
 * up; after three runs of reads between seeks alike in length, it fetches no further
 * than the end of such a run until a read starts past it. At most 4 files hold a window at once (the least recently read gives its up);
 * windows are released on close, mount and disconnect. Results, failures and recovery
 * are those of reading without it: a READ of the window whose connection is lost is sent
 * again on a new one like any other call, a busy server's NFS3ERR_JUKEBOX (over v4
 * NFS4ERR_DELAY and NFS4ERR_GRACE) is waited out on it, and the time-out is the whole budget of each kvnfsc_read_at call, window waits
 * included. Only the library's own sockets can keep calls
 * outstanding: over the HTTP bridge and the simulated server the setting is accepted
 * and does nothing. Since KVNFSC_1.1. Code. */
KVNFSC_API int kvnfsc_set_readahead(int bytes);
/* Directory cache: 0 turns it off (the default: every listing goes to the server),
 * otherwise the most entries held over all cached folders, 1000 to 10000000; anything
 * else gives KVNFSC_EINVAL and changes nothing. A folder is kept whole as it was listed
 * (hidden names too: the hidden mode applies when the listing is handed out) with its
 * mtime, ctime and size; listing it again costs one GETATTR (plus the LOOKUPs of its
 * path, unless kvnfsc_set_cache holds them), and the kept listing is used only when
 * these three are exactly as they were, else the folder is listed again. A folder that
 * changed while it was listed, or within 2 seconds of the server's time (a change in the
 * same timestamp tick would not show), or larger than the bound, is not kept; the least
 * recently used folders give way to the bound. Entries keep the attributes they were
 * listed with: kvnfsc_stat_json of a name in a cached folder uses them for 3 seconds
 * after the listing, and kvnfsc_open never takes a size from the cache. So a file changed
 * in place, without a change to its folder, shows its listed size and mtime in a cached
 * listing until the folder is listed again. The cache empties on disconnect, mount and
 * charset change, and when a stale handle is met. Over NFS v4.0 a folder is compared by
 * its change attribute as well (a change the times do not show is seen).
 * kvnfsc_list_pages and kvnfsc_list_used_plus report what the cached listing was made with. Since KVNFSC_1.2.
 * Code. */
KVNFSC_API int kvnfsc_set_dircache(int entries);
/* The NFS version of later connects: 3 (the default: portmapper, MOUNT v3 and NFS v3),
 * 4 (NFS v4.0 only, straight to port 2049 or the NFS port of kvnfsc_set_ports, no
 * portmapper and no MOUNT) or 0 (auto: v3 when the portmapper registers MOUNT v3 and NFS
 * v3 over TCP within min(time-out, 3 s), else v4.0 on port 2049, the fall-back told in
 * kvnfsc_last_error). Over v4 the exports are the junctions of the server's
 * pseudo-filesystem (groups empty), exports nested below another export's root among
 * them (looked for two folder levels below each export's root), kvnfsc_list_used_plus is
 * 1 (READDIR brings attributes), kvnfsc_list_pages counts READDIRs, kvnfsc_rpc_count
 * counts COMPOUNDs, and kvnfsc_fsinfo_json takes rtmax/rtpref from maxread, wtmax/wtpref from maxwrite and
 * maxfilesize and properties from the file system's attributes, with mount_port 0,
 * rtmult 4096 and dtpref 65536 (no v4 attribute). Reads use the anonymous stateid, and
 * open the file (read, deny none, no create) when the server refuses it; such opens are
 * closed (CLOSE) by kvnfsc_close, and those still open when the session disconnects,
 * connects or mounts again or is freed then, best-effort within min(time-out, 3 s) for
 * all of them. Read-ahead, kvnfsc_advise and kvnfsc_file_stats_json work as over v3, the
 * window's READs with the same stateid; a refusal, a lost lease or grace met by them is
 * recovered by the read as without read-ahead, and the window starts again. Since
 * KVNFSC_1.2. Code (KVNFSC_EINVAL for other values). */
KVNFSC_API int kvnfsc_set_nfs_version(int v);
/* Fixed text of a result code; "unknown error" for other values. Static string. */
KVNFSC_API const char *kvnfsc_strerror(int code);
/* Message of the last failure ("" when none): of the last call that failed, written as
 * that call returned (a call that succeeds after a failure of its own on the way, such as
 * a busy server asked again, leaves it alone; a fall-back it took, such as a reconnect
 * without a reserved port, is told here). The pointer stays valid while the library is
 * loaded; its text changes with later failures. */
KVNFSC_API const char *kvnfsc_last_error(void);
/* Code of the last failure (0 when none or after a successful connect or mount). */
KVNFSC_API int kvnfsc_last_code(void);
/* The library version, "1.2.0" (1.0.0 plus the KVNFSC_1.1 and KVNFSC_1.2 functions).
 * Static string. */
KVNFSC_API const char *kvnfsc_version(void);

/* ---- Settings document ---- */

/* Connects from a JSON settings object (HostName, Path, NFSVersion, Encoding, UserID,
 * GroupID, CommandTimeout, UseSecuePort, UseCache, MountPort, NFSPort, and since
 * KVNFSC_1.1 ReadAhead as for kvnfsc_set_readahead, since KVNFSC_1.2 DirCache as for
 * kvnfsc_set_dircache, and NFSVersion "v4"/"4" and "auto"/"0" besides "v3"/"3" as for
 * kvnfsc_set_nfs_version; other versions give KVNFSC_ENOTSUP) and mounts Path
 * when it is not empty. Numbers may be integers, strings or whole reals (1000.0 is 1000);
 * a real with a fraction or beyond 64 bits, and a string holding a NUL (\u0000), are
 * refused with KVNFSC_EINVAL. A rejected document leaves an existing connection up. Code. */
KVNFSC_API int kvnfsc_connect_json(const char *json);

/* ---- JSON views ---- */

/* Fetches and stores the export list. Count of exports, or code. */
KVNFSC_API int kvnfsc_exports(void);
/* Export i of the stored list as {"path":..,"groups":[..]}; "" when out of range. Kept. */
KVNFSC_API const char *kvnfsc_export_json(int i);
/* Lists a folder (NULL or "" is the export root) and stores its visible entries.
 * Count of visible entries, or code. */
KVNFSC_API int kvnfsc_list(const char *relpath);
/* Stored entry i as an entry object; "" when out of range. Kept. */
KVNFSC_API const char *kvnfsc_item_json(int i);
/* The stored listing as {"path","items","hidden","pages","readdirplus"}. Kept. */
KVNFSC_API const char *kvnfsc_list_json(void);
/* Entries the last listing dropped as hidden. */
KVNFSC_API int kvnfsc_list_hidden_count(void);
/* Directory pages read by the last successful listing. */
KVNFSC_API int kvnfsc_list_pages(void);
/* 1 when the last successful listing used READDIRPLUS. */
KVNFSC_API int kvnfsc_list_used_plus(void);
/* Extension (KVNFSC_1.1): how many names of the stored listing (the visible entries) are
 * not valid in charset: a byte that starts no character there, or a NUL. NULL asks about
 * the session's charset (for "auto:X": names neither UTF-8 nor valid X); a name asks
 * about that charset as kvnfsc_set_charset reads it. For plain "auto" a name is not valid
 * when a "/" part that is not UTF-8 has no plausible reading (see kvnfsc_set_charset) or
 * its best reading ties with another that gives a different text. 0 without a listing;
 * KVNFSC_ECHARSET ("unknown charset") for a name not known. */
KVNFSC_API int kvnfsc_list_invalid_count(const char *charset);
/* Extension (KVNFSC_1.2): how many names of the stored listing read plausibly in charset
 * (same names and NULL rule as kvnfsc_list_invalid_count): UTF-8 and ASCII names when
 * valid; GBK, Big5 and Latin-1 (also "cp1252") when valid and plausible; "auto:X" when
 * each part is UTF-8 or plausible in X; plain "auto" when it is valid there. Plausible:
 * the reading costs at most 8 bits per byte of its characters from U+0080 up, plus 4
 * bits (what random bytes would cost), where a character's cost is about -log2 of its
 * share of text in that script (see kvnfsc_set_charset). 0 without a listing;
 * KVNFSC_ECHARSET for a name not known. */
KVNFSC_API int kvnfsc_list_plausible_count(const char *charset);
/* Entry object of one path (NULL or "" is the export root); "" on failure. Kept. */
KVNFSC_API const char *kvnfsc_stat_json(const char *relpath);
/* Legacy block size for the preferred read and write sizes. Pure. */
KVNFSC_API int kvnfsc_legacy_block_size(int rtpref, int wtpref);
/* The server's transfer limits and the READ settings in effect; "" on failure. Kept. */
KVNFSC_API const char *kvnfsc_fsinfo_json(void);

/* ---- Open files and utilities ---- */

/* Opens a regular file of the mounted export. Handle 1 to 64, or code. */
KVNFSC_API int kvnfsc_open(const char *relpath);
/* Size in bytes at open time, or KVNFSC_EINVAL for a bad handle. */
KVNFSC_API int64_t kvnfsc_size(int h);
/* Reads up to count bytes at off into buf. Bytes read (0 at or past the end), or code. */
KVNFSC_API int kvnfsc_read_at(int h, int64_t off, void *buf, int count);
/* Closes a handle; a bad or closed handle is ignored. */
KVNFSC_API void kvnfsc_close(int h);
/* Target of the symbolic link at relpath (UTF-8); "" on failure. Kept. */
KVNFSC_API const char *kvnfsc_readlink(const char *relpath);
/* RPC calls sent since the session was last reset (connect or disconnect). */
KVNFSC_API int64_t kvnfsc_rpc_count(void);
/* len raw name bytes in charset (NULL or "" is UTF-8; any name kvnfsc_set_charset takes,
 * so "auto" reads each "/" part as that session would) as UTF-8; "" on failure. Kept. */
KVNFSC_API const char *kvnfsc_decode_filename(const void *bytes, int len, const char *charset);
/* 1 when name starts with $, . or @; 0 otherwise and for NULL. */
KVNFSC_API int kvnfsc_is_hidden_name(const char *name);
/* The read-only procedure table as a JSON array of {"prog","vers","proc","name"}. Kept. */
KVNFSC_API const char *kvnfsc_proc_table_json(void);
/* 1 when (prog, proc) names a procedure that changes server state, else 0. */
KVNFSC_API int kvnfsc_proc_is_write(int prog, int proc);
/* Since KVNFSC_1.2: 1 when the NFS v4.0 operation number names one that changes the file
 * system, its locks or an open's share (WRITE, CREATE, REMOVE, RENAME, LINK, SETATTR,
 * COMMIT, LOCK, LOCKT, LOCKU, RELEASE_LOCKOWNER, DELEGPURGE, OPENATTR, OPEN_DOWNGRADE
 * and OPEN, whose one form the client sends is share access read, deny none, no
 * create), else 0 (also for numbers that are no v4.0 operation). None of them but that
 * OPEN can be encoded. */
KVNFSC_API int kvnfsc_op4_is_write(int op);

/* ---- Self-check ---- */

/* Checks the codec, base64, character sets and the read-only tables (v3 procedures, v4
 * operations) without a server.
 * 0 when all 18 checks pass, else the number of the first that fails. */
KVNFSC_API int kvnfsc_xdr_selftest(void);

/* ---- Transport selection (each disconnects first) ---- */

/* The library's own UDP/TCP sockets for later connects (the default). Always 0. */
KVNFSC_API int kvnfsc_use_sockets(void);
/* The HTTP bridge over a host I/O table, which must stay valid while selected.
 * KVNFSC_EINVAL for NULL or a table without http_post (mode unchanged). Code. */
KVNFSC_API int kvnfsc_use_io(const kelvane_io *io);
/* The library's socket-backed I/O table (static, lives as long as the library). */
KVNFSC_API const kelvane_io *kvnfsc_io_socket(void);
/* Loads the simulated server from a JSON tree and selects it. KVNFSC_EINVAL for an
 * invalid tree (mode unchanged, simulated server emptied). Code.
 * A name given as "hex:" and hex digit pairs is raw bytes; extension: so is an export
 * "path" given that way (for servers whose export paths are not UTF-8). */
KVNFSC_API int kvnfsc_use_fake(const char *tree_json);
/* The simulated server as a host I/O table (static, lives as long as the library). */
KVNFSC_API const kelvane_io *kvnfsc_io_fake(void);
/* Sets a fault switch of the simulated server. 0, or KVNFSC_EINVAL for an unknown name (nothing
 * recorded). */
KVNFSC_API int kvnfsc_fake_set_fault(const char *what, int v);
/* Calls the simulated server received for (prog, proc); -1 for a program other than
 * 100000, 100005, 100003 or a procedure outside 0 to 31. */
KVNFSC_API int64_t kvnfsc_fake_calls(int prog, int proc);
/* Since KVNFSC_1.2: NFS v4.0 calls the simulated server received. op 0: NULL procedures;
 * 1: COMPOUND procedures; 3 to 39: operations of that number inside COMPOUNDs; 2, 10044
 * (OP_ILLEGAL) or any other number: operations outside 3 to 39. -1 for op < 0. v4 calls
 * are not counted by kvnfsc_fake_calls. Switch "reset_counts" zeroes these as well.
 * The v4 side is off until the switch "v4" is 1 (see the README for its switches). */
KVNFSC_API int64_t kvnfsc_fake_calls_v4(int op);

/* ---- Discovery (version node KVNFSC_1.1) ---- */

/* Finds NFS servers on the local network. Always over the network, whatever transport is
 * selected; the session, its listing and its open files are left as they are. Broadcasts
 * a portmapper GETPORT for NFS version 3 over TCP and over UDP (UDP, to port 111) on every
 * IPv4 interface that is up and can broadcast, and to 255.255.255.255, resends after 0.5,
 * 1.5, 3.5 ... s, and collects the answers until timeout_ms has passed (<= 0: 3000 ms).
 * Returns a JSON array, one object per server in the order of their first answers, each
 * server once (answers are keyed by their source address):
 *   {"address":"192.168.1.20","tcp":true,"tcp_port":2049,"udp":false,"udp_port":0}
 * "tcp"/"udp": the server registers NFS v3 over that protocol, at that port (0 when not).
 * No answer gives "[]". On failure (no IPv4 interface that is up and can broadcast, a
 * socket that cannot be opened, nothing could be sent, out of memory, the cancel flag:
 * KVNFSC_ECANCELLED within about 50 ms) returns "" with the reason in kvnfsc_last_code /
 * kvnfsc_last_error. Kept-string rule: valid until the
 * next call that hands out a string. Blocks for timeout_ms. */
KVNFSC_API const char *kvnfsc_discover_json(int timeout_ms);
/* As kvnfsc_discover_json, and then asks each server for its exports (MOUNT EXPORT over
 * the library's sockets, each exchange with timeout_ms as its time-out). Every object also
 * has "mount_port" (0 when MOUNT was not found) and "exports", an array of export objects
 * {"path":...,"groups":[...]} as kvnfsc_export_json writes them; when the list could not
 * be read, "exports" is empty and "error" holds the reason; the cancel flag ends the whole
 * discovery, export calls included, with "" and KVNFSC_ECANCELLED. Blocks for timeout_ms
 * and then for the export calls. */
KVNFSC_API const char *kvnfsc_discover_exports_json(int timeout_ms);

/* ---- Riding out faults (version 1.1) ---- */

/* Reconnect on (non-zero, the default) or off. On: once the session has had an answer
 * from a host and port, a TCP call to it that is refused, reset, closed or cut in the
 * middle of a reply is sent again on a new connection, at once and then after a back-off
 * from 50 ms doubling to 1 s, until the time-out (timeout_ms of the connect) has passed
 * since the call began; only then does it fail, with the error of the last try. A connection that
 * stays silent while calls are outstanding is given up after a quarter of the time-out
 * (at least 1 s) and the calls go again on a new one. A port that came from the
 * portmapper is asked for again when its connection is refused. UDP calls keep their own
 * retransmission; connecting to a server that is down fails as fast as ever. Off: a failed
 * cached connection is retried once, at once, and nothing more. Settings key "Reconnect"
 * (True/False, default True). Always 0. */
KVNFSC_API int kvnfsc_set_reconnect(int on);
/* Installs a cancel flag (NULL removes it). While *flag is non-zero, every wait of the
 * library (for a connection or a reply, a reconnect back-off, a NFS3ERR_JUKEBOX back-off)
 * ends within about 50 ms and the call fails with KVNFSC_ECANCELLED "cancelled". Another
 * thread of the host may set it; clear it before the next call. The flag must stay valid
 * while installed. */
KVNFSC_API void kvnfsc_set_cancel(const volatile int *flag);
/* Counters of the session since its connect, as one JSON object:
 *   {"rpcs":120,"bytes_read":1048576,"reconnects":2,
 *    "last_fault":"connection to port 2049 refused (111)","recovery_ms":1052,
 *    "ra_hits":0,"ra_prefetched":0}
 * rpcs: calls handed to the transport, resent ones included; bytes_read: file bytes
 * delivered by kvnfsc_read_at; reconnects: calls sent again after a failed attempt;
 * last_fault: the message of the last failed attempt ("" when none), kept also when the
 * call then succeeded (kvnfsc_last_error only tells of calls that finally failed);
 * recovery_ms: from that fault to the success of its call, -1 when none has recovered;
 * ra_hits and ra_prefetched: reads answered by the read-ahead window and the bytes it
 * fetched ahead. Kept. */
KVNFSC_API const char *kvnfsc_stats_json(void);

/* ---- Log (version node KVNFSC_1.2) ---- */

/* Log levels of kvnfsc_set_log: a sink set at one level receives the lines of that level
 * and of every level below it. */
#define KVNFSC_LOG_ERROR 0
#define KVNFSC_LOG_WARN 1
#define KVNFSC_LOG_INFO 2
#define KVNFSC_LOG_DEBUG 3

/* Sends the library's log lines to cb, with arg, up to level: 0 errors (a call that fails:
 * its function, code and recorded message, as the failure is returned), 1 warnings
 * (faults and fall-backs: a lost connection, a reconnect, a read-ahead window given up, a
 * reply refused as over its limit, a stale handle recovered, a reserved source port that
 * could not be bound, MOUNT reached over UDP, the NFS port assumed), 2 info (connect,
 * mount, the ports used), 3 debug (one line per RPC: procedure, XID, bytes sent and
 * received, microseconds and result, plus the names of the lines above). Library-wide:
 * every session, the plug-in tables and discovery log through it. A level outside 0 to 3
 * gives KVNFSC_EINVAL and changes nothing; a NULL cb turns the log off (the default).
 * line is a NUL-terminated text without a newline, valid during the call only. cb runs on
 * the thread that made the library call, inside that call, with no lock of the library
 * held; it must not call the library. The log never carries file contents, and file
 * names, paths and export paths appear only in debug lines (text a warning or error
 * would quote from a name is shown as '…'). Code. */
KVNFSC_API int kvnfsc_set_log(void (*cb)(int level, const char *line, void *arg), void *arg,
                              int level);

/* ---- Read-ahead hints and buffer health (version node KVNFSC_1.2) ---- */

/* Asks for [off, off + len) of open file h to be fetched now because the host will read
 * it soon (a film's index at its end before playing from the front). Returns at once:
 * the READs are sent, not waited for. The range is cut at the end of the file and to the
 * window's memory; it is kept beside the sequential window (which it does not give up)
 * until it is read, the file is closed or the window needs the memory; a file keeps at
 * most 4 such ranges (the oldest gives way), and later reads of them are served from
 * them. len 0 does nothing; a negative off or len or a bad handle gives KVNFSC_EINVAL.
 * With read-ahead off, over the HTTP bridge and over the simulated server it is accepted
 * and does nothing. Code. */
KVNFSC_API int kvnfsc_advise(int h, int64_t off, int64_t len);
/* Read-ahead of open file h as one JSON object:
 *   {"readahead":true,"ahead":1048576,"in_flight":524288,"window":8388608,"hits":120,
 *    "misses":2,"wait_ms":310,"link_mbps":59.2,"rtt_ms":4.1}
 * ahead: bytes fetched past the last read; in_flight: bytes of its READs not yet
 * received; window: the window's current size; hits and misses: reads served from what
 * was fetched ahead and reads that were not; wait_ms: total time reads waited for data;
 * link_mbps and rtt_ms: the session's estimates of the link's throughput (10^6 bytes/s)
 * and round trip. With read-ahead off or on a transport that cannot keep calls
 * outstanding, "readahead":false and zeros. "" and KVNFSC_EINVAL for a bad handle. Kept. */
KVNFSC_API const char *kvnfsc_file_stats_json(int h);

/* ---- Session handles (version node KVNFSC_1.2) ----
 *
 * The functions above work on one built-in default session. A host may make sessions of
 * its own: kvnfsc_session_new gives one with every option at its default, sockets
 * selected and not connected (NULL only when out of memory); kvnfsc_session_free
 * disconnects it, closes its files and frees it (NULL is ignored; no other thread may be
 * inside a call of it then). Each function listed below has a twin
 * kvnfsc_session_NAME(kvnfsc_session *s, ...) taking the same arguments after s and giving
 * the same results on s; a NULL s gives KVNFSC_EINVAL, or the function's empty result ("",
 * 0, nothing). Rules:
 *  - Different sessions share nothing and may be used from different threads at once.
 *  - Within one session every call except connect, connect_json, disconnect, mount,
 *    use_sockets, use_io, use_fake and the set_* setters may be made from any number of
 *    threads at once and runs in parallel with the others: each thread's calls run on a
 *    connection of its own, so a read waits for no other thread's call except on the
 *    wire. Those configuration calls wait for the calls in progress and hold new ones off
 *    until they return (make them at start-up or on a settings change; a configuration
 *    call made from inside a call of the same session, from a callback, gives
 *    KVNFSC_EINVAL). Files opened before a mount or a disconnect fail afterwards with
 *    "bad handle"; any thread may use any open file of its session.
 *  - Per calling thread: the listing and its cursor (list, item_json, list_json and the
 *    list_* counts), the export list (exports, export_json), the kept strings and
 *    last_error / last_code are each thread's own, kept until that thread's next call
 *    of the same kind, the session's free or the thread's end.
 *  - A session's cancel flag (kvnfsc_session_set_cancel) ends its waits as kvnfsc_set_cancel
 *    does for the default session; kvnfsc_set_cancel keeps acting on the default session,
 *    the plug-in tables and discovery. The log (kvnfsc_set_log) stays library-wide.
 *  - A host I/O table given to a session (use_io) may be called from several of its
 *    threads at once. Each host session has a simulated server of its own (loaded by its
 *    use_fake, with its own fault switches and call counters); the default session's is
 *    the process-wide one that kvnfsc_io_fake serves.
 *  - kvnfsc_session_file_stats_json tells of the calling thread's reads of the file.
 *
 * Twins: connect, connect_json, disconnect, is_connected, mount, mounted, set_charset,
 * set_ports, set_rsize, set_pipeline, set_hidden_mode, set_cache, set_readahead,
 * set_dircache, set_reconnect, set_nfs_version, set_cancel, last_error, last_code, exports,
 * export_json, list, item_json, list_json, list_hidden_count, list_pages, list_used_plus,
 * list_invalid_count, list_plausible_count, stat_json, fsinfo_json, open, size, read_at,
 * close, readlink, rpc_count, stats_json, advise, file_stats_json, use_sockets, use_io,
 * use_fake, fake_set_fault, fake_calls, fake_calls_v4. */
typedef struct kvnfsc_session kvnfsc_session;
KVNFSC_API kvnfsc_session *kvnfsc_session_new(void);
KVNFSC_API void kvnfsc_session_free(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_connect(kvnfsc_session *s, const char *host, int uid, int gid,
                                      int timeout_ms, int secure_port);
KVNFSC_API int kvnfsc_session_connect_json(kvnfsc_session *s, const char *json);
KVNFSC_API void kvnfsc_session_disconnect(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_is_connected(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_mount(kvnfsc_session *s, const char *export_path);
KVNFSC_API const char *kvnfsc_session_mounted(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_set_charset(kvnfsc_session *s, const char *cs);
KVNFSC_API int kvnfsc_session_set_ports(kvnfsc_session *s, int mount_port, int nfs_port);
KVNFSC_API int kvnfsc_session_set_rsize(kvnfsc_session *s, int b);
KVNFSC_API int kvnfsc_session_set_pipeline(kvnfsc_session *s, int d);
KVNFSC_API int kvnfsc_session_set_hidden_mode(kvnfsc_session *s, int m);
KVNFSC_API int kvnfsc_session_set_cache(kvnfsc_session *s, int on);
KVNFSC_API int kvnfsc_session_set_readahead(kvnfsc_session *s, int bytes);
KVNFSC_API int kvnfsc_session_set_dircache(kvnfsc_session *s, int entries);
KVNFSC_API int kvnfsc_session_set_reconnect(kvnfsc_session *s, int on);
KVNFSC_API int kvnfsc_session_set_nfs_version(kvnfsc_session *s, int v);
KVNFSC_API void kvnfsc_session_set_cancel(kvnfsc_session *s, const volatile int *flag);
KVNFSC_API const char *kvnfsc_session_last_error(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_last_code(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_exports(kvnfsc_session *s);
KVNFSC_API const char *kvnfsc_session_export_json(kvnfsc_session *s, int i);
KVNFSC_API int kvnfsc_session_list(kvnfsc_session *s, const char *relpath);
KVNFSC_API const char *kvnfsc_session_item_json(kvnfsc_session *s, int i);
KVNFSC_API const char *kvnfsc_session_list_json(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_list_hidden_count(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_list_pages(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_list_used_plus(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_list_invalid_count(kvnfsc_session *s, const char *charset);
KVNFSC_API int kvnfsc_session_list_plausible_count(kvnfsc_session *s, const char *charset);
KVNFSC_API const char *kvnfsc_session_stat_json(kvnfsc_session *s, const char *relpath);
KVNFSC_API const char *kvnfsc_session_fsinfo_json(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_open(kvnfsc_session *s, const char *relpath);
KVNFSC_API int64_t kvnfsc_session_size(kvnfsc_session *s, int h);
KVNFSC_API int kvnfsc_session_read_at(kvnfsc_session *s, int h, int64_t off, void *buf,
                                      int count);
KVNFSC_API void kvnfsc_session_close(kvnfsc_session *s, int h);
KVNFSC_API const char *kvnfsc_session_readlink(kvnfsc_session *s, const char *relpath);
KVNFSC_API int64_t kvnfsc_session_rpc_count(kvnfsc_session *s);
KVNFSC_API const char *kvnfsc_session_stats_json(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_advise(kvnfsc_session *s, int h, int64_t off, int64_t len);
KVNFSC_API const char *kvnfsc_session_file_stats_json(kvnfsc_session *s, int h);
KVNFSC_API int kvnfsc_session_use_sockets(kvnfsc_session *s);
KVNFSC_API int kvnfsc_session_use_io(kvnfsc_session *s, const kelvane_io *io);
KVNFSC_API int kvnfsc_session_use_fake(kvnfsc_session *s, const char *tree_json);
KVNFSC_API int kvnfsc_session_fake_set_fault(kvnfsc_session *s, const char *what, int v);
KVNFSC_API int64_t kvnfsc_session_fake_calls(kvnfsc_session *s, int prog, int proc);
KVNFSC_API int64_t kvnfsc_session_fake_calls_v4(kvnfsc_session *s, int op);

#ifdef __cplusplus
}
#endif

#endif
