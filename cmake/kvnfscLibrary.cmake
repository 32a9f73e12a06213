# What the shared library (and the optional static one) carry to the code that links
# them: the public include path, in the build tree and once installed.

set(kv_public_include $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${KV_GENERATED_INCLUDE}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(kvnfsc PUBLIC ${kv_public_include})

if(KV_MAX_PAGE_SIZE)
  target_link_options(kvnfsc PRIVATE -Wl,-z,max-page-size=${KV_MAX_PAGE_SIZE})
endif()

if(TARGET kvnfsc_static)
  target_include_directories(kvnfsc_static PUBLIC ${kv_public_include})
endif()
