// Reading, normalising and writing effect chains, and the tail estimates.
#include "platform/JsonReader.h"
#include "rack/BlockSchema.h"
#include "rack/ChainTail.h"

#include <gtest/gtest.h>

using namespace tarnvelle;

namespace
{
// Builds a JSON array of count blocks, each with one gain module and no id, so that only the
// number of blocks can be at fault. The tests use it on both sides of the limit: blocks(16) is
// accepted, blocks(17) refused.
juce::String blocks(int count)
{
    juce::StringArray parts;
    for (int i = 0; i < count; ++i)
        parts.add(R"({"modules":[{"type":"gain","params":{}}]})");
    return "[" + parts.joinIntoString(",") + "]";
}

// One block holding count identical gain modules, the counterpart of blocks() for the limit inside
// a block. The refusal test passes 9.
juce::String blockOfModules(int count)
{
    juce::StringArray parts;
    for (int i = 0; i < count; ++i)
        parts.add(R"({"type":"gain","params":{}})");
    return R"([{"modules":[)" + parts.joinIntoString(",") + "]}]";
}

// Pastes the module text unchecked into an otherwise valid block, so a caller can hand in a
// malformed module and know that any error comes from it.
juce::String oneModule(const juce::String& module)
{
    return R"([{"id":"b","modules":[)" + module + "]}]";
}

// Parses the text and copies out the first module of the first block. A function that returns a
// value cannot use the ASSERT macros, so a refused chain is recorded by EXPECT_TRUE and the guard
// returns a default module. The caller then fails on its comparisons and never indexes an empty
// vector.
ModuleDefinition firstModule(const juce::String& text)
{
    auto result = parseChain(text);
    EXPECT_TRUE(result.ok) << result.error;
    if (! result.ok || result.blocks.empty() || result.blocks[0].modules.empty())
        return {};
    return result.blocks[0].modules[0];
}

// Builds a definition directly, past parseChain(), so nothing is clamped and no default is filled
// in. The tail tests thus show how the estimates treat exactly the values given.
GeneratedBlockDefinition blockWith(std::vector<ModuleDefinition> modules, bool bypassed = false)
{
    GeneratedBlockDefinition block;
    block.id = "x";
    block.bypassed = bypassed;
    block.modules = std::move(modules);
    return block;
}

// The module counterpart of blockWith(): parameters left out stay absent from the map.
ModuleDefinition module(const juce::String& type, std::map<juce::String, double> params, bool bypassed = false)
{
    ModuleDefinition m;
    m.type = type;
    m.params = std::move(params);
    m.bypassed = bypassed;
    return m;
}
} // namespace

