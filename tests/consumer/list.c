/* A host program as an application developer writes it: lists a folder of the library's
 * simulated server through the public C API only, and prints the version it was built
 * against and the one it runs with. Exits non-zero on any failure. */
#include <stdio.h>
#include <string.h>

#include <kvnfsc.h>

static const char kTree[] =
    "{\"exports\":[{\"path\":\"/media\",\"root\":["
    "{\"name\":\"Films\",\"children\":[{\"name\":\"Sintel.mkv\",\"size\":5000000}]},"
    "{\"name\":\"notes.txt\",\"text\":\"hello\"},"
    "{\"name\":\".hidden\",\"children\":[]}]}]}";

static int fail(const char *what) {
  fprintf(stderr, "%s: %s: %s\n", what, kvnfsc_strerror(kvnfsc_last_code()), kvnfsc_last_error());
  return 1;
}

int main(void) {
  printf("header %s library %s\n", KVNFSC_VERSION_STRING, kvnfsc_version());
  if (strcmp(KVNFSC_VERSION_STRING, kvnfsc_version()) != 0) return 1;
  if (kvnfsc_use_fake(kTree) != 0) return fail("use_fake");
  if (kvnfsc_connect("demo", 1000, 100, 5000, 0) != 0) return fail("connect");
  if (kvnfsc_mount("/media") != 0) return fail("mount");
  int n = kvnfsc_list("");
  if (n < 0) return fail("list");
  for (int i = 0; i < n; i++) puts(kvnfsc_item_json(i));
  kvnfsc_disconnect();
  return 0;
}
