// The "transport." domain over a real engine manager: parameter defaults,
// tick and millisecond positions through the tempo map, the audition
// hand-over, the selection range, metronome and count-in, and play refusals.
#include "bridge/commands/TransportCommands.h"
#include "platform/JsonWriter.h"
#include "tests/support/JsonValues.h"
#include "tests/engine/EngineFixture.h"

using tarnvelle::commands::TransportCommands;

using namespace tarnvelle::test;

namespace
{
// The fixture runs real commands on the base fixture's engine manager, while the hooks append text
// to events instead of driving an audition, a recorder or a client. A test reads the order of side
// effects from that list and the outcome from the returned state.
struct TransportCommandsFixture : tarnvelle::test::EngineManagerFixture
{
    // The commands are created in the constructor body because they take the base's manager, and
    // the hooks capture this to reach events and recording.
    TransportCommandsFixture() { commands = std::make_unique<TransportCommands>(manager, makeHooks()); }

    TransportCommands::Hooks makeHooks()
    {
        TransportCommands::Hooks hooks;
        hooks.cancelAudition = [this] { events.add("cancelAudition"); };
        // An entry reads "finish <status> / <reason>", with " / pause" added only when the flag is
        // set. The audition tests compare whole entries, so a changed word in the reason or a
        // flipped flag fails them.
        hooks.finishAudition = [this](const juce::String& status, const juce::String& reason, bool pause) {
            events.add("finish " + status + " / " + reason + (pause ? " / pause" : ""));
        };
        hooks.isRecording = [this] { return recording; };
        // Finalising clears the flag that isRecording reports, so after this hook has run the
        // commands see a transport with no take in progress.
        hooks.finalizeRecordingStop = [this] {
            events.add("finalize");
            recording = false;
        };
        hooks.pushTransportState = [this] { events.add("push"); };
        return hooks;
    }

    // Leaving out params passes a void var, which is how the tests reach the default of each
    // parameter.
    juce::var call(const juce::String& method, const juce::var& params = {}) { return commands->dispatch(method, params); }

    double ticks(const juce::var& state) { return (double) state["position"]["ticks"]; }

    juce::StringArray events;
    bool recording = false;
    // Declared last, so it is destroyed first, and the hooks it was given cannot outlive the
    // events and recording members they write to.
    std::unique_ptr<TransportCommands> commands;
};
} // namespace

// Ticks win whenever they are non-zero. Zero ticks count as not given only when millis is
// positive, so a seek with both at zero goes to the start.
TEST_F(TransportCommandsFixture, SeekTakesTicksUnlessTheyAreZeroAndMillisArePositive)
{
    struct Case
    {
        juce::var params;
        double expected;
    };
    // At 120 BPM a beat lasts 500 ms and holds 960 ticks, so 1500 ms is 3 beats or 2880 ticks, and
    // 500 ms is 960. In the second row the 480 ticks are used and the 1500 ms are ignored.
    const Case cases[] = {
        { jsonObject({ { "ticks", 0 }, { "millis", 1500 } }), 2880.0 }, // 1.5 s at 120 BPM
        { jsonObject({ { "ticks", 480 }, { "millis", 1500 } }), 480.0 },
        { jsonObject({ { "millis", 500 } }), 960.0 },
        { jsonObject({ { "ticks", 0 }, { "millis", 0 } }), 0.0 },
        { juce::var(), 0.0 },
    };
    for (const auto& c : cases)
    {
        // Each case starts from 1920, a position none of them expects. Without it, a seek that did
        // nothing could pass the rows that expect 0.
        call("transport.seek", jsonObject({ { "ticks", 1920 } }));
        const auto state = call("transport.seek", c.params);
        // Half a tick of tolerance leaves room for rounding when a position is converted between
        // ticks and time.
        EXPECT_NEAR(ticks(state), c.expected, 0.5) << juce::JSON::toString(c.params);
    }
}

