# The Debian package (scripts/package): cpack -G DEB. Library dependencies come from
# dpkg-shlibdeps; the packages the program opens at run time are named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pictralite)
set(CPACK_PACKAGE_VENDOR "The pictralite developers")
set(CPACK_PACKAGE_CONTACT "The pictralite developers <${PICTRA_CONTACT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make and print Japanese identity photographs")
# Lines of at most 80 characters, as the extended description wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "pictralite makes identity photographs from a portrait. The user loads a photo,"
  "turns it upright, adjusts its colour and clicks the top of the head, the nose"
  "and the chin; from those three points it cuts the five standard Japanese sizes"
  "(5x5, 4.5x3.5, 4x3, 3.5x2.5 and 3x2.5 cm) and prints sheets of them at exact"
  "size on A4, plus free sizes trimmed by hand.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PICTRA_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Fonts the layouts are measured with, the face model, Qt's Japanese texts, the window
# system and photo format plugins, and libheif, opened at the first HEIF file (all loaded
# at run time, so dpkg-shlibdeps cannot see them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "fonts-ipafont-gothic, fonts-noto-cjk, libdlib-data, qt6-translations-l10n, qt6-qpa-plugins, qt6-image-formats-plugins, libheif1")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cups")

include(CPack)
