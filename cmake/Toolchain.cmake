# Compiler launcher, warnings and job pools shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Every target uses precompiled headers, which ccache caches only with these
  # sloppiness settings (and -fpch-preprocess below). Paths under the source tree are
  # hashed relative to it, so clones and work trees of the project share one cache.
  set(_nolva_ccache
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_nolva_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_nolva_ccache})
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

# lld links the application in a fraction of the time GNU ld takes.
find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

# Translation units that include Beast or V8 take a lot of memory at -O2: they go
# into a pool that runs a bounded number at once so a wide build does not exhaust RAM.
cmake_host_system_information(RESULT _nolva_mem QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _nolva_heavy_jobs "${_nolva_mem} / 2048")
if(_nolva_heavy_jobs LESS 1)
  set(_nolva_heavy_jobs 1)
elseif(_nolva_heavy_jobs GREATER 12)
  set(_nolva_heavy_jobs 12)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS nolva_heavy=${_nolva_heavy_jobs} nolva_link=8)
set(CMAKE_JOB_POOL_LINK nolva_link)

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Asio's coroutine support and Boost.JSON in their compiled-library form.
add_compile_definitions(
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_CONCEPTS
  BOOST_JSON_NO_LIB
)
