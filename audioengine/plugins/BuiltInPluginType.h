#pragma once

#include "audioengine/core/Identifiers.h"
#include "audioengine/plugins/Plugin.h"

#include <memory>

namespace audioengine
{
class Engine;

// One plug-in type the engine makes itself. Declared apart from the plug-in
// manager so that registering a type does not pull in the hosting headers.
struct BuiltInPluginType
{
    explicit BuiltInPluginType (const juce::String& t) : type (t) {}
    virtual ~BuiltInPluginType() = default;
    const juce::String type;
    virtual Plugin::Ptr create (PluginCreationInfo) = 0;
};

// Constructs T when the state's "type" is T::xmlTypeName.
template <class T>
struct BuiltInPluginTypeOf : public BuiltInPluginType
{
    BuiltInPluginTypeOf() : BuiltInPluginType (T::xmlTypeName) {}

    Plugin::Ptr create (PluginCreationInfo info) override
    {
        if (info.state.getProperty (IDs::type).toString() == type)
            return new T (info);

        return {};
    }
};

// The engine's PluginManager::registerBuiltInType: before any edit exists; a
// type registered a second time is refused. Answers whether it was taken.
bool registerBuiltInPluginType (Engine&, std::unique_ptr<BuiltInPluginType>);

template <class T>
bool registerBuiltInPluginType (Engine& engine)
{
    return registerBuiltInPluginType (engine, std::make_unique<BuiltInPluginTypeOf<T>>());
}
} // namespace audioengine
