# Helpers that keep every subsystem's CMakeLists.txt short and alike.

# Warnings for the project's own code (not for JUCE).
add_library(tarnvelle_warnings INTERFACE)
target_compile_options(tarnvelle_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

# tarnvelle_add_library(<name> SOURCES ... [DEPS ...] [NO_PRECOMPILED_HEADERS])
# A static library for one subsystem; the repository root is on its include
# path so headers are included as "engine/EngineManager.h". Libraries that do
# not use JUCE pass NO_PRECOMPILED_HEADERS.
function(tarnvelle_add_library name)
    cmake_parse_arguments(ARG "NO_PRECOMPILED_HEADERS" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE tarnvelle_warnings)
    if(NOT ARG_NO_PRECOMPILED_HEADERS)
        tarnvelle_use_precompiled_headers(${name})
    endif()
endfunction()
