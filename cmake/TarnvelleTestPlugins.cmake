# Test plug-ins (VST3 and VST2) built in-tree against one plug-in-side JUCE.
#
# JUCE's own juce_add_plugin compiles every JUCE module again for each
# plug-in, and its wrappers again for each format of each plug-in. Here:
#   - tarnvelle_testplugin_juce: the JUCE modules a plug-in needs, compiled once
#     as a plug-in (no hosting, its own message thread);
#   - one object library per wrapper (VST3, VST) and per kind (effect,
#     instrument), compiled once: the per-plug-in values JUCE's wrappers read
#     as macros (name, plug-in code) are calls into a small identity unit each
#     plug-in compiles (TestPluginWrapperConfig.h);
#   - a plug-in is then its own code, its identity unit, the wrapper objects of
#     its kind and the JUCE library, linked into a MODULE.
#
# tarnvelle_add_test_plugin(<Name>
#     [SOURCES <files>...]   processor code that defines createPluginFilter();
#                            without it the plug-in comes from the shared set
#                            (tests/plugins/testplugins/TestPlugins.cpp, by name)
#     [FORMATS VST3 VST]     default: both
#     [INSTRUMENT]           synth category, MIDI in and out
#     [BARE])                a plain shared object from SOURCES alone (no
#                            JUCE, no wrapper): files that look like plug-ins
#                            but are not
#
# Outputs: <build>/testplugins/VST3/<Name>.vst3/Contents/x86_64-linux/<Name>.so
# and <build>/testplugins/VST/<Name>.so (JUCE names a Linux VST2 after its
# file, so both formats carry the product name <Name>). Targets:
# <Name>_VST3, <Name>_VST, and tarnvelle_test_plugins for all of them.

set(TARNVELLE_TEST_PLUGIN_DIR "${PROJECT_BINARY_DIR}/testplugins")
set(_tarnvelle_testplugin_src "${PROJECT_SOURCE_DIR}/tests/plugins/testplugins")

# Hidden symbols keep each plug-in's JUCE to itself inside a host that has its own.
function(_tarnvelle_testplugin_hidden target)
    set_target_properties(${target} PROPERTIES
        POSITION_INDEPENDENT_CODE TRUE
        VISIBILITY_INLINES_HIDDEN TRUE
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden)
endfunction()

# --- JUCE, plug-in side ------------------------------------------------------

add_library(tarnvelle_testplugin_juce STATIC)
target_link_libraries(tarnvelle_testplugin_juce PRIVATE juce::juce_audio_processors
                                                PUBLIC juce::juce_recommended_config_flags)
# No debug information for JUCE's side: it would make every plug-in ~15 MB
# bigger; the plug-ins' own code keeps it.
target_compile_options(tarnvelle_testplugin_juce PRIVATE -w -g0)
target_compile_definitions(tarnvelle_testplugin_juce
    PUBLIC
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_STANDALONE_APPLICATION=0
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_PLUGINHOST_VST3=0
        JUCE_PLUGINHOST_VST=0
        JUCE_PLUGINHOST_LADSPA=0
        JUCE_PLUGINHOST_LV2=0
        JucePlugin_Build_VST3=1
        JucePlugin_Build_VST=1
        JucePlugin_Build_AU=0
        JucePlugin_Build_AUv3=0
        JucePlugin_Build_AAX=0
        JucePlugin_Build_Standalone=0
        JucePlugin_Build_Unity=0
        JucePlugin_Build_LV2=0
        JucePlugin_Enable_ARA=0
        # VST2-compatible VST3 state needs vstfxstore.h, which FST lacks.
        JUCE_VST3_CAN_REPLACE_VST2=0
    INTERFACE
        $<TARGET_PROPERTY:tarnvelle_testplugin_juce,COMPILE_DEFINITIONS>)
target_include_directories(tarnvelle_testplugin_juce
    INTERFACE $<TARGET_PROPERTY:tarnvelle_testplugin_juce,INCLUDE_DIRECTORIES>)
pkg_check_modules(TARNVELLE_TESTPLUGIN_LIBS REQUIRED IMPORTED_TARGET zlib libpng libjpeg freetype2 fontconfig)
target_link_libraries(tarnvelle_testplugin_juce PUBLIC PkgConfig::TARNVELLE_TESTPLUGIN_LIBS pthread dl rt)
_tarnvelle_testplugin_hidden(tarnvelle_testplugin_juce)

# --- wrappers, once per format and kind ---------------------------------------

function(_tarnvelle_testplugin_wrapper target source synth)
    if(synth)
        set(vst2_category kPlugCategSynth)
        set(vst3_category "Instrument|Synth")
    else()
        set(vst2_category kPlugCategEffect)
        set(vst3_category "Fx")
    endif()
    add_library(${target} OBJECT "${JUCE_MODULES_DIR}/juce_audio_plugin_client/${source}")
    target_link_libraries(${target} PRIVATE tarnvelle_testplugin_juce)
    target_include_directories(${target} PRIVATE ${TARNVELLE_VST2_SHIM_DIR})
    target_compile_options(${target} PRIVATE -w -g0 -include "${_tarnvelle_testplugin_src}/TestPluginWrapperConfig.h")
    target_compile_definitions(${target} PRIVATE
        JucePlugin_IsSynth=${synth}
        JucePlugin_WantsMidiInput=${synth}
        JucePlugin_ProducesMidiOutput=${synth}
        JucePlugin_VSTCategory=${vst2_category}
        JucePlugin_Vst3Category="${vst3_category}")
    _tarnvelle_testplugin_hidden(${target})
