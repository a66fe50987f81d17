#pragma once

class EngineManager;

// The session's audio devices as the page sees them. The main window only
// owns it; the device pipeline arrives with the session audio devices.
class DeviceManager
{
public:
    explicit DeviceManager(EngineManager& engineManagerToUse) : engineManager(engineManagerToUse) {}

private:
    EngineManager& engineManager;
};
