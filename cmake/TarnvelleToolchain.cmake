# Build-speed choices that change nothing in the program: the fastest linker
# on the machine, and lighter debug information outside sanitizer builds.

find_program(TARNVELLE_MOLD mold)
find_program(TARNVELLE_LLD ld.lld)
if(TARNVELLE_MOLD)
    add_link_options(-fuse-ld=mold)
    set(_tarnvelle_linker "mold (${TARNVELLE_MOLD})")
elseif(TARNVELLE_LLD)
    add_link_options(-fuse-ld=lld)
    set(_tarnvelle_linker "lld (${TARNVELLE_LLD})")
else()
    set(_tarnvelle_linker "the compiler's default (install mold or lld for faster links)")
endif()
message(STATUS "Linker: ${_tarnvelle_linker}")

if(CMAKE_CXX_COMPILER_LAUNCHER)
    message(STATUS "Compiler launcher: ${CMAKE_CXX_COMPILER_LAUNCHER}")
else()
    message(STATUS "Compiler launcher: none (install ccache to reuse earlier compilations)")
endif()

# Line tables and function names are enough for stack traces; full variable
# information doubles object sizes and link times. Sanitizer builds keep -g.
set(TARNVELLE_DEBUG_INFO "" CACHE STRING "Debug information flag (default: -g1, or -g in sanitizer builds)")
if(TARNVELLE_DEBUG_INFO STREQUAL "")
    if(TARNVELLE_SANITIZE STREQUAL "")
        set(_tarnvelle_debug_info -g1)
    else()
        set(_tarnvelle_debug_info -g)
    endif()
else()
    set(_tarnvelle_debug_info ${TARNVELLE_DEBUG_INFO})
endif()
add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:${_tarnvelle_debug_info}>)
message(STATUS "Debug information: ${_tarnvelle_debug_info}")
