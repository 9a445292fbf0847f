# Cross build for arm-linux-gnueabihf: Debian armhf (ARMv7 with hard floating point), the
# 32-bit systems of the Raspberry Pi 2 and later.
set(TALVORA_TRIPLE arm-linux-gnueabihf)
set(TALVORA_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
