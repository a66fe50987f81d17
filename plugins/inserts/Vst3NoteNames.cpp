/*
 * Reads a VST3 plug-in's names for MIDI pitches, and the component state that helps to read them.
 * vst3KeyNames finds the component through a visitor, then uses the component itself as controller
 * if it offers that interface. Otherwise it makes a second controller from the loaded module,
 * initialises it with a HostContext, hands it the component state through a MemoryStream and
 * terminates it after the reading. pitchNames does the lookup in both cases: unit, program list,
 * current program, then the name of each pitch. Held releases the controller and unit pointers.
 */
#include "plugins/inserts/Vst3NoteNames.h"

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <sys/utsname.h>

namespace
{
using namespace Steinberg;

bool sameIid(const TUID a, const TUID b)
{
    return FUnknownPrivate::iidEqual(a, b);
}

// Releases an interface pointer at the end of its scope.
template <typename Interface>
struct Held
{
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held()
    {
        if (pointer != nullptr)
            pointer->release();
    }
    // Asks `from` for the interface with this id.
    bool query(FUnknown* from, const TUID iid)
    {
        // Success hands over a reference that the destructor gives back. Query a Held once only: a
        // second success would overwrite the pointer without releasing the first.
        void* found = nullptr;
        if (from == nullptr || from->queryInterface(iid, &found) != kResultOk || found == nullptr)
            return false;
        pointer = static_cast<Interface*>(found);
        return true;
    }
    Interface* operator->() const { return pointer; }
    Interface* pointer = nullptr;
};

// A stream over memory, for handing the component's state to a controller.
class MemoryStream final : public IBStream
{
public:
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, FUnknown_iid) || sameIid(iid, IBStream_iid))
        {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // Lives on the caller's stack: a plug-in's references do not own it.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API read(void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        const auto available = (int64) data.getSize() - position;
        // With 10 bytes and position 8, a request for 4 yields 2. At the end it yields 0 and still
        // returns kResultOk, so the count tells the caller.
        const auto count = (int32) juce::jlimit((int64) 0, available, (int64) juce::jmax(0, numBytes));
        if (count > 0)
            std::memcpy(buffer, static_cast<const char*>(data.getData()) + position, (size_t) count);
        position += count;
        if (numBytesRead != nullptr)
            *numBytesRead = count;
        return kResultOk;
    }
    tresult PLUGIN_API write(void* buffer, int32 numBytes, int32* numBytesWritten) override
    {
        if (numBytes < 0 || buffer == nullptr)
            return kInvalidArgument;
        // Grows only when the write passes the end: 4 bytes at position 8 of 10 make 12. Writing
        // inside the block keeps what follows.
        if ((int64) data.getSize() < position + numBytes)
            data.setSize((size_t) (position + numBytes), true);
        data.copyFrom(buffer, (size_t) position, (size_t) numBytes);
        position += numBytes;
        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return kResultOk;
    }
    tresult PLUGIN_API seek(int64 pos, int32 mode, int64* result) override
    {
        const auto base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : (int64) data.getSize();
        // Clamping keeps position between 0 and the size, so read never sees a negative available
        // count and write leaves no gap.
        position = juce::jlimit((int64) 0, (int64) data.getSize(), base + pos);
        if (result != nullptr)
            *result = position;
        return kResultOk;
    }
    tresult PLUGIN_API tell(int64* pos) override
    {
        if (pos != nullptr)
            *pos = position;
        return kResultOk;
    }

    const juce::MemoryBlock& getData() const { return data; }
    void setData(const juce::MemoryBlock& bytes)
    {
        data = bytes;
        position = 0;
    }

private:
    juce::MemoryBlock data;
    int64 position = 0;
};

// The host a separately made controller is initialised with: it has a name
// and makes nothing.
class HostContext final : public Vst::IHostApplication
{
public:
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, FUnknown_iid) || sameIid(iid, Vst::IHostApplication_iid))
        {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // The count starts at 1 for the code that made the object, so one release() is owed even if
    // nothing else took a reference.
    uint32 PLUGIN_API addRef() override { return (uint32) ++references; }
    uint32 PLUGIN_API release() override
    {
        const auto left = --references;
        if (left == 0)
            delete this;
        return (uint32) left;
    }
    tresult PLUGIN_API getName(Vst::String128 name) override
    {
        const juce::String text("Tarnvelle Pro");
        std::memset(name, 0, sizeof(Vst::String128));
        // The size is that of the type, 256 bytes; the parameter itself is only a pointer.
        text.copyToUTF16(reinterpret_cast<juce::CharPointer_UTF16::CharType*>(name), sizeof(Vst::String128));
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }

private:
    std::atomic<int> references { 1 };
};

juce::String fromString128(const Vst::String128 text)
{
    // Only 127 units are copied into a zeroed array, so the last one stays a terminator even when
    // the plug-in fills all 128.
    Vst::String128 terminated {};
    std::memcpy(terminated, text, sizeof(terminated) - sizeof(terminated[0]));
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(terminated)));
}

// The module file the framework loaded for a VST3 bundle (or the file itself).
juce::File moduleFileOf(const juce::PluginDescription& description)
{
    const juce::File file(description.fileOrIdentifier);
    if (! file.isDirectory())
        return file;
    utsname machine {};
    uname(&machine);
    // On an x86_64 machine a bundle Foo.vst3 gives Contents/x86_64-linux/Foo.so.
    return file.getChildFile("Contents").getChildFile(juce::String(machine.machine) + "-linux").getChildFile(file.getFileNameWithoutExtension() + ".so");
}

