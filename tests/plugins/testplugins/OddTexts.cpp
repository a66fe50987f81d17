// A VST2 effect written against the plain VST2 interface, whose names, labels
// and display texts are what careless plug-ins give: empty, as long as a
// host's buffer takes, not UTF-8, or bytes without an end. It has no text
// parser. Its parameter count comes from TARNVELLE_TEST_ODD_PARAMETERS
// (default 4; 0 and 100000 are the cases tests use). It passes audio through.
#include <pluginterfaces/vst2.x/aeffectx.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
std::vector<float> values;

// Hosts hand a buffer of at least 256 bytes for these texts (the interface
// promises 8; plug-ins write far more); 255 bytes and an end stay inside it.
void longText(char* out, char letter)
{
    std::memset(out, letter, 255);
    out[255] = 0;
}

void text(int opcode, int index, char* out)
{
    switch (index % 4)
    {
        case 0: out[0] = 0; return; // empty name, label and display text
        case 1: longText(out, opcode == effGetParamName ? 'N' : opcode == effGetParamLabel ? 'L' : 'D'); return;
        case 2: // not UTF-8
            std::strcpy(out, opcode == effGetParamName ? "\xff\xfe gain \xc3" : opcode == effGetParamLabel ? "\xe9" : "\x80\x81 dB");
            return;
        default: // bytes without an end up to the host's buffer: the last one is the host's to end
            for (int i = 0; i < 256; ++i)
                out[i] = (char) (1 + (i * 37 + index) % 255);
            return;
    }
}

VstIntPtr dispatch(AEffect*, int opcode, int index, VstIntPtr, void* const ptr, float)
{
    switch (opcode)
    {
        case effGetVstVersion: return 2400;
        case effGetPlugCategory: return kPlugCategEffect;
        case effGetEffectName:
        case effGetProductString: std::strcpy(static_cast<char*>(ptr), "TestOddTexts"); return 1;
        case effGetVendorString: std::strcpy(static_cast<char*>(ptr), "Tarnvelle Tests"); return 1;
        case effCanBeAutomated: return 1;
        case effGetParamName:
        case effGetParamLabel:
        case effGetParamDisplay: text(opcode, index, static_cast<char*>(ptr)); return 0;
        default: return 0; // effString2Parameter among them: no parser
    }
}

void processReplacing(AEffect* effect, float** inputs, float** outputs, int frames)
{
    for (int channel = 0; channel < effect->numOutputs; ++channel)
        std::memcpy(outputs[channel], inputs[channel], sizeof(float) * (size_t) frames);
}

void setParameter(AEffect*, int index, float value)
{
    if (index >= 0 && (size_t) index < values.size())
        values[(size_t) index] = value;
}

float getParameter(AEffect*, int index)
{
    return index >= 0 && (size_t) index < values.size() ? values[(size_t) index] : 0.0f;
}
} // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback)
{
    static AEffect effect {};
    const char* count = std::getenv("TARNVELLE_TEST_ODD_PARAMETERS");
    const int parameters = count != nullptr ? std::atoi(count) : 4;
    values.assign((size_t) (parameters > 0 ? parameters : 0), 0.5f);
    effect.magic = kEffectMagic;
    effect.dispatcher = dispatch;
    effect.setParameter = setParameter;
    effect.getParameter = getParameter;
    effect.processReplacing = processReplacing;
    effect.numInputs = 2;
    effect.numOutputs = 2;
    effect.numParams = (int) values.size();
    effect.flags = effFlagsCanReplacing;
    effect.uniqueID = 0x544f5431; // 'TOT1'
    effect.version = 1;
    return &effect;
}
