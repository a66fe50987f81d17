// The VST3 side of TestNoteNames, on the plain VST3 interfaces because
// JUCE's wrapper answers no pitch-name query: a silent drum instrument whose
// component and edit controller are separate objects, as in most VST3
// plug-ins. The controller names the notes of its one program (note 36 with
// white space around and inside the name, note 38 with white space only),
// and only once it was told the component's state, which picks the kit.
// Each controller initialised appends a line to the file named by
// TARNVELLE_TEST_PLUGIN_LOG, when that is set.
//
// Built again as TestKeyNamesCrash (TESTPLUGIN_KEY_NAMES_CRASH): the same
// instrument under its own class ids, whose controller aborts the host when
// it is asked for a key name, as a faulty instrument can. While the file
// named by TARNVELLE_TEST_CRASH_ON_STATE_READ exists, its component aborts
// already when the host reads its state.
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace Steinberg;

namespace
{
#if TESTPLUGIN_KEY_NAMES_CRASH
const TUID componentClass = INLINE_UID(0x54564B4E, 0x43436F6D, 0x706F6E65, 0x6E743031);
const TUID controllerClass = INLINE_UID(0x54564B4E, 0x43437472, 0x6C6C6572, 0x30303031);
constexpr const char* productName = "TestKeyNamesCrash";
constexpr const char* controllerName = "TestKeyNamesCrash Controller";
#else
const TUID componentClass = INLINE_UID(0x54564E4E, 0x33436F6D, 0x706F6E65, 0x6E743031);
const TUID controllerClass = INLINE_UID(0x54564E4E, 0x33437472, 0x6C6C6572, 0x30303031);
constexpr const char* productName = "TestNoteNames";
constexpr const char* controllerName = "TestNoteNames Controller";
#endif
// Ties the unit to its program list: getUnitInfo hands this id out, and the list and pitch-name
// queries accept no other.
constexpr int32 kitProgramList = 1;
// The component's whole state. It must differ from 0, the controller's starting value, or the
// controller would name notes before it was told the state.
constexpr int32 chosenKit = 1;

bool sameIid(const TUID a, const TUID b)
{
    return FUnknownPrivate::iidEqual(a, b);
}

void copyName(Vst::String128 to, const char* from)
{
    // The size is taken from the type, since the parameter itself is only a pointer. Stopping
    // after 127 characters leaves the last element zero as the terminator. Characters are widened
    // one by one, which suits the ASCII names used here.
    std::memset(to, 0, sizeof(Vst::String128));
    for (int i = 0; from[i] != 0 && i < 127; ++i)
        to[i] = (Vst::TChar) from[i];
}

template <size_t size>
void copyText(char8 (&to)[size], const char* from)
{
    // The size is deduced from the destination array, so each field is bounded by its own length:
    // one of 64 characters takes at most 63 and keeps a zero at the end. A plain pointer does not
    // compile here.
    std::memset(to, 0, size);
    std::strncpy(to, from, size - 1);
}

// A plug-in object with a main interface (an IPluginBase) and a second one:
// counted references, the interface query and an initialisation that needs
// nothing of the host.
template <typename Main, typename Second>
class PluginObject : public Main, public Second
{
public:
    // The ids are kept as pointers and not copied, so they must outlive the object, as the
    // interfaces' constant ids do.
    PluginObject(const char8* mainIid, const char8* secondIid) : mainInterface(mainIid), secondInterface(secondIid) {}
    virtual ~PluginObject() = default;

    uint32 PLUGIN_API addRef() override { return ++references; }
    uint32 PLUGIN_API release() override
    {
        // The count left is kept in a local because the members are gone after the delete. The
        // atomic decrement lets just one of several releasing threads see 0.
        const auto left = --references;
        if (left == 0)
            delete this;
        return left;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        // Main and Second each bring their own FUnknown base, so the cast must name one. FUnknown
        // is answered through Main whichever interface was asked, because a host may compare those
        // pointers to tell whether two interfaces belong to one object.
        if (sameIid(iid, FUnknown_iid) || sameIid(iid, IPluginBase_iid) || sameIid(iid, mainInterface))
            *obj = static_cast<Main*>(this);
        else if (sameIid(iid, secondInterface))
            *obj = static_cast<Second*>(this);
        else
        {
            *obj = nullptr;
            return kNoInterface;
        }
        // The pointer handed out carries its own reference, which the caller must release.
        addRef();
        return kResultOk;
    }
    tresult PLUGIN_API initialize(FUnknown*) override { return kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }

private:
    // Starts at 1 for whoever created the object; createInstance gives that reference up once the
    // host has its own.
    std::atomic<uint32> references { 1 };
    const char8* const mainInterface;
    const char8* const secondInterface;
};

// The sounding half of the instrument, with one stereo output and one event input. It takes events
// but renders only silence; what matters to the tests is its state, the kit number that the
// controller needs.
class Component final : public PluginObject<Vst::IComponent, Vst::IAudioProcessor>
{
public:
    Component() : PluginObject(Vst::IComponent_iid, Vst::IAudioProcessor_iid) {}

