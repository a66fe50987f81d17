/*
 * Turns the parameters of a hosted plug-in instance into a page of entries with a total count and
 * a revision hash, and holds the helpers that shape numbers, names and group paths as text.
 * build() first maps parameters to group paths and ids to engine parameters, then walks the hosted
 * list once. In that walk every accepted parameter feeds the hash, while its entry object is made
 * only if the page or the query needs it. Hashing comes before the query test, so the revision
 * depends on the requested ids but not on query, offset or limit.
 */
#include "plugins/inserts/ParameterSchema.h"

#include "audioengine/plugins/external/ExternalPlugin.h"
#include "plugins/inserts/HostedParameterText.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_cryptography/juce_cryptography.h>

#include <array>
#include <cmath>
#include <string>
#include <unordered_map>

namespace tarnvelle
{
// Works on the fixed six-decimal text: 0.5 goes from "0.500000" to "0.5", and 3 goes from
// "3.000000" through "3." to "3".
juce::String formatParameterValueSafely(double value)
{
    if (! std::isfinite(value))
        return "0";
    auto text = juce::String(value, 6, false);
    // Zeros go only while a point is present; a text without one, such as "100", would otherwise
    // shrink to "1".
    while (text.containsChar('.') && text.endsWithChar('0'))
        text = text.dropLastCharacters(1);
    if (text.endsWithChar('.'))
        text = text.dropLastCharacters(1);
    // A tiny negative value such as -0.0000001 rounds to "-0.000000" and arrives here as "-0".
    if (text == "-0")
        text = "0";
    return text;
}

juce::String sanitizeForUi(const juce::String& text, int maxLength)
{
    // A table of the kept characters (all ASCII): the catalog runs this on
    // thousands of names, and a search of the set per character showed.
    static const auto allowed = [] {
        std::array<bool, 128> table {};
        for (const auto* c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-+./()[]{}:,;!@#$%^&*|<>=?~"; *c != 0; ++c)
            table[(size_t) *c] = true;
        return table;
    }();
    const auto trimmed = text.trim();
    std::string kept;
    kept.reserve(trimmed.getNumBytesAsUTF8());
    for (auto p = trimmed.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // The bound is tested before the table is read, as the table has 128 slots and the text
        // may hold any Unicode character.
        if (c < 128 && allowed[(size_t) c])
            kept.push_back((char) c);
    }
    // Every kept character is one byte, so bytes count characters.
    kept.resize(std::min(kept.size(), (size_t) juce::jmax(0, maxLength)));
    // Text that was already clean is shared rather than copied.
    if (kept.size() == trimmed.getNumBytesAsUTF8())
        return trimmed;
    // Reached when a character was dropped or the text was cut. The byte counts above agree only
    // if neither happened, since a dropped character takes at least one byte.
    return juce::String(kept.data(), kept.size());
}

// Recurses into subgroups, handing down the path built so far. The name of the group passed in is
// not used, so a root's name shows up only if the caller puts it in prefix.
void collectParameterGroups(const juce::AudioProcessorParameterGroup& group, const juce::String& prefix,
                            std::map<const juce::AudioProcessorParameter*, juce::String>& paths)
{
    for (const auto* node : group)
    {
        if (const auto* parameter = node->getParameter())
        {
            paths[parameter] = prefix;
        }
        else if (const auto* sub = node->getGroup())
        {
            const auto name = sub->getName().trim();
            // A group "Filter" inside "Osc" gives "Osc / Filter". An unnamed group passes its
            // parent's path on, so no empty segment appears.
            const auto path = prefix.isEmpty() ? name : (name.isNotEmpty() ? prefix + " / " + name : prefix);
            collectParameterGroups(*sub, path, paths);
        }
    }
}
} // namespace tarnvelle

namespace tarnvelle::parameterschema
{
namespace
{
// The revision hashes the UTF-8 bytes of every entry's fields between these
// separators. It is built in a std::string: a juce::String grows by exactly
// what is appended, so a thousand parameters' worth of appends copied the
// whole text each time.
constexpr char us = '\x1f', rs = '\x1e', gs = '\x1d';

// Collects the revision's input through chained appends. Fields are not escaped; the separators
// between them keep "ab" then "c" from hashing like "a" then "bc".
struct Signature
{
    std::string bytes;

