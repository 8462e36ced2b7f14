cmake_minimum_required(VERSION 3.25)
# Run with cmake -P: -DQF_SOURCE_DIR=<repository> -DQF_LAYERS=<table written by qf_check_layers>.
# Fails, naming every offending line, when a source of a folder in the table includes a project
# header from a folder it may not include. Every spelling counts: "a/b.hpp" and <a/b.hpp> from the
# repository root, and a quoted path that names a file beside the including one ("../x/y.hpp",
# "y.hpp") as the compiler finds it first. Headers are matched by their folder: the longest folder of
# the table that the resolved path starts with.

file(STRINGS "${QF_LAYERS}" lines)
set(dirs "")
foreach(line ${lines})
  string(REGEX MATCH "^([^:]+): (.*)$" _ "${line}")
  set(dir "${CMAKE_MATCH_1}")
  string(REPLACE " " ";" allowed "${CMAKE_MATCH_2}")
  list(APPEND dirs "${dir}")
  string(MAKE_C_IDENTIFIER "${dir}" id)
  set(ALLOWED_${id} "${allowed}")
endforeach()

# The module folder of a path relative to the repository, or "" when it lies in none.
function(module_of path out)
  set(best "")
  string(LENGTH "" best_len)
  foreach(dir ${dirs})
    string(LENGTH "${dir}/" len)
    string(SUBSTRING "${path}" 0 ${len} head)
    if(head STREQUAL "${dir}/" AND len GREATER best_len)
      set(best "${dir}")
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The included path relative to the repository: a quoted one that names a file beside the including
# source is taken from there, any other from the repository root; ".." steps are resolved.
function(resolve quote included source_dir out)
  set(candidate "")
  if(quote STREQUAL "\"")
    get_filename_component(beside "${included}" ABSOLUTE BASE_DIR "${source_dir}")
    if(EXISTS "${beside}" AND NOT IS_DIRECTORY "${beside}")
      set(candidate "${beside}")
    endif()
  endif()
  if(candidate STREQUAL "")
    get_filename_component(candidate "${included}" ABSOLUTE BASE_DIR "${QF_SOURCE_DIR}")
  endif()
  file(RELATIVE_PATH relative "${QF_SOURCE_DIR}" "${candidate}")
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

set(errors "")
foreach(dir ${dirs})
  string(MAKE_C_IDENTIFIER "${dir}" id)
  file(GLOB_RECURSE sources RELATIVE "${QF_SOURCE_DIR}" "${QF_SOURCE_DIR}/${dir}/*.cpp" "${QF_SOURCE_DIR}/${dir}/*.hpp")
  foreach(source ${sources})
    module_of("${source}" owner)
    if(NOT owner STREQUAL dir)
      continue()  # a deeper module folder checks its own sources
    endif()
    get_filename_component(source_dir "${QF_SOURCE_DIR}/${source}" DIRECTORY)
    file(STRINGS "${QF_SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${includes})
      string(REGEX MATCH "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]" _ "${line}")
      set(quote "${CMAKE_MATCH_1}")
      set(included "${CMAKE_MATCH_2}")
      # Through base/expected.hpp only, which declares the type [[nodiscard]] before it is defined.
      if(included STREQUAL "tl/expected.hpp" AND NOT source STREQUAL "base/expected.hpp")
        string(APPEND errors "  ${source}: ${line} (include base/expected.hpp instead)\n")
        continue()
      endif()
      resolve("${quote}" "${included}" "${source_dir}" path)
      module_of("${path}" target)
      if(target STREQUAL "" OR target IN_LIST ALLOWED_${id})
        continue()
      endif()
      string(APPEND errors "  ${source}: ${line} (module ${dir} may include only: ${ALLOWED_${id}})\n")
    endforeach()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "includes that run against the module layers:\n${errors}")
endif()
