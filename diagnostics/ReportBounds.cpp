/*
 * Cuts an incident report down until its estimated upload size fits a budget. The bounding
 * functions first apply fixed limits per field and share untouched values with the input. If the
 * estimate is still too high, a deep copy is shrunk in place: passes trim the costliest text or
 * container, then whole fields give way to a short marker. A running estimate is adjusted by the
 * price difference of each change, so the pricing helpers must agree with each other. What was cut
 * is counted per path in `reportBoundsDropped`, which is itself part of the report and of its
 * price.
 */
#include "diagnostics/ReportBounds.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <vector>

namespace
{
// Once this many entries are on record, further new paths only raise the shared `otherPaths`
// counter, so the bookkeeping itself cannot grow without limit.
constexpr int maxPathEntries = 50;
constexpr int maxNestingDepth = 8;
constexpr int maxBudgetPasses = 400;
// Must begin with "[trimmed: removed", because removeWholeFields skips values with that prefix.
// Without the match it could pick the same field again and never finish.
const char* const removedWholeText = "[trimmed: removed whole, the report was over its upload budget]";

// The framework's isObject() is also true for arrays.
bool isJsonObject(const juce::var& value)
{
    return value.getDynamicObject() != nullptr;
}

// Tells whether bounding changed a value, not whether two values are equal in general. Strings
// compare by content, but arrays and objects compare by identity, which works because the bounding
// functions hand back the same container when nothing was cut. Numbers and booleans count as the
// same without a look at their value, since bounding passes them through.
bool sameValue(const juce::var& a, const juce::var& b)
{
    if (a.isString() && b.isString())
        return a.toString() == b.toString();
    if (a.isArray() || b.isArray())
        return a.getArray() == b.getArray();
    if (a.getDynamicObject() != nullptr || b.getDynamicObject() != nullptr)
        return a.getDynamicObject() == b.getDynamicObject();
    return a.isString() == b.isString();
}

juce::String boundText(const juce::String& text, int max, ReportBounds::Keep keep, juce::int64& dropped)
{
    return keep == ReportBounds::Keep::newest ? ReportBounds::keepNewestText(text, max, dropped)
                                              : ReportBounds::keepOldestText(text, max, dropped);
}

// Limits for top-level fields, counted in characters and not bytes. The trim marker comes on top
// of `max`.
struct FieldLimit
{
    const char* name;
    int max;
    ReportBounds::Keep keep;
};

// `keep` names the end that survives. shrinkPasses repeats this choice by testing for
// `nativeStack` and `osCrashReport` by name, so a new row with `oldest` needs the same addition
// there, or a later pass would cut the end that was kept here.
const FieldLimit fieldLimits[] = {
    { "diagnosticLogTail", 49152, ReportBounds::Keep::newest }, { "sessionLogTail", 24576, ReportBounds::Keep::newest },
    { "nativeTraceTail", 32768, ReportBounds::Keep::newest },   { "memoryTrend", 8000, ReportBounds::Keep::newest },
    { "nativeStack", 32780, ReportBounds::Keep::oldest },       { "osCrashReport", 33280, ReportBounds::Keep::oldest },
};

// ---------------------------------------------------------------------------
// The upload estimate: each field travels as JSON embedded in JSON, so the
// escapes of a character double with every level.

struct UploadShape
{
    // A split field is priced as a head piece plus a tail piece instead of as one text. Which
    // fields are split follows from the incident type, see shapeOf.
    bool splitsScanDebugLog = false;
    bool splitsProfileJournal = false;
};

// The exponent is capped at 40, so a deep level cannot shift out of the 64-bit range; zero and
// negative exponents give 1.
juce::int64 powerOfTwo(int exponent)
{
    return exponent <= 0 ? 1 : ((juce::int64) 1 << std::min(exponent, 40));
}

// The two quotes around a string at this level: 4 bytes at level 1 (each quote is written as \")
// and 8 at level 2, where each takes three backslashes and the quote.
juce::int64 quoteBytes(int level)
{
    return level < 0 ? 0 : 2 * powerOfTwo(level);
}

// Size of the text after `depth` rounds of JSON escaping, without its surrounding quotes. A quote
// or backslash doubles each round: 2 bytes at depth 1, 4 at depth 2. A newline takes 2, then 3,
// because only its backslashes double and the letter stays. Other control characters take six
// bytes at first, then 7.
juce::int64 escapedTextBytes(const juce::String& text, int depth)
{
    // Bytes of the UTF-8 form: a character of several bytes costs its
    // length at every depth, so only the single-byte ones need a look.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.toRawUTF8());
    if (depth <= 0)
        return (juce::int64) text.getNumBytesAsUTF8();
    const auto quoted = powerOfTwo(depth);
    const auto shortEscape = powerOfTwo(depth - 1) + 1;
    const auto longEscape = powerOfTwo(depth - 1) + 5;
    juce::int64 total = 0;
    for (; *bytes != 0; ++bytes)
    {
        const auto c = *bytes;
        if (c == '"' || c == '\\')
            total += quoted;
        else if (c == '\b' || c == '\f' || c == '\t' || c == '\n' || c == '\r')
            total += shortEscape;
        else if (c < 0x20)
            total += longEscape;
        else
            total += 1;
    }
    return total;
}

// Text inside a value at `level` is escaped once more than the quotes around it, hence `level + 1`
// for the content.
juce::int64 jsonBytes(const juce::var& value, int level)
{
    if (value.isString())
        return escapedTextBytes(value.toString(), level + 1) + quoteBytes(level);
    if (auto* array = value.getArray())
    {
        // Two brackets plus n - 1 commas make n + 1, and an empty array is 2. For [1,2,3] that is
        // 4 plus three digits, 7 bytes. Objects count the same way, with a quoted name and a colon
        // added per property.
        juce::int64 total = array->isEmpty() ? 2 : array->size() + 1;
        for (auto& entry : *array)
            total += jsonBytes(entry, level);
        return total;
    }
    if (auto* object = value.getDynamicObject())
    {
        auto& props = object->getProperties();
        juce::int64 total = props.size() == 0 ? 2 : props.size() + 1;
        for (auto& prop : props)
            total += quoteBytes(level) + escapedTextBytes(prop.name.toString(), level + 1) + 1 + jsonBytes(prop.value, level);
        return total;
    }
    if (value.isBool())
        return (bool) value ? 4 : 5;
    if (value.isInt() || value.isInt64())
        return value.toString().length();
    // The 4 extra bytes are an allowance for a double being written longer than this conversion
    // shows it.
    if (value.isDouble())
        return juce::String((double) value).length() + 4;
    return 4;
}

// Measured texts, keyed by their buffer and level; the copies kept here stop
// a buffer from being freed and its address reused while the memo lives.
class TextCosts
{
public:
    struct Cost
    {
        juce::int64 bytes = 0;
        int characters = 0;
    };

