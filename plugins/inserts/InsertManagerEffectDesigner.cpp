// The effect designer's chain and chat as the page reads and writes them.
#include "plugins/inserts/InsertManager.h"

#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"
#include "rack/BlockSchema.h"
#include "rack/TarnvelleFxDesigner.h"

namespace
{
juce::var refusal(const juce::String& error)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("ok", false);
    object->setProperty("error", error);
    return juce::var(object);
}

// The lock covers only turning the shared definitions into text. The parse runs on the local copy
// after the lock is released, so a thread waiting for the definitions is not held up by it.
juce::var currentChain(tarnvelle::TarnvelleFxDesigner& designer)
{
    juce::String text;
    {
        const juce::ScopedLock sl(designer.definitionsLock);
        text = tarnvelle::chainToJson(designer.definitions);
    }
    return tarnvelle::JsonReader::parse(text);
}

juce::var emptyArray()
{
    return juce::var(juce::Array<juce::var>());
}
} // namespace

// A missing insert, or one of another type, gives an empty array here, while setTarnvelleFxChain
// answers the same case with an object holding ok false and an error.
juce::var InsertManager::getTarnvelleFxChain(const juce::String& insertId)
{
    if (auto* designer = dynamic_cast<tarnvelle::TarnvelleFxDesigner*>(findPluginById(insertId)))
        return currentChain(*designer);
    return emptyArray();
}

juce::var InsertManager::setTarnvelleFxChain(const juce::String& insertId, const juce::var& chain)
{
    auto* designer = dynamic_cast<tarnvelle::TarnvelleFxDesigner*>(findPluginById(insertId));
    if (designer == nullptr)
        return refusal("FX Designer insert not found");

    juce::String error;
    if (! designer->applyChainJson(tarnvelle::JsonWriter::toCompact(chain), error, false))
        return refusal(error);
    // The answer is read back from the designer instead of echoing the argument, so the page gets
    // the chain as the designer now holds it.
    return currentChain(*designer);
}

juce::var InsertManager::getTarnvelleFxChat(const juce::String& insertId)
{
    auto* designer = dynamic_cast<tarnvelle::TarnvelleFxDesigner*>(findPluginById(insertId));
    if (designer == nullptr)
        return emptyArray();
    juce::String text;
    {
        const juce::ScopedLock sl(designer->definitionsLock);
        text = designer->chatJson;
    }
    // A designer with no stored chat gives a void value, which a caller can tell apart from the
    // empty array returned when there is no designer.
    return text.isEmpty() ? juce::var() : tarnvelle::JsonReader::parse(text);
}

bool InsertManager::setTarnvelleFxChat(const juce::String& insertId, const juce::var& messages)
{
    auto* designer = dynamic_cast<tarnvelle::TarnvelleFxDesigner*>(findPluginById(insertId));
    if (designer == nullptr)
        return false;
    // The text is built before the lock is taken, so the lock is held just for the assignment.
    const auto text = tarnvelle::JsonWriter::toCompact(messages);
    const juce::ScopedLock sl(designer->definitionsLock);
    designer->chatJson = text;
    return true;
}
