/*
 * Mixes metronome clicks into a playing block. Two mono sounds are prepared at construction, read
 * from files named in the settings or else synthesised, so that addClicks has nothing to load. For
 * each block addClicks turns the edit time range into beats, starts a voice for each click inside
 * it, then mixes the voices. A voice carries its position from one block to the next, so a click
 * may ring on past the block it began in.
 */
#include "audioengine/playback/graph/ClickNode.h"
#include "audioengine/engine/AudioFileOpener.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"

namespace audioengine
{
ClickNode::ClickNode (Edit& e, double rate) : edit (e), sampleRate (rate)
{
    big = load (edit, "clickTrackSampleBig", rate, 880.0);
    small = load (edit, "clickTrackSampleSmall", rate, 660.0);
}

juce::AudioBuffer<float> ClickNode::load (Edit& edit, const juce::String& setting, double rate, double toneHz)
{
    juce::File file (edit.engine.getPropertyStorage().getProperty (setting, juce::String()).toString());

    if (juce::File::isAbsolutePath (file.getFullPathName()) && file.existsAsFile())
    {
        // Opened as a clip's file is: a pipe in its place never holds the graph's builder.
        if (auto opened = AudioFileOpener::open (edit.engine.getAudioFileFormatManager(), file))
        {
            auto& reader = opened.reader;
            // Resampled by nearest sample: a click is short and not musical content.
            auto length = (int) std::min<juce::int64> (reader->lengthInSamples, (juce::int64) reader->sampleRate);
            juce::AudioBuffer<float> raw ((int) reader->numChannels, length);
            reader->read (&raw, 0, length, 0, true, true);
            // Half a second of a 44100 Hz file, 22050 frames, becomes 24000 samples at 48000 Hz.
            auto outLength = (int) (length * rate / reader->sampleRate);
            juce::AudioBuffer<float> buffer (1, std::max (1, outLength));

            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (0, i, raw.getSample (0, std::min (length - 1, (int) (i * reader->sampleRate / rate))));

            return buffer;
        }
    }

    // Thirty milliseconds, about 1440 samples at 48000 Hz. The decay below has a 6 ms time
    // constant, so the tone has fallen under one percent by its end.
    juce::AudioBuffer<float> tone (1, (int) (rate * 0.03));

    for (int i = 0; i < tone.getNumSamples(); ++i)
        tone.setSample (0, i, (float) (std::sin (juce::MathConstants<double>::twoPi * toneHz * i / rate)
                                       * std::exp (-i / (rate * 0.006))));

    return tone;
}

// A free voice is one with no sample. With all four sounding the new click is dropped and no
// ringing one is cut short. The voice points at the caller's buffer, which must outlive it.
void ClickNode::start (const juce::AudioBuffer<float>& sample, int delaySamples) noexcept
{
    for (auto& v : voices)
    {
        if (v.sample == nullptr)
        {
            v.sample = &sample;
            v.position = -delaySamples;
            return;
        }
    }
}

void ClickNode::addClicks (juce::AudioBuffer<float>& out, int numSamples, TimeRange editTime, float gain) noexcept
{
    if (auto* tempo = edit.tempoSequence.getPublishedSections(); tempo != nullptr && ! editTime.isEmpty())
    {
        auto b0 = tempo->toBeats (editTime.getStart()).inBeats();
        auto b1 = tempo->toBeats (editTime.getEnd()).inBeats();
        auto& sigs = tempo->getTimeSigSections();

        // Beats are the signature's own (eighths in 7/8, halves in 2/2),
        // counted from the bar lines of each signature section: in quarter
        // notes a bar of 7/8 would begin between two clicks.
        for (size_t i = 0; i < sigs.size(); ++i)
        {
            auto& s = sigs[i];
            // The first signature also counts the bar before the song's start
            // (a count-in from the top).
            auto from = i == 0 ? b0 : std::max (b0, s.startBeat);
            auto to = i + 1 < sigs.size() ? std::min (b1, sigs[i + 1].startBeat) : b1;

            if (from >= to)
                continue;

            auto unit = 4.0 / std::max (1, s.denominator);
            auto numerator = std::max (1, s.numerator);

            // k counts clicks from the signature's start. In 7/8 a unit is 0.5 quarter notes, so
            // for a block over beats 3.4 to 3.6 k is ceil (6.8) = 7, at beat 3.5, which opens the
            // second bar. The tolerances give a beat on a block edge to the block that begins
            // there, so it sounds once.
            for (auto k = std::ceil ((from - s.startBeat) / unit - 1.0e-9); s.startBeat + k * unit < to - 1.0e-9; k += 1.0)
            {
                auto t = tempo->toTime (BeatPosition::fromBeats (s.startBeat + k * unit));
                auto offset = (int) std::llround ((t - editTime.getStart()).inSeconds() * sampleRate);
                bool firstOfBar = std::fmod (k, (double) numerator) == 0.0;
                start (firstOfBar && edit.areClickTrackBarsEmphasisedForAudio() ? big : small, std::clamp (offset, 0, numSamples - 1));
            }
        }
    }

    for (auto& v : voices)
    {
        if (v.sample == nullptr)
            continue;

        auto length = v.sample->getNumSamples();
        auto* src = v.sample->getReadPointer (0);

        for (int i = 0; i < numSamples; ++i, ++v.position)
        {
            // A delay of 100 starts at -100, so the first sample sounds at i = 100.
            if (v.position < 0)
                continue;

            if (v.position >= length)
                break;

            auto x = src[v.position] * gain;
            out.addSample (0, i, x);
            out.addSample (1, i, x);
        }

        if (v.position >= length)
            v.sample = nullptr;
    }
}
} // namespace audioengine