    // Strings share their buffer when copied, so a text that is still in the report is found again
    // by address in the next pass without being scanned. The level belongs in the key because the
    // same text costs more the deeper it is embedded.
    Cost of(const juce::String& text, int level)
    {
        const auto key = std::make_pair((const void*) text.getCharPointer().getAddress(), level);
        auto found = costs.find(key);
        if (found != costs.end())
            return found->second;
        kept.push_back(text);
        const Cost cost { escapedTextBytes(text, level + 1) + quoteBytes(level), text.length() };
        costs.emplace(key, cost);
        return cost;
    }

private:
    std::map<std::pair<const void*, int>, Cost> costs;
    std::vector<juce::String> kept;
};

// Nesting level at which a field's value is embedded, by its dotted path: 2 for `details`,
// `lastActionDetails` and the drop record, 1 for the rest.
int levelOf(const juce::String& key)
{
    return key.startsWith("details") || key.startsWith("lastActionDetails") || key == "reportBoundsDropped" ? 2 : 1;
}

// Weight of a field in the estimate. A cut in a weighted field saves that many times its own
// bytes, so every price that feeds the running estimate has to include it.
int multiplierOf(const juce::String& key)
{
    if (key == "nativeStack")
        return 3;
    if (key == "details.pluginName")
        return 2;
    return 1;
}

bool isSplitField(const juce::String& key, const UploadShape& shape)
{
    return (shape.splitsScanDebugLog && key == "details.scanDebugLog")
        || (shape.splitsProfileJournal && key == "details.profileJournal");
}

// Price of one complete field, and the reference for the other pricing helpers. For a split log
// only the first 20000 and the last 80000 characters count (40000 for the journal). A text shorter
// than both together is counted twice where the pieces overlap: 90000 characters of scan log are
// priced as 100000.
juce::int64 fieldUploadBytes(const juce::String& key, const juce::var& value, const UploadShape& shape)
{
    if (value.isString() && shape.splitsScanDebugLog && key == "details.scanDebugLog")
    {
        const auto text = value.toString();
        return jsonBytes(text.substring(0, 20000), levelOf(key))
             + jsonBytes(text.substring(std::max(0, text.length() - 80000)), levelOf(key));
    }
    if (value.isString() && shape.splitsProfileJournal && key == "details.profileJournal")
    {
        const auto text = value.toString();
        return jsonBytes(text.substring(0, 20000), 1) + jsonBytes(text.substring(std::max(0, text.length() - 40000)), 1);
    }
    return multiplierOf(key) * jsonBytes(value, levelOf(key));
}

// Adds up the names and fields of the report. The `details` object is opened up so that each of
// its fields gets its own weight and split rule; other fields are priced as a whole. A report that
// is not an object gives 0.
juce::int64 estimate(const juce::var& report, const UploadShape& shape)
{
    juce::int64 total = 0;
    if (auto* object = report.getDynamicObject())
    {
        for (auto& prop : object->getProperties())
        {
            const auto name = prop.name.toString();
            total += jsonBytes(name, 1) + 1;
            if (name == "details" && isJsonObject(prop.value))
            {
                total += 2;
                for (auto& detail : prop.value.getDynamicObject()->getProperties())
                    total += jsonBytes(detail.name.toString(), 2) + 2
                           + fieldUploadBytes("details." + detail.name.toString(), detail.value, shape);
            }
            else
            {
                total += fieldUploadBytes(name, prop.value, shape);
            }
        }
    }
    return total;
}

// The share of the drop record in estimate(): name, colon and value. It has to mirror that sum,
// because callers take the difference of two calls to correct the running estimate after a cut has
// been noted.
juce::int64 boundsDroppedCost(const juce::var& report, const UploadShape& shape)
{
    auto* object = report.getDynamicObject();
    if (object == nullptr || ! object->hasProperty("reportBoundsDropped"))
        return 0;
    return jsonBytes("reportBoundsDropped", 1) + fieldUploadBytes("reportBoundsDropped", object->getProperty("reportBoundsDropped"), shape) + 1;
}

// Points at a place in the report rather than at a copy: the parent object and a name, or the
// parent array and an index. The parents are shared by reference, so store() changes the report
// itself. `costKey` names the field whose level and weight apply, which for a nested value is the
// enclosing field.
struct BudgetCandidate
{
    juce::var object; // holds the value as a property, or void
    juce::String name;
    juce::var array; // holds the value as an element, or void
    int index = -1;
    juce::String path;
    juce::int64 cost = 0;
    juce::String costKey;
    bool isWholeField = false;

