#include "plugins/inserts/HostedParameterText.h"

#include "plugins/inserts/Vst2Calls.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarnvelle::parametertext
{
namespace
{
using Vst2Effect = vst2::Effect;
using vst2::effGetParamDisplay;
using vst2::effString2Parameter;

Vst2Effect* effectOf(juce::AudioPluginInstance& instance)
{
    return vst2::effectOf(instance);
}

// Plug-ins write past the 8 characters the interface allows; the buffer is
// far larger than any of them writes, and always ends in a zero.
juce::String textOf(std::vector<char>& buffer)
{
    buffer.back() = 0;
    const auto length = std::strlen(buffer.data());
    // Bytes that are not UTF-8 are read as the Windows code page, so any
    // byte gives some character, never a malformed text.
    return juce::String::createStringFromData(buffer.data(), (int) length).trim().substring(0, 128);
}

juce::String vst2Display(Vst2Effect& effect, int index)
{
    std::vector<char> buffer(16384, 0);
    effect.dispatcher(&effect, effGetParamDisplay, index, 0, buffer.data(), 0.0f);
    return textOf(buffer);
}

// Sends text to the plug-in's parser; true when it read it. The value it set
// is left on the parameter.
bool vst2Parse(Vst2Effect& effect, int index, const juce::String& text)
{
    return effect.dispatcher(&effect, effString2Parameter, index, 0, (void*) text.toRawUTF8(), 0.0f) != 0;
}

std::map<juce::String, bool>& parserAnswers()
{
    // Keyed by plug-in identity: the answer is the plug-in code's. Message thread only.
    static std::map<juce::String, bool> answers;
    return answers;
}

juce::String nameOf(juce::AudioProcessorParameter& parameter)
{
    auto name = parameter.getName(128).trim();
    return name.isNotEmpty() ? name : "Parameter " + juce::String(parameter.getParameterIndex() + 1);
}

// The number a text starts with, the unit after it and how many decimals it shows.
struct Reading
{
    double value = 0.0;
    juce::String unit;
    int decimals = 0;
};

std::optional<Reading> readNumber(const juce::String& raw)
{
    const auto text = raw.trim().toStdString();
    if (text.empty() || ! (std::isdigit((unsigned char) text[0]) || text[0] == '-' || text[0] == '+' || text[0] == '.'))
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || ! std::isfinite(value))
        return std::nullopt;
    const std::string number(text.c_str(), (size_t) (end - text.c_str()));
    if (number.find_first_of("0123456789") == std::string::npos)
        return std::nullopt;
    Reading reading;
    reading.value = value;
    reading.unit = juce::String::fromUTF8(end).trim();
    if (const auto point = number.find('.'); point != std::string::npos)
        for (auto i = point + 1; i < number.size() && std::isdigit((unsigned char) number[i]); ++i)
            ++reading.decimals;
    return reading;
}

bool namesAnInfinity(const juce::String& text)
{
    static const juce::StringArray words { "inf", "-inf", "+inf", "infinity", "-infinity", "+infinity" };
    return words.contains(text.trim(), true) || text.containsChar(0x221e /* ∞ */);
}

// A typed value the plug-in could not take: it set its nearest end instead
// (the text of what it set is `endText`), which shows another number, or an
// infinity, or a number in a unit other than the parameter's. Refused rather
// than clamped without a word, as controller edits out of range are.
juce::String outOfRange(juce::AudioProcessorParameter& parameter, const juce::String& text, float normalised, const juce::String& endText)
{
    if (normalised > 0.0f && normalised < 1.0f)
        return {};
    const auto nearest = "\"" + text.substring(0, 64) + "\" is out of range for " + nameOf(parameter) + "; the nearest value it takes is "
                         + endText.substring(0, 64) + ".";
    if (namesAnInfinity(text))
        return nearest;
    const auto typed = readNumber(text), shown = readNumber(endText);
    // The parameter's unit: the one its value text shows, else its label.
    const auto unit = shown && shown->unit.isNotEmpty() ? shown->unit : parameter.getLabel().trim().substring(0, 16);
    if (typed && typed->unit.isNotEmpty() && unit.isNotEmpty() && ! typed->unit.equalsIgnoreCase(unit))
        return "\"" + text.substring(0, 64) + "\" is not a value in " + unit + " for " + nameOf(parameter) + ".";
    if (! typed || ! shown || (typed->unit.isNotEmpty() && ! typed->unit.equalsIgnoreCase(shown->unit)))
        return {};
    if (std::abs(typed->value - shown->value) <= std::pow(10.0, -shown->decimals))
        return {};
    return nearest;
}
} // namespace

