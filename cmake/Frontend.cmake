# The web front-end (frontend/): built with Vite into the build tree and tested
# with vitest, once its packages are installed (scripts/install-deps runs npm ci).
#
# Sets NOLVA_FRONTEND_DIST (the folder to embed) and NOLVA_FRONTEND_STAMP (a file
# that changes with every front-end build) for cmake/Assets.cmake; both stay empty
# when the packages are missing, and the fallback page is embedded instead. The
# package marker is globbed with CONFIGURE_DEPENDS, so installing the packages
# later re-runs the configuration on the next build.
set(NOLVA_FRONTEND_DIST "")
set(NOLVA_FRONTEND_STAMP "")

set(_nolva_fe "${CMAKE_SOURCE_DIR}/frontend")
find_program(NOLVA_NPM npm)
file(GLOB _nolva_fe_installed CONFIGURE_DEPENDS "${_nolva_fe}/node_modules/.package-lock.json")

if(NOT EXISTS "${_nolva_fe}/package.json")
  return()
endif()
if(NOT NOLVA_NPM OR NOT _nolva_fe_installed)
  message(WARNING "The front-end's packages are not installed (scripts/install-deps installs them): "
                  "the executable embeds the fallback page and the front-end tests are skipped.")
  return()
endif()

file(GLOB_RECURSE _nolva_fe_sources CONFIGURE_DEPENDS "${_nolva_fe}/src/*" "${_nolva_fe}/public/*")
set(NOLVA_FRONTEND_DIST "${CMAKE_BINARY_DIR}/frontend/dist")
set(NOLVA_FRONTEND_STAMP "${CMAKE_BINARY_DIR}/frontend/build.stamp")

add_custom_command(OUTPUT "${NOLVA_FRONTEND_STAMP}"
  COMMAND "${_nolva_fe}/node_modules/.bin/vite" build --logLevel warn
          --outDir "${NOLVA_FRONTEND_DIST}" --emptyOutDir
  COMMAND "${CMAKE_COMMAND}" -E touch "${NOLVA_FRONTEND_STAMP}"
  WORKING_DIRECTORY "${_nolva_fe}"
  DEPENDS ${_nolva_fe_sources}
          "${_nolva_fe}/index.html" "${_nolva_fe}/vite.config.ts" "${_nolva_fe}/tsconfig.json"
          "${_nolva_fe}/package-lock.json" "${_nolva_fe}/node_modules/.package-lock.json"
  COMMENT "Building the front-end" VERBATIM)
add_custom_target(nolva_frontend DEPENDS "${NOLVA_FRONTEND_STAMP}")

if(NOLVA_BUILD_TESTS)
  add_test(NAME frontend_tests COMMAND "${NOLVA_NPM}" test --silent WORKING_DIRECTORY "${_nolva_fe}")
  add_test(NAME frontend_typecheck COMMAND "${NOLVA_NPM}" run typecheck --silent WORKING_DIRECTORY "${_nolva_fe}")
  set_tests_properties(frontend_tests frontend_typecheck PROPERTIES ENVIRONMENT "NO_COLOR=1;CI=true" TIMEOUT 600)
endif()
