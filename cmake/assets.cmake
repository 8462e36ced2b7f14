# The interface files embedded in the program: every file of ui/dist (or, until the interface is
# built, of the placeholder page) is compressed with brotli at build time and written into a
# generated C++ table keyed by absolute path ("/index.html", "/assets/...").
#
# Run with `cmake -P` this same file writes the table (script mode, below).

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: QF_ASSET_ROOT, QF_ASSET_BR_DIR, QF_ASSET_LIST (a file naming the paths below the
  # root, one a line), QF_ASSET_OUT.
  file(STRINGS "${QF_ASSET_LIST}" QF_ASSET_FILES)
  set(body "")
  set(entries "")
  set(index 0)
  foreach(rel IN LISTS QF_ASSET_FILES)
    file(SIZE "${QF_ASSET_ROOT}/${rel}" original)
    file(READ "${QF_ASSET_BR_DIR}/${rel}.br" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR stored "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "static const unsigned char a${index}[] = {${bytes}};\n")
    string(APPEND entries "    {\"/${rel}\", a${index}, ${stored}, ${original}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE "${QF_ASSET_OUT}.tmp"
    "// Generated at build time from the interface files; do not edit.\n"
    "#include \"src/platform/assets.hpp\"\n\n"
    "namespace qf::shell::assets {\nnamespace {\n${body}"
    "const EmbeddedAsset kTable[] = {\n${entries}};\n}  // namespace\n\n"
    "std::span<const EmbeddedAsset> table() noexcept { return kTable; }\n\n"
    "}  // namespace qf::shell::assets\n")
  file(COPY_FILE "${QF_ASSET_OUT}.tmp" "${QF_ASSET_OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${QF_ASSET_OUT}.tmp")
  return()
endif()

if(NOT QF_SHELL)
  return()
endif()

find_program(BROTLI_PROGRAM brotli REQUIRED)

# The interface's build output when there is one, else the placeholder page. Both globs are
# re-checked at build time, so a newly built interface is picked up by the next build.
file(GLOB_RECURSE QF_UI_DIST_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/ui/dist/*")
file(GLOB_RECURSE QF_PLACEHOLDER_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/platform/placeholder/*")
if(EXISTS "${CMAKE_SOURCE_DIR}/ui/dist/index.html")
  set(QF_ASSET_ROOT "${CMAKE_SOURCE_DIR}/ui/dist")
  set(QF_ASSET_SOURCES ${QF_UI_DIST_FILES})
else()
  set(QF_ASSET_ROOT "${CMAKE_SOURCE_DIR}/src/platform/placeholder")
  set(QF_ASSET_SOURCES ${QF_PLACEHOLDER_FILES})
endif()
list(SORT QF_ASSET_SOURCES)

set(QF_ASSET_BR_DIR "${CMAKE_BINARY_DIR}/generated/assets")
set(QF_ASSET_RELS "")
set(QF_ASSET_BRS "")
foreach(src IN LISTS QF_ASSET_SOURCES)
  file(RELATIVE_PATH rel "${QF_ASSET_ROOT}" "${src}")
  set(br "${QF_ASSET_BR_DIR}/${rel}.br")
  get_filename_component(br_dir "${br}" DIRECTORY)
  add_custom_command(OUTPUT "${br}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${br_dir}"
    COMMAND ${BROTLI_PROGRAM} --quality=11 --force --output=${br} ${src}
    DEPENDS "${src}" VERBATIM)
  list(APPEND QF_ASSET_RELS "${rel}")
  list(APPEND QF_ASSET_BRS "${br}")
endforeach()

set(QF_ASSET_TABLE "${CMAKE_BINARY_DIR}/generated/qf_assets_table.cpp")
set(QF_ASSET_LIST "${CMAKE_BINARY_DIR}/generated/qf_assets_files.txt")
list(JOIN QF_ASSET_RELS "\n" QF_ASSET_LINES)
file(CONFIGURE OUTPUT "${QF_ASSET_LIST}" CONTENT "${QF_ASSET_LINES}\n" @ONLY)
add_custom_command(OUTPUT "${QF_ASSET_TABLE}"
  COMMAND ${CMAKE_COMMAND} -DQF_ASSET_ROOT=${QF_ASSET_ROOT} -DQF_ASSET_BR_DIR=${QF_ASSET_BR_DIR}
          -DQF_ASSET_LIST=${QF_ASSET_LIST} -DQF_ASSET_OUT=${QF_ASSET_TABLE}
          -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${QF_ASSET_BRS} "${QF_ASSET_LIST}" "${CMAKE_CURRENT_LIST_FILE}" VERBATIM)

# The platform library is defined after this file is read; add the table to it at the end.
function(qf_attach_assets)
  if(TARGET qf_platform)
    target_sources(qf_platform PRIVATE "${QF_ASSET_TABLE}")
  endif()
endfunction()
cmake_language(DEFER CALL qf_attach_assets)
