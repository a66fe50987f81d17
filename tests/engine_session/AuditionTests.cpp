// Audition of a range on the stepped test device: the transport moves only
// when the test runs blocks, and the audition's clock moves with them, so
// every timing rule is exact however loaded the machine is.
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/BoundedPlayback.h"
#include "engine/EngineManager.h"

#include <gtest/gtest.h>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 480;        // 10 ms
// Two beats a second at 960 ticks each, so a range of 1920 ticks lasts one second.
constexpr double ticksPerSecond = 1920.0; // 120 BPM

// Adds the paced type for the lifetime of one fixture and clears the extra factories afterwards,
// so nothing carries over to the next test.
struct PacedTypeRegistration
{
    PacedTypeRegistration()
    {
        audioengine::DeviceManager::addExtraDeviceTypeFactory([] {
            audioengine::PacedAudioDeviceType::Options options;
            options.bufferSizes = { block };
            return std::make_unique<audioengine::PacedAudioDeviceType>(options);
        });
    }
    ~PacedTypeRegistration() { audioengine::DeviceManager::clearExtraDeviceTypeFactories(); }
};

struct AuditionFixture : public ::testing::Test
{
    AuditionFixture()
    {
        manager.createNewEdit();
        // The paced type as the saved driver choice; the session opens it
        // through its device-action queue.
        manager.setChosenDriverTypeSetting(audioengine::PacedAudioDeviceType::typeName);
        manager.setChosenBufferSize(audioengine::PacedAudioDeviceType::typeName, "Paced Output", block);
        juce::var opened;
        // The callback writes to a local that is read on the next line, so the open has to finish
        // within this call.
        manager.prepareSessionAudioDevicesAsync({}, {}, rate, [&opened](const juce::var& r) { opened = r; });
        EXPECT_TRUE((bool) opened["success"]) << juce::JSON::toString(opened);
        // Null if another kind of device was opened.
        device = dynamic_cast<audioengine::PacedAudioDevice*>(manager.getAudioDeviceManager().getCurrentAudioDevice());
    }

    ~AuditionFixture() override
    {
        // The audition works on the manager, so it goes first, before the manager shuts down.
        audition.reset();
        manager.prepareToShutdown();
    }

    // Each result is appended, whether it comes at once from a refusal or later from a tick, so a
    // test can count them as well as read them.
    void start(double from, double to)
    {
        audition->start(from, to, [this](const juce::var& result) { results.add(result); });
    }

    // Runs the device for a number of 20 ms timer periods, ticking the audition
    // after each; a device faster than real time runs more blocks in a period.
    void run(int periods, int blocksPerPeriod = 2)
    {
        // The count is an upper limit: the loop stops as soon as the audition ends, so run(100) on
        // a short range doesn't play on.
        for (int i = 0; i < periods && audition->isActive(); ++i)
        {
            // Audio moves first, then the clock, then the tick, so the tick sees both advanced.
            // Two blocks of 10 ms match the 20 ms step; 200 blocks move the transport up to 2 s in
            // the same 20 ms.
            device->step(blocksPerPeriod);
            nowMs += 20.0;
            audition->timerCallback();
        }
    }

    double position() const { return manager.getEdit()->getTransport().getPosition().inSeconds(); }

    // Must come before the manager, so that the type is registered while devices are set up and is
    // removed after the manager is gone.
    PacedTypeRegistration registration;
    EngineManager manager;
    audioengine::PacedAudioDevice* device = nullptr;
    // Declared before the audition, whose clock reads it.
    double nowMs = 1000.0;
    std::unique_ptr<BoundedPlayback> audition = std::make_unique<BoundedPlayback>(manager, [this] { return nowMs; });
    juce::Array<juce::var> results;
};
} // namespace

TEST_F(AuditionFixture, ARangePlayedToItsEndCompletes)
{
    ASSERT_NE(device, nullptr);
    // Two beats are one second, about 50 periods, so the 100 below leave room to spare.
    start(0.0, 2.0 * 960.0);
    EXPECT_TRUE(audition->isActive());
    EXPECT_TRUE(manager.getEdit()->getTransport().isPlaying());

    run(100);
    ASSERT_EQ(results.size(), 1);
    const auto result = results[0];
    EXPECT_EQ(result["status"].toString(), "completed");
    EXPECT_EQ(result["reason"].toString(), "Range end observed");
    EXPECT_EQ((double) result["startBeat"], 0.0);
    EXPECT_EQ((double) result["endBeat"], 2.0);
    EXPECT_EQ((double) result["observedStartBeat"], 0.0);
    // A tick comes every 20 ms, or 0.04 beats, so the end can be seen that much late; 0.05 covers
    // one tick.
    EXPECT_NEAR((double) result["observedEndBeat"], 2.0, 0.05);
    EXPECT_NEAR((double) result["elapsedSeconds"], 1.0, 0.021);
    EXPECT_EQ(result["evidence"].toString(), "Native transport progress; this does not mean the model heard audio");
    // Eight is the number of fields checked above, so a field added to the result has to be added
    // here too.
    EXPECT_EQ(result.getDynamicObject()->getProperties().size(), 8);

    EXPECT_FALSE(audition->isActive());
    EXPECT_FALSE(manager.getEdit()->getTransport().isPlaying());
}