    juce::var value() const
    {
        if (auto* o = object.getDynamicObject())
            return o->getProperty(name);
        if (auto* a = array.getArray())
            return juce::isPositiveAndBelow(index, a->size()) ? a->getReference(index) : juce::var();
        return {};
    }

    void store(const juce::var& newValue) const
    {
        if (auto* o = object.getDynamicObject())
            o->setProperty(name, newValue);
        else if (auto* a = array.getArray())
        {
            // An index at or past the end appends, and a negative one is ignored.
            if (index >= a->size())
                a->add(newValue);
            else if (index >= 0)
                a->set(index, newValue);
        }
    }
};

// Price of `value` if it stood at the candidate's place, in the same units as estimate(). Callers
// subtract the old price from the new one. The split rule applies only when the value is the whole
// field; a string nested inside it is priced in full.
juce::int64 costInEstimate(const BudgetCandidate& candidate, const juce::var& value, const UploadShape& shape, TextCosts& costs)
{
    const auto& key = candidate.costKey;
    if (value.isString() && isSplitField(key, shape) && candidate.isWholeField)
        return fieldUploadBytes(key, value, shape);
    if (value.isString())
        return multiplierOf(key) * costs.of(value.toString(), levelOf(key)).bytes;
    return multiplierOf(key) * jsonBytes(value, levelOf(key));
}

// One pass over the report that measures each value and remembers the costliest text and the
// costliest container. Both start at cost 0, so a cost of 0 afterwards means there was no
// candidate.
struct Walk
{
    const UploadShape& shape;
    TextCosts& costs;
    BudgetCandidate textBest, containerBest;

    juce::int64 uploadCost(const juce::String& fieldKey, const juce::var& value, juce::int64 raw) const
    {
        if (isSplitField(fieldKey, shape) && value.isString())
            return fieldUploadBytes(fieldKey, value, shape);
        return raw * multiplierOf(fieldKey);
    }

    static BudgetCandidate candidate(const juce::var& parentObject, const juce::String& name, const juce::var& parentArray, int index,
                                     const juce::String& path, juce::int64 cost, const juce::String& costKey, bool whole)
    {
        return { parentObject, name, parentArray, index, path, cost, costKey, whole };
    }

