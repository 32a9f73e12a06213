// The kvnfs commands; each returns the process exit status.
#pragma once

#include "cli.h"

int cmd_exports(const cli_opts &o, const nfs_url &u);
int cmd_ls(const cli_opts &o, const nfs_url &u);
int cmd_stat(const cli_opts &o, const nfs_url &u);
int cmd_cat(const cli_opts &o, const nfs_url &u);
int cmd_get(const cli_opts &o, const nfs_url &u, const std::string &dest);
int cmd_readlink(const cli_opts &o, const nfs_url &u);
int cmd_fsinfo(const cli_opts &o, const nfs_url &u);
int cmd_selftest();
int cmd_bench(const cli_opts &o, const nfs_url &u);
int cmd_serve(const cli_opts &o);
int cmd_discover(const cli_opts &o);
int cmd_charset(const cli_opts &o, const nfs_url &u);
// After a listing of `names` entries: one line on standard error when names are not valid
// in the charset in use, naming the one that fits them best.
void charset_hint(const cli_opts &o, const nfs_url &u, int names);