    tresult PLUGIN_API getControllerClassId(TUID classId) override
    {
        // Must be an id that Factory::createInstance knows, since the host makes the separate
        // controller from it.
        std::memcpy(classId, controllerClass, sizeof(TUID));
        return kResultTrue;
    }
    tresult PLUGIN_API setIoMode(Vst::IoMode) override { return kResultOk; }
    int32 PLUGIN_API getBusCount(Vst::MediaType type, Vst::BusDirection dir) override
    {
        // Audio out and event in have one bus each; audio in and event out have none.
        return (type == Vst::kAudio && dir == Vst::kOutput) || (type == Vst::kEvent && dir == Vst::kInput) ? 1 : 0;
    }
    tresult PLUGIN_API getBusInfo(Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus) override
    {
        // Asking getBusCount keeps the two answers in step: a direction without buses is refused
        // even at index 0.
        if (index != 0 || getBusCount(type, dir) == 0)
            return kInvalidArgument;
        bus.mediaType = type;
        bus.direction = dir;
        // For an event bus the count means MIDI channels, hence 16, not audio channels.
        bus.channelCount = type == Vst::kAudio ? 2 : 16;
        copyName(bus.name, type == Vst::kAudio ? "Output" : "MIDI");
        bus.busType = Vst::kMain;
        bus.flags = Vst::BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo(Vst::RoutingInfo&, Vst::RoutingInfo&) override { return kNotImplemented; }
    tresult PLUGIN_API activateBus(Vst::MediaType, Vst::BusDirection, int32, TBool) override { return kResultOk; }
    tresult PLUGIN_API setActive(TBool) override { return kResultOk; }
    tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream* state) override
    {
#if TESTPLUGIN_KEY_NAMES_CRASH
        // Looked up at each read, so a test can turn the crash on and off in a running host by
        // creating or removing the file. With the variable unset or the file not readable, the
        // state is written as usual.
        if (const char* trigger = std::getenv("TARNVELLE_TEST_CRASH_ON_STATE_READ"))
            if (FILE* file = std::fopen(trigger, "r"))
            {
                std::fclose(file);
                std::abort();
            }
#endif
        // Four bytes in the machine's own byte order, which Controller::setComponentState reads
        // back the same way.
        int32 kit = chosenKit;
        return state != nullptr ? state->write(&kit, sizeof(kit), nullptr) : kInvalidArgument;
    }

    tresult PLUGIN_API setBusArrangements(Vst::SpeakerArrangement*, int32 numIns, Vst::SpeakerArrangement* outputs, int32 numOuts) override
    {
        // The count is tested before outputs[0] is read, so a request with no outputs never
        // touches the array.
        return numIns == 0 && numOuts == 1 && outputs[0] == Vst::SpeakerArr::kStereo ? kResultTrue : kResultFalse;
    }
    tresult PLUGIN_API getBusArrangement(Vst::BusDirection dir, int32 index, Vst::SpeakerArrangement& arrangement) override
    {
        if (dir != Vst::kOutput || index != 0)
            return kInvalidArgument;
        arrangement = Vst::SpeakerArr::kStereo;
        return kResultOk;
    }
    // Only 32-bit samples are accepted, which is why process clears channelBuffers32 alone.
    tresult PLUGIN_API canProcessSampleSize(int32 size) override { return size == Vst::kSample32 ? kResultTrue : kResultFalse; }
    uint32 PLUGIN_API getLatencySamples() override { return 0; }
    tresult PLUGIN_API setupProcessing(Vst::ProcessSetup&) override { return kResultOk; }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    tresult PLUGIN_API process(Vst::ProcessData& data) override
    {
        for (int32 b = 0; b < data.numOutputs; ++b)
        {
            auto& bus = data.outputs[b];
            // A host may pass a bus or channel without buffers; those are skipped.
            for (int32 c = 0; c < bus.numChannels; ++c)
                if (bus.channelBuffers32 != nullptr && bus.channelBuffers32[c] != nullptr)
                    std::memset(bus.channelBuffers32[c], 0, sizeof(float) * (size_t) data.numSamples);
            // One bit per channel marks it silent: for two channels, (1 << 2) - 1 = 3. The buffers
            // are cleared all the same, as the flags are only a hint to the host.
            bus.silenceFlags = ((uint64) 1 << bus.numChannels) - 1;
        }
        return kResultOk;
    }
    uint32 PLUGIN_API getTailSamples() override { return 0; }
};

// The editing half, which has no parameters or view and serves to name notes. A host goes from the
// one unit to its program list, then to program 0 and its pitch names; the last step works only
// while kit holds the chosen kit.
class Controller final : public PluginObject<Vst::IEditController, Vst::IUnitInfo>
{
public:
    Controller() : PluginObject(Vst::IEditController_iid, Vst::IUnitInfo_iid) {}

