/*
 * Keeps settings as text in an XML properties file that is opened on first use. Every getter and
 * setter here reaches the file through the virtual getPropertiesFile, so a subclass that answers
 * with its own file redirects them all, and one that changes only the name or folder moves the
 * default file.
 */
#include "audioengine/engine/PropertyStorage.h"

namespace audioengine
{
PropertyStorage::PropertyStorage (juce::String applicationName) : appName (std::move (applicationName)) {}
PropertyStorage::~PropertyStorage() = default;

juce::File PropertyStorage::getAppPrefsFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile (getApplicationName());
}

juce::PropertiesFile& PropertyStorage::getPropertiesFile()
{
    if (propertiesFile == nullptr)
    {
        juce::PropertiesFile::Options options;
        // A change starts a two-second timer, so a burst of changes ends in one write.
        options.millisecondsBeforeSaving = 2000;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        propertiesFile = std::make_unique<juce::PropertiesFile> (getAppPrefsFolder().getChildFile ("engine-settings.xml"), options);
    }

    return *propertiesFile;
}

juce::var PropertyStorage::getProperty (const juce::String& name, const juce::var& defaultValue)
{
    auto& file = getPropertiesFile();

    if (! file.containsKey (name))
        return defaultValue;

    // The file keeps text; answer the type the caller's default has.
    if (defaultValue.isBool())     return file.getBoolValue (name, (bool) defaultValue);
    if (defaultValue.isInt())      return file.getIntValue (name, (int) defaultValue);
    // The key is known to exist here, so the default is not needed; text that is no number gives
    // 0.
    if (defaultValue.isInt64())    return file.getValue (name).getLargeIntValue();
    if (defaultValue.isDouble())   return file.getDoubleValue (name, (double) defaultValue);

    return file.getValue (name);
}

void PropertyStorage::setProperty (const juce::String& name, const juce::var& value)
{
    getPropertiesFile().setValue (name, value);
}

std::unique_ptr<juce::XmlElement> PropertyStorage::getXmlProperty (const juce::String& name)
{
    // Null when the key is missing or its text does not parse as XML.
    return getPropertiesFile().getXmlValue (name);
}

void PropertyStorage::setXmlProperty (const juce::String& name, const juce::XmlElement& xml)
{
    getPropertiesFile().setValue (name, &xml);
}

void PropertyStorage::removeProperty (const juce::String& name)
{
    getPropertiesFile().removeValue (name);
}
} // namespace audioengine