    // Returns the plain size of the value at its level, without the field's weight, so that
    // parents can add up their children. The weight goes only into the cost used for ranking.
    // Comparisons are strict, so the first of several equal candidates wins.
    juce::int64 find(const juce::var& value, const juce::String& path, const juce::var& parentObject, const juce::String& name,
                     const juce::var& parentArray, int index, int level, const juce::String& costKey, bool isWholeField)
    {
        // A protected value still counts towards its parent's size, but neither it nor anything
        // inside it can become a candidate.
        if (ReportBounds::isProtectedPath(path))
            return jsonBytes(value, level);

        // Outside `details` and `lastActionDetails`, the part from the first bracket on is
        // dropped, so `nativeStack[]` still finds the weight of `nativeStack`.
        const auto fieldKey = path.startsWith("details") || path.startsWith("lastActionDetails") ? path : path.upToFirstOccurrenceOf("[", false, false);

        if (value.isString())
        {
            const auto text = value.toString();
            const auto cost0 = costs.of(text, level);
            const auto raw = cost0.bytes;
            // Texts of up to 64 characters are left alone. The trim markers are shorter than that,
            // so a text reduced to its marker is not chosen again.
            if (cost0.characters > 64)
            {
                const auto cost = uploadCost(fieldKey, value, raw);
                if (cost > textBest.cost)
                    textBest = candidate(parentObject, name, parentArray, index, path, cost, costKey, isWholeField);
            }
            return raw;
        }
        if (auto* array = value.getArray())
        {
            const int n = array->size();
            juce::int64 raw = n == 0 ? 2 : n + 1;
            for (int i = 0; i < n; ++i)
                raw += find(array->getReference(i), path + "[]", {}, {}, value, i, level, costKey, false);
            // With fewer than two entries, trimming would empty the container, so only its
            // contents remain candidates.
            if (n >= 2)
            {
                const auto cost = uploadCost(fieldKey, value, raw);
                if (cost > containerBest.cost)
                    containerBest = candidate(parentObject, name, parentArray, index, path, cost, costKey, isWholeField);
            }
            return raw;
        }
        if (auto* object = value.getDynamicObject())
        {
            const bool isReport = parentObject.isVoid() && parentArray.isVoid() && path.isEmpty();
            // True only for the `details` object directly under the report: that is the one the
            // report branch below passes on with an empty cost key and without the whole-field
            // mark. Its children then become fields of their own, as in estimate().
            const bool isTopDetails = path == "details" && isJsonObject(parentObject) && ! isWholeField && costKey.isEmpty();
            auto& props = object->getProperties();
            const int n = props.size();
            juce::int64 raw = n == 0 ? 2 : n + 1;
            for (int i = 0; i < n; ++i)
            {
                const auto childName = props.getName(i).toString();
                const auto& childValue = props.getValueAt(i);
                const auto childPath = path.isEmpty() ? childName : path + "." + childName;
                int childLevel = level;
                juce::String childKey = costKey;
                bool childWhole = false;
                if (isReport)
                {
                    // The level is set once per top-level field and passed down unchanged. Deeper
                    // containers add no escaping, since they belong to the same embedded JSON
                    // text.
                    childLevel = levelOf(childPath);
                    if (childName == "details" && isJsonObject(childValue))
                        childKey = {};
                    else
                    {
                        childKey = childName;
                        childWhole = true;
                    }
                }
                else if (isTopDetails)
                {
                    childKey = childPath;
                    childWhole = true;
                }
                raw += quoteBytes(level) + escapedTextBytes(childName, level + 1) + 1
                     + find(childValue, childPath, value, childName, {}, -1, childLevel, childKey, childWhole);
            }
            // The report itself and the structural objects never lose properties here, but what
            // they hold can still shrink.
            if (! isReport && ! ReportBounds::isStructuralPath(path) && n >= 2)
            {
                const auto cost = uploadCost(fieldKey, value, raw);
                if (cost > containerBest.cost)
                    containerBest = candidate(parentObject, name, parentArray, index, path, cost, costKey, isWholeField);
            }
            return raw;
        }
        return jsonBytes(value, level);
    }
};

void setDroppedOn(juce::var& report, const juce::var& dropped)
{
    if (isJsonObject(dropped))
        report.getDynamicObject()->setProperty("reportBoundsDropped", dropped);
}

// Shrinks the costliest parts until the estimate fits; false when nothing
// more can be shrunk.
void shrinkPasses(juce::var& report, juce::var& dropped, juce::int64& estimateBytes, const UploadShape& shape, TextCosts& costs)
{
    // The report is walked again in each pass, because a cut can make another part the costliest.
    // The running estimate ends the loop; the pass limit bounds the work when cuts save little, as
    // with a split log whose middle is not priced.
    for (int pass = 0; pass < maxBudgetPasses && estimateBytes > ReportBounds::uploadBudgetBytes; ++pass)
    {
        Walk walk { shape, costs, {}, {} };
        walk.find(report, {}, {}, {}, {}, -1, 1, {}, false);

        // Texts are preferred, and a container is cut only when it costs more than four times the
        // best text. With a text at 30000, a container at 100000 is passed over and one at 130000
        // is chosen.
        const auto& chosen = walk.containerBest.cost > 4 * walk.textBest.cost ? walk.containerBest : walk.textBest;
        if (chosen.cost <= 0)
            return;

        const auto oldValue = chosen.value();
        // Aims to remove the excess plus 5 percent from this one part. With 10000 bytes over and a
        // part that costs 40000, the ratio is 1 - 10500 / 40000 = 0.7375. An excess larger than
        // the part is held at 0.5, so one pass does not empty it, and a tiny excess still cuts at
        // least about 5 percent.
        auto ratio = 1.0 - (double) (estimateBytes - ReportBounds::uploadBudgetBytes) * 1.05 / (double) chosen.cost;
        ratio = juce::jlimit(0.5, 0.95, ratio);
        // Must be read before noteDropped: `dropped` is usually the very object already in the
        // report, so a later reading would include the new note and the difference would be lost.
        const auto droppedCostBefore = boundsDroppedCost(report, shape);

        juce::var newValue;
        // Keeps at most n - 1, so even a small container loses something in each pass.
        auto keepOf = [ratio](int n) { return juce::jlimit(0, std::max(0, n - 1), (int) ((double) n * ratio)); };
        if (oldValue.isString())
        {
            const auto text = oldValue.toString();
            const int n = text.length();
            // At least 256 characters go, or the whole text if it is shorter, so that the cut
            // outweighs the marker it adds. With 300 characters at most 44 stay.
            const int keep = juce::jlimit(0, std::max(0, n - 256), keepOf(n));
            juce::int64 cut = 0;
            newValue = chosen.path == "nativeStack" || chosen.path == "osCrashReport" ? ReportBounds::keepOldestText(text, keep, cut)
                                                                                       : ReportBounds::keepNewestText(text, keep, cut);
            ReportBounds::noteDropped(dropped, chosen.path, "characters", cut);
        }
        else if (auto* array = oldValue.getArray())
        {
            const int n = array->size();
            const int keep = keepOf(n);
            juce::Array<juce::var> kept;
            // Events keep their last entries, as in boundFields; other arrays keep their first.
            const int first = chosen.path == "recentEvents" ? n - keep : 0;
            for (int i = first; i < first + keep; ++i)
                kept.add(array->getReference(i));
            newValue = kept;
            ReportBounds::noteDropped(dropped, chosen.path, "entries", n - keep);
        }
        else if (auto* object = oldValue.getDynamicObject())
        {
            const int n = object->getProperties().size();
            const int keep = keepOf(n);
            auto* kept = new juce::DynamicObject();
            for (int i = 0; i < keep; ++i)
                kept->setProperty(object->getProperties().getName(i), object->getProperties().getValueAt(i));
            newValue = juce::var(kept);
            ReportBounds::noteDropped(dropped, chosen.path, "properties", n - keep);
        }
        else
        {
            return;
        }

        // Both prices are taken before the store. The second term below adds what the drop record
        // grew by, so the record is paid for out of the same budget.
        const auto delta = costInEstimate(chosen, newValue, shape, costs) - costInEstimate(chosen, oldValue, shape, costs);
        chosen.store(newValue);
        setDroppedOn(report, dropped);
        estimateBytes += delta + (boundsDroppedCost(report, shape) - droppedCostBefore);
    }
}

// Last resort once the shrink passes have ended. Each round replaces the costliest remaining field
// with the marker, and marked fields are skipped from then on, so the loop runs out of fields at
// the latest. If none is left, the estimate stays above the budget.
void removeWholeFields(juce::var& report, juce::var& dropped, juce::int64& estimateBytes, const UploadShape& shape, TextCosts& costs)
{
    while (estimateBytes > ReportBounds::uploadBudgetBytes)
    {
        BudgetCandidate best;
        juce::String bestRecordedKey;
        bool bestRecordedWhole = false;

        // Offers the direct properties of one object. Structural objects are skipped as values,
        // which is why their contents are offered by the separate calls below. A holder that is
        // not an object is ignored.
        auto consider = [&](const juce::var& holder, const juce::String& prefix, const juce::String& recordedKey, bool recordedWhole) {
            auto* object = holder.getDynamicObject();
            if (object == nullptr)
                return;
            for (auto& prop : object->getProperties())
            {
                const auto name = prop.name.toString();
                const auto path = prefix.isEmpty() ? name : prefix + "." + name;
                if (ReportBounds::isProtectedPath(path) || ReportBounds::isStructuralPath(path)
                    || prop.value.toString().startsWith("[trimmed: removed"))
                    continue;
                BudgetCandidate c { holder, name, {}, -1, path, 0, path, true };
                const auto price = costInEstimate(c, prop.value, shape, costs);
                if (price > best.cost)
                {
                    best = c;
                    best.cost = price;
                    bestRecordedKey = recordedKey.isEmpty() ? path : recordedKey;
                    bestRecordedWhole = recordedWhole;
                }
            }
        };

        auto* top = report.getDynamicObject();
        consider(report, {}, {}, true);
        const auto details = top->getProperty("details");
        consider(details, "details", {}, true);
        if (isJsonObject(details))
            consider(details.getProperty("summary", {}), "details.summary", "details.summary", false);
        const auto lastDetails = top->getProperty("lastActionDetails");
        consider(lastDetails, "lastActionDetails", "lastActionDetails", false);
        if (isJsonObject(lastDetails))
            consider(lastDetails.getProperty("summary", {}), "lastActionDetails.summary", "lastActionDetails", false);

        if (best.cost <= 0)
            return;

        // Ranking used the property's own path; the difference is charged to the enclosing field's
        // key, the way the walk assigns costs to nested values.
        best.costKey = bestRecordedKey;
        best.isWholeField = bestRecordedWhole;
        const auto droppedCostBefore = boundsDroppedCost(report, shape);
        const auto oldValue = best.value();
        const juce::var newValue(removedWholeText);
        const auto delta = costInEstimate(best, newValue, shape, costs) - costInEstimate(best, oldValue, shape, costs);
        best.store(newValue);
        ReportBounds::noteDropped(dropped, best.path, "removed", 1);
        setDroppedOn(report, dropped);
        estimateBytes += delta + (boundsDroppedCost(report, shape) - droppedCostBefore);
    }
}

// `incidentType` is a protected field, so the bounded report has the same shape as the one handed
// in.
UploadShape shapeOf(const juce::var& report)
{
    const auto type = report.getProperty("incidentType", {}).toString();
    return { type.startsWith("plugin_scan_"), type.startsWith("slow_") };
}
} // namespace

