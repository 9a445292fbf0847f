# The version that every program says and the packages carry: the project's, with the Debian
# release the packages are built for (1.0.0~deb12, 1.0.0~deb13). Each release's packages depend
# on that release's library names, and apt tells them apart. A native build takes this
# machine's release; a cross build its target root's (scripts/cross-build).
if(NOT DEFINED TALVORA_DEB_RELEASE)
    set(talvora_release "")
    if(NOT CMAKE_CROSSCOMPILING AND EXISTS /etc/os-release)
        file(STRINGS /etc/os-release talvora_os_id REGEX "^ID=")
        file(STRINGS /etc/os-release talvora_os_version REGEX "^VERSION_ID=")
        string(REGEX REPLACE "^VERSION_ID=\"?([0-9]+).*" "\\1" talvora_os_version
                             "${talvora_os_version}")
        if(talvora_os_id STREQUAL "ID=debian" AND talvora_os_version MATCHES "^[0-9]+$")
            set(talvora_release "deb${talvora_os_version}")
        endif()
    endif()
    set(TALVORA_DEB_RELEASE "${talvora_release}" CACHE STRING
        "The Debian release of the packages, as their version names it (deb12); empty for none")
endif()
set(TALVORA_PACKAGE_VERSION ${PROJECT_VERSION})
if(TALVORA_DEB_RELEASE)
    set(TALVORA_PACKAGE_VERSION "${PROJECT_VERSION}~${TALVORA_DEB_RELEASE}")
endif()
