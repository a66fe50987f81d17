/*
 * Turns chain JSON into checked block definitions and writes such definitions back as JSON.
 * Parsing goes down from the chain to its blocks, their modules and their parameters, and the
 * first problem found at any level stops it with one message and no blocks. The static schema
 * table drives the parameter step: it decides which keys a module type accepts, fills in missing
 * values and gives the range that numbers are clamped to. Wrong types, unknown keys and numbers
 * that are not finite are refused, while finite numbers out of range are pulled to the nearest
 * limit.
 */
#include "rack/BlockSchema.h"

#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"

#include <cmath>

namespace tarnvelle
{
namespace
{
constexpr int maxBlocks = 16;
constexpr int maxModules = 8;
constexpr int maxTextLength = 160;

struct ParamSpec
{
    const char* key;
    double defaultValue, minimum, maximum;
};

struct ModuleSchema
{
    const char* type;
    std::vector<ParamSpec> params;
    // When true, the module also takes tempoSync and noteValue, which are not listed in params but
    // read by getTempoSyncParams.
    bool tempoSynced = false;
};

// The stored keys of every module type in the order they are read.
const std::vector<ModuleSchema>& schemas()
{
    // Each parameter row holds key, default, minimum and maximum, and a trailing true marks a
    // tempo-synced type. The table is built on first use and never changes, so pointers into it
    // stay valid. A type added here also needs an entry in createDspBlock, and the modulation
    // defaults at the end of this file repeat the rateHz and feedback defaults of chorus, flanger
    // and phaser.
    static const std::vector<ModuleSchema> table {
        { "gain", { { "gainDb", 0, -24, 24 }, { "mix", 1, 0, 1 } } },
        { "pan", { { "pan", 0, -1, 1 } } },
        { "filter", { { "mode", 0, 0, 2 }, { "frequencyHz", 1000, 20, 20000 }, { "q", 0.707, 0.1, 10 } } },
        { "eq",
          { { "lowCutHz", 20, 20, 1000 },
            { "lowGainDb", 0, -12, 12 },
            { "lowFreqHz", 160, 40, 500 },
            { "midGainDb", 0, -12, 12 },
            { "midFreqHz", 1200, 200, 8000 },
            { "midQ", 1, 0.1, 10 },
            { "highGainDb", 0, -12, 12 },
            { "highFreqHz", 8000, 1000, 16000 } } },
        { "compressor",
          { { "thresholdDb", -18, -60, 0 },
            { "ratio", 3, 1, 20 },
            { "attackMs", 10, 0.1, 200 },
            { "releaseMs", 120, 5, 2000 },
            { "makeupGainDb", 0, -12, 24 } } },
        { "limiter", { { "thresholdDb", -1, -24, 0 }, { "releaseMs", 80, 5, 1000 } } },
        { "saturator", { { "driveDb", 6, 0, 36 }, { "toneHz", 8000, 200, 16000 }, { "mix", 0.5, 0, 1 } } },
        { "delay", { { "timeMs", 250, 1, 5000 }, { "feedback", 0.25, 0, 0.85 }, { "mix", 0.25, 0, 1 } }, true },
        { "reverb", { { "roomSize", 0.35, 0, 1 }, { "damping", 0.45, 0, 1 }, { "wet", 0.2, 0, 1 }, { "width", 0.8, 0, 1 } } },
        { "chorus", { { "rateHz", 0.8, 0.05, 10 }, { "depth", 0.35, 0, 1 }, { "feedback", 0, -0.85, 0.85 }, { "mix", 0.35, 0, 1 } }, true },
        { "flanger",
          { { "rateHz", 0.5, 0.05, 10 }, { "depth", 0.35, 0, 1 }, { "feedback", 0.15, -0.85, 0.85 }, { "mix", 0.35, 0, 1 } },
          true },
        { "phaser", { { "rateHz", 0.6, 0.05, 10 }, { "depth", 0.35, 0, 1 }, { "feedback", 0, -0.85, 0.85 }, { "mix", 0.35, 0, 1 } }, true },
        { "gate",
          { { "thresholdDb", -42, -80, 0 },
            { "rangeDb", -60, -80, 0 },
            { "attackMs", 2, 0.01, 100 },
            { "holdMs", 40, 0, 500 },
            { "releaseMs", 120, 5, 2000 } } },
        { "transientShaper", { { "attack", 0, -1, 1 }, { "sustain", 0, -1, 1 }, { "mix", 1, 0, 1 } } },
    };
    return table;
}

const ModuleSchema* findSchema(const juce::String& type)
{
    // The comparison is exact, so "EQ" does not find "eq".
    for (const auto& schema : schemas())
        if (type == schema.type)
            return &schema;
    return nullptr;
}

// A member as text: numbers and strings as written; objects and arrays count
// as missing, so no block is ever named after a pointer.
juce::String textOf(const juce::var& value)
{
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return (bool) value ? "true" : "false";
    if (value.isInt() || value.isInt64() || value.isDouble())
        return value.toString();
    return {};
}

juce::String cleanText(const juce::String& text, const juce::String& fallback)
{
    auto trimmed = text.trim();
    if (trimmed.isEmpty())
        return fallback;
    // The limit applies before the dots are added: a text of 200 characters becomes its first 160,
    // trimmed again, plus "...", so the result can be 163 long.
    if (trimmed.length() > maxTextLength)
        return trimmed.substring(0, maxTextLength).trim() + "...";
    return trimmed;
}

// Booleans and numeric strings are not numbers here, so "3" in quotes is refused rather than
// converted.
bool isNumber(const juce::var& v)
{
    return v.isInt() || v.isInt64() || v.isDouble();
}

double clampNumber(double value, double minimum, double maximum)
{
    // NaN fails both comparisons and would come out unchanged, which is why callers test for
    // finite values first. That test also keeps an infinity from being clamped to a limit as if it
    // were a real setting.
    return value < minimum ? minimum : std::min(value, maximum);
}

// Block members: absent or null give 0.
bool getBlockNumber(const juce::DynamicObject& block, const char* key, double minimum, double maximum, double& out,
                    juce::String& error)
{
    // Works like getNumber, but for the block's own members, whose default is 0 rather than a
    // schema value.
    const auto& value = block.getProperty(key);
    if (value.isVoid() || value.isUndefined())
    {
        out = 0.0;
        return true;
    }
    if (! isNumber(value))
    {
        error = "Block property '" + juce::String(key) + "' must be numeric";
        return false;
    }
    const auto d = (double) value;
    if (! std::isfinite(d))
    {
        error = "Block property '" + juce::String(key) + "' must be finite";
        return false;
    }
    out = clampNumber(d, minimum, maximum);
    return true;
}

bool getNumber(const juce::NamedValueSet& params, const ParamSpec& spec, ModuleDefinition& module, juce::String& error)
{
    const auto* value = params.getVarPointer(spec.key);
    if (value == nullptr || value->isVoid() || value->isUndefined())
    {
        // Storing the default means that a module read successfully holds every parameter of its
        // schema, whether or not the text gave it.
        module.params[spec.key] = spec.defaultValue;
        return true;
    }
    if (! isNumber(*value))
    {
        error = "Parameter '" + juce::String(spec.key) + "' must be numeric";
        return false;
    }
    const auto d = (double) *value;
    if (! std::isfinite(d))
    {
        error = "Parameter '" + juce::String(spec.key) + "' must be finite";
        return false;
    }
    // For example, a gainDb of 30 is stored as 24, the top of its range, without an error.
    module.params[spec.key] = clampNumber(d, spec.minimum, spec.maximum);
    return true;
}

bool hasOnlyKnownParams(const juce::NamedValueSet& params, const ModuleSchema& schema, juce::String& error)
{
    for (const auto& member : params)
    {
        const auto key = member.name.toString();
        bool known = false;
        for (const auto& spec : schema.params)
            known = known || key == spec.key;
        if (schema.tempoSynced)
            known = known || key == "tempoSync" || key == "noteValue";
        // The older spelling of highGainDb is accepted for this type only; readModule maps it.
        if (juce::String(schema.type) == "eq")
            known = known || key == "highShelfDb";
        if (! known)
        {
            error = "Unknown parameter '" + key + "'";
            return false;
        }
    }
    return true;
}

bool getTempoSyncParams(juce::NamedValueSet& params, ModuleDefinition& module, juce::String& error)
{
    // Flags may arrive as JSON booleans, which getNumber would refuse, so true becomes 1 and false
    // 0 beforehand. This writes to params, which is why the caller passes its own copy.
    for (const char* key : { "tempoSync", "noteValue" })
        if (const auto* value = params.getVarPointer(key); value != nullptr && value->isBool())
            params.set(key, (bool) *value ? 1 : 0);

    // Absent keys get 0 for tempoSync and 2 for noteValue, so both are stored for every synced
    // module.
    if (! getNumber(params, { "tempoSync", 0, 0, 1 }, module, error) || ! getNumber(params, { "noteValue", 2, 0, 15 }, module, error))
        return false;

    // Whole numbers, halves away from zero.
    module.params["tempoSync"] = std::round(module.params["tempoSync"]);
    // Clamping has already happened, so rounding stays within 0 to 15; 2.5 becomes 3.
    module.params["noteValue"] = std::round(module.params["noteValue"]);
    return true;
}

bool readModule(const juce::DynamicObject& object, ModuleDefinition& module, juce::String& error)
{
    // Only a real boolean true bypasses the module; the number 1 or the text "true" leaves it
    // active.
    module.bypassed = object.getProperty("bypassed").isBool() && (bool) object.getProperty("bypassed");
    module.type = textOf(object.getProperty("type")).trim();
    if (module.type.isEmpty())
    {
        error = "Module type is required";
        return false;
    }
    // An empty or missing name falls back to the type, which is why the type is read first.
    module.name = cleanText(textOf(object.getProperty("name")), module.type);
    module.description = cleanText(textOf(object.getProperty("description")), "Generated DSP module.");

    // The member is required even when every default is wanted: an empty object passes, a missing
    // one is an error. This check precedes the type lookup, so an unknown type without params
    // reports the params problem.
    auto* paramsObject = object.getProperty("params").getDynamicObject();
    if (paramsObject == nullptr)
    {
        error = "Module '" + module.type + "' params must be an object";
        return false;
    }
    const auto* schema = findSchema(module.type);
    if (schema == nullptr)
    {
        error = "Unknown module type '" + module.type + "'";
        return false;
    }

    // A copy: the alias and the flag conversion must not touch the caller's value.
    auto params = paramsObject->getProperties();
    // The alias counts only when highGainDb is absent. If both are given, highGainDb wins, even
    // when it is null and therefore yields the default of 0.
    if (module.type == "eq" && params.contains("highShelfDb") && ! params.contains("highGainDb"))
        params.set("highGainDb", params["highShelfDb"]);

    // Checks the keys as the caller wrote them, before looking at any value, so an unknown key is
    // reported ahead of a bad number.
    if (! hasOnlyKnownParams(paramsObject->getProperties(), *schema, error))
        return false;
    for (const auto& spec : schema->params)
        if (! getNumber(params, spec, module, error))
            return false;
    if (schema->tempoSynced && ! getTempoSyncParams(params, module, error))
        return false;
    return true;
}

bool readBlock(const juce::var& element, GeneratedBlockDefinition& block, juce::String& error)
{
    auto* object = element.getDynamicObject();
    if (object == nullptr || element.isArray())
    {
        error = "Each block must be an object";
        return false;
    }
    // The fallback is a fresh random id, so reading the same text twice gives a block without an
    // id two different ones.
    block.id = cleanText(textOf(object->getProperty("id")),
                         juce::Uuid().toString()); // 32 lower-case hex digits, no separators
    block.name = cleanText(textOf(object->getProperty("name")), "Generated FX Block");
    block.description = cleanText(textOf(object->getProperty("description")), "AI generated effect chain.");
    block.bypassed = object->getProperty("bypassed").isBool() && (bool) object->getProperty("bypassed");

    // Volume is held to -60..12 dB and pan to -1..1; the || stops at the first failure, so error
    // keeps the message of the first bad member.
    if (! getBlockNumber(*object, "volumeDb", -60.0, 12.0, block.volumeDb, error)
        || ! getBlockNumber(*object, "pan", -1.0, 1.0, block.pan, error))
        return false;

    const auto* modules = object->getProperty("modules").getArray();
    if (modules == nullptr)
    {
        error = "Block modules must be an array";
        return false;
    }
    if (modules->isEmpty())
    {
        error = "Block must contain at least one module";
        return false;
    }
    // One to eight modules are allowed; the count is checked before any module is read.
    if (modules->size() > maxModules)
    {
        error = "Block contains too many modules";
        return false;
    }
    for (const auto& moduleValue : *modules)
    {
        auto* moduleObject = moduleValue.getDynamicObject();
        if (moduleObject == nullptr || moduleValue.isArray())
        {
            error = "Each module must be an object";
            return false;
        }
        ModuleDefinition module;
        if (! readModule(*moduleObject, module, error))
            return false;
        block.modules.push_back(std::move(module));
    }
    return true;
}
} // namespace

ChainParseResult parseChain(const juce::String& text)
{
    ChainParseResult result;
    const auto notAChain = "Chain must be a JSON array of blocks";

    // The project's reader: bounded depth, no recursion; an overflowing
    // number becomes an infinity so it is refused as not finite.
    const auto read = JsonReader::readKeepingOverflow(text);
    if (read.failed())
    {
        result.error = notAChain;
        return result;
    }

    // This copy shares its object with read.value, which keeps the wrapper alive while value is
    // replaced by one of the wrapper's own members.
    auto value = read.value;
    if (auto* object = value.getDynamicObject(); object != nullptr && ! value.isArray())
        if (const auto& chain = object->getProperty("chain"); ! chain.isVoid() && ! chain.isUndefined())
            value = chain;

    // A wrapper whose "chain" is missing or null is still an object at this point, so it ends in
    // the same error as any other non-array.
    const auto* elements = value.getArray();
    if (elements == nullptr)
    {
        result.error = notAChain;
        return result;
    }
    // An empty array passes and gives an ok result with no blocks; 17 blocks are refused.
    if (elements->size() > maxBlocks)
    {
        result.error = "Chain contains too many blocks";
        return result;
    }

    for (const auto& element : *elements)
    {
        GeneratedBlockDefinition block;
        if (! readBlock(element, block, result.error))
        {
            // Drops the blocks already read, so a failed result never carries part of a chain.
            result.blocks.clear();
            return result;
        }
        result.blocks.push_back(std::move(block));
    }
    // Set only after every block has been read; each earlier return leaves it false.
    result.ok = true;
    return result;
}

juce::String chainToJson(const std::vector<GeneratedBlockDefinition>& chain)
{
    juce::Array<juce::var> blocks;
    for (const auto& block : chain)
    {
        // The raw pointer has no owner until it is wrapped in a juce::var below, which takes a
        // reference and frees the object with the last one.
        auto* b = new juce::DynamicObject();
        b->setProperty("id", block.id);
        b->setProperty("name", block.name);
        b->setProperty("description", block.description);
        b->setProperty("volumeDb", block.volumeDb);
        b->setProperty("pan", block.pan);
        // Written only when true, as the reader takes a missing flag as false; volume and pan are
        // written even at 0.
        if (block.bypassed)
            b->setProperty("bypassed", true);

        juce::Array<juce::var> modules;
        for (const auto& module : block.modules)
        {
            auto* m = new juce::DynamicObject();
            m->setProperty("type", module.type);
            m->setProperty("name", module.name);
            m->setProperty("description", module.description);
            if (module.bypassed)
                m->setProperty("bypassed", true);
            auto* params = new juce::DynamicObject();
            for (const auto& [key, number] : module.params)
                params->setProperty(key, number);
            m->setProperty("params", juce::var(params));
            modules.add(juce::var(m));
        }
        b->setProperty("modules", modules);
        blocks.add(juce::var(b));
    }
    return JsonWriter::toMultiLine(juce::var(blocks));
}

double modulationDefaultRateHz(const juce::String& type)
{
    if (type == "flanger")
        return 0.5;
    if (type == "phaser")
        return 0.6;
    // Chorus and any unrecognised type share this value.
    return 0.8;
}

double modulationDefaultFeedback(const juce::String& type)
{
    return type == "flanger" ? 0.15 : 0.0;
}
} // namespace tarnvelle
