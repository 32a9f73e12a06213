# What the shared library (and the optional static one) carry to the code that links
# them: the public include path, in the build tree and once installed.
set(KV_LIBRARY_NAME kelvane-kelvanestudio-nfs-v3-file-client)

target_include_directories(kvnfsc PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${KV_GENERATED_INCLUDE}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

if(KV_MAX_PAGE_SIZE)
  target_link_options(kvnfsc PRIVATE -Wl,-z,max-page-size=${KV_MAX_PAGE_SIZE})
endif()
