#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <limits>
#include <optional>

namespace tarnvelle::requests
{
// Where positions and lengths on the timeline end: far beyond any session,
// and small enough that every position converts to a 48-bit sample count at
// any tempo the engine allows (1 to 1000 BPM) and any device rate.
inline constexpr double maxTimelineTicks = 1.0e9;
inline constexpr double maxTimelineMillis = 1.0e11;

// A JSON value as a finite number: a number, or a text that is a number and
// nothing else (" 1.5e3 " is, "12abc" and "" are not). Nothing otherwise.
std::optional<double> finiteNumberOf(const juce::var& value);

// A JSON value as text: texts as they are, numbers and flags the way the
// framework writes them. Nothing for objects, arrays and other kinds, whose
// framework text ("Object 0x...", "[Array]") means nothing to anyone.
std::optional<juce::String> textOf(const juce::var& value);

// Whether a text is a positive integer written the one way the track JSON
// writes it back: decimal digits only, no sign, blanks or leading zeros, and
// within 64 bits.
bool isCanonicalId(const juce::String& text);

// The one checked reading of a request's parameters. A parameter that is
// absent or null takes its default. One that has the wrong type, a number
// that is not finite, a text that is not a number where a number is asked
// for, or a value outside its range is refused: the reader keeps the first
// refusal, a VALIDATION error whose message names the parameter, and the
// reading returns the default. Callers read everything they need, then check
// `refused()` once before they change anything, so a refused request changes
// nothing.
class RequestParameters
{
public:
    // `name` is the path of `params` inside the request, for nested objects
    // ("moves[2]" makes messages say "moves[2].startTicks"); empty at the top.
    explicit RequestParameters(const juce::var& params, const juce::String& name = {});

    // Present: the key exists and is not null.
    bool has(const juce::Identifier& key) const;
    // The raw value (void when absent), for parameters of any type.
    juce::var value(const juce::Identifier& key) const;
    // The parameter's name as messages show it.
    juce::String nameOf(const juce::Identifier& key) const;

    juce::String text(const juce::Identifier& key, const juce::String& fallback = {});
    // true/false, a number (non-zero is true) or the texts "true", "false", "1", "0".
    bool flag(const juce::Identifier& key, bool fallback = false);

    // A finite number within [min, max].
    double number(const juce::Identifier& key, double fallback, double min = std::numeric_limits<double>::lowest(),
                  double max = std::numeric_limits<double>::max());
    // A finite number, limited to [min, max] where a callee clamps anyway.
    double clampedNumber(const juce::Identifier& key, double fallback, double min, double max);
    // A number of any size, infinities included, for callees that keep their
    // own limits and ignore values they cannot use; only other types are refused.
    double anyNumber(const juce::Identifier& key, double fallback);

    // A finite number with its fraction dropped, within [min, max]; never an
    // out-of-range conversion.
    int integer(const juce::Identifier& key, int fallback, int min = std::numeric_limits<int>::min(),
                int max = std::numeric_limits<int>::max());
    // The same, limited to [min, max] instead of refused.
    int clampedInteger(const juce::Identifier& key, int fallback, int min = std::numeric_limits<int>::min(),
                       int max = std::numeric_limits<int>::max());

    // A position in ticks from a (ticks, millis) pair: the ticks (default 0)
    // win unless they are exactly 0 and the millis (default -1) are above 0;
    // then the millis are converted. The result lies within
    // [min, maxTimelineTicks]; a position that does not is refused under the
    // name of the key it came from.
    double ticks(const juce::Identifier& ticksKey, const juce::Identifier& millisKey,
                 const std::function<double(double seconds)>& secondsToTicks, double min = 0.0);

    // A duration in milliseconds: the ticks key, when present, converted (a
    // negative value passes unchanged), else the millis key, else the default.
    // Both lie within plus or minus the timeline's length.
    double durationMillis(const juce::Identifier& ticksKey, const juce::Identifier& millisKey,
                          const std::function<double(double ticks)>& ticksToSeconds, double defaultMillis);

    // Keeps the first refusal; later ones are dropped.
    void refuse(const juce::String& message);
    bool refused() const { return ! firstRefusal.isVoid(); }
    // The VALIDATION error of the first refusal; void when nothing was refused.
    const juce::var& refusal() const { return firstRefusal; }

private:
    // The finite number of a present parameter; nothing when absent or refused.
    std::optional<double> readNumber(const juce::Identifier& key);
    std::optional<double> readNumber(const juce::Identifier& key, double min, double max);
    void refuseRange(const juce::Identifier& key, double min, double max);

    juce::var params;
    // The object of `params`, found once: finding it costs a dynamic cast,
    // and a long list of notes is read field by field.
    juce::DynamicObject* object = nullptr;
    juce::String name;
    juce::var firstRefusal;
};
} // namespace tarnvelle::requests
