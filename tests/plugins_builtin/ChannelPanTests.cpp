// The panning stage of stereo tracks: the law, its depth, the mute fade, and
// renders that apply a settled pan themselves.
#include "BuiltinFixture.h"

#include "plugins/builtin/effects/TarnvelleChannelPan.h"

#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "audioengine/render/RenderWorkerPool.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
struct ChannelPanTest : public BuiltinFixture
{
    TarnvelleChannelPan* pan(int blockSize = 64)
    {
        return createInitialised<TarnvelleChannelPan>("channelpan", 48000.0, blockSize);
    }

    static juce::AudioBuffer<float> constant(int channels, int n, float left, float right)
    {
        juce::AudioBuffer<float> b(channels, n);
        for (int i = 0; i < n; ++i)
        {
            b.setSample(0, i, left);
            if (channels > 1)
                b.setSample(1, i, right);
        }
        return b;
    }
};
} // namespace

TEST_F(ChannelPanTest, CentredChannelsAtMinusThreeGiveTheirSumTimesCosQuarterPi)
{
    auto* p = pan();
    set(*p, "panL", 0.0f);
    set(*p, "panR", 0.0f);
    p->initialise({ {}, 48000.0, 64 });
    auto b = constant(2, 64, 0.3f, 0.5f);
    run(*p, b, 64);
    EXPECT_NEAR(b.getSample(0, 10), 0.70710677f * 0.8f, 1e-6f);
    EXPECT_NEAR(b.getSample(1, 63), 0.70710677f * 0.8f, 1e-6f);
}

TEST_F(ChannelPanTest, DepthPowersTheLawAndIsLimitedToItsRange)
{
    // Closed form: a channel at pan p reaches the left with cos((p+1)pi/4)^k
    // and the right with sin((p+1)pi/4)^k, k = -depth/3 (limited to 2.5..6 dB).
    struct Case
    {
        float depth, pan;
        double exponent;
    };

    for (auto c : { Case { -4.5f, 0.0f, 1.5 }, Case { -6.0f, 0.0f, 2.0 }, Case { -2.5f, 0.0f, 2.5 / 3.0 },
                    Case { -4.5f, 0.5f, 1.5 }, Case { -7.0f, 0.0f, 2.0 }, Case { -2.0f, -0.3f, 2.5 / 3.0 } })
    {
        auto g = TarnvelleChannelPan::channelPanGains(c.pan, 1.0f, c.depth);
        const double angle = (c.pan + 1.0) * juce::MathConstants<double>::pi / 4.0;
        EXPECT_NEAR(g[0], std::pow(std::cos(angle), c.exponent), 1e-6) << c.depth;
        EXPECT_NEAR(g[1], std::pow(std::sin(angle), c.exponent), 1e-6) << c.depth;
    }

    // The parameter itself stays within -6..-2.5.
    auto* p = pan();
    set(*p, "depth", -7.0f);
    EXPECT_EQ(p->lookUpParamValue("depth"), -6.0f);
}

TEST_F(ChannelPanTest, DefaultsPassStereoUnchangedToTheBit)
{
    // Hard right must not leak a trace of the right channel into the left
    // (cos(pi/2) in floats is about -4.37e-8, enough to move a sample).
    auto* p = pan();
    auto b = constant(2, 64, 0.25f, 1.0f);
    run(*p, b, 64);
    EXPECT_EQ(b.getSample(0, 5), 0.25f);
    EXPECT_EQ(b.getSample(1, 5), 1.0f);
    EXPECT_EQ(TarnvelleChannelPan::channelPanGains(-1.0f, 1.0f, -3.0f), (std::array<float, 4> { 1.0f, 0.0f, 0.0f, 1.0f }));
}

TEST_F(ChannelPanTest, AMuteWhilePlayingFadesOverOneBlockThenClears)
{
    auto* p = pan(64);
    auto b = constant(2, 64, 1.0f, 1.0f);
    run(*p, b, 64, 48000.0, true);
    set(*p, "trackMute", 1.0f);

    auto fade = constant(2, 64, 1.0f, 1.0f);
    run(*p, fade, 64, 48000.0, true);
    for (int k = 0; k < 64; ++k)
        EXPECT_NEAR(fade.getSample(1, k), 1.0f - k / 64.0f, 1e-6f) << k;
    EXPECT_NEAR(fade.getSample(0, 63), 1.0f / 64.0f, 1e-6f);

    auto silent = constant(2, 64, 1.0f, 1.0f);
    run(*p, silent, 64, 48000.0, true);
    EXPECT_EQ(silent.getMagnitude(0, 64), 0.0f);

    // A mute already on at the first block is silent at once.
    p->initialise({ {}, 48000.0, 64 });
    auto first = constant(2, 64, 1.0f, 1.0f);
    run(*p, first, 64, 48000.0, true);
    EXPECT_EQ(first.getMagnitude(0, 64), 0.0f);
}

