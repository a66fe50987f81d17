# Precompiled headers: JUCE's module headers and the standard library are the
# bulk of every unit's parse time, so they are compiled once into two headers
# that every project target reuses — one for libraries and the application,
# one for tests (adding GoogleTest and GoogleMock).
#
# GCC only accepts a precompiled header built with the same code-model flags,
# so executables that reuse one are compiled with -fPIC like the libraries.
# Targets without JUCE (the analysis library, the WebKit host) don't use them.
#
# Off by default: measured with GCC 12, the header of every JUCE module is
# ~300 MB, and a unit spends about as long restoring it and finishing its
# deferred instantiations as it would parsing the modules it really includes.
# Units that include the plug-in hosting and GUI modules gain ~15%, units that
# include only juce_core get slower. Keeping those modules out of widely used
# headers (forward declarations) is what makes units fast here.

option(TARNVELLE_PRECOMPILED_HEADERS "Compile JUCE and standard headers once for all targets" OFF)

set(TARNVELLE_PCH_STANDARD_HEADERS
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <functional> <map> <memory> <mutex> <optional> <set>
    <string> <string_view> <thread> <unordered_map> <utility> <vector>)

set(TARNVELLE_PCH_JUCE_HEADERS
    <juce_core/juce_core.h>
    <juce_events/juce_events.h>
    <juce_data_structures/juce_data_structures.h>
    <juce_cryptography/juce_cryptography.h>
    <juce_audio_basics/juce_audio_basics.h>
    <juce_audio_formats/juce_audio_formats.h>
    <juce_audio_devices/juce_audio_devices.h>
    <juce_graphics/juce_graphics.h>
    <juce_gui_basics/juce_gui_basics.h>
    <juce_gui_extra/juce_gui_extra.h>
    <juce_audio_processors/juce_audio_processors.h>)

set(_tarnvelle_pch_anchor ${CMAKE_CURRENT_LIST_DIR}/pch/PrecompiledHeaderAnchor.cpp)

if(TARNVELLE_PRECOMPILED_HEADERS)
    add_library(tarnvelle_pch STATIC ${_tarnvelle_pch_anchor})
    target_link_libraries(tarnvelle_pch PRIVATE tarnvelle_juce)
    target_precompile_headers(tarnvelle_pch PRIVATE ${TARNVELLE_PCH_STANDARD_HEADERS} ${TARNVELLE_PCH_JUCE_HEADERS})
endif()

# tarnvelle_use_precompiled_headers(<target> [TESTS])
# TESTS picks the header with GoogleTest and GoogleMock (create it with
# tarnvelle_add_test_precompiled_headers first).
function(tarnvelle_use_precompiled_headers target)
    cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
    if(NOT TARNVELLE_PRECOMPILED_HEADERS)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
        target_compile_options(${target} PRIVATE -fPIC)
    endif()
    if(ARG_TESTS)
        target_precompile_headers(${target} REUSE_FROM tarnvelle_test_pch)
    else()
        target_precompile_headers(${target} REUSE_FROM tarnvelle_pch)
    endif()
endfunction()

function(tarnvelle_add_test_precompiled_headers)
    if(TARNVELLE_PRECOMPILED_HEADERS)
        add_library(tarnvelle_test_pch STATIC ${_tarnvelle_pch_anchor})
        target_link_libraries(tarnvelle_test_pch PRIVATE tarnvelle_juce GTest::gtest GTest::gmock)
        target_precompile_headers(tarnvelle_test_pch PRIVATE
            ${TARNVELLE_PCH_STANDARD_HEADERS} ${TARNVELLE_PCH_JUCE_HEADERS}
            <gtest/gtest.h> <gmock/gmock.h>)
    endif()
endfunction()
