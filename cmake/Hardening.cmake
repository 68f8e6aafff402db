# The flags Debian builds C++ programs with (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all), for the program's own code only:
# the tests are not shipped, and the C library's fortified headers would have
# them check every return value they mean to ignore. A flag the compiler or
# linker does not know, as on another architecture, is left out rather than
# failing the build.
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
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection -fPIE)
  string(MAKE_C_IDENTIFIER "CTRLFILTER_CXX_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    target_compile_options(ctrlfilter_hardening INTERFACE ${flag})
  endif()
endforeach()

# The C library checks buffer sizes only in optimised code and warns (an error
# under -Werror) without optimisation; a compiler that sets its own level is
# overridden, not warned about.
target_compile_options(ctrlfilter_hardening INTERFACE
  "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")

foreach(flag -pie -Wl,-z,relro -Wl,-z,now)
  string(MAKE_C_IDENTIFIER "CTRLFILTER_LD_HAS${flag}" known)
  check_linker_flag(CXX ${flag} ${known})
  if(${known})
    target_link_options(ctrlfilter_hardening INTERFACE ${flag})
  endif()
endforeach()
