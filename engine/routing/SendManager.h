#pragma once

class EngineManager;

// The sends of tracks to buses. Until sends are edited here it only holds the
// engine they will be read from.
class SendManager
{
public:
    explicit SendManager(EngineManager& engine) : engineManager(engine) {}

private:
    EngineManager& engineManager;
};
