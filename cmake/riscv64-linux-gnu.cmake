# Cross build of the Linux program for 64-bit RISC-V (Debian's riscv64) with
# Debian's g++-riscv64-linux-gnu. Debian 12 has no GoogleTest built for it,
# so the tests build their own from the sources of Debian's googletest.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CTRLFILTER_TRIPLET riscv64-linux-gnu)
set(CTRLFILTER_GTEST_SOURCE /usr/src/googletest)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