juce::String currentValueText(juce::AudioPluginInstance& instance, juce::AudioProcessorParameter& parameter, bool vst2)
{
    try
    {
        if (vst2)
        {
            auto* effect = effectOf(instance);
            return effect != nullptr ? vst2Display(*effect, parameter.getParameterIndex()) : juce::String();
        }
        return parameter.getText(juce::jlimit(0.0f, 1.0f, parameter.getValue()), 128).trim();
    }
    catch (...)
    {
        return {};
    }
}

bool acceptsDisplayText(juce::AudioPluginInstance& instance, bool vst2, const juce::String& pluginKey)
{
    if (! vst2)
        return true;
    auto* effect = effectOf(instance);
    if (effect == nullptr)
        return false;
    auto& answers = parserAnswers();
    if (const auto it = answers.find(pluginKey); it != answers.end())
        return it->second;

    // Asked with the plug-in's own text for the first parameter's value, then
    // that value is put back exactly, so the question changes nothing.
    bool parses = false;
    const auto& parameters = instance.getParameters();
    if (auto* first = parameters.isEmpty() ? nullptr : parameters[0])
    {
        const auto before = first->getValue();
        const auto text = vst2Display(*effect, first->getParameterIndex());
        parses = text.isNotEmpty() && vst2Parse(*effect, first->getParameterIndex(), text);
        if (first->getValue() != before)
            first->setValue(before);
    }
    answers[pluginKey] = parses;
    return parses;
}

bool looksLikeAValue(juce::AudioProcessorParameter& parameter, const juce::String& raw)
{
    const auto text = raw.trim();
    if (text.isEmpty())
        return false;
    if (text.containsAnyOf("0123456789") || text.containsChar(0x221e /* ∞ */))
        return true;
    static const juce::StringArray words { "inf", "-inf", "+inf", "infinity", "-infinity", "on", "off", "true", "false", "yes", "no" };
    if (words.contains(text, true))
        return true;
    // The plug-in's own texts: its value strings, or the text of any step.
    if (parameter.getAllValueStrings().contains(text, true))
        return true;
    const int steps = parameter.getNumSteps();
    if (parameter.isDiscrete() && steps >= 2 && steps <= 256)
        for (int i = 0; i < steps; ++i)
        {
            try
            {
                if (parameter.getText((float) i / (float) (steps - 1), 128).trim().equalsIgnoreCase(text))
                    return true;
            }
            catch (...)
            {
            }
        }
    return false;
}

Conversion valueForText(juce::AudioPluginInstance& instance, juce::AudioProcessorParameter& parameter, const juce::String& raw,
                        bool vst2, const juce::String& pluginKey)
{
    const auto text = raw.trim();
    Conversion result;
    if (! looksLikeAValue(parameter, text))
    {
        result.refusal = "\"" + text.substring(0, 64) + "\" is not a value for " + nameOf(parameter) + ".";
        return result;
    }
    try
    {
        if (! vst2)
        {
            const auto value = parameter.getValueForText(text);
            if (! std::isfinite(value))
                return result;
            const auto taken = juce::jlimit(0.0f, 1.0f, value);
            result.refusal = value < 0.0f || value > 1.0f
                                 ? "\"" + text.substring(0, 64) + "\" is out of range for " + nameOf(parameter) + "; the nearest value it takes is "
                                       + parameter.getText(taken, 128).trim().substring(0, 64) + "."
                                 : outOfRange(parameter, text, taken, parameter.getText(taken, 128).trim());
            if (result.refusal.isEmpty())
                result.normalised = taken;
            return result;
        }
        auto* effect = effectOf(instance);
        if (effect == nullptr || ! acceptsDisplayText(instance, true, pluginKey))
        {
            result.refusal = nameOf(parameter) + " does not take typed values; set it with its control.";
            return result;
        }
        // The plug-in sets the value it read; it is read back and put back,
        // and the caller sets it the host's way, with its gesture.
        const auto before = parameter.getValue();
        const bool parsed = vst2Parse(*effect, parameter.getParameterIndex(), text);
        const auto after = parameter.getValue();
        // The plug-in's own text of what it set, read before the value is put back.
        const auto shown = parsed ? vst2Display(*effect, parameter.getParameterIndex()) : juce::String();
        if (after != before)
            parameter.setValue(before);
        if (! parsed)
            result.refusal = "\"" + text.substring(0, 64) + "\" is not a value for " + nameOf(parameter) + ".";
        else if (std::isfinite(after))
        {
            const auto taken = juce::jlimit(0.0f, 1.0f, after);
            result.refusal = outOfRange(parameter, text, taken, shown);
            if (result.refusal.isEmpty())
                result.normalised = taken;
        }
    }
    catch (...)
    {
    }
    return result;
}
} // namespace tarnvelle::parametertext
