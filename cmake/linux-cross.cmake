# The cross build of the Linux program for the row of cmake/targets whose
# triplet is CTRLFILTER_TRIPLET (the GNU name of the target, as Debian's
# cross compilers are named), which the presets give. A CPU with a quirk
# that no column of the table holds would have a toolchain file of its own,
# setting CTRLFILTER_TRIPLET and including this one.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CTRLFILTER_TRIPLET)
  message(FATAL_ERROR "cmake/linux-cross.cmake: give the target's triplet as CTRLFILTER_TRIPLET")
endif()
# The checks CMake compiles on its own (try_compile) read this file again in
# a project of their own: they need the triplet too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CTRLFILTER_TRIPLET)
include(${CMAKE_CURRENT_LIST_DIR}/Targets.cmake)
ctrlfilter_target_rows(rows)
if(NOT CTRLFILTER_TRIPLET IN_LIST rows)
  message(FATAL_ERROR "cmake/targets has no row for ${CTRLFILTER_TRIPLET}")
endif()
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${CTRLFILTER_TRIPLET})

set(CMAKE_CXX_COMPILER ${CTRLFILTER_TRIPLET}-g++)

# Debian's multiarch GoogleTest (libgtest-dev:ARCH) sits in the target's
# library folder under /usr; the target's C library sits under /usr/TRIPLET.
set(CMAKE_LIBRARY_ARCHITECTURE ${CTRLFILTER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${CTRLFILTER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The static emulator, as the dynamic one runs in the host's loader, which
# refuses a preloaded library built for the target. -L lets it find the
# target's loader and C library without libc6:ARCH installed. Where that is
# installed too, the loader would look for the C library in the host's
# /lib/TRIPLET first and take libc6:ARCH's, at another build than its own:
# on 64-bit POWER the two disagree, and every program stops on its first
# call as a smashed stack. The library path keeps it to its own.
find_program(CTRLFILTER_QEMU_PATH ${CTRLFILTER_ROW_${CTRLFILTER_TRIPLET}_emulator} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CTRLFILTER_QEMU_PATH} -L /usr/${CTRLFILTER_TRIPLET}
  -E LD_LIBRARY_PATH=/usr/${CTRLFILTER_TRIPLET}/lib)
