# yyjson, the JSON library, taken from the first of: a target the parent project already
# has (`yyjson::yyjson`, or `yyjson` as yyjson's own source tree defines it when added
# with add_subdirectory), yyjson's CMake package, pkg-config (when it is installed at
# all), or a plain search for the header and the library. Whatever was found is then
# reachable as yyjson::yyjson. KV_YYJSON_MIN is the oldest yyjson that builds and passes.
set(KV_YYJSON_MIN 0.10.0)

function(kv_imported_yyjson type library include_dir)
  add_library(yyjson::yyjson ${type} IMPORTED)
  set_target_properties(yyjson::yyjson PROPERTIES IMPORTED_LOCATION "${library}"
    INTERFACE_INCLUDE_DIRECTORIES "${include_dir}")
endfunction()

if(TARGET yyjson::yyjson)
  set(kv_yyjson_from "the existing target yyjson::yyjson")
elseif(TARGET yyjson)
  add_library(yyjson::yyjson ALIAS yyjson)
  set(kv_yyjson_from "the existing target yyjson")
elseif(KV_YYJSON_STATIC)
  find_path(KV_YYJSON_INCLUDE_DIR yyjson.h)
  find_library(KV_YYJSON_LIBRARY NAMES libyyjson.a)
  if(NOT KV_YYJSON_INCLUDE_DIR OR NOT KV_YYJSON_LIBRARY)
    message(FATAL_ERROR "KV_YYJSON_STATIC: no static yyjson found; give its archive with "
      "-DKV_YYJSON_LIBRARY=/path/libyyjson.a -DKV_YYJSON_INCLUDE_DIR=/path/include, or define "
      "a static `yyjson` target before adding this project")
  endif()
  kv_imported_yyjson(STATIC "${KV_YYJSON_LIBRARY}" "${KV_YYJSON_INCLUDE_DIR}")
  set(kv_yyjson_from "${KV_YYJSON_LIBRARY}")
else()
  find_package(yyjson CONFIG QUIET)
  set(kv_yyjson_from "the CMake package in ${yyjson_DIR}")
  if(NOT TARGET yyjson::yyjson)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(KV_YYJSON_PC QUIET IMPORTED_TARGET yyjson>=${KV_YYJSON_MIN})
    endif()
    if(TARGET PkgConfig::KV_YYJSON_PC)
      add_library(yyjson::yyjson ALIAS PkgConfig::KV_YYJSON_PC)
      set(kv_yyjson_from "pkg-config")
    endif()
  endif()
  if(NOT TARGET yyjson::yyjson)
    find_path(KV_YYJSON_INCLUDE_DIR yyjson.h)
    find_library(KV_YYJSON_LIBRARY NAMES yyjson)
    if(NOT KV_YYJSON_INCLUDE_DIR OR NOT KV_YYJSON_LIBRARY)
      message(FATAL_ERROR "yyjson >= ${KV_YYJSON_MIN} not found. Install it (Debian: libyyjson-dev), "
        "point -Dyyjson_DIR at its CMake package, define a `yyjson` target before adding this "
        "project (for example with add_subdirectory on yyjson's source), or give "
        "-DKV_YYJSON_LIBRARY and -DKV_YYJSON_INCLUDE_DIR")
    endif()
    kv_imported_yyjson(UNKNOWN "${KV_YYJSON_LIBRARY}" "${KV_YYJSON_INCLUDE_DIR}")
    set(kv_yyjson_from "${KV_YYJSON_LIBRARY}")
  endif()
endif()

# The resolved target behind a possible alias.
get_target_property(kv_yyjson_real yyjson::yyjson ALIASED_TARGET)
if(NOT kv_yyjson_real)
  set(kv_yyjson_real yyjson::yyjson)
endif()
get_target_property(kv_yyjson_type ${kv_yyjson_real} TYPE)
get_target_property(kv_yyjson_imported ${kv_yyjson_real} IMPORTED)

if(KV_YYJSON_STATIC AND NOT kv_yyjson_type STREQUAL "STATIC_LIBRARY")
  message(FATAL_ERROR "KV_YYJSON_STATIC needs a static yyjson, but ${kv_yyjson_from} is a ${kv_yyjson_type}")
endif()
# A static yyjson built by the parent goes into this shared library, so it must be
# position-independent.
if(kv_yyjson_type STREQUAL "STATIC_LIBRARY" AND NOT kv_yyjson_imported)
  set_target_properties(${kv_yyjson_real} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()

# The version check reads yyjson.h wherever the target says its headers are.
get_target_property(kv_yyjson_dirs ${kv_yyjson_real} INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(kv_yyjson_src ${kv_yyjson_real} SOURCE_DIR)
string(REGEX REPLACE "\\$<[A-Z_]+:([^>]*)>" "\\1" kv_yyjson_dirs "${kv_yyjson_dirs};${kv_yyjson_src};${kv_yyjson_src}/src")
find_file(KV_YYJSON_HEADER yyjson.h HINTS ${kv_yyjson_dirs} NO_CACHE)
if(KV_YYJSON_HEADER)
  file(STRINGS "${KV_YYJSON_HEADER}" kv_yyjson_defs REGEX "^#define YYJSON_VERSION_(MAJOR|MINOR|PATCH) ")
  string(REGEX REPLACE ".*MAJOR +([0-9]+).*MINOR +([0-9]+).*PATCH +([0-9]+).*" "\\1.\\2.\\3"
    kv_yyjson_version "${kv_yyjson_defs}")
  if(kv_yyjson_version VERSION_LESS KV_YYJSON_MIN)
    message(FATAL_ERROR "yyjson ${kv_yyjson_version} from ${kv_yyjson_from} is too old; "
      "kvnfsc needs ${KV_YYJSON_MIN} or newer")
  endif()
  message(STATUS "yyjson ${kv_yyjson_version} (${kv_yyjson_type}) from ${kv_yyjson_from}")
else()
  message(STATUS "yyjson from ${kv_yyjson_from}; its header was not found, version not checked")
endif()
