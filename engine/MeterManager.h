#pragma once

#include <juce_core/juce_core.h>

class EngineManager;

// Owns the track and master level meters the page reads. Until the meters are
// measured here it only holds the engine it will read them from.
class MeterManager
{
public:
    explicit MeterManager(EngineManager& engine) : engineManager(engine) {}

    EngineManager& getEngineManager() noexcept { return engineManager; }

    // The meter JSON ({tracks, preFader}); void while no taps are attached.
    juce::var getMeterLevels() { return {}; }

private:
    EngineManager& engineManager;
};