TEST_F(ChannelPanTest, MonoIsNeverPannedButIsMuted)
{
    auto* p = pan(32);
    set(*p, "panL", 0.0f);
    p->initialise({ {}, 48000.0, 32 });
    auto mono = constant(1, 32, 0.5f, 0.0f);
    run(*p, mono, 32);
    EXPECT_EQ(mono.getSample(0, 31), 0.5f);

    set(*p, "trackMute", 1.0f);
    auto fading = constant(1, 32, 0.5f, 0.0f);
    run(*p, fading, 32);
    EXPECT_NEAR(fading.getSample(0, 31), 0.5f / 32.0f, 1e-7f);
    auto cleared = constant(1, 32, 0.5f, 0.0f);
    run(*p, cleared, 32);
    EXPECT_EQ(cleared.getMagnitude(0, 32), 0.0f);
}

TEST_F(ChannelPanTest, PanChangesGlideOverTwentyMilliseconds)
{
    auto* p = pan(960);
    auto b = constant(2, 960, 1.0f, 0.0f);
    run(*p, b, 960);
    set(*p, "panL", 1.0f);   // left input moves hard right
    auto glide = constant(2, 1920, 1.0f, 0.0f);
    run(*p, glide, 960);
    // 20 ms at 48 kHz is 960 samples: halfway after 480.
    EXPECT_NEAR(glide.getSample(0, 479), 0.5f, 0.01f);
    EXPECT_NEAR(glide.getSample(1, 959), 1.0f, 1e-6f);
    EXPECT_NEAR(glide.getSample(0, 1500), 0.0f, 1e-6f);
}

TEST_F(ChannelPanTest, ARenderThatMixesThePanItselfGivesThePansSamples)
{
    // A render applies a settled pan in one pass with the track's read and
    // sum, on one thread and sliced on several. Tracks behind an extra
    // plug-in (which does nothing) go through the chain instead, calling the
    // pan: every way gives the same samples, bit for bit. A pan that is off
    // passes the track by; a muted one the render leaves to the chain (on
    // several threads its session then goes track by track).
    struct Track
    {
        float volumeDb, balance, panL, panR, depth;
        bool muted, off;
    };
    const std::vector<Track> tracks {
        { 0.0f, 0.0f, -1.0f, 1.0f, -3.0f, false, false }, // the defaults
        { -4.5f, 0.0f, -0.3f, 0.6f, -3.0f, false, false },
        { 2.0f, 0.25f, 0.0f, 0.0f, -4.5f, false, false },
        { -1.0f, 0.0f, 1.0f, -1.0f, -6.0f, false, false },
        { -2.0f, -0.5f, 0.5f, 0.5f, -3.0f, false, true },
    };
    constexpr double rate = 44100.0, seconds = 4.0;

    auto render = [&](const std::vector<Track>& session, bool throughTheChain, int threads) {
        auto& e = newEdit();
        int index = 0;
        for (const auto& t : session)
        {
            auto track = addTrack(e);
            const auto file = writeWav("noise" + juce::String(index), rate, 2, (int) (seconds * rate), [index](int ch, int i) {
                return 0.4f * (float) std::sin(0.001 * (i + 1) * (index + 2 + ch)) + 0.01f * (float) ((i * 31 + ch * 17 + index) % 97);
            });
            track->insertWaveClip("noise", file, { range(0.0, seconds), {} });
            track->getVolumePlugin()->setVolumeDb(t.volumeDb);
            track->getVolumePlugin()->setPan(t.balance);
            auto pan = track->getPluginList().insertPlugin(audioengine::Plugin::create("channelpan"), -1);
            set(*pan, "panL", t.panL);
            set(*pan, "panR", t.panR);
            set(*pan, "depth", t.depth);
            set(*pan, "trackMute", t.muted ? 1.0f : 0.0f);
            pan->setEnabled(! t.off);
            if (throughTheChain)
                track->getPluginList().insertPlugin(audioengine::Plugin::create(audioengine::test::TestGainPlugin::xmlTypeName), -1);
            ++index;
        }
        engine.getRenderWorkerPool().setThreadCount(threads);
        auto p = paramsFor(e, 0.0, seconds, rate);
        p.allowMultipleThreads = threads > 1;
        return renderEdit(p);
    };

    auto withAMutedOne = tracks;
    withAMutedOne.push_back({ 0.0f, 0.0f, 0.2f, 0.4f, -3.0f, true, false });
    const std::vector<Track>* sessions[] = { &tracks, &withAMutedOne };
    for (const auto* session : sessions)
    {
        const auto chain = render(*session, true, 1);
        ASSERT_TRUE(chain.error.isEmpty()) << chain.error;
        ASSERT_GT(*std::max_element(chain.left.begin(), chain.left.end()), 0.1f);
        for (const int threads : { 1, 4 })
        {
            const auto mixed = render(*session, false, threads);
            ASSERT_TRUE(mixed.error.isEmpty()) << mixed.error;
            ASSERT_EQ(mixed.left.size(), chain.left.size());
            EXPECT_TRUE(mixed.left == chain.left && mixed.right == chain.right) << session->size() << " tracks, " << threads << " thread(s)";
            const auto chainOnThreads = render(*session, true, threads);
            EXPECT_TRUE(chainOnThreads.left == chain.left && chainOnThreads.right == chain.right) << threads << " thread(s)";
        }
    }
}