TEST_F(TransportCommandsFixture, TempoAndSignatureDefaultsAndLimits)
{
    // Moving to 90 first makes the next check meaningful: 120 can then only come from the default
    // used when bpm is left out.
    EXPECT_DOUBLE_EQ((double) call("transport.setTempo", jsonObject({ { "bpm", 90 } }))["tempoBpm"], 90.0);
    EXPECT_DOUBLE_EQ((double) call("transport.setTempo")["tempoBpm"], 120.0);
    // A bpm of 0 is answered with the state rather than an error. The tempo is already 120 here,
    // so the check shows that 0 does not take effect, not which path keeps it out.
    EXPECT_DOUBLE_EQ((double) call("transport.setTempo", jsonObject({ { "bpm", 0 } }))["tempoBpm"], 120.0);

    // Only the numerator is sent, and the denominator comes back as 4.
    const auto threeFour = call("transport.setTimeSignature", jsonObject({ { "numerator", 3 } }));
    EXPECT_EQ((int) threeFour["timeSignature"]["numerator"], 3);
    EXPECT_EQ((int) threeFour["timeSignature"]["denominator"], 4);
    // A 0/0 signature gives no error reply. The returned state still shows the 3 set just before,
    // so the earlier signature was left in place.
    const auto refused = call("transport.setTimeSignature", jsonObject({ { "numerator", 0 }, { "denominator", 0 } }));
    EXPECT_EQ((int) refused["timeSignature"]["numerator"], 3);
}

TEST_F(TransportCommandsFixture, LoopFromMillisAndTicksClearAndEnable)
{
    // At 120 BPM, 500 ms and 1000 ms become 960 and 1920 ticks. The range is read back from the
    // manager, so the check covers what was stored and not just the reply.
    const auto state = call("transport.setLoop", jsonObject({ { "startMillis", 500 }, { "endMillis", 1000 } }));
    // ASSERT stops the test here if no loop was stored, because the next lines dereference the
    // optional.
    ASSERT_TRUE(manager.getLoopTickRange().has_value());
    EXPECT_NEAR(manager.getLoopTickRange()->first, 960.0, 0.5);
    EXPECT_NEAR(manager.getLoopTickRange()->second, 1920.0, 0.5);
    EXPECT_TRUE(state["loop"].isObject()) << juce::JSON::toString(state);

    // With no enabled parameter the command switches looping off, so a caller has to send true to
    // turn it on.
    call("transport.setLoopEnabled");
    EXPECT_FALSE(edit().getTransport().isLooping());
    call("transport.setLoopEnabled", jsonObject({ { "enabled", true } }));
    EXPECT_TRUE(edit().getTransport().isLooping());
    // Looping was on just before, so clearing the loop must also switch the loop mode off.
    call("transport.clearLoop");
    EXPECT_FALSE(edit().getTransport().isLooping());
}

