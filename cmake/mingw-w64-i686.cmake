# Cross build of the 32-bit Windows program.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
# SSE2, for the block filter's body: every x86 CPU since 2003 has it, and
# Windows 8 and later require it. The compiler's default CPU has none.
set(CMAKE_CXX_FLAGS_INIT "-msse2")
