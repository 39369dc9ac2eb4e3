# make package: a Debian package of what make install installs, under /usr
# (corvane, corvane-unxz, the launchers and libraries of both architectures
# where corvane looks for them, the man pages, the completions, the
# licence). Its dependencies are what dpkg-shlibdeps finds the two programs
# need, which make package passes in (CORVANE_DEB_SHLIBS), and patchelf,
# which corvane runs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "corvane authors <corvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "one executable for a dynamically linked program and everything it needs")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "corvane bundle turns a dynamically linked Linux program into one executable\n that carries the program, its dynamic loader and every library it needs, and\n runs on any Linux host of its architecture (x86_64 or aarch64) with nothing\n but a kernel and a writable temporary directory.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CORVANE_DEB_SHLIBS "" CACHE STRING "Depends of corvane's own programs, from dpkg-shlibdeps")
if(CORVANE_DEB_SHLIBS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CORVANE_DEB_SHLIBS}, patchelf")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "patchelf")
endif()
include(CPack)
