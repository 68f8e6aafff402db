# Cross build of the Linux program for 32-bit ARM with hardware floating
# point (Debian's armhf) with Debian's g++-arm-linux-gnueabihf, which makes
# Thumb-2 code; its tests run under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CTRLFILTER_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
