# Sanitizer builds live in their own build folders (see the Makefile); the
# flags apply to every target, JUCE included, so reports cover the whole stack.
if(TARNVELLE_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(TARNVELLE_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT TARNVELLE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TARNVELLE_SANITIZE must be empty, 'address' or 'thread'")
endif()

# The directory's targets and those of every folder below it.
function(_tarnvelle_targets_below dir out)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
        _tarnvelle_targets_below("${sub}" below)
        list(APPEND targets ${below})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target exists (the end of the top-level CMakeLists).
function(tarnvelle_finish_sanitizer_build)
    if(NOT TARNVELLE_SANITIZE STREQUAL "address")
        return()
    endif()
    # Plug-ins built elsewhere stay mapped until exit, so the leak check can
    # read their globals and name their library (tools/sanitizers/
    # ForeignLibrariesStayLoaded.cpp): in every executable, since any of them
    # may host one.
    add_library(tarnvelle_foreign_libraries_stay_loaded OBJECT
        "${PROJECT_SOURCE_DIR}/tools/sanitizers/ForeignLibrariesStayLoaded.cpp")
    target_link_libraries(tarnvelle_foreign_libraries_stay_loaded PRIVATE tarnvelle_warnings)
    _tarnvelle_targets_below("${PROJECT_SOURCE_DIR}" targets)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            target_link_libraries(${target} PRIVATE tarnvelle_foreign_libraries_stay_loaded)
        endif()
    endforeach()
    # The framework's plug-in hosting calls into objects a plug-in made. A
    # plug-in written without the VST3 SDK's classes (the DPF-based ones among
    # the Debian fixtures) builds them in C, with a table of functions where a
    # C++ object's vtable would be, so UBSan's vptr check rejects every such
    # call although the interface is honoured. That check is off for the
    # framework's hosting translation unit only; the project's code keeps it.
    set_property(SOURCE "${JUCE_MODULES_DIR}/juce_audio_processors/juce_audio_processors.cpp" TARGET_DIRECTORY tarnvelle_juce
        APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=vptr)
endfunction()