TEST_F(AuditionFixture, RefusalsLeaveTransportAndLoopAlone)
{
    // An accepted audition clears the loop while it plays, so a loop is set here to show that a
    // refusal doesn't get that far.
    manager.setLoopRange(960.0, 2880.0);
    manager.setLoopEnabled(true);

    // Comparisons with NaN are false, so a plain "end before start" test would let it through.
    const auto nan = std::nan("");
    const auto inf = std::numeric_limits<double>::infinity();
    const juce::String rangeText = "error: Audition requires an idle transport and a finite increasing nonnegative range";
    const juce::String lengthText = "error: Audition range must be at most ten minutes";
    const struct
    {
        double from, to;
        juce::String expected;
    } cases[] = {
        { -1.0, 1920.0, rangeText }, { 0.0, -1.0, rangeText },       { 1920.0, 960.0, rangeText },
        { 960.0, 960.0, rangeText }, { nan, 1920.0, rangeText },     { 0.0, inf, rangeText },
        { 0.0, 600.001 * ticksPerSecond, lengthText },
    };
    for (const auto& c : cases)
    {
        start(c.from, c.to);
        ASSERT_EQ(results.size(), 1) << c.from << ".." << c.to;
        EXPECT_EQ(results[0], juce::var(c.expected)) << c.from << ".." << c.to;
        // Emptied in each pass, so the size check above stands for exactly one answer per start.
        results.clear();
        EXPECT_FALSE(audition->isActive());
        EXPECT_FALSE(manager.getEdit()->getTransport().isPlaying());
        EXPECT_TRUE(manager.getEdit()->getTransport().isLooping());
        EXPECT_EQ(manager.getLoopTickRange(), std::make_optional(std::make_pair(960.0, 2880.0)));
    }

    // Exactly ten minutes is accepted; a second audition meanwhile is refused
    // and the first goes on.
    manager.setLoopEnabled(false);
    // 600 s are 1152000 ticks. The refused case above is 1 ms longer, about 2 ticks.
    start(0.0, 600.0 * ticksPerSecond);
    EXPECT_TRUE(audition->isActive());
    EXPECT_TRUE(results.isEmpty());
    start(0.0, 1920.0);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0], juce::var(rangeText));
    EXPECT_TRUE(audition->isActive());

    // A playing transport refuses a new one.
    audition->cancel();
    // The cancel reports at once, without a tick. Its result is the second entry, after the
    // refusal.
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[1]["status"].toString(), "cancelled");
    EXPECT_EQ(results[1]["reason"].toString(), "Audition cancelled");
    manager.play();
    // The transport was started by the manager and not by an audition, and that alone is enough to
    // refuse.
    start(0.0, 1920.0);
    EXPECT_EQ(results[2], juce::var(rangeText));
}

TEST_F(AuditionFixture, TheLoopComesBackUnlessOneWasSetMeanwhile)
{
    manager.setLoopRange(960.0, 2880.0);
    manager.setLoopEnabled(true);

    // One beat lasts half a second, about 25 periods.
    start(0.0, 960.0);
    EXPECT_FALSE(manager.getEdit()->getTransport().isLooping()); // cleared while it plays
    EXPECT_FALSE(manager.getLoopTickRange().has_value());
    run(100);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0]["status"].toString(), "completed");
    EXPECT_TRUE(manager.getEdit()->getTransport().isLooping());
    EXPECT_EQ(manager.getLoopTickRange(), std::make_optional(std::make_pair(960.0, 2880.0)));

    // A loop set during the audition ends it and stays.
    manager.setLoopEnabled(false);
    start(0.0, 1920.0);
    run(5);
    // Set 100 ms into a one-second range. The next tick must notice it, and the end of the
    // audition must not put an older loop back over it.
    manager.setLoopRange(0.0, 480.0);
    run(1);
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[1]["status"].toString(), "interrupted");
    EXPECT_EQ(results[1]["reason"].toString(), "Loop or selection changed");
    EXPECT_FALSE(manager.getEdit()->getTransport().isPlaying());
    EXPECT_EQ(manager.getLoopTickRange(), std::make_optional(std::make_pair(0.0, 480.0)));
}

