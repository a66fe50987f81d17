// The seven-band EQ measured with rendered sines against the closed forms:
// the cookbook bell and shelf, and the bilinear Butterworth cuts.
#include "BuiltinFixture.h"

#include "plugins/builtin/effects/TarnvelleEQ.h"
#include "tests/support/RequiredPackage.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;

// Every response check takes the same path: a settings list goes to eq(), measuredDb() renders a
// sine through that new instance, and the level in dB is compared with one of the static formulas.
// The formulas use no plug-in code, so an error in the EQ's own design cannot cancel out. Because
// each measurement builds its own EQ, no filter state carries over from one frequency to the next.
struct EqTest : public BuiltinFixture
{
    using Settings = std::vector<std::pair<juce::String, float>>;

    // Sets the parameters before initialise, so the EQ is prepared with them already in place. A
    // parameter that is not listed keeps its default, and several tests rely on that for a band's
    // frequency or type.
    TarnvelleEQ* eq(const Settings& settings, double fs)
    {
        auto* p = create<TarnvelleEQ>("EQ");
        for (auto& [id, v] : settings)
            set(*p, id, v);
        p->initialise({ {}, fs, 512 });
        return p;
    }

    // Gain in dB of the EQ at f, from a rendered sine after it settled.
    double measuredDb(const Settings& settings, double f, double fs)
    {
        auto* p = eq(settings, fs);
        // Half a second is rendered and only its second half is measured: at 48 kHz that is 24,000
        // samples, with the first 12,000 left for the filters to settle.
        const int n = (int) fs / 2;
        auto b = sine(2, n, f, fs, 0.25f);
        run(*p, b, 512, fs);
        // Dividing by the input amplitude of 0.25 makes an EQ that changes nothing read 0 dB.
        return db(amplitudeAt(b, 0, f, fs, n / 2) / 0.25);
    }

    // Cookbook peaking and shelving filters, as written in the cookbook.
    static double bellDb(double f0, double q, double gainDb, double f, double fs)
    {
        // A is the square root of the linear gain, hence 40 and not 20. At f0 the response is A /
        // (1 / A) = A squared: 12 dB gives A = 1.995 and a peak of 3.98.
        const double A = std::pow(10.0, gainDb / 40.0), w0 = 2 * pi * f0 / fs, alpha = std::sin(w0) / (2 * q);
        return db(biquadMagnitude(1 + alpha * A, -2 * std::cos(w0), 1 - alpha * A, 1 + alpha / A, -2 * std::cos(w0),
                                  1 - alpha / A, f, fs));
    }

    static double shelfDb(bool low, double f0, double q, double gainDb, double f, double fs)
    {
        const double A = std::pow(10.0, gainDb / 40.0), w0 = 2 * pi * f0 / fs, alpha = std::sin(w0) / (2 * q);
        // s folds both shelves into one expression: 1 gives the low shelf, and -1 flips the sign
        // of the cosine terms and of the middle coefficients, which gives the high shelf.
        const double c = std::cos(w0), r = 2 * std::sqrt(A) * alpha, s = low ? 1.0 : -1.0;
        return db(biquadMagnitude(A * ((A + 1) - s * (A - 1) * c + r), s * 2 * A * ((A - 1) - s * (A + 1) * c),
                                  A * ((A + 1) - s * (A - 1) * c - r), (A + 1) + s * (A - 1) * c + r,
                                  -s * 2 * ((A - 1) + s * (A + 1) * c), (A + 1) + s * (A - 1) * c - r, f, fs));
    }

    // Order-N Butterworth through the bilinear transform (prewarped at f0).
    static double butterworthDb(bool highPass, int order, double f0, double f, double fs)
    {
        // Both frequencies go through the tangent, which reproduces the frequency warping of the
        // bilinear transform. At f = f0 the ratio is 1 whatever the order, so the result there is
        // -10 log10(2) = -3.01 dB.
        const double ratio = std::tan(pi * f0 / fs) / std::tan(pi * f / fs);
        const double x = highPass ? ratio : 1.0 / ratio;
        return -10.0 * std::log10(1.0 + std::pow(x, 2 * order));
    }
};
} // namespace

