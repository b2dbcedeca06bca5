# Install rules and the Debian package (cpack -G DEB).
#
# "Packaged" only changes one compile definition of the thin executable (main.cpp), so the
# package reuses every library object of the normal build: a build without
# -DLUMARIS_PACKAGED=ON also links a packaged twin (lumaris_packaged, in packaged/bin) and
# installs that one as /usr/bin/lumaris; with the option on, `lumaris` itself is installed.
include(GNUInstallDirs)

# The release version, read from the one place the program takes it from.
file(STRINGS "${CMAKE_SOURCE_DIR}/src/config/app_constants.h" _version_line
     REGEX "APP_VERSION = QStringLiteral")
string(REGEX MATCH "\"([^\"]+)\"" _ "${_version_line}")
set(LUMARIS_RELEASE_VERSION "${CMAKE_MATCH_1}")
# Debian spelling that dpkg orders like the program: 2.9.0rc1 -> 2.9.0~rc1,
# 2.9.0.dev1 -> 2.9.0~~dev1, 2.9.0.post1 -> 2.9.0+post1.
set(LUMARIS_DEB_VERSION "${LUMARIS_RELEASE_VERSION}")
string(REGEX REPLACE "^([0-9.]+)(a|b|rc)([0-9]+)$" "\\1~\\2\\3" LUMARIS_DEB_VERSION "${LUMARIS_DEB_VERSION}")
string(REGEX REPLACE "^([0-9.]+)\\.dev([0-9]+)$" "\\1~~dev\\2" LUMARIS_DEB_VERSION "${LUMARIS_DEB_VERSION}")
string(REGEX REPLACE "^([0-9.]+)\\.post([0-9]+)$" "\\1+post\\2" LUMARIS_DEB_VERSION "${LUMARIS_DEB_VERSION}")
if(NOT LUMARIS_RELEASE_DATE)
    string(TIMESTAMP LUMARIS_RELEASE_DATE "%Y-%m-%d" UTC)
endif()

set(LUMARIS_APP_ID "org.brevane.Lumaris")
set(_share "${CMAKE_INSTALL_DATADIR}")
set(_files OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(_dirs OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(TARGET lumaris_packaged)
    install(TARGETS lumaris_packaged RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
    install(TARGETS lumaris RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS lumaris-feedsim lumaris-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Resources (logo, caption backgrounds, built-in alert sounds) and the deployment file where
# the installed program looks (<prefix>/share/lumaris). The sounds' generator script and
# notes stay out of the data folder; the notes go with the documentation.
install(DIRECTORY "${CMAKE_SOURCE_DIR}/resources/" DESTINATION ${_share}/lumaris
        FILE_PERMISSIONS ${_files} DIRECTORY_PERMISSIONS ${_dirs}
        PATTERN "make_sounds.sh" EXCLUDE PATTERN "SOUNDS.md" EXCLUDE)
install(FILES "${CMAKE_SOURCE_DIR}/deploy/endpoints.json" DESTINATION ${_share}/lumaris
        PERMISSIONS ${_files})
# The simulator's scenarios, dictionary and test certificate.
install(DIRECTORY "${CMAKE_SOURCE_DIR}/tools/feedsim/scenarios" "${CMAKE_SOURCE_DIR}/tools/feedsim/data"
        "${CMAKE_SOURCE_DIR}/tools/feedsim/tls"
        DESTINATION ${_share}/lumaris/feedsim FILE_PERMISSIONS ${_files} DIRECTORY_PERMISSIONS ${_dirs})

install(FILES "${CMAKE_SOURCE_DIR}/deploy/${LUMARIS_APP_ID}.desktop"
        DESTINATION ${_share}/applications PERMISSIONS ${_files})
configure_file("${CMAKE_SOURCE_DIR}/deploy/${LUMARIS_APP_ID}.metainfo.xml.in"
               "${CMAKE_BINARY_DIR}/packaging/${LUMARIS_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/packaging/${LUMARIS_APP_ID}.metainfo.xml"
        DESTINATION ${_share}/metainfo PERMISSIONS ${_files})
foreach(size 16 24 32 48 64 128 256)
    install(FILES "${CMAKE_SOURCE_DIR}/deploy/icons/hicolor/${size}x${size}/apps/${LUMARIS_APP_ID}.png"
            DESTINATION ${_share}/icons/hicolor/${size}x${size}/apps PERMISSIONS ${_files})
endforeach()

# Debian documentation: copyright, changelog, the third-party list.
configure_file("${CMAKE_SOURCE_DIR}/deploy/debian/copyright.in" "${CMAKE_BINARY_DIR}/packaging/copyright" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/deploy/debian/changelog.in" "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
                   COMMAND ${GZIP_PROGRAM} -9nkf "${CMAKE_BINARY_DIR}/packaging/changelog"
                   DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog")
add_custom_target(lumaris_package_docs ALL DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
install(FILES "${CMAKE_BINARY_DIR}/packaging/copyright" "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
              "${CMAKE_SOURCE_DIR}/THIRD_PARTY.md" "${CMAKE_SOURCE_DIR}/resources/media/SOUNDS.md"
        DESTINATION ${_share}/doc/lumaris PERMISSIONS ${_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumaris)
set(CPACK_PACKAGE_VERSION "${LUMARIS_DEB_VERSION}")
set(CPACK_PACKAGE_VENDOR "Brevane")
set(CPACK_PACKAGE_CONTACT "Brevane <lumaris@brevane.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live bar of earthquake early warnings and reports")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${LUMARIS_DEB_VERSION}")
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://brevane.org/lumaris")
# The body only: cpack puts the summary on the first line itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Lumaris keeps a long, thin window on the screen that scrolls one line of
Chinese text built from public earthquake services: early warnings,
earthquake and intensity reports, tsunami, volcano and weather warnings.
An early warning interrupts the rotation with a flashing badge, an alert
sound or speech and a desktop notification.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qt6-translations-l10n, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, qt6-speech-speechd-plugin, fonts-wqy-microhei, ca-certificates, tzdata")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "speech-dispatcher-espeak-ng, gnome-keyring, pkexec, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
