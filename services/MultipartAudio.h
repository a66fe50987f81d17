#pragma once

#include <juce_core/juce_core.h>

#include <optional>

// Finds the audio part of a file that is in fact a saved MIME multipart reply
// (an audio part next to a JSON part, say), which no audio reader can open.
// Stateless; every malformed, truncated or audio-less file answers
// found == false and the caller treats the file as ordinary audio.
namespace tarnvelle::multipartaudio
{
struct Envelope
{
    juce::int64 offset = 0;   // the selected part's body, from the start of the file
    juce::int64 length = 0;
    bool found = false;
};

// Reads the file into data (only when it begins with "--", so ordinary audio
// files are never loaded) and looks for the audio part.
Envelope loadEnvelope(const juce::File& file, juce::MemoryBlock& data);

// Parses the bytes as a saved reply and selects the audio part: the first
// part whose content type begins "audio/" or "application/octet-stream",
// else the first with a content type that is not empty and not JSON.
Envelope findAudioPart(const juce::MemoryBlock& data);

// First position of the needle's UTF-8 bytes in [begin, end), or nothing.
std::optional<size_t> findBytes(const char* begin, const char* end, const char* needle);
} // namespace tarnvelle::multipartaudio