    tresult PLUGIN_API initialize(FUnknown*) override
    {
        // Append mode keeps earlier lines, so a test can count initialisations over several
        // controllers. A log that cannot be opened does not make initialisation fail.
        if (const char* log = std::getenv("TARNVELLE_TEST_PLUGIN_LOG"))
            if (FILE* file = std::fopen(log, "a"))
            {
                std::fputs("controller initialised\n", file);
                std::fclose(file);
            }
        return kResultOk;
    }

    tresult PLUGIN_API setComponentState(IBStream* state) override
    {
        int32 read = 0;
        // Null is tested before the read. A failed or short read may leave part of the number in
        // kit, so it goes back to 0 and the notes stay unnamed; the host is still told the call
        // succeeded.
        if (state == nullptr || state->read(&kit, sizeof(kit), &read) != kResultOk || read != sizeof(kit))
            kit = 0;
        return kResultOk;
    }
    tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }
    int32 PLUGIN_API getParameterCount() override { return 0; }
    tresult PLUGIN_API getParameterInfo(int32, Vst::ParameterInfo&) override { return kInvalidArgument; }
    tresult PLUGIN_API getParamStringByValue(Vst::ParamID, Vst::ParamValue, Vst::String128) override { return kResultFalse; }
    tresult PLUGIN_API getParamValueByString(Vst::ParamID, Vst::TChar*, Vst::ParamValue&) override { return kResultFalse; }
    Vst::ParamValue PLUGIN_API normalizedParamToPlain(Vst::ParamID, Vst::ParamValue value) override { return value; }
    Vst::ParamValue PLUGIN_API plainParamToNormalized(Vst::ParamID, Vst::ParamValue value) override { return value; }
    Vst::ParamValue PLUGIN_API getParamNormalized(Vst::ParamID) override { return 0.0; }
    tresult PLUGIN_API setParamNormalized(Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API setComponentHandler(Vst::IComponentHandler*) override { return kResultOk; }
    IPlugView* PLUGIN_API createView(FIDString) override { return nullptr; }

    int32 PLUGIN_API getUnitCount() override { return 1; }
    tresult PLUGIN_API getUnitInfo(int32 index, Vst::UnitInfo& info) override
    {
        if (index != 0)
            return kInvalidArgument;
        info.id = Vst::kRootUnitId;
        info.parentUnitId = Vst::kNoParentUnitId;
        copyName(info.name, "Kit");
        // Without this link a host would have no way from the unit to the list with the pitch
        // names.
        info.programListId = kitProgramList;
        return kResultOk;
    }
    int32 PLUGIN_API getProgramListCount() override { return 1; }
    tresult PLUGIN_API getProgramListInfo(int32 index, Vst::ProgramListInfo& info) override
    {
        if (index != 0)
            return kInvalidArgument;
        info.id = kitProgramList;
        copyName(info.name, "Kits");
        // One program makes 0 the only valid index in the program queries below.
        info.programCount = 1;
        return kResultOk;
    }
    tresult PLUGIN_API getProgramName(Vst::ProgramListID list, int32 program, Vst::String128 name) override
    {
        if (list != kitProgramList || program != 0)
            return kInvalidArgument;
        copyName(name, "Standard Kit");
        return kResultOk;
    }
    tresult PLUGIN_API getProgramInfo(Vst::ProgramListID, int32, Vst::CString, Vst::String128) override { return kResultFalse; }
    tresult PLUGIN_API hasProgramPitchNames(Vst::ProgramListID list, int32 program) override
    {
        // A new controller has kit 0 and answers false; after reading the component's state, kit
        // is 1 and list 1, program 0 answers true.
        return list == kitProgramList && program == 0 && kit == chosenKit ? kResultTrue : kResultFalse;
    }
    tresult PLUGIN_API getProgramPitchName(Vst::ProgramListID list, int32 program, int16 pitch, Vst::String128 name) override
    {
        // Repeats the check above, so a host that skips hasProgramPitchNames still gets no name
        // before the state has arrived. A pitch such as 40 has no name in any case.
        if (hasProgramPitchNames(list, program) != kResultTrue || (pitch != 36 && pitch != 38))
            return kResultFalse;
#if TESTPLUGIN_KEY_NAMES_CRASH
        // Placed after the check, so the abort comes only for a note that would have got a name:
        // pitch 36 or 38, with the state already told.
        std::abort();
#endif
        copyName(name, pitch == 36 ? "  Kick\t\tDrum  " : " \t ");
        return kResultTrue;
    }
    Vst::UnitID PLUGIN_API getSelectedUnit() override { return Vst::kRootUnitId; }
    tresult PLUGIN_API selectUnit(Vst::UnitID) override { return kResultOk; }
    tresult PLUGIN_API getUnitByBus(Vst::MediaType type, Vst::BusDirection dir, int32 bus, int32, Vst::UnitID& unit) override
    {
        // The first event input belongs to the root unit on all its channels, so the channel
        // argument is not looked at.
        if (type != Vst::kEvent || dir != Vst::kInput || bus != 0)
            return kResultFalse;
        unit = Vst::kRootUnitId;
        return kResultTrue;
    }
    tresult PLUGIN_API setUnitProgramData(int32, int32, IBStream*) override { return kNotImplemented; }

private:
    // 0 stands for no kit known yet.
    int32 kit = 0;
};

// Lists the two classes and makes their objects. Class index 0 and 1 and the two class ids must
// stay matched between the info methods and createInstance, as a host reads an id from the one and
// passes it to the other.
class Factory final : public IPluginFactory2
{
    // The fields both class-info forms share: 0 is the component, 1 its controller.
    template <typename Info>
    static void fillClassInfo(int32 index, Info& info)
    {
        // Clears the whole structure, including fields only PClassInfo2 has, so it must run before
        // getClassInfo2 fills those in.
        std::memset(&info, 0, sizeof(info));
        // Any index but 0 counts as the controller here, so callers check the range first.
        std::memcpy(info.cid, index == 0 ? componentClass : controllerClass, sizeof(TUID));
        info.cardinality = PClassInfo::kManyInstances;
        copyText(info.category, index == 0 ? kVstAudioEffectClass : kVstComponentControllerClass);
        copyText(info.name, index == 0 ? productName : controllerName);
    }

public:
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, FUnknown_iid) || sameIid(iid, IPluginFactory_iid) || sameIid(iid, IPluginFactory2_iid))
        {
            *obj = this;
            addRef();
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // One factory for the life of the module.
    uint32 PLUGIN_API addRef() override { return 1; }
    // The factory is a static object and must never delete itself, so the count is a constant and
    // unbalanced releases do no harm.
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override
    {
        std::memset(info, 0, sizeof(*info));
        copyText(info->vendor, "Tarnvelle Tests");
        info->flags = PFactoryInfo::kNoFlags;
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return 2; }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override
    {
        if (index < 0 || index > 1)
            return kInvalidArgument;
        fillClassInfo(index, *info);
        return kResultOk;
    }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override
    {
        if (index < 0 || index > 1)
            return kInvalidArgument;
        fillClassInfo(index, *info);
        copyText(info->subCategories, index == 0 ? "Instrument|Drum" : "");
        copyText(info->vendor, "Tarnvelle Tests");
        copyText(info->version, "1.0.0");
        copyText(info->sdkVersion, "VST 3.7.7");
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override
    {
        // Both classes contain FUnknown twice, so each new object is first cast to its main
        // interface to make the conversion clear.
        FUnknown* made = nullptr;
        if (sameIid(cid, componentClass))
            made = static_cast<Vst::IComponent*>(new Component());
        else if (sameIid(cid, controllerClass))
            made = static_cast<Vst::IEditController*>(new Controller());
        if (made == nullptr)
        {
            *obj = nullptr;
            return kNoInterface;
        }
        const auto result = made->queryInterface(iid, obj);
        // A new object holds one reference and a successful query makes it two, so this leaves
        // one, the host's. If the query failed, the count falls from 1 to 0 and the object is
        // deleted, with obj already set to null.
        made->release();
        return result;
    }
};
} // namespace

// C linkage keeps the names unmangled, so a host can look them up in the shared object by name.
extern "C"
{
__attribute__((visibility("default"))) IPluginFactory* PLUGIN_API GetPluginFactory()
{
    // Built on the first call; later calls return the same factory.
    static Factory factory;
    return &factory;
}

// Linux hosts call this after loading the module and ModuleExit before unloading it. There is no
// module-wide state to set up or tear down, so both just report success.
__attribute__((visibility("default"))) bool ModuleEntry(void*)
{
    return true;
}

__attribute__((visibility("default"))) bool ModuleExit()
{
    return true;
}
}
