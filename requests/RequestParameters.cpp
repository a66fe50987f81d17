/*
 * Turns loosely typed JSON parameters into checked numbers, texts, flags and timeline values.
 * finiteNumberOf and textOf decide what a raw value can be read as; the typed readers add the
 * default, the range and the refusal. A reader that refuses still returns a value, so the failure
 * shows only in the first refusal, which the readers of one object share. The two timeline readers
 * build on the number readers and leave the conversion to a function the caller passes in.
 */
#include "requests/RequestParameters.h"

#include "errors/BridgeErrors.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace tarnvelle::requests
{
namespace
{
bool isBound(double limit)
{
    // lowest() and max() are the declared defaults for an open side, so they count as no limit and
    // stay out of the messages.
    return std::isfinite(limit) && limit != std::numeric_limits<double>::lowest()
        && limit != std::numeric_limits<double>::max();
}

// Whole numbers as digits (no exponent), others in the framework's short form.
juce::String numberText(double value)
{
    // The size test guards the cast, which is undefined for doubles beyond 64 bits; infinity
    // equals its own trunc and is stopped by it too. 1.0e9 gives "1000000000".
    if (value == std::trunc(value) && std::abs(value) < 1.0e15)
        return juce::String((juce::int64) value);
    return juce::String(value);
}

bool isAbsent(const juce::var& value)
{
    return value.isVoid() || value.isUndefined();
}
} // namespace

std::optional<double> finiteNumberOf(const juce::var& value)
{
    if (value.isInt() || value.isInt64())
        return (double) value;
    if (value.isDouble())
    {
        const auto number = (double) value;
        return std::isfinite(number) ? std::optional(number) : std::nullopt;
    }
    if (! value.isString())
        return std::nullopt;

    // Plain decimal notation only: the C library would also take "inf",
    // "nan" and hexadecimal, which no page means as a number.
    const auto text = value.toString().trim();
    if (text.isEmpty() || ! text.containsOnly("0123456789+-.eE"))
        return std::nullopt;
    const auto utf8 = text.toStdString();
    char* end = nullptr;
    const auto number = std::strtod(utf8.c_str(), &end);
    // The character filter alone is not enough: "1-2" passes it, but strtod stops after the 1 and
    // end falls short of the text. "1e999" is consumed whole but overflows to infinity.
    if (end != utf8.c_str() + utf8.size() || ! std::isfinite(number))
        return std::nullopt;
    return number;
}

std::optional<juce::String> textOf(const juce::var& value)
{
    // Absent reads as an empty text, not as a failure; nullopt is kept for kinds without a usable
    // text.
    if (isAbsent(value))
        return juce::String();
    if (value.isString() || value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
        return value.toString();
    return std::nullopt;
}

bool isCanonicalId(const juce::String& text)
{
    static const juce::String largest = juce::String(std::numeric_limits<juce::int64>::max());
    if (text.isEmpty() || ! text.containsOnly("0123456789") || text[0] == '0')
        return false;
    // Without leading zeros a shorter number is always smaller, and texts of equal length sort as
    // their numbers do. Nothing is converted, so a text of 20 digits cannot overflow.
    return text.length() < largest.length() || (text.length() == largest.length() && text.compare(largest) <= 0);
}

//==============================================================================
RequestParameters::RequestParameters(const juce::var& paramsToRead, const juce::String& nameOfParams)
    : params(paramsToRead), object(params.getDynamicObject()), name(nameOfParams)
{
}

bool RequestParameters::has(const juce::Identifier& key) const
{
    // A missing key reads as void, which is absent too.
    return object != nullptr && ! isAbsent(object->getProperty(key));
}

juce::var RequestParameters::value(const juce::Identifier& key) const
{
    return object != nullptr ? object->getProperty(key) : juce::var();
}

juce::String RequestParameters::nameOf(const juce::Identifier& key) const
{
    return name.isEmpty() ? key.toString() : name + "." + key.toString();
}

void RequestParameters::refuse(const juce::String& message)
{
    if (! refused())
        firstRefusal = makeEngineError("VALIDATION", message);
}

void RequestParameters::refuseRange(const juce::Identifier& key, double min, double max)
{
    const auto what = nameOf(key);
    if (isBound(min) && isBound(max))
        refuse(what + " must be between " + numberText(min) + " and " + numberText(max));
    else if (isBound(min))
        refuse(what + " must be at least " + numberText(min));
    else if (isBound(max))
        refuse(what + " must be at most " + numberText(max));
    else
        refuse(what + " must be a finite number");
}

//==============================================================================
juce::String RequestParameters::text(const juce::Identifier& key, const juce::String& fallback)
{
    if (! has(key))
        return fallback;
    if (auto text = textOf(value(key)))
        return *text;
    refuse(nameOf(key) + " must be a string");
    return fallback;
}

bool RequestParameters::flag(const juce::Identifier& key, bool fallback)
{
    if (! has(key))
        return fallback;
    const auto raw = value(key);
    if (raw.isBool())
        return (bool) raw;
    // 0.5 counts as true. NaN and infinity yield no number here and fall through to the refusal at
    // the end.
    if (raw.isInt() || raw.isInt64() || raw.isDouble())
        if (const auto number = finiteNumberOf(raw))
            return *number != 0.0;
    if (raw.isString())
    {
        const auto word = raw.toString().trim();
        if (word == "true" || word == "1")
            return true;
        if (word == "false" || word == "0")
            return false;
    }
    refuse(nameOf(key) + " must be true or false");
    return fallback;
}

std::optional<double> RequestParameters::readNumber(const juce::Identifier& key)
{
    // Absent gives nothing and records no refusal, while a bad value gives nothing and records
    // one; callers that must tell them apart ask refused().
    if (! has(key))
        return std::nullopt;
    if (auto number = finiteNumberOf(value(key)))
        return number;
    refuse(nameOf(key) + " must be a finite number");
    return std::nullopt;
}

std::optional<double> RequestParameters::readNumber(const juce::Identifier& key, double min, double max)
{
    const auto number = readNumber(key);
    // Both limits are themselves accepted values.
    if (number.has_value() && (*number < min || *number > max))
    {
        refuseRange(key, min, max);
        return std::nullopt;
    }
    return number;
}

double RequestParameters::number(const juce::Identifier& key, double fallback, double min, double max)
{
    // The fallback skips the range check, so a default may lie outside min and max.
    return readNumber(key, min, max).value_or(fallback);
}

double RequestParameters::clampedNumber(const juce::Identifier& key, double fallback, double min, double max)
{
    const auto number = readNumber(key);
    return number.has_value() ? juce::jlimit(min, max, *number) : fallback;
}

double RequestParameters::anyNumber(const juce::Identifier& key, double fallback)
{
    if (! has(key))
        return fallback;
    const auto raw = value(key);
    // Doubles bypass the finite check, so NaN or infinity reaches the caller. Integers and texts
    // go through number(), where the text "1e999" is still refused.
    if (raw.isDouble())
        return (double) raw;
    return number(key, fallback);
}

int RequestParameters::integer(const juce::Identifier& key, int fallback, int min, int max)
{
    const auto number = readNumber(key);
    if (! number.has_value())
        return fallback;
    // The fraction goes before the range test: with limits 0 and 10, 10.9 is accepted as 10 and
    // -0.5 as 0. The test compares doubles because casting a value beyond int is undefined.
    const auto whole = std::trunc(*number);
    if (whole < (double) min || whole > (double) max)
    {
        refuseRange(key, min, max);
        return fallback;
    }
    return (int) whole;
}

int RequestParameters::clampedInteger(const juce::Identifier& key, int fallback, int min, int max)
{
    const auto number = readNumber(key);
    if (! number.has_value())
        return fallback;
    // Limited while still a double, so 3e9 becomes max before the cast instead of overflowing it.
    return (int) juce::jlimit((double) min, (double) max, std::trunc(*number));
}

//==============================================================================
double RequestParameters::ticks(const juce::Identifier& ticksKey, const juce::Identifier& millisKey,
                                const std::function<double(double seconds)>& secondsToTicks, double min)
{
    const auto ticksValue = readNumber(ticksKey, min, maxTimelineTicks);
    const auto millis = readNumber(millisKey, std::numeric_limits<double>::lowest(), maxTimelineMillis);
    // Both keys are read before this test, so bad millis are refused even when the ticks would
    // win. A refusal left by an earlier reading ends here too, before secondsToTicks is called.
    if (refused())
        return 0.0;
    // The -1 stands in for absent millis and fails the test, so past this line millis is known to
    // hold a value above 0.
    if (ticksValue.value_or(0.0) != 0.0 || ! (millis.value_or(-1.0) > 0.0) || secondsToTicks == nullptr)
        return ticksValue.value_or(0.0);

    const auto converted = secondsToTicks(*millis / 1000.0);
    // Millis inside their own limit can still convert to a position outside the tick range. NaN
    // needs the separate test because it passes both comparisons.
    if (! std::isfinite(converted) || converted < min || converted > maxTimelineTicks)
    {
        refuse(nameOf(millisKey) + " lies beyond the end of the timeline");
        return 0.0;
    }
    return converted;
}

double RequestParameters::durationMillis(const juce::Identifier& ticksKey, const juce::Identifier& millisKey,
                                         const std::function<double(double ticks)>& ticksToSeconds, double defaultMillis)
{
    // Presence decides, not the value: ticks of 0 next to millis of 500 give the converted 0, not
    // 500. A null ticks key counts as absent.
    if (! has(ticksKey))
        return number(millisKey, defaultMillis, -maxTimelineMillis, maxTimelineMillis);

    const auto ticksValue = readNumber(ticksKey, -maxTimelineTicks, maxTimelineTicks);
    // The key is known to be present, so no value here means it was refused.
    if (! ticksValue.has_value())
        return defaultMillis;
    if (*ticksValue < 0.0 || ticksToSeconds == nullptr)
        return *ticksValue;

    const auto millis = ticksToSeconds(*ticksValue) * 1000.0;
    // The ticks are not negative here, so only the upper end is tested.
    if (! std::isfinite(millis) || millis > maxTimelineMillis)
    {
        refuse(nameOf(ticksKey) + " lies beyond the end of the timeline");
        return defaultMillis;
    }
    return millis;
}
} // namespace tarnvelle::requests
