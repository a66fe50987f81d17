/*
 * Rounds the levels of one meter frame, decides whether it repeats the last silence, numbers it
 * and hands it to the push callback. publish drives the rest: it builds a rounded copy, compares
 * that with lastFrame, writes it as JSON and then sends either the frame or a reference to its
 * stored text. lastFrame and the counters belong to the publishing thread; only the stored text
 * and its flag are shared, under the mutex.
 */
#include "engine/MeterFramePublisher.h"

#include "platform/JsonWriter.h"

#include <cmath>

namespace
{
// Made once: a key made from text looks its name up in the string pool.
const juce::Identifier kTracks { "tracks" };
const juce::Identifier kLevelKeys[] = { "peakL", "peakR", "rmsL", "rmsR" };

// Nested objects stay shared with the source, so a caller must replace a nested value rather than
// change it in place. The result is not owned until a var takes it.
juce::DynamicObject* shallowCopy(juce::DynamicObject& source)
{
    auto* copy = new juce::DynamicObject();
    for (const auto& property : source.getProperties())
        copy->setProperty(property.name, property.value);
    return copy;
}

// The meter JSON with every level rounded; silent stays true only while every
// rounded level is 0.
juce::var roundedFrame(const juce::var& levels, bool& silent)
{
    // Stays true for a frame without tracks or a void one, so those repeats are held back like
    // silence.
    silent = true;
    auto* source = levels.getDynamicObject();
    if (source == nullptr)
        return levels;

    auto* copy = shallowCopy(*source);
    juce::var frame(copy);
    if (const auto* tracks = levels[kTracks].getArray())
    {
        juce::Array<juce::var> rounded;
        rounded.ensureStorageAllocated(tracks->size());
        for (const auto& level : *tracks)
        {
            auto* object = level.getDynamicObject();
            if (object == nullptr)
            {
                rounded.add(level);
                continue;
            }
            auto* levelCopy = shallowCopy(*object);
            // Members outside this list keep their values and don't affect silent, yet a change in
            // one still makes sameValue fail, so such a frame goes out at once.
            for (const auto& key : kLevelKeys)
                if (levelCopy->hasProperty(key))
                {
                    const auto value = MeterFramePublisher::roundLevel(levelCopy->getProperty(key));
                    silent = silent && value == 0.0;
                    levelCopy->setProperty(key, value);
                }
            rounded.add(juce::var(levelCopy));
        }
        copy->setProperty(kTracks, rounded);
    }
    return frame;
}

// Equal values write equal texts: same kinds, same members in the same
// order, same numbers.
bool sameValue(const juce::var& a, const juce::var& b)
{
    if (auto* x = a.getDynamicObject())
    {
        auto* y = b.getDynamicObject();
        if (y == nullptr)
            return false;
        const auto& p = x->getProperties();
        const auto& q = y->getProperties();
        if (p.size() != q.size())
            return false;
        for (int i = 0; i < p.size(); ++i)
            if (p.getName(i) != q.getName(i) || ! sameValue(p.getValueAt(i), q.getValueAt(i)))
                return false;
        return true;
    }
    if (auto* x = a.getArray())
    {
        auto* y = b.getArray();
        if (y == nullptr || x->size() != y->size())
            return false;
        for (int i = 0; i < x->size(); ++i)
            if (! sameValue(x->getReference(i), y->getReference(i)))
                return false;
        return true;
    }
    // Here a is a plain value, so a container in b is a mismatch. The type counts below: an int 0
    // differs from a double 0.0.
    if (b.isObject() || b.isArray())
        return false;
    return a.equalsWithSameType(b);
}
} // namespace

double MeterFramePublisher::roundLevel(const juce::var& value)
{
    const auto v = value.isDouble() || value.isInt() || value.isInt64() ? (double) value : 0.0;
    if (std::isnan(v) || v <= 0.0)
        return 0.0;
    if (v >= 1.0)
        return 1.0;
    // The scale moves four digits before the decimal point: 0.0123456 has exponent -2, so the
    // scale is 100000, 1234.56 rounds to 1235 and the result is 0.01235.
    const auto scale = std::pow(10.0, 3.0 - std::floor(std::log10(v)));
    return std::round(v * scale) / scale;
}

void MeterFramePublisher::publish(const juce::var& levels, const PushFunction& push)
{
    bool silent = true;
    // The counter comes last in the condition, so it rises only for a repeated silent frame: 30
    // are dropped, the 31st goes out and sets it back to 0.
    auto frame = roundedFrame(levels, silent);

    // A repeated silent frame is compared as values: writing 400 tracks of
    // text only to find it unchanged cost most of a main-timer tick.
    if (silent && hasLast && sameValue(frame, lastFrame) && ++silentRepeats <= 30)
        return;

    const auto text = tarnvelle::JsonWriter::toCompact(frame);
    lastFrame = frame;
    hasLast = true;
    silentRepeats = 0;
    ++sequence;
    // The pushed frame carries its number as the last member, so its text is
    // the text above with one more member.
    auto numbered = frame;
    juce::String frameText = text;
    if (auto* object = frame.getDynamicObject())
    {
        // lastFrame shares this object, so the number goes into a copy; otherwise the next
        // comparison would never match.
        auto* copy = shallowCopy(*object);
        copy->setProperty("seq", sequence);
        numbered = juce::var(copy);
        // An empty object would get a stray comma, and an existing seq would appear twice; both
        // are written anew instead.
        if (! object->hasProperty("seq") && object->getProperties().size() > 0 && text.endsWithChar('}'))
        {
            // Written into one buffer: joining strings copied the whole frame once per piece.
            const auto textBytes = text.getNumBytesAsUTF8();
            juce::MemoryOutputStream out(textBytes + 32);
            // Leaves off the closing brace: {"tracks":[]} with number 7 becomes
            // {"tracks":[],"seq":7}.
            out.write(text.toRawUTF8(), textBytes - 1);
            out << ",\"seq\":" << juce::String(sequence) << "}";
            frameText = out.toUTF8();
        }
        else
            frameText = tarnvelle::JsonWriter::toCompact(numbered);
    }
    const auto bytes = tarnvelle::JsonWriter::utf8Size(frameText);

    // The text is stored before the reference is pushed, so a reader that follows the reference
    // finds it. The lock is released first, so the callback may itself fetch the frame.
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
        reference->setProperty("sequence", sequence);
        if (push)
            push("meterFrame", juce::var(reference));
        return;
    }

    {
        // An inline frame replaces any larger one before it, so getLatestLargeFrame answers false
        // from here on.
        const std::lock_guard<std::mutex> lock(mutex);
        latestLargeFrame = {};
        hasLargeFrame = false;
    }
    if (push)
        push("meterFrame", numbered);
}

void MeterFramePublisher::reset()
{
    lastFrame = juce::var();
    hasLast = false;
    silentRepeats = 0;
    const std::lock_guard<std::mutex> lock(mutex);
    latestLargeFrame = {};
    hasLargeFrame = false;
}

// On false, text is left as it was.
bool MeterFramePublisher::getLatestLargeFrame(juce::String& text) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (! hasLargeFrame)
        return false;
    text = latestLargeFrame;
    return true;
}
