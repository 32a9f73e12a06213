// The sleep between NFS3ERR_JUKEBOX retries that every session starts with.
#include <time.h>

#include "client/client.h"

void nx_sleep_ms(int ms) {
  if (ms <= 0) return;
  timespec ts{};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr); // an interrupted sleep is not resumed
}