// A new controller of the component's controller class, from the module
// already in the process (never a module loaded for this).
Vst::IEditController* makeSeparateController(Vst::IComponent& component, const juce::PluginDescription& description)
{
    TUID controllerClass {};
    const TUID none {};
    if (component.getControllerClassId(controllerClass) != kResultTrue || sameIid(controllerClass, none))
        return nullptr;
    // RTLD_NOLOAD gives a handle only when the module is already loaded, and null otherwise. That
    // handle counts as one more use, which the dlclose below gives back.
    void* module = dlopen(moduleFileOf(description).getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (module == nullptr)
        return nullptr;
    Vst::IEditController* controller = nullptr;
    using GetFactory = IPluginFactory*(PLUGIN_API*)();
    if (auto getFactory = reinterpret_cast<GetFactory>(dlsym(module, "GetPluginFactory")))
        if (auto* factory = getFactory())
        {
            void* made = nullptr;
            // The controller comes with a reference the caller must release; the factory's own is
            // dropped straight after.
            if (factory->createInstance(controllerClass, Vst::IEditController_iid, &made) == kResultOk && made != nullptr)
                controller = static_cast<Vst::IEditController*>(made);
            factory->release();
        }
    dlclose(module); // the framework's own handle keeps the module loaded
    return controller;
}

// The program the unit plays: the value of its program-change parameter.
int32 currentProgram(Vst::IEditController& controller, Vst::UnitID unit)
{
    for (int32 i = 0, n = controller.getParameterCount(); i < n; ++i)
    {
        Vst::ParameterInfo info {};
        if (controller.getParameterInfo(i, info) != kResultOk || (info.flags & Vst::ParameterInfo::kIsProgramChange) == 0
            || info.unitId != unit)
            continue;
        // The first matching parameter decides. Its normalised value is scaled to a step: 0.25
        // with a stepCount of 4 is program 1. A stepCount of 0 gives program 0, as does a unit
        // without such a parameter.
        return info.stepCount > 0 ? (int32) std::lround(controller.getParamNormalized(info.id) * info.stepCount) : 0;
    }
    return 0;
}

std::map<int, juce::String> pitchNames(Vst::IEditController& controller)
{
    std::map<int, juce::String> names;
    Held<Vst::IUnitInfo> units;
    if (! units.query(&controller, Vst::IUnitInfo_iid))
        return names;

    // The unit of MIDI channel 1 on the first event input, else the root.
    Vst::UnitID unit = Vst::kRootUnitId;
    // Set again because a failed call may have written to unit.
    if (units->getUnitByBus(Vst::kEvent, Vst::kInput, 0, 0, unit) != kResultOk)
        unit = Vst::kRootUnitId;
    Vst::ProgramListID list = Vst::kNoProgramListId;
    // The unit is found by its id, not by its index, since the two need not agree.
    for (int32 i = 0, n = units->getUnitCount(); i < n && list == Vst::kNoProgramListId; ++i)
    {
        Vst::UnitInfo info {};
        if (units->getUnitInfo(i, info) == kResultOk && info.id == unit)
            list = info.programListId;
    }
    if (list == Vst::kNoProgramListId)
        return names;

    const auto program = currentProgram(controller, unit);
    if (units->hasProgramPitchNames(list, program) != kResultTrue)
        return names;
    for (int16 pitch = 0; pitch < 128; ++pitch)
    {
        Vst::String128 name {};
        // A pitch without a name gets no entry, so the map may hold fewer than 128.
        if (units->getProgramPitchName(list, program, pitch, name) == kResultTrue)
            names[pitch] = fromString128(name);
    }
    return names;
}

// getExtensions calls the visit function that fits the instance's format, so component stays null
// for a plug-in that is not VST3. The pointer is borrowed and is not released here.
struct ComponentOf : juce::ExtensionsVisitor
{
    void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
    Vst::IComponent* component = nullptr;
};
} // namespace

namespace tarnvelle::notenames
{
juce::MemoryBlock vst3ComponentState(juce::AudioPluginInstance& instance)
{
    ComponentOf visitor;
    instance.getExtensions(visitor);
    if (visitor.component == nullptr)
        return {};
    MemoryStream state;
    if (visitor.component->getState(&state) != kResultOk)
        return {};
    return state.getData();
}

std::map<int, juce::String> vst3KeyNames(juce::AudioPluginInstance& instance, const juce::PluginDescription& description,
                                         const juce::MemoryBlock& componentState)
{
    ComponentOf visitor;
    instance.getExtensions(visitor);
    if (visitor.component == nullptr)
        return {};

    // A single-object plug-in: its component is the controller the framework uses.
    {
        Held<Vst::IEditController> same;
        // This is the controller already in use, so it is read as it stands and componentState is
        // not needed.
        if (same.query(visitor.component, Vst::IEditController_iid))
            return pitchNames(*same.pointer);
    }

    Held<Vst::IEditController> controller;
    // The new controller's reference is adopted directly; Held releases it at the end of the
    // function, after terminate() and the host's release.
    controller.pointer = makeSeparateController(*visitor.component, description);
    if (controller.pointer == nullptr)
        return {};
    auto* host = new HostContext();
    std::map<int, juce::String> names;
    // After a failed initialize neither the state nor terminate() is sent, and the map stays
    // empty.
    if (controller->initialize(host) == kResultOk)
    {
        if (componentState.getSize() > 0)
        {
            // A new controller does not know the component's settings. The state must go in before
            // pitchNames, which asks the controller for its current program.
            MemoryStream state;
            state.setData(componentState);
            controller->setComponentState(&state);
        }
        names = pitchNames(*controller.pointer);
        controller->terminate();
    }
    // Gives up the creator's reference only; a controller that kept its own holds the host until
    // it lets go.
    host->release();
    return names;
}
} // namespace tarnvelle::notenames
