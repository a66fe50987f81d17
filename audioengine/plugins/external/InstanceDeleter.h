#pragma once

#include <juce_events/juce_events.h>
#include <memory>
#include <vector>

namespace juce
{
class AudioPluginInstance;
}

namespace audioengine
{
// Destroys released plug-in instances on a later message-loop turn, never on
// the thread that lets go of them: a plug-in's destructor may expect the
// message thread, and the releasing call stack (an edit being torn down) is
// better left before hosted code runs again.
class InstanceDeleter : private juce::AsyncUpdater
{
public:
    InstanceDeleter();
    // Whatever is still waiting is destroyed here.
    ~InstanceDeleter() override;

    // Any thread but a processing one.
    void deleteLater (std::unique_ptr<juce::AudioPluginInstance>);
    int getNumPending() const;

    // Message thread: destroys what is waiting now.
    void deletePending();

private:
    juce::CriticalSection lock;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> pending;

    void handleAsyncUpdate() override { deletePending(); }

    JUCE_DECLARE_NON_COPYABLE (InstanceDeleter)
};
} // namespace audioengine
