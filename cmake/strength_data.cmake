# The password-strength estimator's word lists and keyboard graphs, generated from Debian's
# python3-zxcvbn (MIT) into a C++ source of qf_passwords.
execute_process(
  COMMAND /usr/bin/python3 -c "import os, zxcvbn; print(os.path.dirname(zxcvbn.__file__))"
  OUTPUT_VARIABLE QF_ZXCVBN_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE QF_ZXCVBN_FOUND)
if(NOT QF_ZXCVBN_FOUND EQUAL 0)
  message(FATAL_ERROR "python3-zxcvbn not found by /usr/bin/python3; run scripts/install-deps")
endif()

set(QF_STRENGTH_DATA "${CMAKE_BINARY_DIR}/generated/strength_data.cpp")
add_custom_command(
  OUTPUT "${QF_STRENGTH_DATA}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/strength_data_gen.py" "${QF_STRENGTH_DATA}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/strength_data_gen.py" "${QF_ZXCVBN_DIR}/frequency_lists.py"
          "${QF_ZXCVBN_DIR}/adjacency_graphs.py"
  COMMENT "Generating the password-strength data"
  VERBATIM)
target_sources(qf_passwords PRIVATE "${QF_STRENGTH_DATA}")
# The word lists are long string literals, which is fine for GCC but beyond ISO's minimum limit.
set_source_files_properties("${QF_STRENGTH_DATA}" PROPERTIES COMPILE_OPTIONS "-Wno-overlength-strings")
