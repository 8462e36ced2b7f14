# The installed program, laid out as a Linux desktop expects: `cmake --install` puts the program in
# bin/ and its desktop entry, icons and software-centre data under share/, and CPack makes a Debian
# package of the same files (`cpack -G DEB` in a release tree; scripts/package). The program needs
# nothing else: its interface and window icon are embedded.

if(NOT TARGET quillfern-vault)
  return()
endif()

include(GNUInstallDirs)
set(QF_DESKTOP_DIR "${CMAKE_SOURCE_DIR}/desktop")

install(TARGETS quillfern-vault RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${QF_DESKTOP_DIR}/org.quillfern.vault.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${QF_DESKTOP_DIR}/org.quillfern.vault.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
# The theme's folders name the pixel size; "128x128@2x" is the 256-pixel picture.
foreach(icon 32x32:32x32 128x128:128x128 128x128@2x:256x256)
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES "${QF_DESKTOP_DIR}/icons/${file}.png" RENAME org.quillfern.vault.png
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps")
endforeach()
install(FILES "${QF_DESKTOP_DIR}/icons/org.quillfern.vault.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

# What a Debian package carries beside the program: its copyright and a compressed changelog
# (gzip -n, so that the same changelog makes the same bytes).
set(QF_CHANGELOG_GZ "${CMAKE_BINARY_DIR}/generated/changelog.gz")
add_custom_command(OUTPUT "${QF_CHANGELOG_GZ}"
  COMMAND gzip -9n -c "${QF_DESKTOP_DIR}/debian/changelog" > "${QF_CHANGELOG_GZ}"
  DEPENDS "${QF_DESKTOP_DIR}/debian/changelog")
add_custom_target(qf_changelog DEPENDS "${QF_CHANGELOG_GZ}")
add_dependencies(quillfern-vault qf_changelog)
set(QF_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/quillfern-vault")
install(FILES "${QF_DESKTOP_DIR}/debian/copyright" "${QF_CHANGELOG_GZ}" DESTINATION "${QF_DOC_DIR}")

# Installing (and so packaging) needs the program built, not the tests and tools of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillfern-vault)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quillfern Vault developers")
set(CPACK_PACKAGE_CONTACT "Quillfern Vault developers <vault@quillfern.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local-first password vault for the desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillfern Vault keeps passwords, secure notes, cards, identities, keys,\n"
    "documents and one-time-password codes in an encrypted vault on this computer.\n"
    "There is no server and no account: everything is encrypted before it is\n"
    "written to disk, and nothing is sent anywhere unless a folder is chosen to\n"
    "keep several computers in step.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillfern.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Emoji that people put in titles, names and notes are drawn from a colour emoji font; without
# one they show as empty boxes. Not needed to run, so recommended rather than depended on.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