// The marker is added to the `max` kept characters: 50000 characters with a limit of 49152 drop
// 848 and leave the marker line plus 49152. At or below the limit the text comes back unchanged
// and the count is 0, which callers use as the sign that nothing was cut.
juce::String ReportBounds::keepNewestText(const juce::String& text, int max, juce::int64& droppedCharacters)
{
    const int length = text.length();
    droppedCharacters = 0;
    if (length <= max)
        return text;
    droppedCharacters = length - max;
    return "[trimmed: oldest " + juce::String(droppedCharacters) + " characters dropped]\n" + text.substring(length - max);
}

juce::String ReportBounds::keepOldestText(const juce::String& text, int max, juce::int64& droppedCharacters)
{
    const int length = text.length();
    droppedCharacters = 0;
    if (length <= max)
        return text;
    droppedCharacters = length - max;
    return text.substring(0, max) + "\n[trimmed: newest " + juce::String(droppedCharacters) + " characters dropped]";
}

// Drops the middle only when the text is longer than both parts together. 600000 characters with
// 100000 and 400000 lose 100000 between them.
juce::String ReportBounds::keepHeadAndTailText(const juce::String& text, int head, int tail, juce::int64& droppedCharacters)
{
    const int length = text.length();
    droppedCharacters = 0;
    if (length <= head + tail)
        return text;
    droppedCharacters = length - head - tail;
    return text.substring(0, head) + "\n[trimmed: " + juce::String(droppedCharacters) + " characters dropped between head and tail]\n"
         + text.substring(length - tail);
}

