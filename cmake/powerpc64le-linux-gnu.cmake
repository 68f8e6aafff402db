# Cross build of the Linux program for 64-bit little-endian POWER (Debian's
# ppc64el) with Debian's g++-powerpc64le-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CTRLFILTER_TRIPLET powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
