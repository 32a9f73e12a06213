# Install rules. Components: "runtime" (the shared library), "tools" (kvnfs) and
# "development" (headers, static library, pkg-config file, CMake package).
include(CMakePackageConfigHelpers)

set(kv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kvnfsc)

install(TARGETS kvnfsc EXPORT kvnfscTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(EXPORT kvnfscTargets NAMESPACE kvnfsc:: DESTINATION ${kv_cmake_dir} COMPONENT development)
if(TARGET kvnfsc_static)
  install(TARGETS kvnfsc_static EXPORT kvnfscStaticTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  install(EXPORT kvnfscStaticTargets NAMESPACE kvnfsc:: DESTINATION ${kv_cmake_dir} COMPONENT development)
endif()

install(FILES include/kvnfsc.h include/kelvane-io.h include/kvffa.h include/kvrch.h
  ${KV_GENERATED_INCLUDE}/kvnfsc_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

configure_package_config_file(cmake/kvnfscConfig.cmake.in ${PROJECT_BINARY_DIR}/kvnfscConfig.cmake
  INSTALL_DESTINATION ${kv_cmake_dir} NO_SET_AND_CHECK_MACRO)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvnfscConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvnfscConfig.cmake ${PROJECT_BINARY_DIR}/kvnfscConfigVersion.cmake
  DESTINATION ${kv_cmake_dir} COMPONENT development)

# kvnfsc.pc names the prefix given to `cmake --install --prefix`, so it is written at
# install time from a stage file that keeps @KV_PC_PREFIX@ for that step.
set(KV_PC_PREFIX "@KV_PC_PREFIX@")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KV_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KV_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# Linking the static library from C needs yyjson and the C++ runtime besides.
if(TARGET kvnfsc_static)
  set(KV_PC_LIBS_PRIVATE "-lyyjson -lstdc++ -lm")
else()
  set(KV_PC_LIBS_PRIVATE "")
endif()
configure_file(cmake/kvnfsc.pc.in ${PROJECT_BINARY_DIR}/kvnfsc.pc.stage @ONLY)
install(CODE "
  set(KV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/kvnfsc.pc.stage\" \"${PROJECT_BINARY_DIR}/kvnfsc.pc\" @ONLY)"
  COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/kvnfsc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

if(TARGET kvnfs)
  # A prefix outside the linker's default directories: kvnfs finds the library beside it.
  if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH kv_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(kvnfs PROPERTIES INSTALL_RPATH "$ORIGIN/${kv_bin_to_lib}")
  endif()
  install(TARGETS kvnfs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
