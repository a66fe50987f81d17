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
