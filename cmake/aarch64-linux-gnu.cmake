# Cross build of the Linux program for 64-bit ARM (Debian's arm64) with
# Debian's g++-aarch64-linux-gnu, its tests run under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CTRLFILTER_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
