# Cross build for 32-bit ARM with hardware floating point (armhf, armeabi-v7a class) with Debian's arm-linux-gnueabihf compilers:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(kv_triplet arm-linux-gnueabihf)
set(kv_multiarch arm-linux-gnueabihf)
set(kv_debarch armhf)
set(kv_qemu qemu-arm)
# GCC notes an ABI change of GCC 7.1 at every std::map of a struct; nothing here mixes
# code from before it.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