TEST_F(EqTest, ANewEqIsTransparent)
{
    for (double fs : { 44100.0, 48000.0 })
    {
        // No settings at all, so this checks the defaults. The tolerance below only leaves room
        // for rounding: 2e-6 on a sample of 0.5 is about 0.00003 dB.
        auto* p = eq({}, fs);
        auto in = noise(2, 8192, 0.5f);
        auto out = in;
        run(*p, out, 512, fs);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 8192; ++i)
                ASSERT_NEAR(out.getSample(ch, i), in.getSample(ch, i), 2e-6f) << fs << " " << i;
    }
}

TEST_F(EqTest, BellsAndShelvesMatchTheCookbook)
{
    for (double fs : { 44100.0, 48000.0 })
    {
        // The bell and shelf frequencies are not set, so these comparisons also pin the defaults
        // of 1 kHz, 200 Hz and 8 kHz. The bands not under test must stay flat, or their gain would
        // add to the reading.
        for (float gain : { 12.0f, -12.0f })
        {
            // Band 3 bell at 1 kHz, Q 2.
            for (double f : { 250.0, 700.0, 1000.0, 1400.0, 4000.0 })
                EXPECT_NEAR(measuredDb({ { "band3Gain", gain }, { "band3Q", 2.0f } }, f, fs), bellDb(1000, 2, gain, f, fs), 0.05)
                    << fs << " bell " << gain << " at " << f;

            // Band 1 low shelf at 200 Hz (Q 0.707); band 5 high shelf at 8 kHz.
            for (double f : { 50.0, 200.0, 800.0 })
                EXPECT_NEAR(measuredDb({ { "band1Gain", gain }, { "band1Q", 0.707f } }, f, fs),
                            shelfDb(true, 200, 0.707, gain, f, fs), 0.05)
                    << fs << " low shelf " << gain << " at " << f;
            // At 44.1 kHz the 16 kHz point is close to Nyquist, where the warping is strong. The
            // formula is evaluated at the same rate, so it contains the same warping.
            for (double f : { 2000.0, 8000.0, 16000.0 })
                EXPECT_NEAR(measuredDb({ { "band5Gain", gain }, { "band5Q", 0.707f } }, f, fs),
                            shelfDb(false, 8000, 0.707, gain, f, fs), 0.05)
                    << fs << " high shelf " << gain << " at " << f;
        }

        // Band 1 as a bell with a Q above the shelves' limit of 2; as a shelf
        // the same Q acts as 2.
        EXPECT_NEAR(measuredDb({ { "band1Type", 1.0f }, { "band1Gain", 12.0f }, { "band1Q", 10.0f } }, 260.0, fs),
                    bellDb(200, 10, 12, 260, fs), 0.05);
        // The reading is taken at 260 Hz because the corner says nothing about Q: at 200 Hz a 12
        // dB shelf reads 6 dB for any Q, just as a bell reads its full gain at its centre.
        EXPECT_NEAR(measuredDb({ { "band1Gain", 12.0f }, { "band1Q", 10.0f } }, 260.0, fs), shelfDb(true, 200, 2, 12, 260, fs), 0.05);
    }
}

TEST_F(EqTest, CutSlopesFollowTheButterworthClosedForm)
{
    const double fs = 48000.0;

    for (int slope = 0; slope < 4; ++slope)
    {
        // The slope parameter is an index from 0 to 3, and each step adds one order, about 6 dB
        // per octave.
        const int order = slope + 1;
        const Settings low { { "band0Enabled", 1 }, { "band0Freq", 1000 }, { "band0Slope", (float) slope } };
        const Settings high { { "band6Enabled", 1 }, { "band6Freq", 3000 }, { "band6Slope", (float) slope } };

        // Every order is 3.01 dB down at its cutoff, so these two lines check the frequency only.
        // The octave points below tell the orders apart.
        EXPECT_NEAR(measuredDb(low, 1000, fs), -3.0103, 0.05) << slope;
        EXPECT_NEAR(measuredDb(high, 3000, fs), -3.0103, 0.05) << slope;

        for (double octaves : { 1.0, 2.0 })
        {
            // One and two octaves into the stop band: 500 and 250 Hz for the low cut, 6 and 12 kHz
            // for the high cut. At 250 Hz the fourth order is about 48.2 dB down.
            const double below = 1000 / std::pow(2.0, octaves), above = 3000 * std::pow(2.0, octaves);
            EXPECT_NEAR(measuredDb(low, below, fs), butterworthDb(true, order, 1000, below, fs), 0.05) << slope << " " << octaves;
            EXPECT_NEAR(measuredDb(high, above, fs), butterworthDb(false, order, 3000, above, fs), 0.05) << slope << " " << octaves;
        }
    }
}

