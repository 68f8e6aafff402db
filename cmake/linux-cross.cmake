# What the cross builds of the Linux program share, included by the toolchain
# file of each architecture once it has set CTRLFILTER_TRIPLET (the GNU name
# of the target, as Debian's cross compilers are named) and CTRLFILTER_QEMU
# (the user-mode emulator that runs its programs here).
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
# target's loader and C library without libc6:ARCH installed.
find_program(CTRLFILTER_QEMU_PATH ${CTRLFILTER_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CTRLFILTER_QEMU_PATH} -L /usr/${CTRLFILTER_TRIPLET})
