#include "audioengine/playback/graph/Programme.h"
#include "audioengine/playback/graph/GainRamp.h"

// The render's straight way into the master sum: tracks whose clips are read
// from their files and go through a steady volume (and a steady mix) into the
// master in one pass, block by block or a stretch of blocks at a time.
namespace audioengine
{
int Programme::straightClipIn (int index, TimeRange editTime, int numSamples, juce::int64& firstFrame) const noexcept
{
    auto& node = *nodes[(size_t) index];

    // A whole block, as sumStraightIntoMaster takes it.
    if (! node.mayPassStraight || numSamples != node.buffer.getNumSamples() || numSamples != node.feedSum.getNumSamples())
        return -2;

    int sole = -1;

    for (int c = 0; c < (int) node.audioClips.size(); ++c)
    {
        if (node.audioClips[(size_t) c]->soundsIn (editTime, numSamples))
        {
            if (sole != -1)
                return -2;

            sole = c;
        }
    }

    return sole < 0 || node.audioClips[(size_t) sole]->readsStraight (editTime, numSamples, firstFrame) ? sole : -2;
}

bool Programme::takeSteadyVolume (int index, float gains[2]) noexcept
{
    auto& node = *nodes[(size_t) index];

    if (! node.mayPassStraight || ! node.chain.front().plugin->isEnabled())
        return false;

    auto& volume = node.chain.front();
    float target[2];
    volumeTargets (volume, target);

    // Equal gains, so every block of the stretch takes the same multiplier.
    for (int ch = 0; ch < 2; ++ch)
        if (! ((volume.started ? volume.previous[ch] : target[ch]) == target[ch])
            || ! steadyGainOf (node.buffer.getNumSamples(), target[ch], target[ch], gains[ch]))
            return false;

    for (int ch = 0; ch < 2; ++ch)
        volume.previous[ch] = target[ch];

    volume.started = true;
    return true;
}

int Programme::steadyMixOf (int index, float weights[4]) noexcept
{
    auto& node = *nodes[(size_t) index];

    if (node.steadyMixItem < 0)
        return 0;

    // Off, or not ready, the chain passes it by.
    auto& plugin = *node.chain[(size_t) node.steadyMixItem].plugin;

    if (! plugin.isEnabled() || ! plugin.isInitialised())
        return 0;

    return plugin.steadyStereoMix (weights) ? 1 : -1;
}

bool Programme::sumStraightIntoMaster (TrackNode& node, const ProcessState& state, int numSamples) noexcept
{
    // A whole block, with the feeds' sum marked clear (so adding it is
    // skipped), heard in the master.
    if (! node.mayPassStraight || numSamples != node.buffer.getNumSamples() || numSamples > masterSum.getNumSamples()
        || ! node.feedSum.hasBeenCleared() || ! isHeardInMaster (node.index))
        return false;

    auto& volume = node.chain.front();

    if (! volume.plugin->isEnabled())
        return false;

    float target[2], steady[2];
    volumeTargets (volume, target);

    for (int ch = 0; ch < 2; ++ch)
        if (! steadyGainOf (numSamples, volume.started ? volume.previous[ch] : target[ch], target[ch], steady[ch]))
            return false;

    float weights[4];
    const auto mix = steadyMixOf (node.index, weights);

    if (mix < 0)
        return false;

    ClipAudioNode* sole = nullptr;

    for (auto& c : node.audioClips)
    {
        if (c->soundsIn (state.editTime, numSamples))
        {
            if (sole != nullptr)
                return false;

            sole = c.get();
        }
    }

    // A sum marked clear takes the first channel's samples as they are and
    // adds the second onto its zeros, as addFrom does.
    using Mode = WavBlockReader::Mode;
    auto* left = const_cast<float*> (masterSum.getReadPointer (0));
    auto* right = const_cast<float*> (masterSum.getReadPointer (1));

    if (sole == nullptr)
        return false;

    if (mix > 0)
    {
        // The clip at the volume's gains, as the chain leaves it before the
        // mix, then the mix into the sum, in one pass: nothing else reads
        // the track's buffer, so it is left as it was.
        if (! sole->addScaledMixedTo (left, right, numSamples, state.editTime, steady[0], steady[1], weights, masterSum.hasBeenCleared()))
            return false;
    }
    else
    {
        if (! sole->addScaledTo (left, right, numSamples, state.editTime, steady[0], steady[1],
                                 masterSum.hasBeenCleared() ? Mode::replace : Mode::add, Mode::add))
            return false;

        node.buffer.setNotClear();   // as the clip's write would leave it
    }

    masterSum.setNotClear();

    for (int ch = 0; ch < 2; ++ch)
        volume.previous[ch] = target[ch];

    volume.started = true;
    return true;
}
} // namespace audioengine
