#include "audioengine/playback/TransportControl.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/Edit.h"

namespace audioengine
{
namespace
{
double finiteOrZero (const juce::var& v)
{
    auto d = (double) v;
    return std::isfinite (d) ? d : 0.0;
}
} // namespace

TransportControl::TransportControl (Edit& e, const juce::ValueTree& v) : edit (e), state (v) {}

TransportControl::~TransportControl()
{
    cancelPendingUpdate();
    masterReference.clear();
}

bool TransportControl::isLooping() const { return (bool) state.getProperty (IDs::looping, false); }

void TransportControl::setLooping (bool b)
{
    if (b != isLooping())
    {
        state.setProperty (IDs::looping, b, nullptr);
        sendChangeMessage();
    }
}

TimePosition TransportControl::getLoopPoint1() const { return TimePosition::fromSeconds (finiteOrZero (state.getProperty (IDs::loopPoint1))); }
TimePosition TransportControl::getLoopPoint2() const { return TimePosition::fromSeconds (finiteOrZero (state.getProperty (IDs::loopPoint2))); }

void TransportControl::setLoopPoint1 (TimePosition t)
{
    if (std::isfinite (t.inSeconds()) && t != getLoopPoint1())
    {
        state.setProperty (IDs::loopPoint1, std::max (0.0, t.inSeconds()), nullptr);
        sendChangeMessage();
    }
}

void TransportControl::setLoopPoint2 (TimePosition t)
{
    if (std::isfinite (t.inSeconds()) && t != getLoopPoint2())
    {
        state.setProperty (IDs::loopPoint2, std::max (0.0, t.inSeconds()), nullptr);
        sendChangeMessage();
    }
}

TimeRange TransportControl::getLoopRange() const
{
    return { getLoopPoint1(), getLoopPoint2() };
}

void TransportControl::setLoopRange (TimeRange r)
{
    setLoopPoint1 (r.getStart());
    setLoopPoint2 (r.getEnd());
}

void TransportControl::setPosition (TimePosition t)
{
    if (std::isfinite (t.inSeconds()))
        position = t.inSeconds();
}

//==============================================================================
TransportControl::ReallocationInhibitor::ReallocationInhibitor (TransportControl& t) : transport (&t)
{
    ++t.inhibitorCount;
}

TransportControl::ReallocationInhibitor::~ReallocationInhibitor()
{
    if (auto* t = transport.get())
    {
        if (--t->inhibitorCount == 0 && t->pendingAfterRelease)
        {
            t->pendingAfterRelease = false;
            t->triggerAsyncUpdate();
        }
    }
}

void TransportControl::editHasChanged()
{
    if (inhibitorCount > 0)
        pendingAfterRelease = true;
    else
        triggerAsyncUpdate();
}

void TransportControl::dispatchPendingRebuild()
{
    handleUpdateNowIfNeeded();
}

void TransportControl::handleAsyncUpdate()
{
    if (inhibitorCount > 0)
    {
        pendingAfterRelease = true;
        return;
    }

    ++numRebuilds;

    if (onRebuild)
        onRebuild();
}
} // namespace audioengine
