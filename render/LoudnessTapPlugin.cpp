#include "render/LoudnessTapPlugin.h"

#include <cmath>

LoudnessTapPlugin::LoudnessTapPlugin(audioengine::PluginCreationInfo info) : audioengine::Plugin(info) {}

LoudnessTapPlugin::~LoudnessTapPlugin()
{
    notifyListenersOfDeletion();
}

void LoudnessTapPlugin::applyToBuffer(const audioengine::PluginRenderContext& rc)
{
    if (! rc.isRendering || windows.empty() || rc.destBuffer == nullptr || rc.bufferNumSamples < 1)
        return;

    const int n = rc.bufferNumSamples;
    const int s0 = rc.bufferStartSample;
    const double t0 = rc.editTime.getStart().inSeconds();
    const double span = rc.editTime.getEnd().inSeconds() - t0;
    const double dt = span > 0.0 ? span / n : 1.0 / captureRate;
    const int c = std::min(rc.destBuffer->getNumChannels(), std::max(1, rc.destChannels.size()));
    if (c < 1)
        return;

    auto offset = [&](int j) { return (double) j * dt + t0 - startSeconds; };
    const float* channels[2] = { rc.destBuffer->getReadPointer(0, s0), c >= 2 ? rc.destBuffer->getReadPointer(1, s0) : nullptr };

    if (const auto captureLength = capture.getNumSamples(); captureLength > 0)
    {
        // Marks the buffer as holding sound, which is what it is about to do.
        float* left = capture.getWritePointer(0);
        float* right = c >= 2 && capture.getNumChannels() >= 2 ? capture.getWritePointer(1) : nullptr;
        for (int j = 0; j < n; ++j)
        {
            const auto k = (juce::int64) std::llround(offset(j) * captureRate);
            if (k < 0 || k >= captureLength)
                continue;
            left[k] = channels[0][j] * gain;
            if (right != nullptr)
                right[k] = channels[1][j] * gain;
        }
    }

    if (spectrum != nullptr)
    {
        for (int j = 0; j < n; ++j)
        {
            const auto k = (juce::int64) std::llround(offset(j) * captureRate);
            if (k < spectrum->getFramesPushed())
                continue;
            if (k >= spectrum->getTotalFrames())
                break;
            while (spectrum->getFramesPushed() < k)
                spectrum->pushFrame(0.0, 0.0);
            const float left = channels[0][j] * gain;
            const float right = c >= 2 ? channels[1][j] * gain : left;
            spectrum->pushFrame(left, right);
        }
    }

    const auto windowCount = (juce::int64) windows.size();
    for (int j = 0; j < n;)
    {
        const double r = offset(j);
        const auto w = (juce::int64) std::floor(r / windowSeconds + 1e-6);
        if (w < 0)
        {
            ++j;
            continue;
        }
        if (w >= windowCount)
            break;
        const auto run = (juce::int64) std::ceil((((double) w + 1.0) * windowSeconds - r) / dt - 1e-6);
        const int e = (int) std::min<juce::int64>(n, (juce::int64) j + std::max<juce::int64>(1, run));
        auto& window = windows[(size_t) w];
        for (int ch = 0; ch < c; ++ch)
        {
            const float* samples = rc.destBuffer->getReadPointer(ch, s0);
            double sumSquares = 0.0;
            float peak = window.peak;
            juce::int32 clippedCount = 0;
            for (int i = j; i < e; ++i)
            {
                const float x = samples[i] * gain;
                const float a = std::abs(x);
                sumSquares += (double) x * (double) x;
                if (a > peak)
                    peak = a;
                if (a >= 1.0f)
                    ++clippedCount;
            }
            window.sumSquares += sumSquares;
            window.peak = peak;
            window.clippedCount += clippedCount;
        }
        window.sampleCount += (juce::int32) ((e - j) * c);
        j = e;
    }
}
