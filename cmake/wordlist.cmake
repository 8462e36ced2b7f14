# The EFF large word list (7,776 words; Electronic Frontier Foundation, CC BY 3.0 US), embedded in
# qf_crypto as WORDLIST. Debian's diceware package ships it with a dice column in front of each word;
# the build strips that column and refuses a list that is not exactly the expected one.
#
# Included by the top CMakeLists.txt, this file registers the generation step; run with `cmake -P`
# (which the step does) it writes the generated source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS "${QF_WORDLIST_SOURCE}" lines)
  set(words "")
  set(text_bytes 0)
  set(body "")
  set(offset 0)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[1-6]+\t" "" word "${line}")
    if(NOT word MATCHES "^[a-z-]+$")
      message(FATAL_ERROR "word list: unexpected entry '${line}'")
    endif()
    string(LENGTH "${word}" len)
    list(APPEND words "${word}")
    string(APPEND body "    std::string_view{TEXT + ${offset}, ${len}},\n")
    math(EXPR offset "${offset} + ${len} + 1")
  endforeach()
  list(LENGTH words count)
  list(GET words 0 first)
  list(GET words 1023 word1024)
  list(GET words -1 last)
  if(NOT count EQUAL 7776 OR NOT offset EQUAL 62144 OR NOT first STREQUAL "abacus"
     OR NOT word1024 STREQUAL "chivalry" OR NOT last STREQUAL "zoom")
    message(FATAL_ERROR "word list: expected 7776 words and 62144 bytes from abacus (1,024th chivalry) to "
                        "zoom, got ${count} words and ${offset} bytes from ${first} (${word1024}) to ${last}")
  endif()
  string(REPLACE ";" "\\n\"\n    \"" literal "${words}")
  file(WRITE "${QF_WORDLIST_OUTPUT}.tmp"
"// Generated from the EFF large word list (Electronic Frontier Foundation, CC BY 3.0 US). Do not edit.
#include \"crypto/wordlist.hpp\"

namespace qf {
namespace {
constexpr char TEXT[] =
    \"${literal}\\n\";
static_assert(sizeof(TEXT) - 1 == 62144);
}  // namespace

constinit const std::string_view WORDLIST_TEXT{TEXT, sizeof(TEXT) - 1};

constinit const std::array<std::string_view, WORDLIST_SIZE> WORDLIST{{
${body}}};

}  // namespace qf
")
  file(RENAME "${QF_WORDLIST_OUTPUT}.tmp" "${QF_WORDLIST_OUTPUT}")
  return()
endif()

find_file(QF_WORDLIST_SOURCE wordlist_en_eff.txt
  PATHS /usr/share/diceware /usr/lib/python3/dist-packages/diceware/wordlists NO_DEFAULT_PATH)
if(NOT QF_WORDLIST_SOURCE)
  message(FATAL_ERROR "wordlist_en_eff.txt not found; run scripts/install-deps (package diceware)")
endif()
set(QF_WORDLIST_OUTPUT "${CMAKE_BINARY_DIR}/generated/wordlist_data.cpp")
add_custom_command(
  OUTPUT "${QF_WORDLIST_OUTPUT}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND ${CMAKE_COMMAND} -DQF_WORDLIST_SOURCE=${QF_WORDLIST_SOURCE} -DQF_WORDLIST_OUTPUT=${QF_WORDLIST_OUTPUT}
          -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS "${QF_WORDLIST_SOURCE}" "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the EFF large word list"
  VERBATIM)
target_sources(qf_crypto PRIVATE "${QF_WORDLIST_OUTPUT}")
