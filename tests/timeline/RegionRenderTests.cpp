#include "audioengine/render/EditRenderer.h"
#include "tests/timeline/RegionFixture.h"

#include <future>

using namespace tarnvelle::test;

namespace
{
struct Rendered
{
    std::vector<float> left;
    juce::String error;
};

// Renders the edit's first seconds offline and collects the left channel.
Rendered render(audioengine::Edit& edit, double seconds)
{
    audioengine::Renderer::Parameters p;
    p.edit = &edit;
    p.time = { audioengine::TimePosition::fromSeconds(0.0), audioengine::TimePosition::fromSeconds(seconds) };
    p.checkNodesForAudio = false;

    auto result = std::make_shared<Rendered>();
    std::promise<void> done;
    auto handle = audioengine::EditRenderer::render(
        p, [result](const juce::AudioBuffer<float>& b, int n) { result->left.insert(result->left.end(), b.getReadPointer(0), b.getReadPointer(0) + n); },
        [result, &done](juce::File, juce::String error) {
            result->error = error;
            done.set_value();
        });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    handle.reset();
    return *result;
}
} // namespace

using RegionRender = RegionFixture;

TEST_F(RegionRender, AnImportedFilePlacedAtOneSecondSoundsFromExactlyThereWithItsFadeIn)
{
    const auto t = track("audio", 2);
    regions.importClip("dc", writeWav("dc", 2.0, 1, 0.5f).getFullPathName());
    auto json = regions.createRegion(t, 1.0 * ticksPerSecond, 2.0 * ticksPerSecond, "dc", {}, 0, 0, "r", false, 0, 0, 0, 10.0,
                                     0, 0, false);
    ASSERT_DOUBLE_EQ((double) json["fadeIn"]["millis"], 10.0);

    const auto out = render(*engine.getEdit(), 1.5);
    ASSERT_TRUE(out.error.isEmpty()) << out.error;
    ASSERT_GE(out.left.size(), 66150u);

    for (size_t i = 0; i < 44100; ++i)
        ASSERT_EQ(out.left[i], 0.0f) << "sound before 1.0 s at sample " << i;

    // After the fade the level is steady; inside it the level rises linearly from 0.
    const auto steady = out.left[44100 + 1000];
    ASSERT_GT(steady, 0.1f);
    const int fadeSamples = 441;
    for (int k = 0; k < fadeSamples; k += 20)
        EXPECT_NEAR(out.left[(size_t) (44100 + k)], steady * (float) k / (float) fadeSamples, 2e-3f) << k;
    EXPECT_NEAR(out.left[44100 + fadeSamples + 5], steady, 1e-5f);
}

TEST_F(RegionRender, ASplitRegionPlaysLikeTheWholeOne)
{
    const auto t = track("audio", 2);
    regions.importClip("ramp", writeWav("ramp", 3.0, 1, 0.0f, 44100.0, true).getFullPathName());
    regions.createRegion(t, 0.5 * ticksPerSecond, 2.5 * ticksPerSecond, "ramp", {}, 0.25 * ticksPerSecond, 0, "r", false, 0, 0,
                         -3.0, 20.0, 30.0, 0, false);
    const auto whole = render(*engine.getEdit(), 3.0);

    ASSERT_EQ(regions.splitRegion("r", 1.3 * ticksPerSecond, {}, {}).size(), 2);
    const auto split = render(*engine.getEdit(), 3.0);

    ASSERT_EQ(whole.left.size(), split.left.size());
    float maxDiff = 0.0f, maxLevel = 0.0f;
    for (size_t i = 0; i < whole.left.size(); ++i)
    {
        maxDiff = std::max(maxDiff, std::abs(whole.left[i] - split.left[i]));
        maxLevel = std::max(maxLevel, std::abs(whole.left[i]));
    }
    EXPECT_GT(maxLevel, 0.1f);
    EXPECT_LT(maxDiff, 1e-6f);
}