endfunction()

foreach(kind IN ITEMS effect instrument)
    if(kind STREQUAL "instrument")
        set(synth 1)
    else()
        set(synth 0)
    endif()
    _tarnvelle_testplugin_wrapper(tarnvelle_testplugin_wrapper_VST3_${kind} juce_audio_plugin_client_VST3.cpp ${synth})
    _tarnvelle_testplugin_wrapper(tarnvelle_testplugin_wrapper_VST_${kind} juce_audio_plugin_client_VST2.cpp ${synth})
endforeach()
# Helpers both wrappers call; they do not depend on the kind.
_tarnvelle_testplugin_wrapper(tarnvelle_testplugin_wrapper_utils juce_audio_plugin_client_utils.cpp 0)

# The shared set of processors: one unit for all plug-ins that bring no code
# of their own, which pick theirs by name. Frame pointers let a fault recorder
# walk out of a crashing processor.
add_library(tarnvelle_testplugin_set OBJECT "${_tarnvelle_testplugin_src}/TestPlugins.cpp")
target_link_libraries(tarnvelle_testplugin_set PRIVATE tarnvelle_testplugin_juce tarnvelle_warnings)
target_compile_options(tarnvelle_testplugin_set PRIVATE -fno-omit-frame-pointer)
_tarnvelle_testplugin_hidden(tarnvelle_testplugin_set)

add_custom_target(tarnvelle_test_plugins)

# --- one plug-in --------------------------------------------------------------

function(tarnvelle_add_test_plugin name)
    cmake_parse_arguments(ARG "INSTRUMENT;BARE" "" "SOURCES;FORMATS" ${ARGN})
    if(NOT ARG_FORMATS)
        set(ARG_FORMATS VST3 VST)
    endif()
    if(ARG_INSTRUMENT)
        set(kind instrument)
    else()
        set(kind effect)
    endif()
    if(ARG_SOURCES)
        set(code_objects ${name}_code)
        add_library(${code_objects} OBJECT ${ARG_SOURCES})
        _tarnvelle_testplugin_hidden(${code_objects})
        if(NOT ARG_BARE)
            target_link_libraries(${code_objects} PRIVATE tarnvelle_testplugin_juce tarnvelle_warnings)
            target_include_directories(${code_objects} PRIVATE "${_tarnvelle_testplugin_src}")
            target_compile_options(${code_objects} PRIVATE -fno-omit-frame-pointer)
        endif()
    else()
        set(code_objects tarnvelle_testplugin_set)
    endif()

    # The plug-in code (VST2 unique id, VST3 class ids) comes from the name.
    string(MD5 digest "${name}")
    string(SUBSTRING "${digest}" 0 7 code)

    if(NOT ARG_BARE)
        set(identity ${name}_identity)
        add_library(${identity} OBJECT "${_tarnvelle_testplugin_src}/PluginIdentity.cpp")
        target_compile_definitions(${identity} PRIVATE
            TARNVELLE_TEST_PLUGIN_NAME="${name}" TARNVELLE_TEST_PLUGIN_CODE=0x1${code})
        _tarnvelle_testplugin_hidden(${identity})
    endif()

    foreach(format IN LISTS ARG_FORMATS)
        set(target ${name}_${format})
        if(ARG_BARE)
            add_library(${target} MODULE $<TARGET_OBJECTS:${code_objects}>)
        else()
            add_library(${target} MODULE
                $<TARGET_OBJECTS:${code_objects}>
                $<TARGET_OBJECTS:${identity}>
                $<TARGET_OBJECTS:tarnvelle_testplugin_wrapper_${format}_${kind}>
                $<TARGET_OBJECTS:tarnvelle_testplugin_wrapper_utils>)
            target_link_libraries(${target} PRIVATE tarnvelle_testplugin_juce)
            # Never unloaded: what a plug-in counts per process (instances,
            # the second-load crash) survives a host that unloads the library
            # between instances, as JUCE's VST2 host does after a scan.
            target_link_options(${target} PRIVATE "-Wl,--version-script=${_tarnvelle_testplugin_src}/exports-${format}.map"
                                                  -Wl,-z,nodelete)
            set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${_tarnvelle_testplugin_src}/exports-${format}.map")
        endif()
        target_link_options(${target} PRIVATE -Wl,--no-undefined)
        _tarnvelle_testplugin_hidden(${target})
        set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name} SUFFIX .so LINKER_LANGUAGE CXX)
        if(format STREQUAL "VST3")
            set_target_properties(${target} PROPERTIES
                LIBRARY_OUTPUT_DIRECTORY
                    "${TARNVELLE_TEST_PLUGIN_DIR}/VST3/${name}.vst3/Contents/${CMAKE_SYSTEM_PROCESSOR}-linux")
        else()
            set_target_properties(${target} PROPERTIES
                LIBRARY_OUTPUT_DIRECTORY "${TARNVELLE_TEST_PLUGIN_DIR}/VST")
        endif()
        add_dependencies(tarnvelle_test_plugins ${target})
    endforeach()
endfunction()
