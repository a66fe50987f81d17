#pragma once

#include <juce_core/juce_core.h>

// Names the processor architectures in plug-in binaries by their executable
// headers (ELF, PE, Mach-O and universal Mach-O), whatever system they were
// built for, so that files this host can never load are not handed to a
// scan worker. Also the host identity that stamps remembered scan failures.
namespace tarnvelle::pluginscan
{
// The system whose bundle architecture folders are examined ("-linux" here).
enum class PluginHostOs
{
    linux
};

// Architectures named by one file's header; empty when it is missing,
// unreadable or of no known kind.
juce::StringArray binaryArchitectures(const juce::File& file);

// Every architecture in a plug-in file or bundle.
juce::StringArray pluginBinaryArchitectures(const juce::String& fileOrIdentifier);

// The architectures of the binaries this host would load from a plug-in
// file or bundle (only absolute paths are looked at).
juce::StringArray hostBinaryArchitectures(const juce::String& fileOrIdentifier, PluginHostOs os = PluginHostOs::linux);

bool holdsOnly32BitCode(const juce::StringArray& architectures);

// The application's version, "|" and the host architecture.
juce::String currentHostIdentity();
} // namespace tarnvelle::pluginscan