// Every row must be refused before it changes anything. The test sets up a known transport once,
// then compares the complete state text after each bad call.
TEST_F(TransportCommandsFixture, BadPositionsLoopsAndTypesAreRefusedAndLeaveTheTransportAsItWas)
{
    // Position, loop and selection all get non-default values first, so a refused call that reset
    // one of them would show up as a difference.
    call("transport.seek", jsonObject({ { "ticks", 1920 } }));
    call("transport.setLoop", jsonObject({ { "startTicks", 960 }, { "endTicks", 3840 } }));
    call("transport.setSelectionRange", jsonObject({ { "hasRange", true }, { "startTicks", 0 }, { "endTicks", 960 } }));
    // The state is kept as one compact JSON text, which lets a single comparison cover all of its
    // fields.
    const auto before = tarnvelle::JsonWriter::toCompact(call("transport.getState"));

    struct Case
    {
        const char* method;
        juce::var params;
        juce::String message;
    };
    const auto object = jsonObject({ { "a", 1 } });
    // JSON has no literal for infinity, but 1e400 is larger than a double can hold and parses to
    // it. That is how a non-finite number can arrive in a real message.
    const auto inf = juce::JSON::parse(R"({"v": 1e400})")["v"];
    // Millis meet two limits: 1e308 is over the fixed cap of 100000000000, while 9e10 is under it
    // and is refused because it lies past the end of the timeline. A seek may go down to
    // -1000000000 ticks, but loop and selection ends start at 0.
    const Case cases[] = {
        // 1e15 ticks used to wrap the position to about -4.9e12; 1e308 went through an undefined conversion.
        { "transport.seek", jsonObject({ { "ticks", 1e15 } }), "ticks must be between -1000000000 and 1000000000" },
        { "transport.seek", jsonObject({ { "ticks", 1e308 } }), "ticks must be between -1000000000 and 1000000000" },
        { "transport.seek", jsonObject({ { "ticks", inf } }), "ticks must be a finite number" },
        { "transport.seek", jsonObject({ { "ticks", "soon" } }), "ticks must be a finite number" },
        { "transport.seek", jsonObject({ { "millis", 1e308 } }), "millis must be at most 100000000000" },
        { "transport.seek", jsonObject({ { "millis", 9e10 } }), "millis lies beyond the end of the timeline" },
        { "transport.seek", jsonObject({ { "ticks", object } }), "ticks must be a finite number" },
        // Empty, non-finite and off-timeline loops used to be stored and switched on.
        { "transport.setLoop", juce::var(), "The loop's start and end must differ" },
        { "transport.setLoop", jsonObject({ { "startTicks", 960 }, { "endTicks", 960 } }), "The loop's start and end must differ" },
        { "transport.setLoop", jsonObject({ { "startTicks", 0 }, { "endTicks", inf } }), "endTicks must be a finite number" },
        { "transport.setLoop", jsonObject({ { "startTicks", -960 }, { "endTicks", 960 } }),
          "startTicks must be between 0 and 1000000000" },
        { "transport.setLoop", jsonObject({ { "startTicks", "a" }, { "endTicks", 960 } }), "startTicks must be a finite number" },
        { "transport.setLoop", jsonObject({ { "startTicks", 0 }, { "endMillis", 1e308 } }), "endMillis must be at most 100000000000" },
        { "transport.setSelectionRange", jsonObject({ { "hasRange", true }, { "endTicks", 1e308 } }),
          "endTicks must be between 0 and 1000000000" },
        { "transport.setSelectionRange", jsonObject({ { "hasRange", "yes" } }), "hasRange must be true or false" },
        { "transport.setTempo", jsonObject({ { "bpm", "fast" } }), "bpm must be a finite number" },
        { "transport.setTimeSignature", jsonObject({ { "numerator", object } }), "numerator must be a finite number" },
        { "transport.setLoopEnabled", jsonObject({ { "enabled", object } }), "enabled must be true or false" },
        { "transport.setMetronome", jsonObject({ { "enabled", "loud" } }), "enabled must be true or false" },
    };
    for (const auto& c : cases)
    {
        // Cleared for each row, so that a push found below can only belong to the call just made.
        events.clear();
        const auto reply = call(c.method, c.params);
        EXPECT_EQ(errorCode(reply), "VALIDATION") << c.method << " " << c.message;
        EXPECT_EQ(errorMessage(reply), c.message) << c.method;
        EXPECT_FALSE(events.contains("push")) << c.method;
        EXPECT_EQ(tarnvelle::JsonWriter::toCompact(call("transport.getState")), before) << c.method << " " << c.message;
        // The selection is also read from the commands object itself. The dereference relies on
        // the range set before the loop, which no refused row may clear.
        EXPECT_NEAR(commands->getSelectionRange()->second, 960.0, 1e-9);
    }
}

