#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// What identifies one build of a plug-in file: a fingerprint (format, path,
// modification time) and, for bundles, a content stamp over the files inside
// whose changes leave the bundle folder's own date untouched.
namespace tarnvelle::pluginscan
{
// Format name, file and last-modification time (whole seconds, 0 when the
// file cannot be read); every other field at its default.
juce::PluginDescription fingerprintFor(const juce::String& formatName, const juce::String& fileOrIdentifier);

// "bundle:<newest ms>:<total bytes>:<files>" for a folder, else empty.
juce::String contentStampFor(const juce::String& formatName, const juce::String& fileOrIdentifier);
juce::String bundleContentStamp(const juce::File& bundle);

// This process's run id: 32 lower-case hexadecimal digits, fixed per process.
juce::String currentRunId();

// The user text of a failure's reason code; empty for an unknown code.
juce::String describeReasonCodeForUser(const juce::String& reasonCode);

// Writes the element beside the target in the default XML text form and
// moves it over the target; the target stays untouched when that fails.
bool writeXmlAtomically(const juce::XmlElement& element, const juce::File& target);
} // namespace tarnvelle::pluginscan
