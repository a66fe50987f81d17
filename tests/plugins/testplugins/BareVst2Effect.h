// Test plug-ins written against the plain VST2 interface, behaving as
// plug-ins built on other frameworks than JUCE do where JUCE's wrapper would
// not. Each instance keeps its own effect structure; the entry point of a
// plug-in makes one with BareVst2Effect::open.
#pragma once

#include <pluginterfaces/vst2.x/aeffectx.h>

#include <cstring>

// Lends a derived effect the plain function table a VST2 host calls. The host holds only the
// AEffect inside the object, and each callback finds the object again through its object field
// before calling a virtual method. A few identity queries are answered here and the other opcodes
// go on to dispatchMore. The host ends the object's life with effClose.
class BareVst2Effect
{
public:
    virtual ~BareVst2Effect() = default;

    template <class Effect>
    static AEffect* open(audioMasterCallback host, int inputs, int outputs, int parameters, int uniqueId, int flags = 0)
    {
        auto* made = new Effect();
        made->host = host;
        auto& e = made->effect;
        e.magic = kEffectMagic;
        e.object = made;
        e.dispatcher = [](AEffect* fx, int opcode, int index, VstIntPtr value, void* ptr, float opt) -> VstIntPtr {
            auto* self = of(fx);
            // Deleting the object frees the AEffect inside it as well, so neither self nor fx may
            // be used after this opcode.
            if (opcode == effClose)
            {
                delete self;
                return 0;
            }
            return self->dispatch(opcode, index, value, ptr, opt);
        };
        e.setParameter = [](AEffect* fx, int index, float value) { of(fx)->setParameter(index, value); };
        e.getParameter = [](AEffect* fx, int index) { return of(fx)->getParameter(index); };
        e.processReplacing = [](AEffect* fx, float** in, float** out, int frames) { of(fx)->process(in, out, frames); };
        e.numInputs = inputs;
        e.numOutputs = outputs;
        e.numParams = parameters;
        // Replacing output is flagged for each effect because processReplacing is the only audio
        // callback set; flags can only add to it.
        e.flags = effFlagsCanReplacing | flags;
        e.uniqueID = uniqueId;
        e.version = 1;
        return &e;
    }

protected:
    // The host sees this very structure, so a later write, such as LateLatency's initialDelay,
    // reaches it without a call.
    AEffect effect {};
    audioMasterCallback host = nullptr;

    virtual const char* name() const = 0;
    virtual void process(float** in, float** out, int frames) = 0;
    virtual void setParameter(int, float) {}
    virtual float getParameter(int) { return 0.0f; }
    // Receives only opcodes that dispatch does not answer itself, effMainsChanged for one.
    virtual VstIntPtr dispatchMore(int, int, VstIntPtr, void*, float) { return 0; }

    VstIntPtr callHost(int opcode, int index, float opt) { return host != nullptr ? host(&effect, opcode, index, 0, nullptr, opt) : 0; }

private:
    static BareVst2Effect* of(AEffect* fx) { return static_cast<BareVst2Effect*>(fx->object); }

    VstIntPtr dispatch(int opcode, int index, VstIntPtr value, void* ptr, float opt)
    {
        switch (opcode)
        {
            case effGetVstVersion: return 2400;
            case effGetPlugCategory: return kPlugCategEffect;
            case effGetEffectName:
            case effGetProductString: std::strcpy(static_cast<char*>(ptr), name()); return 1;
            case effGetVendorString: std::strcpy(static_cast<char*>(ptr), "Tarnvelle Tests"); return 1;
            default: return dispatchMore(opcode, index, value, ptr, opt);
        }
    }
};
