# nolva_display_test(<area> SOURCES ... DEPS ...)
#   Like nolva_test, for programs that need an X display: CTest runs them (and
#   their test discovery) through with-display, which starts a private Xvfb when
#   DISPLAY is not set. The emulator must be set before discovery is declared.
set(NOLVA_WITH_DISPLAY "${CMAKE_CURRENT_LIST_DIR}/with-display")
function(nolva_display_test area)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  set(target ${area}_tests)
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} nolva_testing GTest::gtest GTest::gmock)
  target_precompile_headers(${target} REUSE_FROM nolva_test_pch)
  target_compile_options(${target} PRIVATE -pthread)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "${NOLVA_WITH_DISPLAY}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "NO_COLOR=1")
endfunction()