    Signature& operator<<(const juce::String& text)
    {
        bytes.append(text.toRawUTF8(), text.getNumBytesAsUTF8());
        return *this;
    }
    Signature& operator<<(const char* text)
    {
        bytes.append(text);
        return *this;
    }
    Signature& operator<<(char c)
    {
        bytes.push_back(c);
        return *this;
    }
};

// The fixed nine decimals give equal numbers equal bytes, and a change too small to show in them
// leaves the revision alone.
juce::String num(double v)
{
    return juce::String(v, 9);
}

// A hosted text call that throws yields an empty text.
juce::String safeText(juce::AudioProcessorParameter& parameter, float normalised)
{
    try
    {
        // A text of blanks trims to empty, so build() falls back to a label of its own just as it
        // does after a throw.
        return parameter.getText(normalised, 128).trim();
    }
    catch (...)
    {
        return {};
    }
}
} // namespace

// JUCE puts the plug-in's own ID on the HostedAudioProcessorParameter subclass, hence the cast. An
// index used instead stays valid only while the plug-in keeps the order of its parameters.
juce::String hostedParameterId(juce::AudioProcessorParameter& parameter, int index)
{
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(&parameter))
    {
        const auto id = hosted->getParameterID();
        if (id.isNotEmpty())
            return id;
    }
    return juce::String(index);
}

juce::var build(audioengine::ExternalPlugin& plugin, const Request& request)
{
    auto* instance = plugin.getAudioPluginInstance();
    if (instance == nullptr)
        return {};

    std::map<const juce::AudioProcessorParameter*, juce::String> groups;
    collectParameterGroups(instance->getParameterTree(), "", groups);

    juce::StringArray tokens;
    tokens.addTokens(request.query.trim(), " \t\r\n,|/", "\"'");
    tokens.trim();
    tokens.removeEmptyStrings();
    // Taken from the query and not from the tokens: a query of separators only, such as ",", still
    // filters, has no token to match, and gives an empty page with a total of 0.
    const bool filtering = request.query.trim().isNotEmpty();

    const int offset = juce::jmax(0, request.offset);
    // A limit of 0 or less means 100, and 900 becomes 500. The values after these corrections are
    // the ones reported back in the schema.
    const int limit = request.limit < 1 ? 100 : juce::jmin(500, request.limit);

    Signature signature;
    signature.bytes.reserve(4096);
    int total = 0;
    juce::Array<juce::var> page;
    const auto& parameters = instance->getParameters();

    // The engine's parameters by id, the first of an id winning as a search
    // in list order would; looked up once per hosted parameter.
    std::unordered_map<std::string, audioengine::AutomatableParameter*> engineParameters;
    engineParameters.reserve((size_t) plugin.getNumAutomatableParameters());
    for (auto* p : plugin.getAutomatableParameters())
        engineParameters.emplace(p->paramID.toStdString(), p);

    // VST2 plug-ins give their texts through their own calls (see
    // HostedParameterText.h); asked once per schema.
    const auto description = plugin.getPluginDescription();
    const bool vst2 = description.pluginFormatName == "VST";
    const bool acceptsText = parametertext::acceptsDisplayText(*instance, vst2, description.createIdentifierString());
    for (int index = 0; index < parameters.size(); ++index)
    {
        auto* hosted = parameters[index];
        if (hosted == nullptr)
            continue;
        const auto id = hostedParameterId(*hosted, index);
        // Parameters skipped here count neither toward the total nor toward the revision, so
        // revisions compare only between requests for the same ids.
        if (! request.parameterIds.isEmpty() && ! request.parameterIds.contains(id))
            continue;
        // A parameter the plug-in keeps from automation has no engine
        // parameter; it is listed all the same, settable on its 0..1 scale,
        // since plug-ins without an editor of their own offer their main
        // controls that way.
        const bool automatable = hosted->isAutomatable();
        const auto found = engineParameters.find(id.toStdString());
        if (automatable && found == engineParameters.end())
            continue;
        auto* engineParameter = automatable ? found->second : nullptr;
        // Without an engine parameter the range is 0..1, which makes the mapped values equal the
        // normalised ones.
        const auto range = engineParameter != nullptr ? engineParameter->valueRange : juce::NormalisableRange<float>(0.0f, 1.0f);
        const auto engineName = engineParameter != nullptr ? engineParameter->getParameterName().trim() : juce::String();

        auto name = hosted->getName(1024).trim();
        if (name.isEmpty())
            name = engineName;
        // The last resort counts from one: index 4 becomes "Unnamed 5".
        if (name.isEmpty())
            name = "Unnamed " + juce::String(index + 1);
        auto shortName = engineParameter != nullptr ? engineParameter->getParameterShortName(64).trim() : juce::String();
        // A short name equal to the full name adds nothing, so the plug-in's own 64-character name
        // is tried next and cleared if it is the same too.
        if (shortName.isEmpty() || shortName == name)
        {
            shortName = hosted->getName(64).trim();
            if (shortName == name)
                shortName.clear();
        }

        juce::String group;
        if (const auto it = groups.find(hosted); it != groups.end())
            group = it->second;
        if (group.isEmpty())
        {
            // Cutting at the last separator keeps nested groups: "Osc >> Filter >> Cutoff" gives
            // "Osc >> Filter".
            if (engineName.contains(" >> "))
                group = engineName.upToLastOccurrenceOf(" >> ", false, false).trim();
        }

        const bool isBoolean = hosted->isBoolean();
        const bool discrete = hosted->isDiscrete();
        // Boolean is tested first, so a parameter that reports itself both boolean and discrete is
        // listed as "boolean", yet still gets its choices below.
        const auto kind = isBoolean ? "boolean" : (discrete ? "choice" : "continuous");
        const float normalised = juce::jlimit(0.0f, 1.0f, hosted->getValue());
        auto mapped = [&range](float n) { return (double) range.convertFrom0to1(n); };
        const double current = mapped(normalised);
        const double minimum = range.start, maximum = juce::jmax(range.end, range.start);
        // A label is a unit: a few characters, whatever length the plug-in gives.
        const auto unit = hosted->getLabel().trim().substring(0, 32).trim();
        const int steps = discrete ? hosted->getNumSteps() : 0;

        // Entries off the requested page count toward "total" and the
        // revision only; without a query their objects are never looked at.
        const bool onPage = total >= offset && total - offset < limit;
        // At this point total is the number of entries accepted before this one: offset 100 and
        // limit 50 build those with 100 to 149 ahead of them. With a query, an entry must exist
        // before it can be searched, so each one is built.
        const bool buildEntry = filtering || onPage;

        std::unique_ptr<juce::DynamicObject> entry;
        if (buildEntry)
        {
            auto display = parametertext::currentValueText(*instance, *hosted, vst2);
            // A VST2 plug-in gives its unit apart from the number.
            if (vst2 && display.isNotEmpty() && unit.isNotEmpty() && ! display.endsWithIgnoreCase(unit))
                display << " " << unit;
            // When the plug-in gives no text, a boolean reads "On" from 0.5 upward, and other
            // kinds show the mapped number with its unit, such as "-6.5 dB".
            if (display.isEmpty())
                display = isBoolean ? (normalised >= 0.5f ? "On" : "Off")
                                    : formatParameterValueSafely(current) + (unit.isNotEmpty() ? " " + unit : juce::String());

            entry = std::make_unique<juce::DynamicObject>();
            entry->setProperty("id", id);
            entry->setProperty("index", index);
            entry->setProperty("name", name);
            if (shortName.isNotEmpty())
                entry->setProperty("shortName", shortName);
            if (group.isNotEmpty())
                entry->setProperty("group", group);
            entry->setProperty("kind", kind);
            entry->setProperty("currentValue", current);
            entry->setProperty("normalizedValue", (double) normalised);
            entry->setProperty("displayValue", display);
            entry->setProperty("acceptsDisplayText", acceptsText);
            entry->setProperty("defaultValue", mapped(juce::jlimit(0.0f, 1.0f, hosted->getDefaultValue())));
            entry->setProperty("min", minimum);
            entry->setProperty("max", maximum);
            if (unit.isNotEmpty())
                entry->setProperty("unit", unit);
            if (discrete && steps > 1)
                entry->setProperty("stepCount", steps);
            entry->setProperty("automatable", automatable);
        }

        // The current value, its display text and the default are left out of the hash, so moving
        // a control does not by itself change the revision. Added, removed or renamed parameters
        // and changed ranges do.
        signature << id << us << juce::String(index) << us << name << us << shortName << us << group << us << kind << us << unit
                  << us << num(minimum) << us << num(maximum) << us << juce::String(steps) << us;
        // The lower bound also protects the division by steps - 1 below. Above 256 steps only the
        // step count is given, not the list.
        if (discrete && steps >= 2 && steps <= 256)
        {
            juce::Array<juce::var> choices;
            for (int i = 0; i < steps; ++i)
            {
                // Steps are spread evenly with both ends included: 5 steps give 0, 0.25, 0.5, 0.75
                // and 1.
                const double n = (double) i / (double) (steps - 1);
                const double value = mapped((float) n);
                auto label = safeText(*hosted, (float) n);
                if (label.isEmpty())
                    label = isBoolean ? (i == 0 ? "Off" : "On")
                                      : formatParameterValueSafely(value) + (unit.isNotEmpty() ? " " + unit : juce::String());
                if (buildEntry)
                {
                    auto choice = std::make_unique<juce::DynamicObject>();
                    choice->setProperty("label", label);
                    choice->setProperty("value", value);
                    choice->setProperty("normalizedValue", n);
                    choices.add(juce::var(choice.release()));
                }
                // Labels are hashed for entries off the page too, which is why their texts are
                // asked for even when no choice object is built.
                signature << rs << label << "=" << num(n);
            }
            if (buildEntry)
                entry->setProperty("choices", choices);
        }
        signature << gs;

        if (! buildEntry)
        {
            ++total;
            continue;
        }

        // The var takes over the object that the unique_ptr held until now; entry is null from
        // here on.
        juce::var entryVar(entry.release());
        if (filtering)
        {
            // The search runs over the entry's whole JSON text, so choice labels, units and
            // property names can match as well as the name. One matching token is enough, and case
            // is ignored.
            const auto text = juce::JSON::toString(entryVar, true);
            bool any = false;
            for (const auto& token : tokens)
                any = any || text.containsIgnoreCase(token);
            if (! any)
                continue;
        }
        // Matches past the end of the page are not added but still counted, so total tells a
        // caller how many pages there are.
        if (total >= offset && page.size() < limit)
            page.add(entryVar);
        ++total;
    }

    auto schema = std::make_unique<juce::DynamicObject>();
    schema->setProperty("insertId", request.insertId);
    if (request.includePluginIdentity)
    {
        const auto description = instance->getPluginDescription();
        auto identity = std::make_unique<juce::DynamicObject>();
        identity->setProperty("name", description.name);
        identity->setProperty("manufacturer", description.manufacturerName);
        if (description.version.isNotEmpty())
            identity->setProperty("version", description.version);
        identity->setProperty("format", description.pluginFormatName);
        identity->setProperty("pluginId", description.createIdentifierString());
        schema->setProperty("pluginIdentity", juce::var(identity.release()));
    }
    // The result is 64 lower-case hex digits without blanks.
    schema->setProperty("schemaRevision", juce::SHA256(signature.bytes.data(), signature.bytes.size())
                                              .toHexString()
                                              .removeCharacters(" ")
                                              .toLowerCase());
    schema->setProperty("total", total);
    schema->setProperty("offset", offset);
    schema->setProperty("limit", limit);
    schema->setProperty("parameters", page);
    return juce::var(schema.release());
}
} // namespace tarnvelle::parameterschema
