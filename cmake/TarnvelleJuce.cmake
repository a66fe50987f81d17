# JUCE is compiled once, into one static library that the application, the
# tests and any test plug-in link. Consumers get JUCE's include paths and
# configuration flags through the INTERFACE properties below, and only the
# link dependencies of the modules (never their sources).

add_library(tarnvelle_juce STATIC)

target_link_libraries(tarnvelle_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_cryptography
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_audio_basics
        juce::juce_audio_devices
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_dsp
    PUBLIC
        juce::juce_recommended_config_flags)

# JUCE's own sources are not ours to fix; keep their warnings out of the build log.
target_compile_options(tarnvelle_juce PRIVATE -w)

# The host callback that JUCE's VST2 host gives each plug-in it starts: the
# header, read ahead of the module that holds that host, names it where JUCE
# calls a plug-in's entry point (see platform/vst2host).
target_sources(tarnvelle_juce PRIVATE "${PROJECT_SOURCE_DIR}/platform/vst2host/Vst2HostCallback.cpp")
set_property(SOURCE "${JUCE_MODULES_DIR}/juce_audio_processors/juce_audio_processors.cpp" TARGET_DIRECTORY tarnvelle_juce
    APPEND PROPERTY COMPILE_OPTIONS -include "${PROJECT_SOURCE_DIR}/platform/vst2host/Vst2HostCallback.h")
target_include_directories(tarnvelle_juce PRIVATE "${PROJECT_SOURCE_DIR}")

target_compile_definitions(tarnvelle_juce
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_USE_MP3AUDIOFORMAT=1
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_USE_CURL=1
        JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_VST=1
        JUCE_PLUGINHOST_LADSPA=0
        JUCE_PLUGINHOST_LV2=0
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_STANDALONE_APPLICATION=1
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    INTERFACE
        $<TARGET_PROPERTY:tarnvelle_juce,COMPILE_DEFINITIONS>)

# VST2 hosting reads Debian's FST headers through the project's shim, which
# must come before /usr/include wherever JUCE's VST2 headers are included (see
# platform/vst2shim); consumers get it with JUCE's own folders. With LADSPA
# and LV2 off the format manager holds exactly "VST" then "VST3".
set(TARNVELLE_VST2_SHIM_DIR "${PROJECT_SOURCE_DIR}/platform/vst2shim")

target_include_directories(tarnvelle_juce
    PRIVATE
        ${TARNVELLE_VST2_SHIM_DIR}
    INTERFACE
        $<TARGET_PROPERTY:tarnvelle_juce,INCLUDE_DIRECTORIES>)

# Debian's JUCE builds against the system codecs instead of bundled copies.
pkg_check_modules(TARNVELLE_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg zlib libcurl libpng libjpeg freetype2 fontconfig alsa)
target_link_libraries(tarnvelle_juce PUBLIC PkgConfig::TARNVELLE_CODECS pthread dl rt)

set_target_properties(tarnvelle_juce PROPERTIES
    POSITION_INDEPENDENT_CODE TRUE
    VISIBILITY_INLINES_HIDDEN TRUE
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)
