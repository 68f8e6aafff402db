# The flags Debian builds C++ programs with (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all), for the program's own code only:
# the tests are not shipped, and the C library's fortified headers would have
# them check every return value they mean to ignore. A flag the compiler or
# linker does not know, as on another architecture, is left out rather than
# failing the build; so is one it takes with only a warning, such as clang's
# "argument unused" for -fstack-clash-protection on ARM, which the -Werror
# build would turn into an error.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

add_library(ctrlfilter_hardening INTERFACE)

# A compiler's check of -Werror=format-security alone fails, as it warns
# without -Wformat; both are known to every GCC and Clang.
target_compile_options(ctrlfilter_hardening INTERFACE -Wformat -Werror=format-security)

# -fPIE, not the -fPIC that CMAKE_POSITION_INDEPENDENT_CODE gives object
# libraries: code built for a shared library must let every global function
# be replaced at load time, so the compiler stops inlining the stream layer's
# calls into the loop, at 3% more instructions per byte.
set(CMAKE_REQUIRED_FLAGS -Werror)
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection -fPIE)
  string(MAKE_C_IDENTIFIER "CTRLFILTER_CXX_TAKES${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    target_compile_options(ctrlfilter_hardening INTERFACE ${flag})
  endif()
endforeach()

# What a target needs beyond these to make a hardened program (the flags of
# its row in cmake/targets, which says why).
if(CTRLFILTER_TARGET_flags AND NOT CTRLFILTER_TARGET_flags STREQUAL "-")
  string(REPLACE "," ";" target_flags "${CTRLFILTER_TARGET_flags}")
  target_compile_options(ctrlfilter_hardening INTERFACE ${target_flags})
endif()

# The C library checks buffer sizes only in optimised code and warns (an error
# under -Werror) without optimisation; a compiler that sets its own level is
# overridden, not warned about.
target_compile_options(ctrlfilter_hardening INTERFACE
  "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")

# GNU ld only warns of a -z keyword it does not know, and goes on without it.
check_linker_flag(CXX -Wl,--fatal-warnings CTRLFILTER_LD_TAKES_FATAL_WARNINGS)
set(strict_link "")
if(CTRLFILTER_LD_TAKES_FATAL_WARNINGS)
  set(strict_link -Wl,--fatal-warnings)
endif()
# A static link says for itself whether it makes a PIE (-static-pie), and a
# -pie beside it would undo that: GCC takes the last of the two.
# A stack that is not executable, said outright: some targets' toolchains
# mark every program's stack executable unless told, for the floating-point
# emulation of kernels long gone.
set(link_flags -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
if(NOT CTRLFILTER_STATIC)
  list(PREPEND link_flags -pie)
endif()
foreach(flag ${link_flags})
  string(MAKE_C_IDENTIFIER "CTRLFILTER_LD_TAKES${flag}" known)
  set(probe ${strict_link} ${flag})
  check_linker_flag(CXX "${probe}" ${known})
  if(${known})
    target_link_options(ctrlfilter_hardening INTERFACE ${flag})
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)
