/*
 * Gives tests an engine of their own and a place to keep the edits they make. The constructor
 * installs a UI behaviour that collects warnings, passes on an optional engine behaviour and
 * registers the test gain plug-in, so that edits made afterwards can create it. newEdit() and
 * copyOf() store their edits in one list; the destructor empties them before the engine member
 * goes. AppLimitsFixture differs only in the limits it hands to the engine.
 */
#pragma once

#include "audioengine/core/Identifiers.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/MidiClip.h"
#include "audioengine/model/WaveAudioClip.h"
#include "audioengine/playback/TransportControl.h"
#include "audioengine/plugins/BuiltInPluginType.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"

#include <gtest/gtest.h>

namespace audioengine::test
{
// The application's answers: 400 tracks, 1500 clips, 64 plug-ins per track,
// 16 on the master.
struct AppLimitsBehaviour : public EngineBehaviour
{
    EditLimits getEditLimits() override { return { 400, 1500, 5, 64, 16 }; }
};

// A test plug-in type registered through the public registry: one parameter
// attached to its state, like the application's own plug-ins.
class TestGainPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testGain";

    explicit TestGainPlugin (PluginCreationInfo info) : Plugin (info)
    {
        // Bound to the state before the parameter is attached to it. A state without a gain
        // property reads as 0.5.
        gainValue.referTo (state, "gain", &edit.getUndoManager(), 0.5f);
        gain = addParam ("gain", "Gain", { 0.0f, 1.0f, 0.25f });
        gain->attachToCurrentValue (gainValue);
    }

    // The parameter is linked to gainValue, a member of this object, so the link is cut before the
    // members are destroyed.
    ~TestGainPlugin() override { gain->detachFromCurrentValue(); }

    juce::String getName() const override { return "Test Gain"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext&) override {}

    juce::CachedValue<float> gainValue;
    AutomatableParameter::Ptr gain;
};

// Keeps every warning the engine shows, so tests can read refusals.
struct CapturingUIBehaviour : public UIBehaviour
{
    void showWarningMessage (const juce::String& text) override { warnings.add (text); }
    juce::StringArray warnings;
};

struct EngineFixture : public ::testing::Test
{
    explicit EngineFixture (std::unique_ptr<EngineBehaviour> behaviour = nullptr)
        : engine (nullptr, std::make_unique<CapturingUIBehaviour>(), std::move (behaviour))
    {
        registerBuiltInPluginType<TestGainPlugin> (engine);
    }

    // The cast holds because the constructor always installs a CapturingUIBehaviour.
    juce::StringArray& warnings() { return static_cast<CapturingUIBehaviour&> (engine.getUIBehaviour()).warnings; }

    ~EngineFixture() override
    {
        for (auto& e : edits)
            e.reset();

        // Comes after the resets, so it runs when none of the listed edits is left.
        engine.getRetirement().reclaim();
    }

    // The reference stays valid when more edits are added: a growing vector moves the unique_ptrs,
    // not the edits they own.
    Edit& newEdit()
    {
        edits.push_back (Edit::createEmptyEdit (engine));
        return *edits.back();
    }

    Edit* copyOf (Edit& edit)
    {
        // Brings the tree up to date first, since the copy is made from the tree alone.
        edit.flushState();
        edits.push_back (Edit::createEdit ({ engine, edit.state.createCopy(), {}, Edit::forEditing, nullptr,
                                             Edit::getDefaultNumUndoLevels(), {} }));
        return edits.back().get();
    }

    static AudioTrack::Ptr addTrack (Edit& edit)
    {
        return edit.insertNewAudioTrack (TrackInsertPoint::atEnd(), nullptr);
    }

    static TimeRange range (double start, double end)
    {
        return { TimePosition::fromSeconds (start), TimePosition::fromSeconds (end) };
    }

    Engine engine;
    std::vector<std::unique_ptr<Edit>> edits;
};

struct AppLimitsFixture : public EngineFixture
{
    AppLimitsFixture() : EngineFixture (std::make_unique<AppLimitsBehaviour>()) {}
};
} // namespace audioengine::test
