# qf_module(NAME DIR dir SOURCES globs... [DEPS modules...] [LIBS libs...] [PRIVATE_LIBS libs...])
# declares the static library qf_NAME from the sources of `dir` and records which folders its
# sources may include: its own, those of DEPS and, transitively, theirs. qf_check_layers() (run at
# the end of configuration) turns that record into a build step every module depends on.
#
# A module's public header is the one named after its folder (src/records/records.hpp): it names
# what the module offers, and it is the only header of the module that another folder may include;
# the others are the module's own. Every module under src/ has one. The folders below src/ (base/,
# contracts/, crypto/, passwords/) are libraries of small, separate types and primitives, each
# header an area of its own (aead, kdf, totp, the strength estimator...), so every header of theirs
# may be included.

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
  get_filename_component(last "${M_DIR}" NAME)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${M_DIR}/${last}.hpp")
    set_property(GLOBAL PROPERTY QF_MODULE_${name}_PUBLIC "${M_DIR}/${last}.hpp")
  elseif(M_DIR MATCHES "^src/")
    message(FATAL_ERROR "module ${name}: ${M_DIR}/${last}.hpp, its public header, is missing")
  endif()
  set_property(GLOBAL APPEND PROPERTY QF_MODULES ${name})
endfunction()

# The test folder of a module folder: tests/<its last part> (tests/records for src/records).
function(qf_test_folder_of dir out)
  get_filename_component(last "${dir}" NAME)
  set(${out} "tests/${last}" PARENT_SCOPE)
endfunction()

