# nolva_embed_tree(<target> <function> <root-dir>)
#   Compiles every file below <root-dir> into <target> as a read-only tree: a
#   generated source defines `std::span<const nolva::embedded::EmbeddedFile>
#   nolva::embedded::<function>()`, the files in byte order of their relative
#   paths ("/" separated). The source is regenerated whenever a file changes,
#   and the file list is re-globbed at build time.
set(NOLVA_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedTextScript.cmake")

function(nolva_embed_tree target function root)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${root}/*")
  list(SORT files)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -DROOT=${root} -DOUT=${out} -DFUNCTION=${function}
            -P "${NOLVA_EMBED_SCRIPT}"
    DEPENDS ${files} "${NOLVA_EMBED_SCRIPT}"
    COMMENT "Embedding ${root}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
