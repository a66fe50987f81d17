#pragma once

#include <juce_core/juce_core.h>

#include <optional>

// What a plug-in's shared library says about itself before any of its code
// runs: whether it exports a VST2 entry point, and why the system loader
// refuses it.
namespace tarnvelle::pluginscan
{
// True or false for an ELF shared library whose dynamic symbols could be read
// ("VSTPluginMain" or "main" defined there); none when the file is not one.
std::optional<bool> exportsVst2EntryPoint(const juce::File& library);

// The libraries an ELF shared library names as needed (DT_NEEDED, in its
// order); none when the file is not one or its dynamic section cannot be read.
std::optional<juce::StringArray> neededLibraries(const juce::File& library);

// True when the library names GTK 2 among the libraries it needs: its editor
// would bring a second GTK into a process that runs GTK 3, which ends it.
bool needsGtk2(const juce::File& library);

// The shared library a plug-in file or VST3 bundle loads on this system.
juce::File pluginLibraryFile(const juce::String& fileOrIdentifier);

// Why the system loader cannot load the library, in words ("needs
// libfoo.so.1, which is not installed"), or empty when it loads or is not
// there at all (callers say that in their own words). Loading it
// runs its initialisers, so callers ask only after the plug-in failed to load.
juce::String libraryLoadError(const juce::File& library);

// The loader's own message made readable: a missing dependency is named.
juce::String describeLoaderError(const juce::String& loaderMessage, const juce::File& library);
} // namespace tarnvelle::pluginscan
