# What the Debian cross builds share: the toolchain file of an architecture sets TALVORA_TRIPLE,
# TALVORA_QEMU and CMAKE_SYSTEM_PROCESSOR, then includes this. Debian's cross compiler builds,
# and qemu's user-mode emulator runs the target's programs (the tests included) on this
# machine. TALVORA_TARGET_PREFIX names a folder of libraries built for the target (the test
# framework) to be found as well.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TALVORA_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TALVORA_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${TALVORA_TRIPLE} ${TALVORA_TARGET_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVORA_QEMU} -L /usr/${TALVORA_TRIPLE})
