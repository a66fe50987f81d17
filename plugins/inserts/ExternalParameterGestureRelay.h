#pragma once

#include "audioengine/plugins/AutomatableParameter.h"
#include "audioengine/plugins/Plugin.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

// Turns what the engine reports of one insert's parameters while its native
// editor is open into clean gestures for the page's automation recording:
// native gestures are relayed as they come, value-only changes are grouped
// into bursts that end after 400 ms of quiet, the host's own changes never
// come back, and a plug-in's echo of its end value is absorbed.
class ExternalParameterGestureRelay : public audioengine::AutomatableParameter::Listener,
                                      private juce::Timer,
                                      private juce::AsyncUpdater
{
public:
    using Sink = std::function<void(const juce::var&)>;
    using Clock = std::function<double()>;

    struct State
    {
        float lastValue = 0.0f;
        bool settled = true;
        double strayChangeAt = -1e12;
        float valueBeforeStray = 0.0f;
        bool settledBeforeStray = false;
        bool multipleStrays = false;
        double gestureEndedAt = -1e12;
        float endValue = 0.0f;
        bool endConfirmed = true;
        std::optional<float> burstPrevious;
        int burstChanges = 0;
    };

    static constexpr double quietMs = 400.0;
    static constexpr int timerPeriodMs = 100;

    ExternalParameterGestureRelay(const juce::String& insertId, Sink sink, const int* hostSetDepth, audioengine::Plugin::Ptr plugin,
                                  Clock clock = {});
    ~ExternalParameterGestureRelay() override;

    void curveHasChanged(audioengine::AutomatableParameter&) override;
    void currentValueChanged(audioengine::AutomatableParameter&) override;
    void parameterChanged(audioengine::AutomatableParameter&, float newValue) override;
    void parameterChangeGestureBegin(audioengine::AutomatableParameter&) override;
    void parameterChangeGestureEnd(audioengine::AutomatableParameter&) override;

    // Ends the bursts quiet for 400 ms; the timer calls it every 100 ms.
    void flushIdleBursts(double now);
    bool isTimerRunningForTests() const { return isTimerRunning(); }

private:
    using Param = audioengine::AutomatableParameter;

    void timerCallback() override { flushIdleBursts(clock()); }
    void handleAsyncUpdate() override;

    std::optional<float> hostedValue(Param&) const;
    void refresh(Param&);
    void emit(const char* kind, Param&, float value, std::optional<float> previous);
    State& stateOf(Param& p) { return states[&p]; }
    bool hostSetting() const { return hostSetDepth != nullptr && *hostSetDepth > 0; }

    // A plug-in built on its own copy of the framework runs its editor on a
    // thread of its own: its gestures, and the changes inside them, are
    // carried over to the message thread in order. Changes from a thread
    // that has no such gesture open (the audio thread, whatever else is
    // open meanwhile) are still ignored, without allocating.
    void later(std::function<void(ExternalParameterGestureRelay&)> work);
    void foreignChange(Param&, float newValue);
    std::atomic<int> foreignGestures { 0 };
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    const juce::String insertId;
    Sink sink;
    const int* hostSetDepth;
    audioengine::Plugin::Ptr plugin;
    juce::ReferenceCountedArray<Param> parameters;
    std::set<Param*> openGestures, gestureParameters;
    std::map<Param*, double> openBursts;
    std::map<Param*, State> states;
    std::map<Param*, int> hostedIndex;
    std::set<Param*> pendingRefresh;
    Clock clock;
};
