# Cross build for aarch64-linux-gnu: 64-bit Raspberry Pi OS and Debian arm64.
set(TALVORA_TRIPLE aarch64-linux-gnu)
set(TALVORA_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
