#include "engine/AudioDropoutPoller.h"

AudioDropoutPoller::AudioDropoutPoller(audioengine::Engine& e, std::function<audioengine::Edit*()> edit)
    : engine(e), currentEdit(std::move(edit))
{
}

AudioDropoutPoller::~AudioDropoutPoller()
{
    stopTimer();
}

void AudioDropoutPoller::timerCallback()
{
    // The dropout counting itself belongs to the health monitoring; until it
    // arrives the poll only keeps its rhythm.
    juce::ignoreUnused(engine, currentEdit);
}
