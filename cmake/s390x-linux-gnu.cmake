# Cross build of the Linux program for IBM Z (Debian's s390x, big-endian)
# with Debian's g++-s390x-linux-gnu, its tests run under qemu-s390x-static.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CTRLFILTER_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