TEST_F(EqTest, TheSecondStageEngagesClearedAndLeavesAgain)
{
    auto* p = eq({ { "band0Enabled", 1 }, { "band0Freq", 500 }, { "band0Slope", 3 } }, 48000.0);
    // The stage must already be active after initialise, before a block has run.
    EXPECT_TRUE(p->isSecondStageActive(0));
    // Loud noise leaves a non-zero state in both stages, which the silence further down would
    // reveal if it survived.
    auto loud = noise(2, 4096, 0.9f);
    run(*p, loud, 512);

    // Out of the path the second stage keeps its state while the main stage
    // rings down to exact zero on silence.
    set(*p, "band0Slope", 1);
    // One second of silence at slope index 1, a second-order cut that needs one stage. The last
    // 512 samples must be exactly zero, or the main stage's tail could be mistaken later for state
    // left in the second stage.
    juce::AudioBuffer<float> zeros(2, 48000);
    zeros.clear();
    run(*p, zeros, 512);
    EXPECT_FALSE(p->isSecondStageActive(0));
    EXPECT_EQ(zeros.getMagnitude(0, 47488, 512), 0.0f);

    // Engaged again, it starts cleared: silence stays exact silence.
    set(*p, "band0Slope", 2);
    // With silent input and a main stage already at zero, the only thing that could produce output
    // is old state in the re-engaged stage. The check therefore starts at the first sample and
    // covers both channels.
    juce::AudioBuffer<float> after(2, 2048);
    after.clear();
    run(*p, after, 512);
    EXPECT_TRUE(p->isSecondStageActive(0));
    EXPECT_EQ(after.getMagnitude(0, 0, 2048), 0.0f);
    EXPECT_EQ(after.getMagnitude(1, 0, 2048), 0.0f);

    // And the third-order cut follows its closed form.
    EXPECT_NEAR(measuredDb({ { "band0Enabled", 1 }, { "band0Freq", 500 }, { "band0Slope", 2 } }, 250, 48000.0),
                butterworthDb(true, 3, 500, 250, 48000.0), 0.05);
}

TEST_F(EqTest, StereoCascadesMatchEachChannelRunAloneForEveryStageCountAndBlockSize)
{
    // Stereo runs every enabled stage of both channels in one pipeline; each
    // channel must come out exactly as the same EQ gives it alone, also when
    // a block is shorter than the cascade is deep.
    struct Case
    {
        // The stage count is bellsOn plus one for a cut at slope 0 or 1 and two at slope 2 or 3: {
        // 5, 3, 1 } makes 5 + 2 + 1 = 8.
        int bellsOn, lowSlope, highSlope; // slopes: -1 off, 2 and 3 give two stages
    };
    const Case cases[] = { { 1, -1, -1 }, { 2, -1, -1 }, { 0, 1, -1 }, { 3, 3, -1 }, { 4, -1, 2 },
                           { 5, 0, -1 },  { 5, 3, 1 },   { 5, 2, 3 },  { 5, 3, 3 } }; // 1 to 9 stages
    for (const auto& c : cases)
        for (const int block : { 1, 3, 8, 512 })
        {
            // The -1 that marks a cut as off only clears its Enabled parameter; the clamp keeps it
            // from being sent as a slope.
            Settings settings { { "band0Enabled", c.lowSlope >= 0 ? 1.0f : 0.0f }, { "band6Enabled", c.highSlope >= 0 ? 1.0f : 0.0f },
                                { "band0Slope", (float) std::max(0, c.lowSlope) },  { "band6Slope", (float) std::max(0, c.highSlope) } };
            for (int b = 1; b <= 5; ++b)
            {
                settings.push_back({ "band" + juce::String(b) + "Enabled", b <= c.bellsOn ? 1.0f : 0.0f });
                // Gives -5, -2, 1, 4 and 7 dB. None is zero and no two are equal, so each enabled
                // band changes the signal in its own way.
                settings.push_back({ "band" + juce::String(b) + "Gain", (float) (3 * b - 8) });
            }
            auto stereo = noise(2, 2000, 0.8f);
            juce::AudioBuffer<float> left(1, 2000), right(1, 2000);
            // The channels must be copied out first, because run() overwrites the stereo buffer in
            // place.
            left.copyFrom(0, 0, stereo, 0, 0, 2000);
            right.copyFrom(0, 0, stereo, 1, 0, 2000);
            run(*eq(settings, 48000.0), stereo, block);
            run(*eq(settings, 48000.0), left, block);
            run(*eq(settings, 48000.0), right, block);
            for (int i = 0; i < 2000; ++i)
            {
                // Exact equality means the stereo path has to round just as the mono path does; a
                // reordering that is only mathematically equivalent can fail here.
                ASSERT_EQ(stereo.getSample(0, i), left.getSample(0, i)) << c.bellsOn << " " << block << " at " << i;
                ASSERT_EQ(stereo.getSample(1, i), right.getSample(0, i)) << c.bellsOn << " " << block << " at " << i;
            }
        }
}

