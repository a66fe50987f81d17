// The capabilities object: a fixed description of the build.
#include "engine/EngineManager.h"
#include "platform/JsonWriter.h"

#include <gtest/gtest.h>

// Takes the capabilities of a fresh engine and checks the key order, the value types and the
// compact JSON text. It then creates an edit and a track and asks again, expecting a different
// object with identical text. The first result stays in scope throughout, so it serves both as the
// source of the property list and as the reference for the second call.
TEST(Capabilities, FiftyThreeKeysInOrderWithSixFalseFlags)
{
    EngineManager manager;
    const auto capabilities = manager.getCapabilities();
    // The reference points into the object that capabilities keeps alive, so capabilities has to
    // outlive it.
    const auto& properties = capabilities.getDynamicObject()->getProperties();
    // An assertion, not an expectation: the loop below indexes both the properties and the order
    // table up to 52.
    ASSERT_EQ(properties.size(), 53);

    const char* order[] = {
        "canRecordAudio", "supportsAuxiliaryInputCapture", "canRecordMidi", "hasInserts", "hasSends", "hasBuses",
        "supportsLowLatencyMonitoring", "supportsLatencyCalibration", "maxChannelsPerTrack", "canSelectAudioDevices",
        "canEnumerateMidiDevices", "canHostExternalPlugins", "supportsPluginScanCancel", "supportsTimeSignature",
        "supportsTempoMap", "supportsAutomation", "supportsMidiQuantize", "supportsMidiControllers",
        "supportsRealTimeProperties", "supportsMidiRecordModes", "supportsClipLooping",
        "supportsInputDeviceChangeNotices", "supportsBounce", "supportsStemBounce", "supportedExportFormats",
        "supportsBounceNormalize", "supportsTrackFreeze", "supportsRenderInPlace", "supportsDestructiveAudioEditing",
        "supportsNativeFileBrowser", "supportsMediaPool", "supportsVideoTrack", "supportsNotationView",
        "supportsCrashRecovery", "supportsRoutingPatchbay", "supportsHardwareRoutingNodes", "supportsMidiPanic",
        "supportsSendPan", "supportsTarnvelleFxDesigner", "supportsTarnvelleFxDesignerAi", "insertTelemetry",
        "relaysPluginAutomation", "supportsInsertKeyInput", "hostsMidiEditorWindow", "hostsAutomationWindow",
        "supportsAudioPeaksGeneration", "timeStretchQualities", "supportsMediaPreview", "supportsStreamingPreview",
        "supportsEngineLiveStreams", "audioStaysNative", "canConfigureAudioDriver", "setsDeviceSampleRateFromSession",
    };
    // Of the 53 keys three are not booleans, which leaves 50 flags: these six false and the other
    // 44 true.
    const juce::StringArray falseFlags { "supportsTempoMap", "supportsTrackFreeze", "supportsRenderInPlace",
                                         "supportsVideoTrack", "supportsNotationView", "supportsCrashRecovery" };
    for (int i = 0; i < 53; ++i)
    {
        const auto name = properties.getName(i).toString();
        EXPECT_EQ(name, order[i]) << i;
        const auto& value = properties.getValueAt(i);
        if (name == "maxChannelsPerTrack" || name == "supportedExportFormats" || name == "timeStretchQualities")
            continue;
        // The type is checked first because the cast on the next line would also turn a number
        // into a bool and hide a wrong type.
        ASSERT_TRUE(value.isBool()) << name;
        EXPECT_EQ((bool) value, ! falseFlags.contains(name)) << name;
    }

    // The text the page reads: an integer 2, and the lists in their order.
    const auto text = tarnvelle::JsonWriter::toCompact(capabilities);
    // The comma belongs to the match: it rules out 2.0 or 20.
    EXPECT_TRUE(text.contains("\"maxChannelsPerTrack\":2,"));
    EXPECT_TRUE(text.contains("\"supportedExportFormats\":[\"wav\"],"));
    EXPECT_TRUE(text.contains("\"timeStretchQualities\":[\"fast\",\"high\"],"));

    // A new, equal object every time, whatever the engine holds.
    manager.createNewEdit();
    manager.createTrack("audio", "A", -1, {}, {}, {}, 2);
    const auto again = manager.getCapabilities();
    // Both objects are alive here, so different pointers really mean two objects and not a reused
    // address.
    EXPECT_NE(again.getDynamicObject(), capabilities.getDynamicObject());
    EXPECT_EQ(tarnvelle::JsonWriter::toCompact(again), text);
}
