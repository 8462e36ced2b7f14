# The window icon: the 32-pixel picture of the program's mark (desktop/icons/), compiled into the
# program as a GResource so that the program needs no file beside it, wherever it is installed.

if(NOT QF_SHELL)
  return()
endif()

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

set(QF_ICON_DIR "${CMAKE_SOURCE_DIR}/desktop/icons")
set(QF_ICON_XML "${CMAKE_BINARY_DIR}/generated/qf_icons.gresource.xml")
set(QF_ICON_SOURCE "${CMAKE_BINARY_DIR}/generated/qf_icons_resource.c")
set(QF_ICON_HEADER "${CMAKE_BINARY_DIR}/generated/qf_icons_resource.h")
file(CONFIGURE OUTPUT "${QF_ICON_XML}" CONTENT [[<?xml version="1.0" encoding="UTF-8"?>
<gresources>
  <gresource prefix="/org/quillfern/vault/icons">
    <file>32x32.png</file>
  </gresource>
</gresources>
]])
# Manual registration: a constructor in a static library's object that nothing names would be
# dropped by the linker; the shell asks for the resource by its function instead.
foreach(kind source header)
  set(out "${QF_ICON_SOURCE}")
  if(kind STREQUAL "header")
    set(out "${QF_ICON_HEADER}")
  endif()
  add_custom_command(OUTPUT "${out}"
    COMMAND ${GLIB_COMPILE_RESOURCES} --generate-${kind} --manual-register --c-name qf_icons
            --sourcedir "${QF_ICON_DIR}" --target "${out}" "${QF_ICON_XML}"
    DEPENDS "${QF_ICON_XML}" "${QF_ICON_DIR}/32x32.png" VERBATIM)
endforeach()

function(qf_attach_icons)
  if(TARGET qf_platform)
    target_sources(qf_platform PRIVATE "${QF_ICON_SOURCE}" "${QF_ICON_HEADER}")
  endif()
endfunction()
cmake_language(DEFER CALL qf_attach_icons)
