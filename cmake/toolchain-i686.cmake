# Cross build for 32-bit x86 (i386) with Debian's i686-linux-gnu compilers:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(kv_triplet i686-linux-gnu)
set(kv_multiarch i386-linux-gnu)
set(kv_debarch i386)
set(kv_qemu qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
