#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace audioengine
{
// The framework keeps where a mapped reader's frames start and how wide a
// frame is to itself. A pointer to a member named through a class derived
// from the reader reaches them, without copying any file layout rules here.
struct MappedReaderAccess : juce::MemoryMappedAudioFormatReader
{
    static int frameBytes (const juce::MemoryMappedAudioFormatReader& r) noexcept { return r.*(&MappedReaderAccess::bytesPerFrame); }
    static juce::int64 dataStart (const juce::MemoryMappedAudioFormatReader& r) noexcept { return r.*(&MappedReaderAccess::dataChunkStart); }
};
} // namespace audioengine
