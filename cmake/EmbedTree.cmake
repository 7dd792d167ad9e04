# zavro_embed_tree(TARGET <library> NAME <tree name> DIR <folder>
#                  [GENERATED] [DEPENDS <files or targets>...])
#
# Builds the static library <library> that holds every file under <folder>
# and registers them at start-up as the http::Tree <tree name> (see
# internal/http/embedded.h). Whatever links <library> links the tree in; no
# symbol of it needs to be referenced. (The library carries a linker option
# that pulls the tree in; link it PUBLIC, as zavro_package's DEPS do, so the
# option reaches the executable.)
#
# A folder of the source tree is tracked file by file. A folder produced
# during the build (the web applications) is marked GENERATED, and what
# produces it (a stamp file) is passed in DEPENDS.
include_guard(GLOBAL)

# Cached so that the function finds it from any folder (the include is
# guarded, so only the first includer runs this file).
set(ZAVRO_EMBED_TREE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/embed_tree.cc CACHE INTERNAL "")

function(zavro_embed_tree)
  cmake_parse_arguments(E "GENERATED" "TARGET;NAME;DIR" "DEPENDS" ${ARGN})
  if(NOT E_TARGET OR NOT E_NAME OR NOT E_DIR)
    message(FATAL_ERROR "zavro_embed_tree needs TARGET, NAME and DIR")
  endif()
  if(NOT TARGET zavro_embed_tree_gen)
    add_executable(zavro_embed_tree_gen ${ZAVRO_EMBED_TREE_SOURCE})
  endif()
  string(MAKE_C_IDENTIFIER "${E_NAME}" symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_tree.cc)
  set(present)
  if(NOT E_GENERATED)
    file(GLOB_RECURSE present CONFIGURE_DEPENDS ${E_DIR}/*)
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND zavro_embed_tree_gen ${E_NAME} ${E_DIR} ${out}
    DEPENDS zavro_embed_tree_gen ${present} ${E_DEPENDS}
    COMMENT "Embedding ${E_DIR} as tree ${E_NAME}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${out})
  target_link_libraries(${E_TARGET} PUBLIC zavro_http)
  # Nothing refers to the tree's object file; make the linker take it anyway.
  target_link_options(${E_TARGET} INTERFACE "LINKER:--undefined=zavro_embed_anchor_${symbol}")
endfunction()
