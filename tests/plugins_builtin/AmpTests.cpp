// The guitar and bass amps: oversampling and latency by rate, dry
// alignment (alone and against a dry track in a render), master and mix,
// the gate, model-change fades, and the tone designs against the analog
// tone stack and the cookbook shelves written out here.
#include "BuiltinFixture.h"

#include "audioengine/model/WaveAudioClip.h"
#include "audioengine/plugins/PluginList.h"
#include "plugins/builtin/amp/AmpProcessor.h"
#include "plugins/builtin/amp/TarnvelleAmpPlugin.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;

struct AmpTest : public BuiltinFixture
{
    // Creates one amp of the given type, applies the settings and only then initialises it, so the
    // plugin is prepared with them already in place. Rate and block size are fixed at that call,
    // which is why tests that vary the rate build a new amp for each case. Returns null when
    // creation fails.
    TarnvelleAmpPlugin* amp(const char* type, std::initializer_list<std::pair<const char*, float>> settings,
                            double fs = 48000.0, int block = 512)
    {
        auto* p = create<TarnvelleAmpPlugin>(type);
        if (p == nullptr)
            return nullptr;
        for (auto& s : settings)
            set(*p, s.first, s.second);
        p->initialise({ {}, fs, block });
        return p;
    }

    // Processes samples start to start + n of the buffer in place, with no MIDI. The time range is
    // a fixed placeholder that does not follow start or n.
    static void feed(audioengine::Plugin& p, juce::AudioBuffer<float>& b, int start, int n)
    {
        audioengine::MidiMessageArray midi(4);
        p.applyToBuffer({ &b, juce::AudioChannelSet::stereo(), start, n, midi, range(0, 0.001), false, false });
    }
};
} // namespace

TEST_F(AmpTest, OversamplingFactorAndLatencyFollowTheRate)
{
    // A host rate and the oversampling factor expected for it. The factors above 1 bring 22.05 to
    // 96 kHz up to 176.4 or 192 kHz, e.g. 22050 x 8 = 176400, while 8 kHz gets 16 and so reaches
    // 128 kHz.
    struct Case
    {
        double fs;
        int factor;
    };
    for (auto c : { Case { 8000, 16 }, Case { 22050, 8 }, Case { 44100, 4 }, Case { 48000, 4 }, Case { 88200, 2 },
                    Case { 96000, 2 }, Case { 176400, 1 }, Case { 192000, 1 } })
    {
        for (auto type : { "GUITAR_AMP", "BASS_AMP" })
        {
            auto* p = amp(type, {}, c.fs);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->getOversamplingFactor(), c.factor) << c.fs;
            if (c.factor == 1)
                EXPECT_EQ(p->getLatencySamples(), 0) << c.fs;
            else
                EXPECT_GT(p->getLatencySamples(), 0) << c.fs;
            // The seconds are counted at the host rate, not the oversampled one.
            EXPECT_DOUBLE_EQ(p->getLatencySeconds(), p->getLatencySamples() / c.fs);
        }
    }
}

TEST_F(AmpTest, MixZeroIsTheInputDelayedByTheLatency)
{
    for (auto type : { "GUITAR_AMP", "BASS_AMP" })
    {
        for (int channels : { 1, 2 })
        {
            auto* p = amp(type, { { "mix", 0 } });
            ASSERT_NE(p, nullptr);
            const int latency = p->getLatencySamples();
            auto in = noise(channels, 3000, 0.8f);
            // Processing overwrites the buffer, so the input is kept apart for the comparison.
            auto b = in;
            run(*p, b, 100);
            // Compared for exact equality: the dry path may delay the samples but not scale or
            // filter them, and the first latency samples must be true zeros.
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < b.getNumSamples(); ++i)
                    ASSERT_EQ(b.getSample(ch, i), i >= latency ? in.getSample(ch, i - latency) : 0.0f)
                        << type << " " << channels << " channels at " << i;
        }
    }
}

