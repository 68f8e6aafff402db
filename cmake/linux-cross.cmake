# What the cross builds of the Linux program share, included by the toolchain
# file of each architecture once it has set CTRLFILTER_TRIPLET (the GNU name
# of the target, as Debian's cross compilers are named). Its emulator is
# the one the table of targets (cmake/targets) gives it.
set(CMAKE_SYSTEM_NAME Linux)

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
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/targets target REGEX "^${CTRLFILTER_TRIPLET} ")
string(REGEX MATCH "[^ ]+$" CTRLFILTER_QEMU "${target}")
if(NOT CTRLFILTER_QEMU)
  message(FATAL_ERROR "cmake/targets names no emulator for ${CTRLFILTER_TRIPLET}")
endif()
find_program(CTRLFILTER_QEMU_PATH ${CTRLFILTER_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CTRLFILTER_QEMU_PATH} -L /usr/${CTRLFILTER_TRIPLET}
  -E LD_LIBRARY_PATH=/usr/${CTRLFILTER_TRIPLET}/lib)