TEST(ChainFormat, RefusedChainsNameTheirFirstProblem)
{
    // The brackets balance, so depth is what is wrong here. Had the text been read, its first
    // element would be an array and the error "Each block must be an object"; the expected message
    // shows that it is refused before any block is looked at.
    const juce::String deep = juce::String::repeatedString("[", 600) + juce::String::repeatedString("]", 600);
    // Several texts hold more than one fault and pin the order of the checks. A text volumeDb is
    // reported before the bad pan and the empty modules beside it, the unknown "knee" before the
    // non-numeric ratio, and missing params before the unknown type "warp". A bad highShelfDb is
    // reported as highGainDb, so the old key is renamed before its value is checked. 1e999 is
    // valid JSON but overflows a double, hence "finite".
    const struct
    {
        juce::String text, error;
    } cases[] = {
        { blocks(17), "Chain contains too many blocks" },
        { blockOfModules(9), "Block contains too many modules" },
        { R"([{"modules":[]}])", "Block must contain at least one module" },
        { R"([{"modules":{}}])", "Block modules must be an array" },
        { R"([3])", "Each block must be an object" },
        { R"([{"modules":[7]}])", "Each module must be an object" },
        { oneModule(R"({"type":"Delay","params":{}})"), "Unknown module type 'Delay'" },
        { oneModule(R"({"type":"  ","params":{}})"), "Module type is required" },
        { oneModule(R"({"type":"delay"})"), "Module 'delay' params must be an object" },
        { oneModule(R"({"type":"warp"})"), "Module 'warp' params must be an object" },
        { oneModule(R"({"type":"compressor","params":{"ratio":"x","knee":2,"thresholdDb":true}})"), "Unknown parameter 'knee'" },
        { R"([{"volumeDb":"3","pan":"x","modules":[]}])", "Block property 'volumeDb' must be numeric" },
        { R"([{"pan":[1],"modules":[{"type":"gain","params":{}}]}])", "Block property 'pan' must be numeric" },
        { R"([{"volumeDb":1e999,"modules":[{"type":"gain","params":{}}]}])", "Block property 'volumeDb' must be finite" },
        { oneModule(R"({"type":"gain","params":{"mix":true}})"), "Parameter 'mix' must be numeric" },
        { oneModule(R"({"type":"gain","params":{"gainDb":-1e999}})"), "Parameter 'gainDb' must be finite" },
        { oneModule(R"({"type":"delay","params":{"noteValue":"4"}})"), "Parameter 'noteValue' must be numeric" },
        { oneModule(R"({"type":"eq","params":{"highShelfDb":"4"}})"), "Parameter 'highGainDb' must be numeric" },
        { R"({"blocks":[]})", "Chain must be a JSON array of blocks" },
        { "null", "Chain must be a JSON array of blocks" },
        { "not json", "Chain must be a JSON array of blocks" },
        { "", "Chain must be a JSON array of blocks" },
        { R"({"chain":null})", "Chain must be a JSON array of blocks" },
        { deep, "Chain must be a JSON array of blocks" },
        { R"([{"modules":[{"type":"gain","params":{}}]}] trailing)", "Chain must be a JSON array of blocks" },
    };
    for (const auto& c : cases)
    {
        const auto result = parseChain(c.text);
        // The message is cut to 120 characters because the nested case alone is 1200 long.
        EXPECT_FALSE(result.ok) << c.text.substring(0, 120);
        EXPECT_EQ(result.error, c.error) << c.text.substring(0, 120);
        // A refusal hands back no partial chain, not even the complete block that stands before
        // "trailing".
        EXPECT_TRUE(result.blocks.empty());
    }
}