// Adds to the count for this path and unit, so repeated cuts sum up. The record is created on the
// first real drop; a count of zero or less does nothing, so callers need no check and an uncut
// report gets no record.
void ReportBounds::noteDropped(juce::var& dropped, const juce::String& path, const juce::String& unit, juce::int64 count)
{
    if (count <= 0)
        return;
    if (! isJsonObject(dropped))
        dropped = juce::var(new juce::DynamicObject());
    auto* record = dropped.getDynamicObject();
    if (record->hasProperty(path))
    {
        if (auto* entry = record->getProperty(path).getDynamicObject())
            entry->setProperty(unit, (juce::int64) entry->getProperty(unit) + count);
        return;
    }
    if (record->getProperties().size() >= maxPathEntries)
    {
        // Counts the notes that found no room, not the characters or entries they stood for.
        record->setProperty("otherPaths", (juce::int64) record->getProperty("otherPaths") + 1);
        return;
    }
    auto* entry = new juce::DynamicObject();
    entry->setProperty(unit, count);
    record->setProperty(path, juce::var(entry));
}

// Exact paths that are neither trimmed nor removed. Callers stop at such a path, so everything
// below it is kept as well.
bool ReportBounds::isProtectedPath(const juce::String& path)
{
    for (auto* p : { "reportId", "incidentType", "appState", "lastAction", "schemaVersion", "reportBoundsDropped",
                     "details.summary.slowestItem", "details.exitClassification" })
        if (path == p)
            return true;
    return false;
}

// Objects that stay in place as containers: they are not replaced by the marker and do not lose
// properties to the budget, while their contents may.
bool ReportBounds::isStructuralPath(const juce::String& path)
{
    for (auto* p : { "details", "details.summary", "details.summary.environment", "details.audioDevice", "details.lastPluginAction",
                     "lastActionDetails" })
        if (path == p)
            return true;
    return false;
}

// Copying a var only shares its arrays and objects; clone() duplicates them, so changes to the
// result leave the original alone.
juce::var ReportBounds::deepCopy(const juce::var& value)
{
    return value.clone();
}

