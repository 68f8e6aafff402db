# Cross build of the Linux program for 32-bit x86 (Debian's i386, whose
# baseline has no SSE2) with Debian's g++-i686-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CTRLFILTER_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