TEST_F(AmpTest, TheEngineAlignsTheAmpWithADryTrack)
{
    // The impulse sits in the middle of a 0.1 s clip, leaving room on both sides for a shifted
    // copy to show up.
    auto impulse = writeWav("impulse", 48000, 2, 4800, [](int, int i) { return i == 2400 ? 1.0f : 0.0f; });
    auto& e = newEdit();
    for (int t = 0; t < 2; ++t)
    {
        auto track = e.insertNewAudioTrack(audioengine::TrackInsertPoint::atEnd(), nullptr);
        track->insertWaveClip("i", impulse, { range(0.0, 0.1), {} });
        // Only the first track gets the amp. With mix at 0 it adds nothing but its latency, which
        // the engine has to make up for on the other track.
        if (t == 0)
        {
            auto state = audioengine::Plugin::create("GUITAR_AMP");
            state.setProperty("mix", 0.0, nullptr);
            track->getPluginList().insertPlugin(state, 0);
        }
    }

    auto r = renderEdit(paramsFor(e, 0.0, 0.2, 48000));
    ASSERT_TRUE(r.error.isEmpty()) << r.error;
    float peak = 0.0f;
    double total = 0.0;
    for (float x : r.left)
    {
        peak = std::max(peak, std::abs(x));
        total += std::abs(x);
    }
    // Both impulses on one sample add up to 2. Out of line by even one sample, the peak would be 1
    // while the total stayed 2, so it is the peak that proves the alignment; the total shows that
    // nothing else sounded.
    EXPECT_NEAR(peak, 2.0f, 1e-6f);
    EXPECT_NEAR(total, 2.0, 1e-5);
}

TEST_F(AmpTest, MasterScalesOnlyTheProcessedPath)
{
    for (auto type : { "GUITAR_AMP", "BASS_AMP" })
    {
        // Each master value gets a fresh amp and the same sine, with the gate off, so that master
        // is the only difference between the renders.
        auto render = [&](float master)
        {
            auto* p = amp(type, { { "master", master }, { "gateEnabled", 0 } });
            auto b = sine(2, 4800, 220.0, 48000.0, 0.3f);
            run(*p, b, 256);
            return b;
        };

        auto unity = render(50), quarter = render(25), off = render(0), full = render(100);
        // -12.0412 dB is a factor of 0.25, so the gain follows the square of the control: (25 /
        // 50)^2 = 0.25, and 100 against 50 gives the inverse, 4.
        const double expected = std::pow(10.0, -12.0412 / 20.0);
        for (int i = 100; i < 4800; i += 37)
        {
            const float u = unity.getSample(0, i);
            // Near a zero crossing the ratio would be mostly rounding error.
            if (std::abs(u) < 1e-3f)
                continue;
            EXPECT_NEAR(quarter.getSample(0, i) / u, expected, 1e-4) << type << " " << i;
            EXPECT_NEAR(full.getSample(0, i) / u, 1.0 / expected, 1e-3) << type << " " << i;
        }
        for (int i = 0; i < 4800; ++i)
            ASSERT_EQ(off.getSample(0, i), 0.0f) << type << " " << i;
    }
}

TEST_F(AmpTest, AModelChangeFadesOutWaitsForTheSubBlockAndFadesIn)
{
    // 48 kHz: 240-sample fades. The change is read at sample 4800, a
    // multiple of 32; the fade-out ends on sample 5039, silence lasts to
    // 5056, then the new model fades in.
    auto steady = noise(2, 8000, 0.3f, 9);
    auto* reference = amp("GUITAR_AMP", { { "gateEnabled", 0 } });
    auto* changed = amp("GUITAR_AMP", { { "gateEnabled", 0 } });
    ASSERT_NE(changed, nullptr);
    auto a = steady, b = steady;
    run(*reference, a, 480);
    for (int start = 0; start < 8000; start += 480)
    {
        // 4800 is the start of a block, so the change falls between two calls.
        if (start == 4800)
            set(*changed, "ampModel", 3);
        feed(*changed, b, start, 480);
    }

    // Up to the change both amps must agree to the bit, or the reference could not stand in for
    // the old model below.
    for (int i = 0; i < 4800; ++i)
        ASSERT_EQ(b.getSample(0, i), a.getSample(0, i)) << i;
    // The fade value is already 239/240 on the first sample and 1/240 at k = 238. The 240th
    // sample, 5039, is zero and belongs to the next loop.
    for (int k = 0; k < 239; ++k)
        ASSERT_NEAR(b.getSample(0, 4800 + k), a.getSample(0, 4800 + k) * (1.0 - (k + 1) / 240.0), 1e-6) << k;
    // 5056 is 158 x 32, the first sub-block boundary after the fade-out has ended.
    for (int i = 5039; i < 5056; ++i)
        ASSERT_NEAR(b.getSample(0, i), 0.0f, 1e-9f) << i;

    float later = 0.0f;
    for (int k = 0; k < 240; ++k)
    {
        // Fading in: never more than the fade value times the loudest output.
        ASSERT_LE(std::abs(b.getSample(0, 5056 + k)), (k + 1) / 240.0 * 4.0 + 1e-6) << k;
        // Samples 5296 to 5535, after the fade-in. Silence would pass the bound above too, so this
        // shows that the new model really sounds.
        later = std::max(later, std::abs(b.getSample(0, 5056 + 240 + k)));
    }
    EXPECT_GT(later, 0.01f);
    EXPECT_EQ(changed->getProcessor().currentModel, 3);
}

