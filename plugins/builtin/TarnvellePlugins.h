#pragma once

namespace audioengine
{
class Engine;
}

namespace tarnvelle
{
// Registers the program's own plug-in types with the engine's plug-in
// manager; called once, before any edit exists.
void registerTarnvellePlugins(audioengine::Engine& engine);
} // namespace tarnvelle

using tarnvelle::registerTarnvellePlugins;