TEST_F(EqTest, TheNotchNullsItsFrequency)
{
    // Slope index 3 is set on purpose: in notch mode it must have no effect. A fourth-order high
    // cut at 2 kHz would take about 70 dB off the 12 kHz point, which is expected to stay flat.
    const Settings notch { { "band6Enabled", 1 }, { "band6Type", 1 }, { "band6Freq", 2000 }, { "band6NotchQ", 2 },
                           { "band6Slope", 3 } };
    EXPECT_LT(measuredDb(notch, 2000, 48000.0), -60.0);
    EXPECT_NEAR(measuredDb(notch, 200, 48000.0), 0.0, 0.05);
    EXPECT_NEAR(measuredDb(notch, 12000, 48000.0), 0.0, 0.1);
}

TEST_F(EqTest, UnchangedParametersWriteNoCoefficientsAndPhaseInvertNegates)
{
    auto* p = eq({}, 48000.0);
    auto b = noise(2, 2048, 0.5f);
    run(*p, b, 512);
    // The count is read after a first run, so that writes made while starting up are not counted
    // as changes.
    const int writes = p->getNumCoefficientWrites();
    run(*p, b, 512);
    EXPECT_EQ(p->getNumCoefficientWrites(), writes);

    set(*p, "band2Gain", 3.0f);
    run(*p, b, 512);
    // One changed band counts as one write over the whole run of four blocks: the other bands are
    // not redesigned, and the changed one is not written again in later blocks.
    EXPECT_EQ(p->getNumCoefficientWrites(), writes + 1);

    // With the five middle bands off, no filter rounds the samples, so the inversion can be
    // compared for exact equality.
    auto* inverted = eq({ { "phaseInvert", 1 }, { "band1Enabled", 0 }, { "band2Enabled", 0 }, { "band3Enabled", 0 },
                          { "band4Enabled", 0 }, { "band5Enabled", 0 } },
                        48000.0);
    auto in = noise(2, 1024, 0.5f);
    auto out = in;
    run(*inverted, out, 512);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(out.getSample(1, i), -in.getSample(1, i));
}

TEST_F(EqTest, SoxAgreesOnTheBell)
{
    TARNVELLE_REQUIRE_PACKAGE(tarnvelle::test::hasProgram("sox"), "sox", "sox is not installed");

    const double fs = 48000.0;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    for (double f : { 500.0, 1000.0, 2000.0 })
    {
        auto in = writeWav("sine" + juce::String((int) f), fs, 1, 24000, [&](int, int i) { return 0.25f * (float) std::sin(2 * pi * f * i / fs); });
        auto out = temp / ("sox" + juce::String((int) f) + ".wav");
        juce::ChildProcess sox;
        // "2q" gives sox the width as a Q of 2, matching band3Q. The boosted 1 kHz sine peaks at
        // 0.25 x 3.98 = 0.995, just below full scale, so it is not clipped.
        ASSERT_TRUE(sox.start(juce::StringArray { "sox", in.getFullPathName(), "-b", "32", "-e", "floating-point",
                                                  out.getFullPathName(), "equalizer", "1000", "2q", "12" }));
        sox.waitForProcessToFinish(30000);
        std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(out));
        ASSERT_NE(reader, nullptr);
        juce::AudioBuffer<float> b(1, (int) reader->lengthInSamples);
        reader->read(&b, 0, b.getNumSamples(), 0, true, false);
        const double soxDb = db(amplitudeAt(b, 0, f, fs, 12000) / 0.25);
        EXPECT_NEAR(measuredDb({ { "band3Gain", 12.0f }, { "band3Q", 2.0f } }, f, fs), soxDb, 0.05) << f;
    }
}

