/*
 * Keeps a nesting depth per thread, which scopes raise and exclusions set to zero; each object
 * restores the value it saved, so they must end in reverse order.
 */
#include "audioengine/core/RealtimeScope.h"

namespace audioengine
{
namespace
{
thread_local int realtimeDepth = 0;
}

RealtimeScope::RealtimeScope() : previousDepth (realtimeDepth) { ++realtimeDepth; }
RealtimeScope::~RealtimeScope() { realtimeDepth = previousDepth; }

bool RealtimeScope::isActive() noexcept { return realtimeDepth > 0; }

RealtimeScope::Exclusion::Exclusion() : saved (realtimeDepth) { realtimeDepth = 0; }
RealtimeScope::Exclusion::~Exclusion() { realtimeDepth = saved; }
} // namespace audioengine
