# Target-platform settings that are not about one target.
include(CheckSymbolExists)
include(CheckCSourceCompiles)

# 32-bit glibc defaults to a 32-bit off_t and time_t: kvnfs would stop writing a download
# at 2 GiB and print dates after 2038 wrongly. Everything built here gets 64-bit file
# offsets and times (no public header uses off_t or time_t, so hosts are unaffected).
# Bionic is left alone: 32-bit Android has no 64-bit time_t, and the large-file flag there
# hides functions that API levels below 24 lack.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT ANDROID)
  check_symbol_exists(__GLIBC__ "features.h" KV_HAVE_GLIBC)
  if(KV_HAVE_GLIBC)
    set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
    check_c_source_compiles([[
      #include <sys/types.h>
      #include <time.h>
      int a[sizeof(off_t) == 8 && sizeof(time_t) == 8 ? 1 : -1];
      int main(void) { return 0; }]] KV_HAVE_64BIT_TIME)
    unset(CMAKE_REQUIRED_DEFINITIONS)
    if(NOT KV_HAVE_64BIT_TIME)
      message(FATAL_ERROR "this 32-bit C library has no 64-bit off_t and time_t (glibc 2.34 or newer has)")
    endif()
    add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
  endif()
endif()

# Android on 64-bit ABIs loads libraries on 16 KB pages; the shared library's segments
# are aligned for that (older NDKs link for 4 KB unless told).
if(ANDROID AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(kv_page_default 16384)
else()
  set(kv_page_default "")
endif()
set(KV_MAX_PAGE_SIZE "${kv_page_default}" CACHE STRING
  "Segment alignment of the shared library in bytes (-z max-page-size); empty: the linker's default")