// The counterpart of the refusals above: these values pass the parameter checks, and the reply is
// the state with whatever the engine made of them.
TEST_F(TransportCommandsFixture, ValuesTheEngineLimitsItselfStillAnswerTheState)
{
    // A reversed loop is kept in order; a seek before the start lands on it.
    call("transport.setLoop", jsonObject({ { "startTicks", 1920 }, { "endTicks", 960 } }));
    EXPECT_EQ(manager.getLoopTickRange(), std::make_optional(std::make_pair(960.0, 1920.0)));
    // -500 is inside the accepted range for a seek, so it is not refused; the position stops at 0
    // instead.
    EXPECT_NEAR(ticks(call("transport.seek", jsonObject({ { "ticks", -500 } }))), 0.0, 0.5);

    // The engine ignores an infinite tempo and a signature it cannot use.
    const auto tempo = call("transport.setTempo", jsonObject({ { "bpm", juce::JSON::parse(R"({"v": 1e400})")["v"] } }));
    // Infinity is a validation error for ticks but not for bpm, where the reply is the normal
    // state with the tempo still at 120.
    EXPECT_DOUBLE_EQ((double) tempo["tempoBpm"], 120.0);
    // The denominator is usable, but the numerator of 1e12 is not, and the numerator stays at 4.
    const auto signature = call("transport.setTimeSignature", jsonObject({ { "numerator", 1e12 }, { "denominator", "8" } }));
    EXPECT_EQ((int) signature["timeSignature"]["numerator"], 4);
    // Text that holds a number is accepted, so "6" works as 6, unlike "a" or "soon" in the refusal
    // table.
    EXPECT_EQ((int) call("transport.setTimeSignature", jsonObject({ { "numerator", "6" }, { "denominator", 8 } }))
                  ["timeSignature"]["numerator"], 6);
}

TEST_F(TransportCommandsFixture, EveryCommandButTheStateQueryEndsAnAuditionFirstAndChangesPush)
{
    // Asking for the state must have no side effect, so a client can poll it while an audition
    // plays.
    call("transport.getState");
    EXPECT_TRUE(events.isEmpty());

    // Cancelling uses its own hook: it neither finishes the audition as interrupted nor pushes the
    // state.
    call("transport.cancelAuditionRange");
    EXPECT_EQ(events, juce::StringArray { "cancelAudition" });

    events.clear();
    call("transport.pause");
    // The order matters: the audition is finished before the command acts, and the push comes
    // last, so it carries the state after the change.
    EXPECT_EQ(events, (juce::StringArray { "finish interrupted / Transport command replaced audition", "push" }));

    events.clear();
    // The audition is finished before the method name is looked up, so even an unknown method
    // interrupts it. The reply is plain text here, not an error object, and nothing is pushed.
    EXPECT_EQ(call("transport.bogus").toString(), "error: unknown transport method: transport.bogus");
    EXPECT_EQ(events, juce::StringArray { "finish interrupted / Transport command replaced audition" });
}

TEST_F(TransportCommandsFixture, SelectionRangeIsKeptUnorderedAndClearedByHasRangeFalse)
{
    // The start is given in ticks and the end in millis, and 500 ms is 960 ticks at 120 BPM. The
    // start stays the larger of the two, so code reading the range must not assume first is below
    // second.
    call("transport.setSelectionRange", jsonObject({ { "hasRange", true }, { "startTicks", 3840 }, { "endMillis", 500 } }));
    ASSERT_TRUE(commands->getSelectionRange().has_value());
    EXPECT_DOUBLE_EQ(commands->getSelectionRange()->first, 3840.0);
    EXPECT_NEAR(commands->getSelectionRange()->second, 960.0, 0.5);

    // A missing hasRange counts as false and clears the range. The reply is still an object, just
    // as when a range is set.
    const auto reply = call("transport.setSelectionRange");
    EXPECT_TRUE(reply.isObject());
    EXPECT_FALSE(commands->getSelectionRange().has_value());
}