TEST_F(AuditionFixture, StopsJumpsEarlyEndsAndReplacedEditsEndItAsTheyShould)
{
    // A stop that is no transport command: seen at the next tick, with the
    // position where it stopped.
    start(0.0, 1920.0);
    run(10);
    manager.getEdit()->getTransport().stop(false, false, true);
    // Read before the tick, so the reported end is compared with the place of the stop itself.
    const auto stoppedAt = position();
    run(1);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0]["status"].toString(), "interrupted");
    EXPECT_EQ(results[0]["reason"].toString(), "Transport interrupted");
    // At 120 BPM a second holds two beats, hence the factor.
    EXPECT_NEAR((double) results[0]["observedEndBeat"], stoppedAt * 2.0, 1.0e-6);

    // A jump of more than a quarter second.
    start(0.0, 1920.0);
    run(5);
    manager.getEdit()->getTransport().setPosition(audioengine::TimePosition::fromSeconds(position() + 0.3));
    run(1);
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[1]["reason"].toString(), "Playback position changed discontinuously");
    // The next start needs an idle transport.
    manager.pause();

    // Jumps that each pass the continuity check but reach the end more than
    // 100 ms early: the end was seen, yet the audition did not really play it.
    start(0.0, 1920.0);
    run(5);
    // Together with the 20 ms played before the next tick this is a step of about 0.22 s, under
    // the quarter second that counts as a jump.
    manager.getEdit()->getTransport().setPosition(audioengine::TimePosition::fromSeconds(position() + 0.2));
    run(5);
    manager.getEdit()->getTransport().setPosition(audioengine::TimePosition::fromSeconds(position() + 0.2));
    run(100);
    ASSERT_EQ(results.size(), 3);
    // The two jumps skip 0.4 s, so the one-second range ends after about 0.6 s on the clock. The
    // reason names the end, but the status can't be "completed".
    EXPECT_EQ(results[2]["status"].toString(), "interrupted");
    EXPECT_EQ(results[2]["reason"].toString(), "Range end observed");

    // A replaced edit: cancelled, and the new edit's transport is left alone.
    start(0.0, 1920.0);
    run(2);
    // The audition still belongs to the old edit, and the next tick has to find that out.
    manager.createNewEdit();
    run(1);
    ASSERT_EQ(results.size(), 4);
    EXPECT_EQ(results[3]["status"].toString(), "cancelled");
    EXPECT_EQ(results[3]["reason"].toString(), "Session replaced");
    EXPECT_FALSE(audition->isActive());
}

TEST_F(AuditionFixture, ARangeShorterThanABlockOrOnAFastDeviceEndsStoppedAtItsEnd)
{
    ASSERT_NE(device, nullptr);
    // One tick is about 0.52 ms, or 25 samples, and 10 ticks are 250 samples, so both short ranges
    // end inside the first block of 480. With 200 blocks a period the transport runs up to 2 s
    // while the clock moves 20 ms, which counts as a jump even when the end was passed.
    const struct
    {
        const char* what;
        double from, to;
        int blocksPerPeriod;
        const char* status;
        const char* reason;
    } cases[] = {
        { "one tick", 0.0, 1.0, 2, "completed", "Range end observed" },
        { "inside the first block", 960.0, 970.0, 2, "completed", "Range end observed" },
        { "one tick, faster than real time", 0.0, 1.0, 200, "interrupted", "Playback position changed discontinuously" },
        { "a beat, faster than real time", 0.0, 960.0, 200, "interrupted", "Playback position changed discontinuously" },
    };
    for (const auto& c : cases)
    {
        results.clear();
        start(c.from, c.to);
        ASSERT_TRUE(audition->isActive()) << c.what;
        run(3, c.blocksPerPeriod);
        ASSERT_EQ(results.size(), 1) << c.what;
        EXPECT_EQ(results[0]["status"].toString(), c.status) << c.what;
        EXPECT_EQ(results[0]["reason"].toString(), c.reason) << c.what;
        EXPECT_FALSE(manager.getEdit()->getTransport().isPlaying()) << c.what;
        // The device moves in steps of 10 ms, so a range of one tick is overrun; the position must
        // still be put at the range's end, after an interruption too.
        EXPECT_NEAR(position(), c.to / ticksPerSecond, 1.0e-9) << c.what;
        // Four more blocks must leave the position where it is, which shows that the transport has
        // really stopped.
        device->step(4);
        EXPECT_NEAR(position(), c.to / ticksPerSecond, 1.0e-9) << c.what;
    }
}

TEST_F(AuditionFixture, WithoutARunningDeviceAnAuditionIsRefusedAndTheTransportStaysStopped)
{
    manager.getAudioDeviceManager().closeAudioDevice();
    // One tick, one second and one tick again: the repeat shows that a refused start leaves
    // nothing behind that changes the next answer.
    for (const auto& [from, to] : { std::pair(0.0, 1.0), std::pair(0.0, 1920.0), std::pair(0.0, 1.0) })
    {
        results.clear();
        start(from, to);
        ASSERT_EQ(results.size(), 1);
        // The range is valid here, so the text names the device and differs from the refusal for a
        // bad range.
        EXPECT_EQ(results[0], juce::var("error: Cannot play: no audio device is running"));
        EXPECT_FALSE(audition->isActive());
        EXPECT_FALSE(manager.getEdit()->getTransport().isPlaying());
        EXPECT_EQ(position(), 0.0);
    }
}
