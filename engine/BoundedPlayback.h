#pragma once

class EngineManager;

// Plays a stretch of the edit and stops at its end (audition of a range).
// Until that playback exists here nothing is ever active.
class BoundedPlayback
{
public:
    explicit BoundedPlayback(EngineManager& engine) : engineManager(engine) {}

    bool isActive() const noexcept { return false; }
    void stop() noexcept {}

private:
    EngineManager& engineManager;
};
