// The sleep between NFS3ERR_JUKEBOX retries that every session starts with.
#include "client/client.h"

void nx_sleep_ms(int ms) {
  (void)nx_pause_ms(ms); // ends early when the host's cancel flag is set
}
