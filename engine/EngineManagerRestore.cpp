// What opening a session asks of the engine beyond the track and transport
// operations: the routing batch whose follow-up work runs once at its end.
#include "engine/EngineManager.h"

#include "audioengine/model/EditUtilities.h"

#include <iostream>
#include <utility>

void EngineManager::closeRoutingBatch()
{
    if (routingBatchDepth > 0)
        --routingBatchDepth;
    if (routingBatchDepth > 0)
        return;

    if (std::exchange(routedInputsFollowUpPending, false))
        applyRoutedInputSources();
    if (std::exchange(inputAssignmentFollowUpPending, false))
        syncTrackInputAssignments(false);
}
