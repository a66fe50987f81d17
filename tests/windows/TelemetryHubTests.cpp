// The insert telemetry hub over a real built-in plug-in fed blocks directly:
// subscriptions and the plug-in's kinds, payloads cut to each subscriber's
// kinds, levels, spectra and the stereo picture.
#include "tests/plugins_builtin/BuiltinFixture.h"

#include "windows/InsertTelemetryHub.h"

#include <algorithm>

using tarnvelle::telemetry::SampleHistory;
using tarnvelle::telemetry::SpectrumAnalyser;

namespace
{
// Runs the hub without real windows or a page: its three callbacks look up the one plug-in under
// the id "ins", record every payload in delivered, and answer whether a subscriber is still open.
// The empty key is the main page, which counts as open whatever openWindows holds.
struct TelemetryHubFixture : tarnvelle::test::BuiltinFixture
{
    TelemetryHubFixture()
    {
        plugin = createInitialised("UTILITY", 48000.0, 512);
        hub = std::make_unique<InsertTelemetryHub>(
            [this](const juce::String& id) { return id == "ins" ? plugin : nullptr; },
            [this](const juce::String& key, const juce::var& payload) { delivered.push_back({ key, payload }); },
            [this](const juce::String& key) { return key.isEmpty() || openWindows.contains(key); });
    }

    // The cast is needed because run takes a buffer it may change, so a caller should not count on
    // the samples being intact afterwards.
    void feed(const juce::AudioBuffer<float>& buffer) { run(*plugin, const_cast<juce::AudioBuffer<float>&>(buffer), 512, 48000.0, true); }

    // Returns the first match, so delivered must be cleared between ticks or an older payload is
    // found. A key with no payload gives a void var.
    juce::var payloadFor(const juce::String& key) const
    {
        for (const auto& [k, payload] : delivered)
            if (k == key)
                return payload;
        return {};
    }

    tarnvelle::TarnvellePlugin* plugin = nullptr;
    std::unique_ptr<InsertTelemetryHub> hub;
    std::vector<std::pair<juce::String, juce::var>> delivered;
    juce::StringArray openWindows { "win" };
};
} // namespace

TEST_F(TelemetryHubFixture, SubscriptionsSetThePluginsKindsAndClosedWindowsLoseTheirsAtTheNextTick)
{
    EXPECT_EQ(hub->subscribe("ins", InsertTelemetryHub::spectrum, ""), "telemetry-1");
    EXPECT_EQ(hub->subscribe("ins", InsertTelemetryHub::levels, "win"), "telemetry-2");
    // The plug-in gets the union of its subscribers' kinds: 2 for the spectrum plus 16 for levels.
    // Ending the spectrum subscription below leaves 16.
    EXPECT_EQ(plugin->getTelemetryKinds(), 18u);
    EXPECT_TRUE(hub->isTicking());

    plugin->outputPeakReading.store(0.5f);
    hub->tick(1000.0);
    // One payload for each of the two subscribers, from a single tick.
    ASSERT_EQ(delivered.size(), 2u);
    const auto mainPage = payloadFor(""), window = payloadFor("win");
    EXPECT_TRUE(mainPage.hasProperty("spectrumDb10"));
    EXPECT_FALSE(mainPage.hasProperty("levels"));
    EXPECT_FALSE(window.hasProperty("spectrumDb10"));
    // Levels are hundredths of a decibel: 20 * log10(0.5) is -6.02 dB, sent as -602. The input
    // peak is not set here and reads as the floor, -120 dB.
    EXPECT_EQ((int) window["levels"]["outputDb100"], -602);
    EXPECT_EQ((int) window["levels"]["inputDb100"], -12000);
    EXPECT_EQ((juce::int64) window["timestamp"], 1000);

    hub->unsubscribe("telemetry-1");
    EXPECT_EQ(plugin->getTelemetryKinds(), 16u);
    hub->unsubscribe("telemetry-99"); // unknown: nothing changes
    EXPECT_EQ(hub->getSubscriptions().size(), 1u);

    // The window closes: its subscription ends at the next tick, nothing is sent to it.
    openWindows.clear();
    delivered.clear();
    // Nothing tells the hub that the window closed; it finds out by asking the callback during the
    // tick. With the last subscription gone, the plug-in's kinds fall to 0 and the ticking stops.
    hub->tick(1033.0);
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(hub->getSubscriptions().empty());
    EXPECT_EQ(plugin->getTelemetryKinds(), 0u);
    EXPECT_FALSE(hub->isTicking());
    EXPECT_EQ(hub->subscribe("ins", InsertTelemetryHub::levels, ""), "telemetry-3"); // ids are never reused
}

