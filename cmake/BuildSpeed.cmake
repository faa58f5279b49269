# What the build spends its time on besides our code: the wxWidgets and
# GoogleTest headers every file includes, debug information and linking. CI
# (./test.sh) builds the whole suite four times over.

# Unity builds: a target's sources are compiled a few at a time as one unit,
# so the headers they share are read once per batch instead of once per
# file. Names local to a file must then differ from those of the other files
# of its target. -DCMAKE_UNITY_BUILD=OFF compiles file by file, for quick
# rebuilds while editing one.
if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
endif()
# GCC warns when a type uses one from an anonymous namespace of a file that
# was included: meant for headers, it fires on every file of a unity unit.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()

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
