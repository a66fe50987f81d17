#include "bridge/ListTextCache.h"

#include <cstring>
#include <string>

namespace tarnvelle::bridge
{
namespace
{
// The framework's layout: CR LF line ends, two spaces per level.
const juce::String lineEnd = "\r\n";
const juce::String itemIndentText = "  ";

// True only when both values are written as the same text: the same kinds,
// members in the same order, numbers equal to the bit. A nested object or
// array that is the very same instance is not trusted (it may have been
// changed in place since it was seen), so it counts as a change.
bool sameValue(const juce::var& a, const juce::var& b)
{
    // Arrays first: the framework counts an array as an object too.
    if (a.isArray() || b.isArray())
    {
        auto* x = a.getArray();
        auto* y = b.getArray();
        if (x == nullptr || y == nullptr || x == y || x->size() != y->size())
            return false;
        for (int i = 0; i < x->size(); ++i)
            if (! sameValue(x->getReference(i), y->getReference(i)))
                return false;
        return true;
    }
    if (a.isObject() || b.isObject())
    {
        auto* x = a.getDynamicObject();
        auto* y = b.getDynamicObject();
        if (x == nullptr || y == nullptr || x == y)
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
    if (a.isDouble() || b.isDouble())
    {
        if (! (a.isDouble() && b.isDouble()))
            return false;
        const double x = a, y = b;
        return std::memcmp(&x, &y, sizeof(double)) == 0;
    }
    if (a.isString() || b.isString())
    {
        if (! (a.isString() && b.isString()))
            return false;
        const auto x = a.toString(), y = b.toString();
        return x.getNumBytesAsUTF8() == y.getNumBytesAsUTF8()
               && std::memcmp(x.toRawUTF8(), y.toRawUTF8(), x.getNumBytesAsUTF8()) == 0;
    }
    if (a.isVoid() || b.isVoid() || a.isUndefined() || b.isUndefined())
        return a.isVoid() == b.isVoid() && a.isUndefined() == b.isUndefined();
    if (a.isBool() != b.isBool() || (a.isInt() || a.isInt64()) != (b.isInt() || b.isInt64()))
        return false;
    if (a.isBool() || a.isInt() || a.isInt64())
        return (juce::int64) a == (juce::int64) b;
    return false; // methods, binary data and the like: never trusted
}
} // namespace

juce::String ListTextCache::fragmentOf(const juce::var& item)
{
    // Strings never hold a raw line end in JSON (it is escaped), so every
    // line end is layout and gains one level of indent. One pass: an item can
    // be megabytes of lines (a long automation lane), where replacing one
    // occurrence at a time would copy the whole text for every line.
    const auto text = juce::JSON::toString(item).toStdString();
    const auto end = lineEnd.toStdString(), indent = itemIndentText.toStdString();
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t from = 0;
    for (auto at = text.find(end); at != std::string::npos; at = text.find(end, from))
    {
        out.append(text, from, at + end.size() - from);
        out += indent;
        from = at + end.size();
    }
    out.append(text, from, std::string::npos);
    return juce::String::fromUTF8(out.data(), (int) out.size());
}

bool ListTextCache::update(const juce::Array<juce::var>& items)
{
    const auto count = (size_t) items.size();
    bool changed = ! valid || count != keys.size();
    // Fragments kept from texts have no items to compare with: all are written again.
    if (keys.size() != fragments.size())
        fragments.clear();
    keys.resize(count);
    fragments.resize(count);

    for (size_t i = 0; i < count; ++i)
    {
        const auto& item = items.getReference((int) i);
        if (! fragments[i].empty() && sameValue(item, keys[i]))
            continue;
        fragments[i] = fragmentOf(item).toStdString();
        keys[i] = item;
        changed = true;
    }

    if (changed)
        join();
    return changed;
}

bool ListTextCache::updateTexts(std::vector<std::string>& itemTexts)
{
    const auto count = itemTexts.size();
    bool changed = ! valid || ! keys.empty() || count != fragments.size();
    keys.clear();
    fragments.resize(count);
    for (size_t i = 0; i < count; ++i)
    {
        if (fragments[i] == itemTexts[i])
            continue;
        fragments[i].swap(itemTexts[i]);
        changed = true;
    }
    if (changed)
        join();
    return changed;
}

void ListTextCache::join()
{
    const auto count = fragments.size();
    valid = true;
    if (count == 0)
    {
        text = "[]";
        return;
    }

    // Joined as raw bytes: the list of a large session is hundreds of kilobytes.
    size_t bytes = 5;
    for (auto& f : fragments)
        bytes += f.size() + 5;
    std::string joined;
    joined.reserve(bytes);
    joined += "[\r\n";
    for (size_t i = 0; i < count; ++i)
    {
        joined += "  ";
        joined += fragments[i];
        joined += i + 1 < count ? ",\r\n" : "\r\n";
    }
    joined += "]";
    text = juce::String::fromUTF8(joined.data(), (int) joined.size());
}

void ListTextCache::reset()
{
    keys.clear();
    fragments.clear();
    text = {};
    valid = false;
}
} // namespace tarnvelle::bridge