# What a folder that uses `modules` may include: their folders and what those may include, and the
# test helpers (the headers of tests/, each checked against its own folder's line).
function(qf_uses_allowed out)
  set(allowed "")
  foreach(name ${ARGN})
    get_property(dep_allowed GLOBAL PROPERTY QF_MODULE_${name}_ALLOWED)
    if(NOT dep_allowed)
      message(FATAL_ERROR "layer folder: ${name} is no module")
    endif()
    list(APPEND allowed ${dep_allowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  # The test helpers of those modules: the fixtures in their test folders, each held to its own
  # folder's line. A helper of a module above is as much a back edge as that module's header.
  set(helpers "")
  foreach(dir ${allowed})
    qf_test_folder_of("${dir}" tests)
    if(IS_DIRECTORY "${CMAKE_SOURCE_DIR}/${tests}")
      list(APPEND helpers "${tests}")
    endif()
  endforeach()
  list(APPEND allowed ${helpers})
  list(REMOVE_DUPLICATES allowed)
  set(${out} "${allowed}" PARENT_SCOPE)
endfunction()

# The folder of each of these modules, marked "/*": every header in it may be included, not only
# its public one.
function(qf_inside_of out)
  set(inside "")
  foreach(name ${ARGN})
    get_property(dir GLOBAL PROPERTY QF_MODULE_${name}_DIR)
    if(NOT dir)
      message(FATAL_ERROR "layer folder: ${name} is no module")
    endif()
    list(APPEND inside "${dir}/*")
  endforeach()
  set(${out} "${inside}" PARENT_SCOPE)
endfunction()

# qf_layer_folder(DIR dir USES modules... [ALSO dirs...] [INSIDE modules...]) declares a folder of
# tests, tools, benchmarks or fuzz targets that is not a module's test folder: it may use what the
# modules it links may use, their test helpers, and the folders under ALSO (sources it compiles in,
# all of whose headers it may include). Of a module it includes the public header only, unless the
# module is named under INSIDE; a module's own test folder declared here may include all of its
# module's headers.
set_property(GLOBAL PROPERTY QF_LAYER_FOLDERS "")
function(qf_layer_folder)
  cmake_parse_arguments(L "" "DIR" "USES;ALSO;INSIDE" ${ARGN})
  qf_uses_allowed(allowed ${L_USES})
  qf_inside_of(inside ${L_INSIDE})
  list(APPEND allowed ${inside})
  get_property(modules GLOBAL PROPERTY QF_MODULES)
  foreach(name ${modules})
    get_property(dir GLOBAL PROPERTY QF_MODULE_${name}_DIR)
    qf_test_folder_of("${dir}" tests)
    if(tests STREQUAL L_DIR)
      list(APPEND allowed "${dir}/*")
    endif()
  endforeach()
  foreach(also ${L_ALSO})
    list(APPEND allowed "${also}/*")
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  string(MAKE_C_IDENTIFIER "${L_DIR}" id)
  set_property(GLOBAL PROPERTY QF_LAYER_FOLDER_${id} "${L_DIR};${allowed}")
  set_property(GLOBAL APPEND PROPERTY QF_LAYER_FOLDERS "${L_DIR}")
endfunction()

# Writes the table of folders (one line per folder: the folder, then the folders it may include,
# "/*" where it may include every header of the folder and not only the public one; and one line
# "public <folder>: <header>" per module with a public header) and adds the check as a step that
# runs before any module is compiled and again whenever a source of a checked folder changes.
# Modules come first; then each module's test folder, which may use what its module may use, all
# of its module's headers, and the test helpers (unless qf_layer_folder declares it, to drive its
# module through one above); then the folders declared with qf_layer_folder. A folder of tests/
# that is neither stops the configuration.
function(qf_check_layers)
  get_property(modules GLOBAL PROPERTY QF_MODULES)
  set(table "")
  foreach(name ${modules})
    get_property(dir GLOBAL PROPERTY QF_MODULE_${name}_DIR)
    get_property(public GLOBAL PROPERTY QF_MODULE_${name}_PUBLIC)
    if(public)
      string(APPEND table "public ${dir}: ${public}\n")
    endif()
  endforeach()
  set(all_sources "")
  set(checked "")
  foreach(name ${modules})
    get_property(dir GLOBAL PROPERTY QF_MODULE_${name}_DIR)
    get_property(allowed GLOBAL PROPERTY QF_MODULE_${name}_ALLOWED)
    string(REPLACE ";" " " allowed_text "${allowed}")
    string(APPEND table "${dir}: ${allowed_text}\n")
    list(APPEND checked "${dir}")
  endforeach()
  foreach(name ${modules})
    get_property(dir GLOBAL PROPERTY QF_MODULE_${name}_DIR)
    qf_test_folder_of("${dir}" tests)
    string(MAKE_C_IDENTIFIER "${tests}" declared)
    get_property(declared_line GLOBAL PROPERTY QF_LAYER_FOLDER_${declared})
    if(IS_DIRECTORY "${CMAKE_SOURCE_DIR}/${tests}" AND NOT declared_line)
      qf_uses_allowed(allowed ${name})
      list(APPEND allowed "${dir}/*")
      string(REPLACE ";" " " allowed_text "${allowed}")
      string(APPEND table "${tests}: ${allowed_text}\n")
      list(APPEND checked "${tests}")
    endif()
  endforeach()
  get_property(folders GLOBAL PROPERTY QF_LAYER_FOLDERS)
  foreach(folder ${folders})
    string(MAKE_C_IDENTIFIER "${folder}" id)
    get_property(line GLOBAL PROPERTY QF_LAYER_FOLDER_${id})
    list(POP_FRONT line folder_dir)
    string(REPLACE ";" " " allowed_text "${line}")
    string(APPEND table "${folder_dir}: ${folder_dir} ${allowed_text}\n")
    list(APPEND checked "${folder}")
  endforeach()
  file(GLOB test_dirs LIST_DIRECTORIES true RELATIVE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests/*")
  foreach(dir ${test_dirs})
    file(GLOB_RECURSE code "${CMAKE_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_SOURCE_DIR}/${dir}/*.hpp")
    if(IS_DIRECTORY "${CMAKE_SOURCE_DIR}/${dir}" AND code AND NOT dir IN_LIST checked)
      message(FATAL_ERROR "${dir}: a test folder of no module; declare what it uses with qf_layer_folder")
    endif()
  endforeach()
  foreach(dir ${checked})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_SOURCE_DIR}/${dir}/*.hpp")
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