TEST(ChainFormat, AcceptedChainsAreNormalisedAndClamped)
{
    // An empty chain is valid, bare or under the key "chain", and other keys beside it are
    // ignored.
    EXPECT_TRUE(parseChain("[]").ok);
    EXPECT_TRUE(parseChain(R"({"chain":[],"other":1})").ok);
    EXPECT_TRUE(parseChain(blocks(16)).ok);

    // The value given as highShelfDb moves to highGainDb and the old key disappears; the fallback
    // of 99 would show up if it were lost. The size of 8 shows that the parameters not given are
    // filled in. When both keys are present highGainDb wins, and the bad text under the other is
    // no error.
    auto eq = firstModule(oneModule(R"({"type":"eq","params":{"highShelfDb":-4}})"));
    EXPECT_EQ(eq.getParam("highGainDb", 99), -4.0);
    EXPECT_EQ(eq.params.count("highShelfDb"), 0u);
    EXPECT_EQ(eq.params.size(), 8u);
    EXPECT_EQ(firstModule(oneModule(R"({"type":"eq","params":{"highGainDb":3,"highShelfDb":"x"}})")).getParam("highGainDb", 0), 3.0);

    // The type is trimmed, true becomes 1, noteValue 6.5 rounds to 7, and the three missing
    // parameters get their defaults. The lines below add the limits: noteValue 99 ends at 15,
    // tempoSync 0.5 rounds up to 1, and a gain of 40 dB ends at 24.
    auto delay = firstModule(oneModule(R"({"type":"  delay ","params":{"tempoSync":true,"noteValue":6.5}})"));
    EXPECT_EQ(delay.type, "delay");
    EXPECT_EQ(delay.params, (std::map<juce::String, double> { { "feedback", 0.25 }, { "mix", 0.25 }, { "noteValue", 7 }, { "tempoSync", 1 }, { "timeMs", 250 } }));
    EXPECT_EQ(firstModule(oneModule(R"({"type":"delay","params":{"noteValue":99,"tempoSync":0.5}})")).getParam("noteValue", 0), 15.0);
    EXPECT_EQ(firstModule(oneModule(R"({"type":"delay","params":{"noteValue":null,"tempoSync":0.5}})")).getParam("tempoSync", 0), 1.0);
    EXPECT_EQ(firstModule(oneModule(R"({"type":"gain","params":{"gainDb":40}})")).getParam("gainDb", 0), 24.0);

    // Three blocks, each with its own oddities. Only a JSON true bypasses, so the number 1 leaves
    // the first block and its module active. A blank name gets the default text, the number 7
    // becomes the id "7", a null volume counts as 0 dB, and an empty module name falls back to the
    // type.
    auto result = parseChain(R"([{"id":"  spaced  ","volumeDb":20,"pan":-3,"bypassed":1,"name":"  ","modules":[{"type":"gain","params":{},"bypassed":1}]},
                                 {"id":7,"volumeDb":null,"bypassed":true,"name":")"
                             + juce::String::repeatedString("n", 200) + R"(","modules":[{"type":"pan","name":"","params":{}}]},
                                 {"id":{"a":1},"modules":[{"type":"pan","params":{}}]}])");
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.blocks.size(), 3u);
    EXPECT_EQ(result.blocks[0].id, "spaced");
    EXPECT_EQ(result.blocks[0].volumeDb, 12.0);
    EXPECT_EQ(result.blocks[0].pan, -1.0);
    EXPECT_FALSE(result.blocks[0].bypassed);
    EXPECT_FALSE(result.blocks[0].modules[0].bypassed);
    EXPECT_EQ(result.blocks[0].name, "Generated FX Block");
    EXPECT_EQ(result.blocks[0].description, "AI generated effect chain.");
    EXPECT_EQ(result.blocks[1].id, "7");
    EXPECT_EQ(result.blocks[1].volumeDb, 0.0);
    EXPECT_TRUE(result.blocks[1].bypassed);
    EXPECT_EQ(result.blocks[1].name, juce::String::repeatedString("n", 160) + "...");
    EXPECT_EQ(result.blocks[1].modules[0].name, "pan");
    EXPECT_EQ(result.blocks[1].modules[0].description, "Generated DSP module.");
    // An object is no id: a fresh one of 32 lower-case hex digits.
    EXPECT_TRUE(result.blocks[2].id.length() == 32 && result.blocks[2].id.containsOnly("0123456789abcdef")) << result.blocks[2].id;

    // A megabyte name is cut like any other.
    auto huge = parseChain(R"([{"name":")" + juce::String::repeatedString("x", 1 << 20) + R"(","modules":[{"type":"gain","params":{}}]}])");
    ASSERT_TRUE(huge.ok);
    // 160 characters kept plus the three dots.
    EXPECT_EQ(huge.blocks[0].name.length(), 163);
}

TEST(ChainFormat, WrittenChainsHaveAFixedShapeAndReadBackUnchanged)
{
    // Both ids are given because a missing one could be filled with a fresh value.
    auto parsed = parseChain(R"([{"id":"a","modules":[{"type":"compressor","params":{"ratio":4}}]},
                                 {"id":"b","bypassed":true,"modules":[{"type":"reverb","bypassed":true,"params":{}}]}])");
    ASSERT_TRUE(parsed.ok);
    const auto text = chainToJson(parsed.blocks);
    const auto json = JsonReader::parse(text);
    ASSERT_TRUE(json.isArray());

    // This pointer is borrowed from json, which has to outlive it.
    auto* first = json[0].getDynamicObject();
    juce::StringArray blockKeys, paramKeys;
    for (auto& p : first->getProperties())
        blockKeys.add(p.name.toString());
    EXPECT_EQ(blockKeys.joinIntoString(","), "id,name,description,volumeDb,pan,modules");
    for (auto& p : json[0]["modules"][0]["params"].getDynamicObject()->getProperties())
        paramKeys.add(p.name.toString());
    // The input named only ratio; the other four are defaults. The keys come out in alphabetical
    // order, which is also how the std::map that holds them sorts.
    EXPECT_EQ(paramKeys.joinIntoString(","), "attackMs,makeupGainDb,ratio,releaseMs,thresholdDb");
    // The bypassed key is written only when true, which is why it is missing from the key list of
    // the first block above.
    EXPECT_FALSE(json[0]["modules"][0].hasProperty("bypassed"));
    EXPECT_TRUE((bool) json[1]["bypassed"]);
    EXPECT_TRUE((bool) json[1]["modules"][0]["bypassed"]);

    auto again = parseChain(text);
    ASSERT_TRUE(again.ok);
    // Comparing the whole text makes key order and number formatting part of the check, not just
    // the values.
    EXPECT_EQ(chainToJson(again.blocks), text);
    EXPECT_EQ(JsonReader::parse(chainToJson({})).size(), 0);
}