TEST_F(EqTest, LowRatesKeepEveryDesignBelowNyquist)
{
    // Nyquist is 11,025 and 16,000 Hz here, both below the 20 kHz requested for every band. Used
    // unchanged, that frequency would make tan(pi f0 / fs) negative and the design meaningless.
    for (double fs : { 22050.0, 32000.0 })
    {
        Settings highest;
        for (int b = 0; b < 7; ++b)
        {
            highest.push_back({ "band" + juce::String(b) + "Enabled", 1 });
            highest.push_back({ "band" + juce::String(b) + "Freq", 20000 });
            highest.push_back({ "band" + juce::String(b) + "Q", 18 });
        }
        for (int b = 1; b < 6; ++b)
            highest.push_back({ "band" + juce::String(b) + "Gain", 6 });
        highest.push_back({ "band0Slope", 3 });
        highest.push_back({ "band6Slope", 3 });

        auto* p = eq(highest, fs);
        // Ten seconds give a slowly growing instability time to show.
        auto b = noise(2, (int) fs * 10, 0.5f);
        run(*p, b, 512, fs);
        float peak = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
            {
                ASSERT_TRUE(std::isfinite(b.getSample(ch, i))) << fs;
                peak = std::max(peak, std::abs(b.getSample(ch, i)));
            }
        // Five bands at 6 dB add up to at most 30 dB, a factor of 31.6. With the noise level of
        // 0.5 and a margin of 4, the limit is about 63.
        EXPECT_LT(peak, 0.5f * std::pow(10.0f, 5 * 6 / 20.0f) * 4) << fs;
    }
}

// The plug-in window draws the EQ's curve from the same designs; the page
// tests compare that curve with the response recorded in this fixture, and
// this test holds the fixture to what the EQ really renders. With
// TARNVELLE_WRITE_EQ_RESPONSE=1 it records the fixture again instead.
TEST_F(EqTest, TheWindowsResponseFixtureIsWhatTheEqRenders)
{
    const juce::File file(juce::String(TARNVELLE_PAGE_FIXTURES) + "/eqResponse.json");
    auto fixture = juce::JSON::parse(file.loadFileAsString());
    ASSERT_TRUE(fixture.isObject()) << file.getFullPathName();
    const double fs = (double) fixture["sampleRate"];
    const bool record = juce::SystemStats::getEnvironmentVariable("TARNVELLE_WRITE_EQ_RESPONSE", "") == "1";
    auto* cases = fixture["cases"].getArray();
    ASSERT_NE(cases, nullptr);
    for (auto& c : *cases)
    {
        Settings settings;
        for (auto& property : c["settings"].getDynamicObject()->getProperties())
            settings.push_back({ property.name.toString(), (float) (double) property.value });
        juce::Array<juce::var> measured;
        // Rounding to 0.001 dB keeps the recorded file readable and adds at most 0.0005 dB of
        // error per value, far below the 0.02 dB tolerance.
        for (auto& f : *c["frequencies"].getArray())
            measured.add(std::round(measuredDb(settings, (double) f, fs) * 1000.0) / 1000.0);
        if (record)
        {
            // The object belongs to the parsed fixture, so this changes the tree that is written
            // back at the end. The comparison is skipped, so a new case can be recorded before it
            // has any "db" values.
            c.getDynamicObject()->setProperty("db", measured);
            continue;
        }
        auto* expected = c["db"].getArray();
        ASSERT_NE(expected, nullptr) << c["name"].toString();
        // The sizes must match before the loop, which indexes the expected values by the measured
        // count.
        ASSERT_EQ(expected->size(), measured.size()) << c["name"].toString();
        for (int i = 0; i < measured.size(); ++i)
            EXPECT_NEAR((double) measured[i], (double) (*expected)[i], 0.02) << c["name"].toString() << " at " << (double) c["frequencies"][i];
    }
    // The file is replaced once, after every case has been measured, so a failed assertion on the
    // way leaves the old fixture in place.
    if (record)
        ASSERT_TRUE(file.replaceWithText(juce::JSON::toString(fixture, false) + "\n"));
}
