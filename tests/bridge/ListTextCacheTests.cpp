/*
 * Checks that ListTextCache, fed with the JSON text of each list item, joins them into exactly the
 * text JUCE writes for the whole list, and that it tells whether the list changed. The update
 * helper writes the items and hands the texts over; itemWith builds items that cover many kinds of
 * value. One cache goes through a chain of edits, so text left over from an earlier step would
 * show up as a difference.
 */
#include <gtest/gtest.h>

#include "bridge/ListTextCache.h"
#include "platform/MultiLineJsonText.h"

using tarnvelle::bridge::ListTextCache;

namespace
{
// The items' texts as the track list writes them, handed to the cache.
bool update(ListTextCache& cache, const juce::Array<juce::var>& items)
{
    std::vector<std::string> texts((size_t) items.size());
    // Items are written with the indent they have inside the list; with another indent the joined
    // text would differ from the framework's in its white space.
    for (int i = 0; i < items.size(); ++i)
        tarnvelle::MultiLineJsonText::appendValue(texts[(size_t) i], items.getReference(i), ListTextCache::itemIndent);
    // True means that the list differs from the last one given, or that there was none.
    return cache.updateTexts(texts);
}

// An item with every kind of value the list pushes carry.
juce::var itemWith(int id, const juce::String& name)
{
    auto* nested = new juce::DynamicObject();
    nested->setProperty("mode", "read");
    nested->setProperty("points", juce::Array<juce::var> { 0.25, juce::var(juce::Array<juce::var> {}), juce::var(new juce::DynamicObject()) });
    auto* o = new juce::DynamicObject();
    o->setProperty("id", id);
    o->setProperty("name", name);
    // The cast applies before the shift, so 2^40 is computed in 64 bits; it does not fit in 32.
    o->setProperty("big", (juce::int64) 1 << 40);
    o->setProperty("gain", -3.0000001);
    o->setProperty("tiny", 1.0e-9);
    o->setProperty("isMuted", id % 2 == 0);
    o->setProperty("inputRouting", juce::var());
    o->setProperty("channelPans", juce::Array<juce::var> { -1, 1 });
    o->setProperty("lanes", juce::Array<juce::var> { juce::var(nested) });
    o->setProperty("empty", juce::Array<juce::var> {});
    return juce::var(o);
}
} // namespace

TEST(ListTextCache, TheTextIsTheFrameworksMultiLineTextThroughEveryKindOfChange)
{
    juce::Array<juce::var> items;
    // The name holds a two-byte letter, quotes, a backslash, a tab and line ends, so escaping is
    // compared too.
    for (int i = 0; i < 5; ++i)
        items.add(itemWith(i, juce::String::fromUTF8("Spur \xc3\xbc \"q\" \\ tab\t line\r\n ") + juce::String(i)));

    ListTextCache cache;
    // Even an empty list counts as a change on a new cache, so "nothing given yet" and "empty" are
    // kept apart.
    EXPECT_TRUE(update(cache, {}));
    EXPECT_EQ(cache.getText(), juce::JSON::toString(juce::var(juce::Array<juce::var> {})));

    const auto step = [&](const char* what) {
        update(cache, items);
        EXPECT_EQ(cache.getText(), juce::JSON::toString(juce::var(items))) << what;
    };
    step("first list");
    items.set(2, itemWith(2, "renamed"));
    step("one item changed");
    items.remove(0);
    step("one removed");
    items.add(itemWith(9, "added"));
    step("one added");
    items.swap(0, 3);
    step("reordered");
    // items[0] copies the var, but the copy shares its object, so the list item itself changes.
    // The object stays the same one, so only its text shows the change.
    items[0].getDynamicObject()->setProperty("name", "changed in place");
    step("an item changed in place");
    items.set(1, juce::var(3.5));
    step("an item that is not an object");
    // This is the next double after 3.5; the cache must write whatever the framework writes for
    // it.
    items.set(1, juce::var(3.5000000000000004));
    step("a number that differs in its last bit");
}

TEST(ListTextCache, AnUnchangedListIsReportedUnchangedUntilReset)
{
    juce::Array<juce::var> items { itemWith(1, "a"), itemWith(2, "b") };
    ListTextCache cache;
    EXPECT_TRUE(update(cache, items));
    // Equal values in new objects are the same text.
    EXPECT_FALSE(update(cache, { itemWith(1, "a"), itemWith(2, "b") }));
    EXPECT_TRUE(update(cache, { itemWith(1, "a"), itemWith(2, "c") }));
    EXPECT_FALSE(update(cache, { itemWith(1, "a"), itemWith(2, "c") }));
    // After a reset the same list counts as new, although its text is the one given just before.
    cache.reset();
    EXPECT_TRUE(update(cache, { itemWith(1, "a"), itemWith(2, "c") }));
}