// Limits a value of any shape from the bottom up. It returns the original when nothing was cut,
// which lets the caller detect a change by identity, and builds new containers otherwise. The
// input is not modified, but an uncut part of the result is still shared with it.
juce::var ReportBounds::boundNestedValueAt(const juce::var& value, const juce::String& path, int depth, juce::var& dropped)
{
    if (isProtectedPath(path))
        return value;
    if (value.isString())
    {
        juce::int64 cut = 0;
        auto text = keepNewestText(value.toString(), 32000, cut);
        if (cut == 0)
            return value;
        noteDropped(dropped, path, "characters", cut);
        return text;
    }
    // Checked after strings, so text at the limit is only shortened, while an array or object at
    // depth 8 becomes a marker text. This also bounds the recursion.
    if ((value.isArray() || value.getDynamicObject() != nullptr) && depth >= maxNestingDepth)
    {
        noteDropped(dropped, path, "levels", 1);
        return juce::String("[trimmed: nested deeper than ") + juce::String(maxNestingDepth) + " levels]";
    }
    if (auto* array = value.getArray())
    {
        const int n = array->size();
        const int keep = std::min(n, 500);
        bool changed = keep < n;
        juce::Array<juce::var> entries;
        for (int i = 0; i < keep; ++i)
        {
            auto bounded = boundNestedValueAt(array->getReference(i), path + "[]", depth + 1, dropped);
            changed = changed || ! sameValue(bounded, array->getReference(i));
            entries.add(bounded);
        }
        if (! changed)
            return value;
        noteDropped(dropped, path, "entries", n - keep);
        return entries;
    }
    if (auto* object = value.getDynamicObject())
    {
        auto& props = object->getProperties();
        const int n = props.size();
        const int keep = std::min(n, 200);
        bool changed = keep < n;
        auto* result = new juce::DynamicObject();
        // Takes ownership at once, so the new object is released when the unchanged original is
        // returned instead.
        juce::var resultVar(result);
        for (int i = 0; i < keep; ++i)
        {
            auto name = props.getName(i).toString();
            if (name.length() > 200)
            {
                noteDropped(dropped, path + ".<name>", "characters", name.length() - 200);
                name = name.substring(0, 200) + "[trimmed]";
                changed = true;
            }
            auto bounded = boundNestedValueAt(props.getValueAt(i), path + "." + name, depth + 1, dropped);
            changed = changed || ! sameValue(bounded, props.getValueAt(i));
            result->setProperty(name, bounded);
        }
        if (! changed)
            return value;
        noteDropped(dropped, path, "properties", n - keep);
        return resultVar;
    }
    return value;
}

// Handles the two parts of `details` that need their own rules before the general limits apply. It
// returns the same object when neither is too large and a deep copy otherwise; boundFields relies
// on that identity. The cuts are recorded in properties next to the data, not in the drop record.
juce::var ReportBounds::boundReportDetails(const juce::var& details)
{
    const auto logs = details.getProperty("nativePluginDebugLogs", {});
    const auto summary = details.getProperty("summary", {});
    const auto items = isJsonObject(summary) ? summary.getProperty("items", {}) : juce::var();
    const bool longLogs = logs.isString() && logs.toString().length() > 64000;
    const bool manyItems = items.isArray() && items.size() > 200;
    if (! longLogs && ! manyItems)
        return details;

    auto copy = details.clone();
    if (longLogs)
    {
        juce::int64 cut = 0;
        copy.getDynamicObject()->setProperty("nativePluginDebugLogs", keepNewestText(logs.toString(), 64000, cut));
        copy.getDynamicObject()->setProperty("nativePluginDebugLogsDroppedCharacters", cut);
    }
    if (manyItems)
    {
        auto* list = items.getArray();
        std::vector<int> order((size_t) list->size());
        std::iota(order.begin(), order.end(), 0);
        // A missing status reads as empty text and so counts as important.
        auto important = [](const juce::var& item) {
            const auto status = item.getProperty("status", "").toString();
            return status != "ok" && status != "created";
        };
        auto duration = [](const juce::var& item) {
            const auto d = item.getProperty("durationMs", 0);
            return d.isInt() || d.isInt64() || d.isDouble() ? (double) d : 0.0;
        };
        // Items with a notable status come first, then the longest; equal ones keep their order.
        // Of 250 items with 30 notable ones, those 30 and the 170 longest others survive.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            const auto& x = list->getReference(a);
            const auto& y = list->getReference(b);
            if (important(x) != important(y))
                return important(x);
            return duration(x) > duration(y);
        });
        order.resize(200);
        // Sorting the chosen indices restores the original order of the items. The resize above is
        // a cut because this branch runs only with more than 200 items.
        std::sort(order.begin(), order.end());
        juce::Array<juce::var> survivors;
        for (auto i : order)
            survivors.add(list->getReference(i));
        auto* copiedSummary = copy.getProperty("summary", {}).getDynamicObject();
        copiedSummary->setProperty("items", survivors);
        copiedSummary->setProperty("itemsDropped", list->size() - 200);
    }
    return copy;
}

