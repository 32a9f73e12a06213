# Cross build for 64-bit ARM (arm64) with Debian's aarch64-linux-gnu compilers:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(kv_triplet aarch64-linux-gnu)
set(kv_multiarch aarch64-linux-gnu)
set(kv_debarch arm64)
set(kv_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