TEST_F(ChannelPanTest, ARenderFollowsThePanAndTheFaderOnceTheyHaveMovedAndSettled)
{
    // The pan and the fader move by automation during the first second and
    // hold after it: the render's one-pass mix must take the settled values
    // they reach, not those it worked out while they stood at the start.
    constexpr double rate = 48000.0, seconds = 2.0;
    auto& e = newEdit();
    auto track = addTrack(e);
    const auto file = writeWav("constant", rate, 2, (int) (seconds * rate), [](int ch, int) { return ch == 0 ? 0.5f : 0.25f; });
    track->insertWaveClip("constant", file, { range(0.0, seconds), {} });
    auto pan = track->getPluginList().insertPlugin(audioengine::Plugin::create("channelpan"), -1);
    auto* channelPan = dynamic_cast<TarnvelleChannelPan*>(pan.get());
    ASSERT_NE(channelPan, nullptr);

    auto& fader = track->getVolumePlugin()->volParam->getCurve();
    const auto fullPosition = audioengine::decibelsToVolumeFaderPosition(0.0f), lowPosition = audioengine::decibelsToVolumeFaderPosition(-12.0f);
    fader.addPoint(audioengine::TimePosition::fromSeconds(0.0), fullPosition, 0.0f, nullptr);
    fader.addPoint(audioengine::TimePosition::fromSeconds(1.0), lowPosition, 0.0f, nullptr);
    auto& panLeft = channelPan->panL->getCurve();
    panLeft.addPoint(audioengine::TimePosition::fromSeconds(0.0), -1.0f, 0.0f, nullptr);
    panLeft.addPoint(audioengine::TimePosition::fromSeconds(1.0), 0.5f, 0.0f, nullptr);

    const auto r = renderEdit(paramsFor(e, 0.0, seconds, rate));
    ASSERT_TRUE(r.error.isEmpty()) << r.error;
    ASSERT_GE(r.left.size(), (size_t) (seconds * rate) - 1);

    const auto weights = TarnvelleChannelPan::channelPanGains(0.5f, 1.0f, -3.0f);
    const auto gain = audioengine::volumeFaderPositionToGain(lowPosition);
    const auto expectedLeft = weights[0] * (0.5f * gain) + weights[2] * (0.25f * gain);
    const auto expectedRight = weights[1] * (0.5f * gain) + weights[3] * (0.25f * gain);
    for (const double at : { 1.5, 1.9 })
    {
        EXPECT_NEAR(r.left[(size_t) (at * rate)], expectedLeft, 1.0e-6f) << at << " s";
        EXPECT_NEAR(r.right[(size_t) (at * rate)], expectedRight, 1.0e-6f) << at << " s";
    }
}
