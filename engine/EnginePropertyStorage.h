/*
 * Forwards the engine's requests for the application name, preferences folder and properties file
 * to one settings storage object, which the adapter owns.
 */
#pragma once

#include "audioengine/engine/PropertyStorage.h"
#include "settings/TarnvellePropertyStorage.h"

#include <memory>

// Lets the engine keep its settings in the program's own "Settings.xml".
class EnginePropertyStorage : public audioengine::PropertyStorage
{
public:
    // Must not be null: the constructor and the getters dereference it without a check.
    explicit EnginePropertyStorage(std::unique_ptr<tarnvelle::settings::TarnvellePropertyStorage> storage);

    juce::String getApplicationName() override { return storage->getApplicationName(); }
    juce::File getAppPrefsFolder() override { return storage->getAppPrefsFolder(); }
    juce::PropertiesFile& getPropertiesFile() override { return storage->getPropertiesFile(); }

private:
    std::unique_ptr<tarnvelle::settings::TarnvellePropertyStorage> storage;
};
