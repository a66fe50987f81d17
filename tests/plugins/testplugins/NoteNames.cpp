// A VST2 instrument written against the plain VST2 interface, because JUCE's
// wrapper answers no key-name query: it names note 36 with white space around
// and inside the name, and gives note 38 a name of white space only. It
// renders silence.
//
// Built again as TestKeyNamesCrash (TESTPLUGIN_KEY_NAMES_CRASH): the same
// instrument under its own names and id, which aborts the host when it is
// asked for a key name.
#include <pluginterfaces/vst2.x/aeffectx.h>

#include <cstdlib>
#include <cstring>

namespace
{
constexpr int getMidiKeyNameOpcode = 66;
#if TESTPLUGIN_KEY_NAMES_CRASH
constexpr const char* productName = "TestKeyNamesCrash";
constexpr int uniqueId = 0x544b4e43; // 'TKNC'
#else
constexpr const char* productName = "TestNoteNames";
constexpr int uniqueId = 0x544e4e31; // 'TNN1'
#endif

struct KeyName
{
    int thisProgramIndex;
    int thisKeyNumber;
    char keyName[64];
    int reserved;
    int flags;
};

VstIntPtr dispatch(AEffect*, int opcode, int, VstIntPtr, void* const ptr, float)
{
    switch (opcode)
    {
        case effGetVstVersion: return 2400;
        case effGetPlugCategory: return kPlugCategSynth;
        case effGetEffectName:
        case effGetProductString: std::strcpy(static_cast<char*>(ptr), productName); return 1;
        case effGetVendorString: std::strcpy(static_cast<char*>(ptr), "Tarnvelle Tests"); return 1;
        case getMidiKeyNameOpcode:
        {
            auto* key = static_cast<KeyName*>(ptr);
#if TESTPLUGIN_KEY_NAMES_CRASH
            if (key->thisKeyNumber == 36)
                std::abort();
#endif
            if (key->thisKeyNumber == 36)
                std::strcpy(key->keyName, "  Kick\t\tDrum  ");
            else if (key->thisKeyNumber == 38)
                std::strcpy(key->keyName, " \t ");
            else
                return 0;
            return 1;
        }
        default: return 0;
    }
}

void processReplacing(AEffect* effect, float**, float** outputs, int frames)
{
    for (int channel = 0; channel < effect->numOutputs; ++channel)
        std::memset(outputs[channel], 0, sizeof(float) * (size_t) frames);
}

void setParameter(AEffect*, int, float) {}
float getParameter(AEffect*, int) { return 0.0f; }
} // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback)
{
    static AEffect effect {};
    effect.magic = kEffectMagic;
    effect.dispatcher = dispatch;
    effect.setParameter = setParameter;
    effect.getParameter = getParameter;
    effect.processReplacing = processReplacing;
    effect.numInputs = 0;
    effect.numOutputs = 2;
    effect.flags = effFlagsCanReplacing | effFlagsIsSynth;
    effect.uniqueID = uniqueId;
    effect.version = 1;
    return &effect;
}
