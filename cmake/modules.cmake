# qf_module(NAME DIR dir SOURCES globs... [DEPS modules...] [LIBS libs...] [PRIVATE_LIBS libs...])
# declares the static library qf_NAME from the sources of `dir` and records which folders its
# sources may include: its own, those of DEPS and, transitively, theirs. qf_check_layers() (run at
# the end of configuration) turns that record into a build step every module depends on.

set_property(GLOBAL PROPERTY QF_MODULES "")

function(qf_module name)
  cmake_parse_arguments(M "" "DIR" "SOURCES;DEPS;LIBS;PRIVATE_LIBS" ${ARGN})
  set(globs "")
  foreach(g ${M_SOURCES})
    list(APPEND globs "${CMAKE_SOURCE_DIR}/${g}")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  add_library(qf_${name} STATIC ${sources})
  set(links qf_options ${M_LIBS})
  set(allowed "${M_DIR}")
  foreach(dep ${M_DEPS})
    if(NOT TARGET qf_${dep})
      message(FATAL_ERROR "module ${name}: ${dep} must be declared before it")
    endif()
    list(APPEND links qf_${dep})
    get_property(dep_allowed GLOBAL PROPERTY QF_MODULE_${dep}_ALLOWED)
    list(APPEND allowed ${dep_allowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  target_link_libraries(qf_${name} PUBLIC ${links} PRIVATE ${M_PRIVATE_LIBS})
  set_property(GLOBAL PROPERTY QF_MODULE_${name}_ALLOWED "${allowed}")
  set_property(GLOBAL PROPERTY QF_MODULE_${name}_DIR "${M_DIR}")
  set_property(GLOBAL APPEND PROPERTY QF_MODULES ${name})
endfunction()

# Writes the table of modules (one line per module: its folder, then the folders it may include)
# and adds the check as a step that runs before any module is compiled and again whenever a
# source of a module changes.
function(qf_check_layers)
  get_property(modules GLOBAL PROPERTY QF_MODULES)
  set(table "")
  set(all_sources "")
  foreach(name ${modules})
    get_property(dir GLOBAL PROPERTY QF_MODULE_${name}_DIR)
    get_property(allowed GLOBAL PROPERTY QF_MODULE_${name}_ALLOWED)
    string(REPLACE ";" " " allowed_text "${allowed}")
    string(APPEND table "${dir}: ${allowed_text}\n")
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_SOURCE_DIR}/${dir}/*.hpp"
         "${CMAKE_SOURCE_DIR}/${dir}/*/*.cpp" "${CMAKE_SOURCE_DIR}/${dir}/*/*.hpp")
    list(APPEND all_sources ${sources})
  endforeach()
  set(table_file "${CMAKE_BINARY_DIR}/qf_layers.txt")
  file(WRITE "${table_file}.new" "${table}")
  file(COPY_FILE "${table_file}.new" "${table_file}" ONLY_IF_DIFFERENT)
  set(stamp "${CMAKE_BINARY_DIR}/qf_layers.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -DQF_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DQF_LAYERS=${table_file}
            -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${all_sources} "${table_file}" "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake"
    COMMENT "Checking that every include runs down the module layers"
    VERBATIM)
  add_custom_target(qf_layers ALL DEPENDS "${stamp}")
  foreach(name ${modules})
    add_dependencies(qf_${name} qf_layers)
  endforeach()
endfunction()
