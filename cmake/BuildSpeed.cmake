# What the build spends its time on besides our code: debug information and
# linking. CI (./test.sh) builds the whole suite three times over.

# Debug information: "full" for the debugger; "lines" keeps the line tables
# and function names that sanitizer reports and backtraces show, and compiles
# and links much faster (./test.sh builds with it).
set(QX_DEBUG_INFO full CACHE STRING "Debug information: full, or lines (line tables and function names)")
set_property(CACHE QX_DEBUG_INFO PROPERTY STRINGS full lines)
if(QX_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
elseif(NOT QX_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "QX_DEBUG_INFO is full or lines, not '${QX_DEBUG_INFO}'")
endif()

# lld links the test programs, heavy with debug information, in a fraction
# of the default linker's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QX_HAVE_LLD)
if(QX_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