TEST_F(AmpTest, TheGateHoldsQuietInputDownAndClosesFiftyMillisecondsAfterItFalls)
{
    // With blocks of one sample the gate's state can be read after every single sample.
    auto* p = amp("GUITAR_AMP", { { "gateThreshold", -40 } }, 48000.0, 1);
    ASSERT_NE(p, nullptr);
    const auto& state = p->getProcessor();
    // Freshly prepared: closed, at -80 dB.
    EXPECT_FALSE(state.gateOpen);
    EXPECT_DOUBLE_EQ(state.gateGain, 0.0001);

    juce::AudioBuffer<float> b(2, 1);
    // Writes the level again on each call, because the previous output has replaced it in the
    // buffer.
    auto step = [&](float level)
    {
        b.setSample(0, 0, level);
        b.setSample(1, 0, level);
        feed(*p, b, 0, 1);
    };

    step(0.5f);   // -6 dB: opens, rising with the 0.5 ms attack
    EXPECT_TRUE(state.gateOpen);
    // 0.5 ms at 48 kHz is 24 samples, so one step covers about 4.1 % of the way to full gain and
    // the first sample leaves the gain near 0.041.
    const double attack = 1.0 - std::exp(-1.0 / 24.0);
    EXPECT_NEAR(state.gateGain, 0.0001 + (1.0 - 0.0001) * attack, 1e-12);
    for (int i = 0; i < 4800; ++i)
        step(0.5f);

    // -43 dB is under the threshold but not 6 dB under it: the gate stays open.
    for (int i = 0; i < 4800; ++i)
        step(0.007f);
    EXPECT_TRUE(state.gateOpen);

    // -50 dB: open for 2,399 samples, closed on the 2,400th.
    for (int i = 0; i < 2399; ++i)
        step(0.00316f);
    EXPECT_TRUE(state.gateOpen);
    // 2,400 samples are 50 ms at 48 kHz, counted from the first sample below -46 dB, that is 6 dB
    // under the threshold.
    step(0.00316f);
    EXPECT_FALSE(state.gateOpen);

    // Three seconds for the gain to come down again. It has to settle at the -80 dB floor it
    // started from, not run on towards zero.
    for (int i = 0; i < 144000; ++i)
        step(0.00316f);
    EXPECT_NEAR(20.0 * std::log10(state.gateGain), -80.0, 0.1);
}

namespace
{
// The tone stack's analog transfer function at s, from the coefficients the
// processor designs its filter from.
std::complex<double> toneStackResponse(const tarnvelle::amp::ToneStackParts& k, double bass, double mid, double treble,
                                       std::complex<double> s)
{
    // There is no constant term in the numerator, so the stack passes nothing at s = 0.
    const auto [b1, b2, b3, a1, a2, a3] = tarnvelle::amp::toneStackAnalog(k, bass, mid, treble);
    return (b1 * s + b2 * s * s + b3 * s * s * s) / (1.0 + a1 * s + a2 * s * s + a3 * s * s * s);
}
} // namespace

