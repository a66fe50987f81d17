// The capabilities object: a fixed description of this build. Nothing in it
// depends on the edit, the devices or the settings.
#include "engine/EngineManager.h"

// Builds a new object on each call and fills it by property name, so a caller may change its copy
// without touching another's. Most entries are plain booleans; the channel limit is a number and
// two entries are lists of texts.
juce::var EngineManager::getCapabilities() const
{
    const auto texts = [](std::initializer_list<const char*> items) {
        // Wraps each literal in a juce::String before it goes into the list, so that the result is
        // a juce::var array of strings even when it has one item, as with the export formats.
        juce::Array<juce::var> list;
        for (auto* item : items)
            list.add(juce::String(item));
        return juce::var(list);
    };

    auto* o = new juce::DynamicObject();
    // The var takes a counted reference to the object at once, and the raw pointer stays usable
    // for the calls below because this var lives until the return.
    juce::var capabilities(o);
    for (auto* key : { "canRecordAudio", "supportsAuxiliaryInputCapture", "canRecordMidi", "hasInserts", "hasSends",
                       "hasBuses", "supportsLowLatencyMonitoring", "supportsLatencyCalibration" })
        o->setProperty(key, true);
    // Matches the upper end of the range to which track creation clamps a channel count; the two
    // have to change together.
    o->setProperty("maxChannelsPerTrack", 2);
    for (auto* key : { "canSelectAudioDevices", "canEnumerateMidiDevices", "canHostExternalPlugins",
                       "supportsPluginScanCancel", "supportsTimeSignature" })
        o->setProperty(key, true);
    // An unsupported feature is written as false and not left out, so a reader finds a definite
    // answer under the name.
    o->setProperty("supportsTempoMap", false);
    for (auto* key : { "supportsAutomation", "supportsMidiQuantize", "supportsMidiControllers",
                       "supportsRealTimeProperties", "supportsMidiRecordModes", "supportsClipLooping",
                       "supportsInputDeviceChangeNotices", "supportsBounce", "supportsStemBounce" })
        o->setProperty(key, true);
    o->setProperty("supportedExportFormats", texts({ "wav" }));
    o->setProperty("supportsBounceNormalize", true);
    o->setProperty("supportsTrackFreeze", false);
    o->setProperty("supportsRenderInPlace", false);
    o->setProperty("supportsDestructiveAudioEditing", true);
    o->setProperty("supportsNativeFileBrowser", true);
    o->setProperty("supportsMediaPool", true);
    o->setProperty("supportsVideoTrack", false);
    o->setProperty("supportsNotationView", false);
    o->setProperty("supportsCrashRecovery", false);
    for (auto* key : { "supportsRoutingPatchbay", "supportsHardwareRoutingNodes", "supportsMidiPanic", "supportsSendPan",
                       "supportsTarnvelleFxDesigner", "supportsTarnvelleFxDesignerAi", "insertTelemetry",
                       "relaysPluginAutomation", "supportsInsertKeyInput", "hostsMidiEditorWindow",
                       "hostsAutomationWindow", "supportsAudioPeaksGeneration" })
        o->setProperty(key, true);
    o->setProperty("timeStretchQualities", texts({ "fast", "high" }));
    for (auto* key : { "supportsMediaPreview", "supportsStreamingPreview", "supportsEngineLiveStreams", "audioStaysNative",
                       "canConfigureAudioDriver", "setsDeviceSampleRateFromSession" })
        o->setProperty(key, true);
    return capabilities;
}
