# The embedded front-end: every file of the build tree's front-end build (when
# cmake/Frontend.cmake set one up), else of frontend/dist (when a front-end build is
# there), else of resources/web, compressed into a generated source of the
# library nolva_assets, with the tray and window icons beside it.
#
# Both folders are globbed with CONFIGURE_DEPENDS, so a front-end build appearing
# or changing re-runs the step on the next build.
function(nolva_embedded_assets)
  set(dist "${CMAKE_SOURCE_DIR}/frontend/dist")
  set(fallback "${CMAKE_SOURCE_DIR}/resources/web")
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${dist}/*")
  file(GLOB_RECURSE fallback_files CONFIGURE_DEPENDS "${fallback}/*")
  if(NOLVA_FRONTEND_DIST)
    set(root "${NOLVA_FRONTEND_DIST}")
    set(files "${NOLVA_FRONTEND_STAMP}")
  elseif(EXISTS "${dist}/index.html")
    set(root "${dist}")
    set(files ${dist_files})
  else()
    set(root "${fallback}")
    set(files ${fallback_files})
  endif()

  add_executable(nolva_asset_gen "${CMAKE_SOURCE_DIR}/resources/asset_gen.cpp")
  target_link_libraries(nolva_asset_gen PRIVATE OpenSSL::Crypto PkgConfig::ZSTD)

  set(out "${CMAKE_BINARY_DIR}/generated/assets")
  set(table "${out}/embedded_assets.cpp")
  set(tray "${out}/tray_icon.cpp")
  set(icon "${out}/window_icon.cpp")
  add_custom_command(OUTPUT "${table}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}"
    COMMAND nolva_asset_gen table "${table}" "${root}"
    DEPENDS nolva_asset_gen ${files}
    COMMENT "Embedding the front-end from ${root}" VERBATIM)
  add_custom_command(OUTPUT "${tray}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}"
    COMMAND nolva_asset_gen blob "${tray}" nolva::shell::tray_icon_png
            "${CMAKE_SOURCE_DIR}/resources/icons/tray.png"
    DEPENDS nolva_asset_gen "${CMAKE_SOURCE_DIR}/resources/icons/tray.png" VERBATIM)
  add_custom_command(OUTPUT "${icon}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}"
    COMMAND nolva_asset_gen blob "${icon}" nolva::shell::window_icon_png
            "${CMAKE_SOURCE_DIR}/resources/icons/32x32.png"
    DEPENDS nolva_asset_gen "${CMAKE_SOURCE_DIR}/resources/icons/32x32.png" VERBATIM)

  add_library(nolva_assets STATIC "${table}" "${tray}" "${icon}")
  target_link_libraries(nolva_assets PUBLIC nolva_shell)
  if(TARGET nolva_frontend)
    add_dependencies(nolva_assets nolva_frontend)
  endif()
endfunction()