TEST_F(TransportCommandsFixture, MetronomeIsWrittenOnlyWhenItChangesAndCountInGoesToTheEngineSetting)
{
    EXPECT_TRUE((bool) call("transport.setMetronome", jsonObject({ { "enabled", true } }))["metronomeEnabled"]);
    // The history is emptied after the first switch-on, so the check below sees only what the
    // second, identical call adds.
    edit().getUndoManager().clearUndoHistory();
    call("transport.setMetronome", jsonObject({ { "enabled", true } }));
    // Writing the value again would leave an undo step that changes nothing for the user.
    EXPECT_FALSE(edit().getUndoManager().canUndo());
    EXPECT_FALSE((bool) call("transport.setMetronome")["metronomeEnabled"]);

    EXPECT_TRUE((bool) call("transport.setCountIn", jsonObject({ { "enabled", true } }))["countInEnabled"]);
    // The fallback of -1 keeps a property that was never written apart from a stored 0.
    EXPECT_EQ((int) manager.getEngine().getPropertyStorage().getProperty("countInMode", -1), 1);
    call("transport.setCountIn");
    EXPECT_EQ((int) manager.getEngine().getPropertyStorage().getProperty("countInMode", -1), 0);

    // A session opened without a count-in: the switch still turns it on and off.
    edit().setCountInModeOverride(0);
    // The edit now has its own override of 0, so changing the engine setting alone would not be
    // enough. The edit's effective mode has to follow the switch as well.
    EXPECT_TRUE((bool) call("transport.setCountIn", jsonObject({ { "enabled", true } }))["countInEnabled"]);
    EXPECT_EQ(edit().getCountInMode(), 1);
    EXPECT_FALSE((bool) call("transport.setCountIn")["countInEnabled"]);
    EXPECT_EQ(edit().getCountInMode(), 0);
    edit().setCountInModeOverride({});
}

TEST_F(TransportCommandsFixture, PlayFinalisesATakeFirstAndRefusesWhileABounceFinishes)
{
    // The flag stands in for a running take. Play must finalise it first, and the hook then clears
    // the flag.
    recording = true;
    const auto state = call("transport.play");
    // Entry 0 is the audition being finished, which comes before every command that acts, so the
    // finalising is entry 1.
    EXPECT_EQ(events[1], "finalize");
    EXPECT_TRUE((bool) state["isPlaying"]) << juce::JSON::toString(state);
    // Stopped again, so that the refused play below starts from a transport that is not running.
    call("transport.stop");

    events.clear();
    // The flag is set directly, which gives the refusal without having to time a real render.
    manager.renderInProgress = true;
    const auto busy = call("transport.play");
    EXPECT_EQ(busy["error"]["code"].toString(), "ENGINE_BUSY");
    EXPECT_EQ(busy["error"]["message"].toString(), "A bounce is still finishing. Try again in a moment.");
    EXPECT_FALSE(events.contains("push"));
    // Put back so that the fixture is not torn down with a render still marked as running.
    manager.renderInProgress = false;
}

// Neither an edit nor any hook is supplied, so the commands have to get by without both.
TEST(TransportCommandsWithoutEdit, EveryMethodStillAnswersAndWritesNothing)
{
    EngineManager manager;
    TransportCommands commands(manager, {});
    // The storage may hold a count-in from earlier use. Removing it first means that a void value
    // at the end proves setCountIn wrote nothing.
    manager.getEngine().getPropertyStorage().removeProperty("countInMode");
    // A plain string is the form of the unknown-method error, so any other reply shows that the
    // method was recognised.
    for (auto method : { "transport.play", "transport.seek", "transport.setTempo", "transport.setCountIn",
                         "transport.setMetronome", "transport.setLoop" })
        EXPECT_FALSE(commands.dispatch(method, {}).isString()) << method;
    EXPECT_TRUE(manager.getEngine().getPropertyStorage().getProperty("countInMode").isVoid());
}
