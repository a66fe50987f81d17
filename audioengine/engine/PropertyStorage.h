#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <memory>

namespace audioengine
{
// Where the engine keeps its settings. The application subclasses it to put
// the settings into its own file; the default keeps a file of its own in the
// user's application-data folder.
class PropertyStorage
{
public:
    explicit PropertyStorage (juce::String applicationName = "Tarnvelle Pro");
    virtual ~PropertyStorage();

    virtual juce::String getApplicationName() { return appName; }
    virtual juce::File getAppPrefsFolder();
    // Opened on first access and kept for the engine's life.
    virtual juce::PropertiesFile& getPropertiesFile();

    juce::var getProperty (const juce::String& name, const juce::var& defaultValue = {});
    void setProperty (const juce::String& name, const juce::var& value);
    std::unique_ptr<juce::XmlElement> getXmlProperty (const juce::String& name);
    void setXmlProperty (const juce::String& name, const juce::XmlElement& xml);
    void removeProperty (const juce::String& name);

private:
    juce::String appName;
    std::unique_ptr<juce::PropertiesFile> propertiesFile;
};
} // namespace audioengine
