# Shared part of the toolchain files for Debian's cross compilers (g++-TRIPLET). The
# including file sets kv_triplet (compiler prefix), kv_multiarch (Debian's library
# directory name), kv_debarch (Debian architecture) and kv_qemu (qemu-user binary), or
# kv_native_loader (the target's dynamic loader) where the build host runs the target's
# programs natively.
# yyjson and GoogleTest for the target come unpacked below KV_CROSS_ROOT (by default
# /opt/kvnfsc-cross/DEBARCH, where scripts/install-deps.sh puts them); programs built
# here run under qemu-user, with the cross compiler's own libraries as its root.
#
# KV_CROSS_CLANG=ON builds with clang and lld for the same target instead, the compiler
# and linker of the Android NDK (with the target's GCC libraries, not Bionic and libc++).
set(CMAKE_SYSTEM_NAME Linux)
if(KV_CROSS_CLANG)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${kv_triplet})
  set(CMAKE_CXX_COMPILER_TARGET ${kv_triplet})
  set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
  set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=lld)
else()
  set(CMAKE_C_COMPILER ${kv_triplet}-gcc)
  set(CMAKE_CXX_COMPILER ${kv_triplet}-g++)
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${kv_multiarch})

if(NOT KV_CROSS_ROOT)
  if(DEFINED ENV{KV_CROSS_ROOT})
    set(KV_CROSS_ROOT "$ENV{KV_CROSS_ROOT}")
  else()
    set(KV_CROSS_ROOT /opt/kvnfsc-cross/${kv_debarch})
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_CROSS_ROOT KV_CROSS_CLANG)

set(CMAKE_FIND_ROOT_PATH /usr/${kv_triplet} ${KV_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The build host's pkg-config knows nothing of the target's libraries.
set(PKG_CONFIG_EXECUTABLE "" CACHE FILEPATH "no pkg-config for the target")

if(kv_native_loader)
  # The build host's kernel runs these programs itself; the target's dynamic loader finds
  # the cross compiler's libraries and the unpacked ones.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${kv_native_loader}
    --library-path /usr/${kv_triplet}/lib:${KV_CROSS_ROOT}/usr/lib/${kv_multiarch})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${kv_qemu} -L /usr/${kv_triplet}
    -E LD_LIBRARY_PATH=${KV_CROSS_ROOT}/usr/lib/${kv_multiarch})
endif()
