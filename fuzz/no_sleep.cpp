// Busy back-off without the waiting: the fuzz programs answer NFS3ERR_JUKEBOX at will,
// and sleeping through it would only slow them down.
void nx_sleep_ms(int) {}
