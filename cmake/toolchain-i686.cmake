# Cross build for 32-bit x86 (i386) with Debian's i686-linux-gnu compilers:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(kv_triplet i686-linux-gnu)
set(kv_multiarch i386-linux-gnu)
set(kv_debarch i386)
# qemu-i386 7.2 (Debian 12) hangs in pthread_create under glibc 2.36, and an x86-64
# kernel runs i386 programs itself (IA32 emulation): the tests run natively.
set(kv_native_loader /usr/i686-linux-gnu/lib/ld-linux.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
