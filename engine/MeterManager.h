#pragma once

class EngineManager;

// Owns the track and master level meters the page reads. Until the meters are
// measured here it only holds the engine it will read them from.
class MeterManager
{
public:
    explicit MeterManager(EngineManager& engine) : engineManager(engine) {}

    EngineManager& getEngineManager() noexcept { return engineManager; }

private:
    EngineManager& engineManager;
};