TEST_F(TelemetryHubFixture, LevelsConvertPeaksAndAreLeftOutWithoutReadings)
{
    // The floor holds for tiny peaks too: 1e-7 is -140 dB but reads -12000. There is no ceiling at
    // full scale, so a peak of 2 gives +602.
    const std::pair<float, int> levels[] = { { 1.0f, 0 }, { 0.5f, -602 }, { 0.0f, -12000 }, { 1e-7f, -12000 }, { 2.0f, 602 } };
    for (const auto& [peak, db100] : levels)
        EXPECT_EQ(InsertTelemetryHub::levelDb100(peak), db100) << peak;

    hub->subscribe("ins", InsertTelemetryHub::levels | InsertTelemetryHub::gainReduction, "");
    // A negative peak means that no reading exists, unlike 0, which is a real silent level. With
    // neither peak present the whole levels entry is left out, and transportRunning is false even
    // though levelsWhilePlaying is set.
    plugin->inputPeakReading.store(-1.0f);
    plugin->outputPeakReading.store(-1.0f);
    plugin->levelsWhilePlaying.store(true);
    hub->tick(0.0);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_FALSE(delivered[0].second.hasProperty("levels"));
    EXPECT_FALSE((bool) delivered[0].second["transportRunning"]);
    EXPECT_FALSE(delivered[0].second.hasProperty("gainReductionDb100"));

    // Zero reduction is a reading in its own right and must be sent; only its absence leaves the
    // property out. The list was not cleared, so this tick's payload is at index 1.
    plugin->gainReductionReading.store(0.0f);
    hub->tick(33.0);
    EXPECT_EQ((int) delivered[1].second["gainReductionDb100"], 0);
}

TEST(TelemetrySpectrum, AFullScaleSineReadsZeroInItsBandAndTransformsGrowWithTheRate)
{
    // Doubling the size with the rate keeps the bins about 11 to 12 Hz wide: 44100 / 4096 is 10.8
    // and 384000 / 32768 is 11.7. The 48480 row checks that a rate slightly above 48000 does not
    // jump to the next size.
    const std::pair<double, int> sizes[] = { { 44100.0, 4096 }, { 48480.0, 4096 }, { 96000.0, 8192 }, { 192000.0, 16384 }, { 384000.0, 32768 } };
    for (const auto& [rate, size] : sizes)
        EXPECT_EQ(tarnvelle::telemetry::fftSizeForRate(rate), size) << rate;

    std::vector<float> sine(8192);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = (float) std::sin(2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) i / 48000.0);
    SpectrumAnalyser analyser;
    float bands[96];
    analyser.compute(sine.data(), (int) sine.size(), 48000.0, bands);
    // Rounding to tenths of a decibel lets the full-scale sine miss 0 dB by just under 0.05. The
    // neighbouring bands must lie over 30 dB lower, so the tone may not smear across bands.
    EXPECT_EQ((int) std::lround(bands[54] * 10.0), 0);
    EXPECT_LT(bands[53], bands[54] - 30.0f);
    EXPECT_LT(bands[55], bands[54] - 30.0f);

    // Fewer samples than the transform: the oldest count as silence.
    SampleHistory history;
    // With room for four, two pushed samples and a request for three give one leading zero. After
    // four more, only 3 to 6 remain, and a request for ten returns those four instead of padding
    // to ten.
    history.reset(4);
    const float pushed[] = { 1, 2, 3, 4, 5, 6 };
    history.push(pushed, 2);
    std::vector<float> out;
    history.latest(3, out);
    EXPECT_EQ(out, (std::vector<float> { 0, 1, 2 }));
    history.push(pushed + 2, 4);
    history.latest(10, out);
    EXPECT_EQ(out, (std::vector<float> { 3, 4, 5, 6 }));
    // Pushes and reads that run across the ring's end.
    SampleHistory ring;
    // Seven samples go into five places: 1, 2, 3, then 3, 4, 5, 6. The two oldest drop out and the
    // order must survive the wrap.
    ring.reset(5);
    ring.push(pushed, 3);
    ring.push(pushed + 2, 4);
    ring.latest(5, out);
    EXPECT_EQ(out, (std::vector<float> { 3, 3, 4, 5, 6 }));
    ring.latest(2, out);
    EXPECT_EQ(out, (std::vector<float> { 5, 6 }));
}

