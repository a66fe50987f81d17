// Which driver type the session opens on, the user's saved choice and
// buffer sizes, and the devices last used with each type. The framework
// offers one type here (ALSA), so a saved choice naming any other is refused
// once per run with a notice.
#include "engine/EngineManager.h"

#include "errors/InterfacePlaces.h"
#include "settings/AppSettings.h"

using tarnvelle::sessionaudio::logDeviceLine;
namespace keys = tarnvelle::settings::keys;

namespace
{
// Stays silent when no onNotice callback is set. Both callers write their own log line first, so
// the event is still on record then.
void raiseDriverNotice(EngineManager& manager, const juce::String& chosen, const juce::String& usingName)
{
    if (manager.onNotice)
        manager.onNotice("audio-driver-unavailable", "Audio driver not available",
                         "The audio driver \"" + chosen + "\" you chose isn't available on this computer. Tarnvelle "
                         "Pro uses \"" + usingName + "\" instead. Choose another driver in " + tarnvelle::places::audioDriver + ".");
}
} // namespace

// The match is exact and case-sensitive. An empty name yields null, so callers can pass an unset
// choice straight through. The device manager owns the returned type.
juce::AudioIODeviceType* EngineManager::findDeviceTypeByName(const juce::String& name) const
{
    if (name.isEmpty())
        return nullptr;
    for (auto* type : const_cast<EngineManager*>(this)->getAudioDeviceManager().getAvailableDeviceTypes())
        if (type->getTypeName() == name)
            return type;
    return nullptr;
}

// Falls back to the first type listed when the named default is absent, and to null only when the
// list is empty.
juce::AudioIODeviceType* EngineManager::platformDefaultDeviceType() const
{
    if (auto* type = findDeviceTypeByName(platformDefaultTypeName))
        return type;
    auto& types = const_cast<EngineManager*>(this)->getAudioDeviceManager().getAvailableDeviceTypes();
    return types.isEmpty() ? nullptr : types.getFirst();
}

// The application setting wins over the engine's stored setup. A stored setup without a type name
// gives an empty result with anythingSaved true, which the caller treats differently from nothing
// saved at all.
juce::String EngineManager::savedDriverTypeName(bool& anythingSaved)
{
    anythingSaved = false;
    juce::String saved;
    if (auto* settings = getAppSettings())
        saved = settings->getValue(keys::chosenDriverType);
    if (saved.isNotEmpty())
    {
        anythingSaved = true;
        return saved;
    }
    if (auto setup = engine.getPropertyStorage().getXmlProperty("audio_device_setup"))
    {
        anythingSaved = true;
        return setup->getStringAttribute("deviceType");
    }
    return {};
}

// Picks in this order: a requested type that exists, then, while no session audio is open, the
// saved choice or the platform default, and last the type the manager is on now. Returns null only
// when no types exist.
juce::AudioIODeviceType* EngineManager::findSessionAudioDeviceType()
{
    if (requestedDriverType.isNotEmpty())
        if (auto* requested = findDeviceTypeByName(requestedDriverType))
            return requested;

    // Set again only when the saved choice is picked. prepareSessionAudioDevices reads it after a
    // failed open to decide whether the platform default deserves a try.
    savedChoiceFlag = false;
    juce::String name;
    auto* defaultType = platformDefaultDeviceType();
    const auto defaultName = defaultType != nullptr ? defaultType->getTypeName() : juce::String();

    if (! sessionAudioOpen)
    {
        bool anythingSaved = false;
        const auto saved = savedDriverTypeName(anythingSaved);
        if (saved.isNotEmpty())
        {
            // This name was already refused and announced in this run, so the default is taken
            // without a second notice.
            if (saved == refusedDriverType)
                name = defaultName;
            else if (auto* savedType = findDeviceTypeByName(saved); savedType != nullptr)
            {
                // The names are only valid after a scan. A type that lists no output devices is
                // refused just like one that doesn't exist.
                savedType->scanForDevices();
                if (savedType->getDeviceNames(false).isEmpty())
                {
                    refuseSavedDriverType(saved, defaultName);
                    name = defaultName;
                }
                else
                {
                    name = saved;
                    savedChoiceFlag = true;
                }
            }
            else
            {
                refuseSavedDriverType(saved, defaultName);
                name = defaultName;
            }
        }
        else if (! anythingSaved)
        {
            name = defaultName;
        }
    }

    // Reached with an empty name when session audio is already open, so the running type is kept,
    // or when the stored setup named no type.
    if (name.isEmpty())
        name = getAudioDeviceManager().getCurrentAudioDeviceType();

    juce::AudioIODeviceType* chosen = nullptr;
    for (auto* type : getAudioDeviceManager().getAvailableDeviceTypes())
    {
        // The first type is only a stand-by: a later name match replaces it and ends the search.
        if (chosen == nullptr)
            chosen = type;
        if (name.isNotEmpty() && type->getTypeName() == name)
        {
            chosen = type;
            break;
        }
    }

    // A request still set here was not found above. It is copied before being cleared, because the
    // log and the notice need the name, and cleared so that the next open doesn't announce it
    // again.
    if (requestedDriverType.isNotEmpty())
    {
        const auto requested = requestedDriverType;
        requestedDriverType.clear();
        const auto chosenName = chosen != nullptr ? chosen->getTypeName() : juce::String();
        logDeviceLine("[session-audio] The chosen audio driver '" + requested + "' is not available; using '"
                      + chosenName + "'");
        raiseDriverNotice(*this, requested, chosenName);
    }
    return chosen;
}