TEST_F(AmpTest, TheGuitarToneStackMatchesItsAnalogResponse)
{
    const double F = 192000.0;
    for (int model : { 0, 1 })   // component sets 0 and 1
    {
        for (double control : { 0.0, 50.0, 100.0 })
        {
            // The processor is used without a plugin around it, so the rates, model and ramps that
            // the design reads are set by hand.
            tarnvelle::amp::Processor p(tarnvelle::amp::guitar);
            p.sampleRate = 48000.0;
            p.oversampledRate = F;
            p.currentModel = model;
            for (auto r : { tarnvelle::amp::Processor::bassRamp, tarnvelle::amp::Processor::midRamp,
                            tarnvelle::amp::Processor::trebleRamp, tarnvelle::amp::Processor::presenceRamp })
                p.ramps[r].jump(control);
            p.designModel();
            p.designTone();

            const auto& parts = tarnvelle::amp::toneStackParts(model == 0 ? 0 : 1);
            // Steps of a factor 1.25 give 24 frequencies, about three per octave.
            for (double f = 50.0; f <= 10000.0; f *= 1.25)
            {
                const double w = 2.0 * pi * f / F;
                // This is a delay of one sample, z^-1 in the usual notation, so the coefficients
                // below go with rising powers of it.
                const std::complex<double> z = std::polar(1.0, -w);
                const auto& k = p.toneStack;
                const auto digital = (k.b[0] + k.b[1] * z + k.b[2] * z * z + k.b[3] * z * z * z)
                                     / (1.0 + k.a[1] * z + k.a[2] * z * z + k.a[3] * z * z * z);
                // The bilinear transform bends the frequency axis: a digital 10 kHz at F = 192 kHz
                // corresponds to about 10,090 Hz in the analog circuit. Taking the analog response
                // at the bent frequency leaves only errors in the coefficients to be seen.
                const auto analog = toneStackResponse(parts, control, control, control, { 0.0, 2.0 * F * std::tan(w / 2.0) });
                EXPECT_NEAR(db(std::abs(digital)), db(std::abs(analog)), 0.01) << model << " " << control << " at " << f;
            }
        }
    }
}

TEST_F(AmpTest, ControlsAtFiftyLeaveTheBassEqualiserAndPresenceFlat)
{
    for (auto kind : { tarnvelle::amp::guitar, tarnvelle::amp::bass })
    {
        tarnvelle::amp::Processor p(kind);
        // Both rates are equal, so the magnitudes below can be worked out at 48 kHz whichever of
        // the two a section is designed for.
        p.sampleRate = p.oversampledRate = 48000.0;
        for (int r = tarnvelle::amp::Processor::bassRamp; r <= tarnvelle::amp::Processor::presenceRamp; ++r)
            p.ramps[r].jump(50.0);
        p.designTone();

        // Presence is checked for both kinds of amp, the three equaliser sections only for the
        // bass.
        std::vector<const tarnvelle::amp::Section*> sections { &p.presence };
        if (kind == tarnvelle::amp::bass)
            sections.insert(sections.end(), { &p.bassLow, &p.bassMid, &p.bassHigh });
        for (auto* s : sections)
            for (double f : { 30.0, 80.0, 500.0, 3000.0, 5000.0, 15000.0 })
                EXPECT_NEAR(biquadMagnitude(s->b0, s->b1, s->b2, 1.0, s->a1, s->a2, f, 48000.0), 1.0, 1e-9) << f;
    }
}

TEST_F(AmpTest, ToneValuesOutsideTheRangeActAsTheNearestEnd)
{
    // Designs a guitar tone stack with all tone controls at one value and returns a copy, since
    // the processor ends with the call.
    auto stackAt = [](double value)
    {
        tarnvelle::amp::Processor p(tarnvelle::amp::guitar);
        p.sampleRate = 48000.0;
        p.oversampledRate = 192000.0;
        for (int r = tarnvelle::amp::Processor::bassRamp; r <= tarnvelle::amp::Processor::presenceRamp; ++r)
            p.ramps[r].jump(value);
        p.designModel();
        p.designTone();
        return p.toneStack;
    };
    auto over = stackAt(150.0), top = stackAt(100.0), under = stackAt(-10.0), bottom = stackAt(0.0);
    // Exact equality is fair here: a control limited to its range before the design goes through
    // the same arithmetic as the end value.
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(over.b[i], top.b[i]);
        EXPECT_EQ(over.a[i], top.a[i]);
        EXPECT_EQ(under.b[i], bottom.b[i]);
        EXPECT_EQ(under.a[i], bottom.a[i]);
    }
    // Comparing addresses shows that an index out of range yields the very same table entry as the
    // nearest valid one: 9 acts as 3, and -4 as 0.
    EXPECT_EQ(&tarnvelle::amp::modelSpec(tarnvelle::amp::bass, 9), &tarnvelle::amp::modelSpec(tarnvelle::amp::bass, 3));
    EXPECT_EQ(&tarnvelle::amp::cabSpec(tarnvelle::amp::guitar, -4), &tarnvelle::amp::cabSpec(tarnvelle::amp::guitar, 0));
}