TEST(ChainFormat, TailsAndRepeatsFollowTheChain)
{
    // 5.0 s is ten times the 500 ms delay, and 0.5 to the power of 10 is about 0.001. By the same
    // count the 200 ms delay below gives 2 s.
    const auto echo = module("delay", { { "timeMs", 500 }, { "feedback", 0.5 }, { "mix", 0.3 } });
    EXPECT_DOUBLE_EQ(estimateChainTailSeconds({ blockWith({ echo }) }, 120), 5.0);

    const auto twoSeconds = module("delay", { { "timeMs", 200 }, { "feedback", 0.5 }, { "mix", 1 } });
    // Between blocks the longest tail counts, max(2, 5) = 5, while modules within one block add
    // up, 2 + 5 = 7. A reverb with no wet signal adds nothing.
    EXPECT_DOUBLE_EQ(estimateChainTailSeconds({ blockWith({ twoSeconds }), blockWith({ echo }) }, 120), 5.0);
    EXPECT_DOUBLE_EQ(estimateChainTailSeconds({ blockWith({ twoSeconds, echo }) }, 120), 7.0);
    EXPECT_DOUBLE_EQ(estimateChainTailSeconds({ blockWith({ module("reverb", { { "wet", 0 } }) }) }, 120), 0.0);
    EXPECT_DOUBLE_EQ(estimateChainTailSeconds({}, 120), 0.0);

    std::vector<ModuleDefinition> longest(8, module("delay", { { "timeMs", 5000 }, { "feedback", 0.85 }, { "mix", 1 } }));
    // Only the upper bound of one hour is checked, with eight long delays adding up inside one
    // block.
    EXPECT_LE(estimateChainTailSeconds({ blockWith(longest) }, 120), 3600.0);

    // Leaves out timeMs, so the length has to come from the note value and the tempo.
    const auto synced = [](double note) { return module("delay", { { "tempoSync", 1 }, { "noteValue", note }, { "mix", 1 } }); };
    // At 120 BPM a beat lasts 0.5 s, so note value 2 is one beat.
    EXPECT_DOUBLE_EQ(longestChainDelaySeconds({ blockWith({ synced(2) }) }, 120), 0.5);
    EXPECT_DOUBLE_EQ(longestChainDelaySeconds({ blockWith({ synced(4) }) }, 30), 5.0);
    // Tempo 0 gives no usable beat length. The result is still finite, the same 5 s as in the slow
    // case above.
    EXPECT_DOUBLE_EQ(longestChainDelaySeconds({ blockWith({ synced(2) }) }, 0), 5.0);
    EXPECT_DOUBLE_EQ(longestChainDelaySeconds({ blockWith({ module("delay", { { "timeMs", 3000 }, { "mix", 1 } }) }) }, 120), 3.0);
    // Nothing here can be heard: one delay has mix 0, one is bypassed, and the last sits in a
    // bypassed block. Counting any of them would give 3 s or 0.5 s.
    EXPECT_DOUBLE_EQ(longestChainDelaySeconds({ blockWith({ module("delay", { { "timeMs", 3000 }, { "mix", 0 } }),
                                                            module("delay", { { "timeMs", 3000 }, { "mix", 1 } }, true) }),
                                                  blockWith({ synced(2) }, true) },
                                                120),
                     0.0);
}