void EngineManager::refuseSavedDriverType(const juce::String& savedName, const juce::String& usingName)
{
    juce::String current;
    if (auto* settings = getAppSettings())
        current = settings->getValue(keys::chosenDriverType);
    // Kept in the application settings, so the choice survives when the
    // engine's stored setup is rewritten with the type actually used.
    if (current.isEmpty())
        setChosenDriverTypeSetting(savedName);
    // From now on findSessionAudioDeviceType goes straight to the default when it meets this saved
    // name.
    refusedDriverType = savedName;
    logDeviceLine("[session-audio] The saved audio driver '" + savedName + "' is not used; using '" + usingName + "'");
    raiseDriverNotice(*this, savedName, usingName);
}

void EngineManager::setChosenDriverTypeSetting(const juce::String& name)
{
    writeAppSetting(keys::chosenDriverType, name.isEmpty() ? juce::var() : juce::var(name));
}

// The flag asks the caller to prepare again. By then refuseSavedDriverType has recorded the failed
// type, so the next pass lands on the platform default.
juce::var EngineManager::retryOnPlatformTypeResult(const juce::String& error)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("success", false);
    o->setProperty("error", error);
    o->setProperty("retryOnPlatformType", true);
    return juce::var(o);
}

// Sizes live in one JSON object keyed by type and device, so "ALSA" with "Card A" at 256 is stored
// as "ALSA|Card A": 256. The whole object is read, changed and written back, which keeps the
// entries of other devices.
void EngineManager::setChosenBufferSize(const juce::String& typeName, const juce::String& deviceName, int size)
{
    if (typeName.isEmpty() || deviceName.isEmpty() || size <= 0)
        return;

    juce::String text = "{}";
    if (auto* settings = getAppSettings())
        text = settings->getValue(keys::chosenBufferSizes, "{}");
    auto parsed = juce::JSON::parse(text);
    // Text that doesn't parse to an object is replaced by an empty one, and then only the new
    // entry is written.
    if (! parsed.isObject() || parsed.getDynamicObject() == nullptr)
        parsed = juce::var(new juce::DynamicObject());
    parsed.getDynamicObject()->setProperty(typeName + "|" + deviceName, size);
    writeAppSetting(keys::chosenBufferSizes, juce::JSON::toString(parsed, true));
}

// Recorded only while a device is open, so the names kept for a type are ones that really ran
// together.
void EngineManager::rememberCurrentDriverTypeNames()
{
    auto& manager = getAudioDeviceManager();
    auto* device = manager.getCurrentAudioDevice();
    if (device == nullptr || ! device->isOpen())
        return;
    const auto setup = manager.getAudioDeviceSetup();
    rememberedDriverTypeNames[manager.getCurrentAudioDeviceType()] = { setup.inputDeviceName, setup.outputDeviceName };
}

bool EngineManager::holdsEndpointsExclusively(const juce::String& typeName)
{
    return typeName == "Windows Audio (Exclusive Mode)";
}

int EngineManager::installAsioDefaultDeviceRule(const juce::AudioIODeviceType& inner, bool)
{
    // Only an "ASIO" type would get a default of its own; no such type exists
    // here, so every type keeps the framework's default.
    juce::ignoreUnused(inner);
    return -1;
}
