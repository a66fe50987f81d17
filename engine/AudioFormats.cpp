/*
 * Fills a format manager, which takes ownership of the format objects it is given. Order matters:
 * a file is offered to matching formats in turn, so a WAV reaches the 64-bit reader only after the
 * framework's has declined it.
 */
#include "engine/AudioFormats.h"

#include "engine/DoubleWavAudioFormat.h"

void registerTarnvelleAudioFormats(juce::AudioFormatManager& formatManager, bool flag)
{
    juce::ignoreUnused(flag);
    formatManager.registerFormat(new juce::WavAudioFormat(), true);
    // After the framework's WAV: only the 64-bit float files it refuses.
    formatManager.registerFormat(new DoubleWavAudioFormat(), false);
    formatManager.registerFormat(new juce::AiffAudioFormat(), false);
    formatManager.registerFormat(new juce::FlacAudioFormat(), false);
    formatManager.registerFormat(new juce::OggVorbisAudioFormat(), false);
#if JUCE_USE_MP3AUDIOFORMAT
    formatManager.registerFormat(new juce::MP3AudioFormat(), false);
#endif
}
