# What the Debian cross builds share: the toolchain file of an architecture sets TALVORA_TRIPLE,
# TALVORA_QEMU and CMAKE_SYSTEM_PROCESSOR, then includes this. Debian's cross compiler builds,
# and qemu's user-mode emulator runs the target's programs (the tests included) on this
# machine. TALVORA_TARGET_PREFIX names a folder of libraries built for the target (the test
# framework) to be found as well; TALVORA_TARGET_ROOT a root of the target's Debian packages
# (INDI's, libmicrohttpd's and theirs), unpacked, whose libraries the front-ends link and run
# with.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TALVORA_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TALVORA_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${TALVORA_TRIPLE} ${TALVORA_TARGET_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The same values in every try_compile.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVORA_TARGET_ROOT TALVORA_TARGET_PREFIX)
if(TALVORA_TARGET_ROOT)
    list(APPEND CMAKE_FIND_ROOT_PATH ${TALVORA_TARGET_ROOT})
    # Debian's multiarch folders: lib/aarch64-linux-gnu and the like.
    set(CMAKE_LIBRARY_ARCHITECTURE ${TALVORA_TRIPLE})
    set(ENV{PKG_CONFIG_LIBDIR}
        "${TALVORA_TARGET_ROOT}/usr/lib/${TALVORA_TRIPLE}/pkgconfig:${TALVORA_TARGET_ROOT}/usr/share/pkgconfig")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TALVORA_TARGET_ROOT})
    # Its header folders, the multiarch one too (libcurl's pkg-config names it), are never
    # named by pkg-config: they come after the compiler's own (below).
    set(ENV{PKG_CONFIG_SYSTEM_INCLUDE_PATH}
        "${TALVORA_TARGET_ROOT}/usr/include:${TALVORA_TARGET_ROOT}/usr/include/${TALVORA_TRIPLE}")
    # The libraries that the target's libraries need in turn are found there too.
    foreach(kind EXE SHARED MODULE)
        set(CMAKE_${kind}_LINKER_FLAGS_INIT
            "-Wl,-rpath-link,${TALVORA_TARGET_ROOT}/usr/lib/${TALVORA_TRIPLE} -Wl,-rpath-link,${TALVORA_TARGET_ROOT}/lib/${TALVORA_TRIPLE}")
    endforeach()
    # Its C and C++ libraries are the cross compiler's own release's, and its headers are found
    # after the compiler's own: its C library's headers never come first.
    set(talvora_after
        "-idirafter ${TALVORA_TARGET_ROOT}/usr/include/${TALVORA_TRIPLE} -idirafter ${TALVORA_TARGET_ROOT}/usr/include")
    set(CMAKE_C_FLAGS_INIT "${talvora_after}")
    set(CMAKE_CXX_FLAGS_INIT "${talvora_after}")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVORA_QEMU} -L ${TALVORA_TARGET_ROOT})
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVORA_QEMU} -L /usr/${TALVORA_TRIPLE})
endif()
