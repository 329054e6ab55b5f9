# Helpers shared by every folder: one library target per folder, installed as klv::<folder>,
# and one GoogleTest program per folder, registered with CTest by label.

set(KLV_WARNINGS -Wall -Wextra -Wpedantic)
if(KLV_WERROR)
  list(APPEND KLV_WARNINGS -Werror)
  # GCC 12 reports overlapping copies inside std::string that cannot happen (-Wrestrict) once it
  # inlines deeply, as Release builds do; they stay warnings there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND KLV_WARNINGS -Wno-error=restrict)
  endif()
endif()
if(KLV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

set_property(GLOBAL PROPERTY KLV_EXPORTED_FOLDERS "")

# klv_add_library(<folder> SOURCES ... HEADERS ... [DEPENDS klv::x ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Makes the target klv_<folder> (alias klv::<folder>), includes by path from the repository root
# ("base/klvBase_Classes.h") and installs the headers under include/klv/<folder>/.
function(klv_add_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPENDS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(target klv_${folder})
  add_library(${target} ${ARG_SOURCES} ${ARG_HEADERS})
  add_library(klv::${folder} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${folder} OUTPUT_NAME klv_${folder})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE ${KLV_WARNINGS})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/klv>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS} ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  # The library is the install component "dev" (the Debian package libklv-dev).
  install(TARGETS ${target} EXPORT klvTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dev)
  install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/klv/${folder} COMPONENT dev)
  set_property(GLOBAL APPEND PROPERTY KLV_EXPORTED_FOLDERS ${folder})
endfunction()

# klv_add_test(<folder> SOURCES ... [LIBS ...])
# One test program per folder. Its tests are registered one by one with a label taken from the
# test suite's name: suites whose name contains "Integration" get the label integration (real
# services on loopback), "Gui" gui, "Audio" audio; all other suites get unit.
function(klv_add_test folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target klv_test_${folder})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${KLV_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # A hung test fails after five minutes instead of eating the whole CI budget.
  set(props TIMEOUT 300 ENVIRONMENT "KLV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${target} TEST_PREFIX "${folder}." DISCOVERY_MODE PRE_TEST
    TEST_FILTER "-*Integration*.*:*Gui*.*:*Audio*.*" PROPERTIES LABELS unit ${props})
  foreach(kind Integration Gui Audio)
    string(TOLOWER ${kind} label)
    set(lock)
    if(kind STREQUAL "Audio")
      # Every audio test plays to and records from the one sound server of the run: they take
      # turns, so no test hears another's sound.
      set(lock RESOURCE_LOCK klv-sound-server)
    endif()
    gtest_discover_tests(${target} TEST_PREFIX "${folder}." DISCOVERY_MODE PRE_TEST
      TEST_FILTER "*${kind}*.*" PROPERTIES LABELS ${label} ${lock} ${props})
  endforeach()
endfunction()

# klv_package_dependency(<find_package arguments>): a package that users of the installed klv
# package must find too (static libraries carry their link dependencies).
function(klv_package_dependency)
  string(JOIN " " args ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KLV_PACKAGE_DEPENDENCIES "find_dependency(${args})")
endfunction()

# Installs the CMake package klv with one imported target per folder (klv::base, klv::json, ...).
function(klv_install_package)
  include(CMakePackageConfigHelpers)
  get_property(deps GLOBAL PROPERTY KLV_PACKAGE_DEPENDENCIES)
  list(REMOVE_DUPLICATES deps)
  list(JOIN deps "\n" KLV_FIND_DEPENDENCIES)
  set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/klv)
  install(EXPORT klvTargets NAMESPACE klv:: DESTINATION ${cmakedir} COMPONENT dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/klvConfig.cmake.in
    ${PROJECT_BINARY_DIR}/klvConfig.cmake INSTALL_DESTINATION ${cmakedir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/klvConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/klvConfig.cmake ${PROJECT_BINARY_DIR}/klvConfigVersion.cmake
    DESTINATION ${cmakedir} COMPONENT dev)
endfunction()

# klv_package_pkg_modules(<prefix> <module> ...): pkg-config modules that users of the installed
# klv package must find too; the installed package makes the same imported target
# PkgConfig::<prefix> that the build links.
function(klv_package_pkg_modules prefix)
  string(JOIN " " modules ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KLV_PACKAGE_DEPENDENCIES "find_dependency(PkgConfig)")
  set_property(GLOBAL APPEND PROPERTY KLV_PACKAGE_DEPENDENCIES
    "pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${modules})")
endfunction()