TEST(TelemetrySpectrum, TwoSpectraFromOneTransformMatchTheirOwnTransforms)
{
    // A sine against noise, and a short signal that leaves most of the transform silent.
    juce::Random random(7);
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::vector<float> sine(8192), noise(8192), shortBurst(1000);
    for (size_t i = 0; i < sine.size(); ++i)
    {
        sine[i] = 0.8f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 3000.0 * (double) i / 96000.0);
        noise[i] = random.nextFloat() * 2.0f - 1.0f;
    }
    for (size_t i = 0; i < shortBurst.size(); ++i)
        shortBurst[i] = (float) std::sin((double) i * 0.3);

    // The members are references, so the three vectors must outlive the table.
    struct Case
    {
        const std::vector<float>& first;
        const std::vector<float>& second;
    };
    // Each signal appears once in first place and once in second, so leakage between the two
    // halves of the paired transform shows in either direction.
    const Case cases[] = { { sine, noise }, { noise, shortBurst }, { shortBurst, sine } };
    for (const auto& c : cases)
    {
        SpectrumAnalyser separate, paired;
        float firstAlone[96], secondAlone[96], firstPaired[96], secondPaired[96];
        separate.compute(c.first.data(), (int) c.first.size(), 96000.0, firstAlone);
        separate.compute(c.second.data(), (int) c.second.size(), 96000.0, secondAlone);
        paired.computePair(c.first.data(), (int) c.first.size(), c.second.data(), (int) c.second.size(), 96000.0, firstPaired, secondPaired);
        // Far below a signal's loudest band only rounding noise is left; within 60 dB of it the figures agree.
        const float firstTop = *std::max_element(firstAlone, firstAlone + 96), secondTop = *std::max_element(secondAlone, secondAlone + 96);
        for (int band = 0; band < 96; ++band)
        {
            // The limit follows each signal's own peak: with a loudest band at -2 dB, only bands
            // above -62 dB are compared.
            if (firstAlone[band] > firstTop - 60.0f)
                EXPECT_NEAR(firstPaired[band], firstAlone[band], 0.01f) << band;
            if (secondAlone[band] > secondTop - 60.0f)
                EXPECT_NEAR(secondPaired[band], secondAlone[band], 0.01f) << band;
        }
    }
}

TEST_F(TelemetryHubFixture, TheStereoPictureCorrelatesTheLast300Milliseconds)
{
    hub->subscribe("ins", InsertTelemetryHub::stereo, "");
    struct Case
    {
        float rightGain;
        float amplitude;
        juce::var correlation;
    };
    // Identical channels correlate at +1, sent as 10000, and an inverted right channel at -1.
    // Silence has no energy to divide by, so a void value is expected instead of a number.
    const Case cases[] = { { 1.0f, 0.5f, 10000 }, { -1.0f, 0.5f, -10000 }, { 1.0f, 0.0f, juce::var() } };
    for (const auto& c : cases)
    {
        // Half a second is 24000 samples, more than the 14400 in 300 ms, so nothing of the
        // previous case is left in the window being correlated.
        auto buffer = sine(2, 48000 / 2, 440.0, 48000.0, c.amplitude);
        buffer.applyGain(1, 0, buffer.getNumSamples(), c.rightGain);
        feed(buffer);
        delivered.clear();
        hub->tick(0.0);
        ASSERT_EQ(delivered.size(), 1u);
        const auto stereo = delivered[0].second["stereo"];
        EXPECT_EQ(stereo["correlation1e4"], c.correlation) << c.rightGain << " " << c.amplitude;
        EXPECT_EQ(stereo["points1e4"].size(), 512); // 256 points of two values over the new samples
    }
    delivered.clear();
    // No block was fed since the last tick, so the picture is still sent but its point list must
    // be empty.
    hub->tick(33.0);
    EXPECT_EQ(delivered[0].second["stereo"]["points1e4"].size(), 0); // nothing new: no points
}