// Applies the fixed limits to each top-level field and returns a new top-level object. Values that
// needed no cut are shared with the input, so the result must be cloned before it is changed in
// place.
juce::var ReportBounds::boundFields(const juce::var& report)
{
    auto* source = report.getDynamicObject();
    if (source == nullptr)
        return report;

    juce::var dropped;
    // Counts from an earlier bounding are carried on. The clone keeps the new counts out of the
    // caller's report.
    if (auto bounds = source->getProperty("reportBoundsDropped"); isJsonObject(bounds))
        dropped = bounds.clone();

    auto* result = new juce::DynamicObject();
    juce::var resultVar(result);
    for (auto& prop : source->getProperties())
    {
        const auto name = prop.name.toString();
        const auto& value = prop.value;
        if (name == "reportBoundsDropped")
            continue;
        if (isProtectedPath(name))
        {
            result->setProperty(prop.name, value);
            continue;
        }
        if (name == "recentEvents" && value.isArray())
        {
            auto* events = value.getArray();
            const int n = events->size();
            // The newest 300 events survive, each cut to its first 280 characters. Entries are
            // turned into text, but that list is used only if something was cut.
            const int first = std::max(0, n - 300);
            juce::int64 characters = 0;
            bool changed = first > 0;
            juce::Array<juce::var> kept;
            for (int i = first; i < n; ++i)
            {
                const auto& entry = events->getReference(i);
                juce::int64 cut = 0;
                auto text = keepOldestText(entry.toString(), 280, cut);
                characters += cut;
                changed = changed || cut > 0;
                kept.add(text);
            }
            noteDropped(dropped, "recentEvents", "entries", first);
            noteDropped(dropped, "recentEvents[]", "characters", characters);
            result->setProperty(prop.name, changed ? juce::var(kept) : value);
            continue;
        }
        // A field from the table is finished here whether or not it was cut. If it is not a
        // string, the general nested limits apply instead of the table's.
        bool limited = false;
        for (auto& limit : fieldLimits)
        {
            if (name != limit.name)
                continue;
            limited = true;
            if (value.isString())
            {
                juce::int64 cut = 0;
                auto text = boundText(value.toString(), limit.max, limit.keep, cut);
                noteDropped(dropped, name, "characters", cut);
                result->setProperty(prop.name, cut > 0 ? juce::var(text) : value);
            }
            else
            {
                result->setProperty(prop.name, boundNestedValueAt(value, name, 0, dropped));
            }
        }
        if (limited)
            continue;
        if (name == "details" && isJsonObject(value))
        {
            const auto first = boundReportDetails(value);
            bool changed = first.getDynamicObject() != value.getDynamicObject();
            auto* details = new juce::DynamicObject();
            juce::var detailsVar(details);
            for (auto& detail : first.getDynamicObject()->getProperties())
            {
                const auto detailName = detail.name.toString();
                const auto path = "details." + detailName;
                juce::var bounded;
                juce::int64 cut = 0;
                if (detailName == "scanDebugLog" && detail.value.isString())
                {
                    bounded = keepHeadAndTailText(detail.value.toString(), 100000, 400000, cut);
                    noteDropped(dropped, path, "characters", cut);
                }
                else if (detailName == "profileJournal" && detail.value.isString())
                {
                    bounded = keepHeadAndTailText(detail.value.toString(), 250000, 200000, cut);
                    noteDropped(dropped, path, "characters", cut);
                }
                else if (detailName == "nativePluginDebugLogs" && detail.value.isString())
                    bounded = detail.value;
                else
                    bounded = boundNestedValueAt(detail.value, path, 1, dropped);
                changed = changed || ! sameValue(bounded, detail.value);
                details->setProperty(detail.name, bounded);
            }
            result->setProperty(prop.name, changed ? detailsVar : value);
            continue;
        }
        // Top-level texts without a rule of their own keep their first 1000 characters.
        if (value.isString())
        {
            juce::int64 cut = 0;
            auto text = keepOldestText(value.toString(), 1000, cut);
            noteDropped(dropped, name, "characters", cut);
            result->setProperty(prop.name, cut > 0 ? juce::var(text) : value);
            continue;
        }
        result->setProperty(prop.name, boundNestedValueAt(value, name, 0, dropped));
    }
    // Added last, so the drop record stands at the end of the report, and only when there is
    // something to tell.
    if (isJsonObject(dropped))
        result->setProperty("reportBoundsDropped", dropped);
    return resultVar;
}

juce::int64 ReportBounds::estimateUploadBytes(const juce::var& report)
{
    return estimate(report, shapeOf(report));
}

// Budget work starts only if the fixed limits were not enough. A value that is not an object comes
// back after the first step. The result can still be over the budget when what remains may not be
// removed.
juce::var ReportBounds::boundQueuedReport(const juce::var& report)
{
    auto bounded = boundFields(report);
    if (! isJsonObject(bounded))
        return bounded;
    const auto shape = shapeOf(bounded);
    auto estimateBytes = estimate(bounded, shape);
    if (estimateBytes <= uploadBudgetBytes)
        return bounded;

    // Needed because the bounded report shares uncut parts with the caller's, and the steps below
    // write through shared containers.
    auto copy = bounded.clone();
    // Refers to the record inside the copy, so later notes show up there directly. If there was
    // none yet, the first note creates one and setDroppedOn attaches it.
    auto dropped = copy.getProperty("reportBoundsDropped", {});
    setDroppedOn(copy, dropped);
    TextCosts costs;
    shrinkPasses(copy, dropped, estimateBytes, shape, costs);
    removeWholeFields(copy, dropped, estimateBytes, shape, costs);
    return copy;
}
