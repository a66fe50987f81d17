#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <functional>
#include <mutex>

// Turns the meter JSON into numbered "meterFrame" pushes. Values are rounded to
// four significant digits so frames stay short; repeated silence is skipped
// (all but every 31st frame) so the page can still tell a live, silent engine
// from a stalled one; a frame above the inline limit is left for the resource
// provider and only a reference to it is pushed.
class MeterFramePublisher
{
public:
    using PushFunction = std::function<void(const juce::String& event, const juce::var& data)>;

    static constexpr const char* latestFramePath = "tarnvelle/bridge-snapshots/meter-frame-latest.json";

    explicit MeterFramePublisher(int inlineFrameLimitBytes) : inlineLimit(inlineFrameLimitBytes) {}

    int getInlineFrameLimit() const noexcept { return inlineLimit; }

    static double roundLevel(const juce::var& value)
    {
        const auto v = value.isDouble() || value.isInt() || value.isInt64() ? (double) value : 0.0;
        if (std::isnan(v) || v <= 0.0)
            return 0.0;
        if (v >= 1.0)
            return 1.0;
        const auto scale = std::pow(10.0, 3.0 - std::floor(std::log10(v)));
        return std::round(v * scale) / scale;
    }

    // Publishes one frame of the meter JSON (void when there is no edit).
    void publish(const juce::var& levels, const PushFunction& push)
    {
        juce::var frame = levels;
        bool silent = true;
        if (levels.isObject())
        {
            auto* copy = new juce::DynamicObject();
            frame = juce::var(copy);
            for (const auto& property : levels.getDynamicObject()->getProperties())
                copy->setProperty(property.name, property.value);
            if (const auto* tracks = levels["tracks"].getArray())
            {
                juce::Array<juce::var> rounded;
                for (const auto& level : *tracks)
                {
                    if (auto* source = level.getDynamicObject())
                    {
                        auto* levelCopy = new juce::DynamicObject();
                        for (const auto& property : source->getProperties())
                            levelCopy->setProperty(property.name, property.value);
                        for (auto* key : { "peakL", "peakR", "rmsL", "rmsR" })
                            if (levelCopy->hasProperty(key))
                            {
                                const auto value = roundLevel(levelCopy->getProperty(key));
                                silent = silent && value == 0.0;
                                levelCopy->setProperty(key, value);
                            }
                        rounded.add(juce::var(levelCopy));
                    }
                    else
                    {
                        rounded.add(level);
                    }
                }
                copy->setProperty("tracks", rounded);
            }
        }

        const auto text = juce::JSON::toString(frame, true);
        if (silent && hasLast && text == lastText && ++silentRepeats <= 30)
            return;

        lastText = text;
        hasLast = true;
        silentRepeats = 0;
        ++sequence;
        if (auto* object = frame.getDynamicObject())
            object->setProperty("seq", (juce::int64) sequence);
        const auto frameText = juce::JSON::toString(frame, true);
        const auto bytes = (juce::int64) frameText.getNumBytesAsUTF8();

        if (bytes > inlineLimit)
        {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                latestLargeFrame = frameText;
                hasLargeFrame = true;
            }
            auto* reference = new juce::DynamicObject();
            reference->setProperty("resourcePath", juce::String(latestFramePath));
            reference->setProperty("byteSize", bytes);
            reference->setProperty("sequence", (juce::int64) sequence);
            if (push)
                push("meterFrame", juce::var(reference));
            return;
        }

        {
            const std::lock_guard<std::mutex> lock(mutex);
            latestLargeFrame = {};
            hasLargeFrame = false;
        }
        if (push)
            push("meterFrame", frame);
    }

    // A page load or a new edit: the next frame is always pushed; numbering goes on.
    void reset()
    {
        lastText = {};
        hasLast = false;
        silentRepeats = 0;
        const std::lock_guard<std::mutex> lock(mutex);
        latestLargeFrame = {};
        hasLargeFrame = false;
    }

    // For the resource provider, on its own thread.
    bool getLatestLargeFrame(juce::String& text) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (! hasLargeFrame)
            return false;
        text = latestLargeFrame;
        return true;
    }

    juce::int64 getSequence() const noexcept { return sequence; }

private:
    int inlineLimit;
    juce::String lastText;
    bool hasLast = false;
    int silentRepeats = 0;
    juce::int64 sequence = 0;
    mutable std::mutex mutex;
    juce::String latestLargeFrame;
    bool hasLargeFrame = false;
};
