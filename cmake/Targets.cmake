# nolva_library(<area> [DEPS ...] [HEAVY])
#   A static library `nolva_<area>` made of every .cpp in the calling folder.
#   HEAVY puts its compilations in the memory-bounded job pool (Beast, V8 users).
# nolva_test(<area> [DEPS ...] [HEAVY])
#   One GoogleTest program `<area>_tests` from every .cpp in the calling folder,
#   its cases discovered by CTest when the tests run.
set(NOLVA_PCH_HEADERS
  <string> <string_view> <vector> <memory> <optional> <functional> <chrono>
  <map> <unordered_map> <mutex> <expected> <boost/json.hpp> <fmt/core.h>)

function(nolva_library area)
  cmake_parse_arguments(ARG "HEAVY;NO_PCH" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  set(target nolva_${area})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/components")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Boost::json fmt::fmt Threads::Threads)
  if(NOT ARG_NO_PCH)
    target_precompile_headers(${target} PRIVATE ${NOLVA_PCH_HEADERS})
  endif()
  if(ARG_HEAVY)
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE nolva_heavy)
  endif()
endfunction()

function(nolva_test area)
  cmake_parse_arguments(ARG "HEAVY" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  set(target ${area}_tests)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} nolva_testing GTest::gtest GTest::gmock)
  # One precompiled header for every test program: per-program copies cost ~120 MB of
  # disk each. A program whose flags make it unusable falls back to the plain headers.
  target_precompile_headers(${target} REUSE_FROM nolva_test_pch)
  target_compile_options(${target} PRIVATE -pthread)
  if(ARG_HEAVY)
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE nolva_heavy)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "NO_COLOR=1")
endfunction()

# nolva_bench(<name> [DEPS ...]) — a Google Benchmark program `bench_<name>` from every
# .cpp in the calling folder. Benchmarks are run by hand, never by CTest.
function(nolva_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(bench_${name} ${sources})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
