#pragma once

class EngineManager;

// Plays a file from the browser outside the edit. Until it reads files there
// is no preview to report, so the preview state stays idle.
class PreviewPlayer
{
public:
    explicit PreviewPlayer(EngineManager& engine) : engineManager(engine) {}

    bool isPlaying() const noexcept { return false; }
    void stop() noexcept {}

private:
    EngineManager& engineManager;
};
