/*
 * Plays drum hits from recorded kits, resampling and filtering a zone per hit and mixing five
 * groups with their own volume and pan. A kit choice or a store change leads to publishKit, which
 * hands the audio side a raw pointer through publishedKit while shared pointers keep the data
 * alive. applyToBuffer picks the pointer up at the start of a block and reports what it still uses
 * through kitInUse and kitHeld. Replaced kits wait in retiredKits until neither names them, with a
 * timer checking again, so the audio side never frees sample data.
 */
#include "instruments/TarnvelleDrumSampler.h"

#include "instruments/DrumSamplerRenderState.h"
#include "instruments/SampleInstrumentData.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>

namespace tarnvelle
{
using instruments::DrumSamplerVoice;
using instruments::SampleInstrumentData;
using instruments::SampleInstrumentStore;

namespace instruments
{
// Slot 9 means the key is silent. Toms share a slot in pairs (41 and 43, 45 and 47, 48 and 50),
// and startHit raises the upper key of each pair in pitch.
int drumSamplerSlotForNote(int note) noexcept
{
    static constexpr int table[25] = { 0, 0, 1, 1, 9, 1, 4, 2, 4, 2, 5, 3, 5, 6, 7, 6, 8, 7, 8, 9, 7, 9, 7, 9, 8 };
    return note >= 35 && note <= 59 ? table[note - 35] : 9;
}

// Groups index volumeIds, panIds and the render state's groups. Anything outside 0..6 falls into
// group 4, which is how slots 7 and 8 become cymbals.
int drumSamplerGroupForSlot(int slot) noexcept
{
    static constexpr int groups[7] = { 0, 1, 2, 2, 3, 3, 3 };
    return slot >= 0 && slot < 7 ? groups[slot] : 4;
}
} // namespace instruments

namespace
{
const char* const volumeIds[5] = { "kickVolume", "snareVolume", "hihatVolume", "tomVolume", "cymbalVolume" };
const char* const panIds[5] = { "kickPan", "snarePan", "hihatPan", "tomPan", "cymbalPan" };

// Mono zones get an equal-power pan. For stereo zones one side stays put and the other is folded
// across: at or left of centre the gains spread the right channel, right of centre the left one.
// At p = -0.1 the right channel goes about 0.16 to the left and 0.99 to the right. The mixing code
// has to split on the same sign test.
void computePanGains(instruments::DrumGroup& g) noexcept
{
    constexpr float halfPi = juce::MathConstants<float>::halfPi;
    const float p = g.pan.current;
    const float mono = 0.5f * p + 0.5f;
    const float stereo = p > 0.0f ? p : p + 1.0f;
    g.monoLeft = std::cos(mono * halfPi);
    g.monoRight = std::sin(mono * halfPi);
    g.stereoLeft = std::cos(stereo * halfPi);
    g.stereoRight = std::sin(stereo * halfPi);
}

// Butterworth low-pass at 18 kHz, or 0.45 of the sample rate if lower, so the tangent stays
// finite. It also clears the filter memory.
void designOutput(instruments::DrumBiquad& f, double sr)
{
    const double q = 0.7071067811865476;
    const double fc = std::min(0.45 * sr, 18000.0);
    const double k = std::tan(juce::MathConstants<double>::pi * fc / sr);
    const double g = 1.0 / (1.0 + k / q + k * k);
    f.b0 = (float) (k * k * g);
    f.b1 = (float) (2.0 * k * k * g);
    f.b2 = (float) (k * k * g);
    f.a1 = (float) (2.0 * (k * k - 1.0) * g);
    f.a2 = (float) ((1.0 - k / q + k * k) * g);
    f.z1 = f.z2 = 0.0f;
}

// Transposed direct form II: z1 and z2 carry the state, so it has to run exactly once per sample
// and channel.
float processBiquad(instruments::DrumBiquad& f, float x) noexcept
{
    const float y = f.b0 * x + f.z1;
    f.z1 = f.b1 * x - f.a1 * y + f.z2;
    f.z2 = f.b2 * x - f.a2 * y;
    return y;
}

// Linear up to 0.5, then bends smoothly towards 0.85 with no kink at the knee.
float softClip(float x) noexcept
{
    const float m = std::abs(x);
    return m <= 0.5f ? x : std::copysign(0.5f + 0.35f * std::tanh((m - 0.5f) / 0.35f), x);
}

// In a drum kit rootNote holds the slot number, not a MIDI key. If several zones share a slot the
// last one wins, and null means the kit has no sound for it.
const instruments::SampleZone* zoneForSlot(const SampleInstrumentData& kit, int slot) noexcept
{
    const instruments::SampleZone* found = nullptr;
    for (auto& z : kit.zones)
        if (z.rootNote == slot)
            found = &z;
    return found;
}
} // namespace

// Calls back on the message thread, so kits the audio side has let go of are freed there.
struct TarnvelleDrumSampler::ReclaimTimer : public juce::Timer
{
    explicit ReclaimTimer(TarnvelleDrumSampler& s) : owner(s) {}
    void timerCallback() override { owner.reclaimRetiredKitData(); }
    TarnvelleDrumSampler& owner;
};

TarnvelleDrumSampler::TarnvelleDrumSampler(audioengine::PluginCreationInfo info)
    : TarnvellePlugin(info), renderState(std::make_unique<instruments::DrumSamplerRenderState>())
{
    addStringParam("kit", "rx11-classic");
    addFloatParam("kickVolume", "Kick Vol", 0, 100, 80);
    addFloatParam("snareVolume", "Snare Vol", 0, 100, 80);
    addFloatParam("hihatVolume", "HH Vol", 0, 100, 80);
    addFloatParam("tomVolume", "Tom Vol", 0, 100, 80);
    addFloatParam("cymbalVolume", "Cym Vol", 0, 100, 80);
    addFloatParam("kickPan", "Kick Pan", -100, 100, 0);
    addFloatParam("snarePan", "Snare Pan", -100, 100, 0);
    addFloatParam("hihatPan", "HH Pan", -100, 100, 20);
    addFloatParam("tomPan", "Tom Pan", -100, 100, 0);
    addFloatParam("cymbalPan", "Cym Pan", -100, 100, -10);
    addFloatParam("masterVolume", "Master Volume", 0, 100, 80);
    addFloatParam("velocitySensitivity", "Velocity", 0, 100, 75);

    // The timer has to exist before refreshKitChoice, which ends in reclaimRetiredKitData. The
    // listener is added before the first fetch so that a later content change is not missed, and
    // the constructed flag keeps property changes during setup from fetching a kit early.
    reclaimTimer = std::make_unique<ReclaimTimer>(*this);
    SampleInstrumentStore::shared().addListener(this);
    constructed = true;
    refreshKitChoice();
}

// Callbacks are cut off first, so neither the store nor the timer can reach a half-destroyed
// object. The kits are then released without consulting kitInUse, so rendering must have stopped
// by now.
TarnvelleDrumSampler::~TarnvelleDrumSampler()
{
    SampleInstrumentStore::shared().removeListener(this);
    reclaimTimer.reset();
    publishedKit.store(nullptr);
    retiredKits.clear();
    ownedKit.reset();
}

void TarnvelleDrumSampler::valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier& property)
{
    TarnvellePlugin::valueTreePropertyChanged(tree, property);
    if (constructed && tree == state && property.toString() == "kit")
        refreshKitChoice();
}

// Two kit ids are aliases for others, and the default becomes "drum-kit:rx11-classic". An empty id
// publishes no kit, which silences new hits. kitStoreId is set before the store is asked, so a
// change reported for that id is recognised.
void TarnvelleDrumSampler::refreshKitChoice()
{
    auto kit = getStringParamValue("kit");
    juce::String storeId;
    if (kit.isNotEmpty())
    {
        if (kit == "lofi-kit")
            kit = "boom-bap-classic";
        else if (kit == "electro-808")
            kit = "electronic-studio";
        storeId = "drum-kit:" + kit;
    }
    kitStoreId = storeId;

    std::shared_ptr<const SampleInstrumentData> data;
    if (storeId.isNotEmpty())
    {
        SampleInstrumentStore::shared().acquire(storeId);
        data = SampleInstrumentStore::shared().get(storeId);
    }
    publishKit(data);
}

void TarnvelleDrumSampler::sampleInstrumentContentChanged(const juce::String& id)
{
    if (id == kitStoreId)
        publishKit(SampleInstrumentStore::shared().get(id));
}

// Publishing the kit already owned does nothing; otherwise it would be retired while still
// current.
void TarnvelleDrumSampler::publishKit(std::shared_ptr<const SampleInstrumentData> kit)
{
    if (kit == ownedKit)
        return;

    double tail = 0.0;
    if (kit != nullptr)
        for (auto& z : kit->zones)
            if (z.sampleRate > 0.0)
                tail = std::max(tail, z.audio.getNumSamples() / z.sampleRate);
    // The longest zone sets the tail, plus 5 ms: 88200 frames at 44100 Hz give 2.005 s. Zones
    // without a valid sample rate are left out of the division.
    tailSeconds.exchange(tail > 0.0 ? tail + 0.005 : 0.0);

    // The new pointer goes out before the old kit is retired, so a retired kit is never the
    // published one. The parameter keeps the new kit alive until ownedKit takes it over.
    publishedKit.exchange(kit.get());
    if (ownedKit != nullptr)
        retiredKits.push_back(std::move(ownedKit));
    ownedKit = std::move(kit);
    reclaimRetiredKitData();
}

void TarnvelleDrumSampler::reclaimRetiredKitData()
{
    retiredKits.erase(std::remove_if(retiredKits.begin(), retiredKits.end(),
                                     [this](const std::shared_ptr<const SampleInstrumentData>& k)
                                     {
                                         // In use before held: the audio thread writes them the other way round.
                                         if (kitInUse.load() == k.get())
                                             return false;
                                         // When a kit moves from in use to held, held is written
                                         // first. Whoever sees it gone from in use will therefore
                                         // find it here; reading in the other order could miss
                                         // both and free a kit that voices still play.
                                         return kitHeld.load() != k.get();
                                     }),
                      retiredKits.end());

    // The timer runs only while something waits, and a running one is left alone so that repeated
    // calls do not keep pushing back its next tick.
    if (retiredKits.empty())
        reclaimTimer->stopTimer();
    else if (! reclaimTimer->isTimerRunning())
        reclaimTimer->startTimer(250);
}

// Voices and smoothed levels start afresh, but current and held stay, because they have to match
// what kitInUse and kitHeld tell the reclaiming side.
void TarnvelleDrumSampler::prepareToPlay(double rate, int)
{
    auto& rs = *renderState;
    rs.voices.clear();
    rs.master = {};
    for (auto& g : rs.groups)
        g = {};
    designOutput(rs.outputLeft, rate);
    designOutput(rs.outputRight, rate);
}

void TarnvelleDrumSampler::releaseResources()
{
    auto& rs = *renderState;
    rs.voices.clear();
    rs.master = {};
    for (auto& g : rs.groups)
        g = {};
    rs.outputLeft.z1 = rs.outputLeft.z2 = rs.outputRight.z1 = rs.outputRight.z2 = 0.0f;
    rs.controllers.reset();
}

void TarnvelleDrumSampler::applyToBuffer(const audioengine::PluginRenderContext& rc)
{
    const int n = rc.bufferNumSamples;
    const double sr = sampleRate;
    if (rc.destBuffer == nullptr || n <= 0 || ! (sr > 0.0) || rc.bufferStartSample + n > rc.destBuffer->getNumSamples())
        return;

    auto& midi = collectBlockMidi(rc, n);
    auto& rs = *renderState;
    auto& voices = rs.voices;
    const int fade5 = std::max(1, (int) (sr * 0.005));

    // Hand-over of the kit.
    if (const auto* p = publishedKit.load(); p != rs.current)
    {
        const auto* c = rs.current;
        // There is room for just one outgoing kit. Voices still on the previous one stop at once,
        // so that it can be let go.
        if (rs.held != nullptr)
            for (auto& v : voices)
                if (v.kit == rs.held)
                    v.finished = true;

        bool anyPlaysCurrent = false;
        for (auto& v : voices)
            if (! v.finished && v.kit == c)
            {
                anyPlaysCurrent = true;
                if (! v.stolen)
                {
                    // Voices on the outgoing kit get a 5 ms fade instead of a cut, and keep
                    // reading its samples meanwhile.
                    v.startFade(fade5);
                    v.stolen = true;
                }
            }
        if (! anyPlaysCurrent)
            c = nullptr;

        // The outgoing kit is announced as held before kitInUse moves on, so at no moment is it
        // unprotected while voices still read it.
        rs.held = c;
        kitHeld.exchange(c);

        auto* acknowledged = p;
        kitInUse.exchange(acknowledged);
        // The pointer may be replaced and its kit freed between the load and the announcement. It
        // is therefore used only once a second load, made after announcing it, still returns the
        // same value; from then on reclaiming sees it in kitInUse.
        for (auto* again = publishedKit.load(); again != acknowledged; again = publishedKit.load())
        {
            acknowledged = again;
            kitInUse.exchange(acknowledged);
        }
        rs.current = acknowledged;
    }

    const float sensitivity = lookUpParamValue("velocitySensitivity") * 0.01f;
    const int rampLength = std::max(1, (int) std::lround(sr * 0.005));
    for (int g = 0; g < 5; ++g)
    {
        auto& group = rs.groups[g];
        group.volume.set(lookUpParamValue(volumeIds[g]) * 0.01f, rampLength);
        const bool panWasInitialised = group.pan.initialised;
        group.pan.set(lookUpParamValue(panIds[g]) * 0.01f, rampLength);
        // The first value after a reset needs its gains worked out here. Later changes are handled
        // in the frame loop, when advance reports movement.
        if (! panWasInitialised)
            computePanGains(group);
    }
    rs.master.set(lookUpParamValue("masterVolume") * 0.01f, rampLength);

    auto removeFinished = [&voices] { voices.erase(std::remove_if(voices.begin(), voices.end(), [](const DrumSamplerVoice& v) { return v.finished; }), voices.end()); };

    // Finds the zone, frees a place in the voice list, then fills in a complete voice and appends
    // it. Silent keys, a missing kit and empty zones are turned away before any other voice is
    // touched.
    auto startHit = [&](int note, float velocity)
    {
        const int slot = instruments::drumSamplerSlotForNote(note);
        if (slot > 8 || rs.current == nullptr)
            return;
        const auto* zone = zoneForSlot(*rs.current, slot);
        if (zone == nullptr || zone->audio.getNumSamples() < 1)
            return;

        // A closed hi-hat chokes open ones over 30 ms. Voices already choked or stolen keep their
        // running fade.
        if (slot == 2)
            for (auto& v : voices)
                if (v.openHiHat && ! v.finished && ! v.stolen && ! v.choked)
                {
                    v.startFade(std::max(1, (int) (sr * 0.03)));
                    v.choked = true;
                }

        if ((int) voices.size() >= rs.maxVoices)
            removeFinished();

        // k counts the voices still playing in full or choked, m the stolen ones in their short
        // fade. The list is in order of arrival, so the first match is the oldest.
        int k = 0, m = 0;
        DrumSamplerVoice *firstChoked = nullptr, *firstAny = nullptr;
        for (auto& v : voices)
        {
            if (v.finished)
                continue;
            if (v.stolen)
            {
                ++m;
                continue;
            }
            ++k;
            if (firstAny == nullptr)
                firstAny = &v;
            if (v.choked && firstChoked == nullptr)
                firstChoked = &v;
        }
        // Caps the unstolen voices at 32 including the new one. A choked voice goes first, since
        // it is already dying away; otherwise the oldest is taken.
        if (k > 31)
            if (auto* victim = firstChoked != nullptr ? firstChoked : firstAny)
            {
                victim->startFade(fade5);
                victim->stolen = true;
                ++m;
            }
        if (m > 32)
            for (auto it = voices.begin(); it != voices.end(); ++it)
                if (! it->finished && it->stolen)
                {
                    voices.erase(it);
                    break;
                }
        if ((int) voices.size() >= rs.maxVoices)
            voices.erase(voices.begin());

        DrumSamplerVoice v;
        v.slot = slot;
        v.kit = rs.current;
        v.zone = zone;
        // Sensitivity sets how much velocity matters: at 75 percent a velocity of 0.5 gives 0.25 +
        // 0.375 = 0.625. Quiet zones are raised to a peak of 0.9, so a peak of 0.45 doubles the
        // gain, while louder ones are never turned down. Near-silent zones keep a factor of 1 to
        // avoid a huge boost.
        v.gain = (1.0f - sensitivity + sensitivity * velocity) * (zone->peak < 0.0001f ? 1.0f : std::max(1.0f, 0.9f / zone->peak));
        // Source frames per output frame. Keys 43, 47 and 50 play two semitones up, so key 43 with
        // a 44.1 kHz zone at 48 kHz steps by 1.1225 * 0.91875, about 1.031.
        v.increment = (note == 43 || note == 47 || note == 50 ? 1.122462048309373 : 1.0) * zone->sampleRate / sr;

        // Softer hits sound duller: velocity 0.5 puts the low-pass at 11 kHz, full velocity at 20
        // kHz. If the limit of half the sample rate applies, the design is skipped and the voice
        // keeps its default coefficients.
        const double fc = std::min(sr * 0.5, 2000.0 + 18000.0 * velocity);
        const double w = fc / sr;
        if (w < 0.5)
        {
            const double omega = juce::MathConstants<double>::twoPi * w;
            const double alpha = std::sin(omega) / 2.169601615991028;
            const double cosw = std::cos(omega);
            v.b0 = (float) ((1.0 - cosw) / 2.0 / (1.0 + alpha));
            v.b1 = (float) ((1.0 - cosw) / (1.0 + alpha));
            v.b2 = v.b0;
            v.a1 = (float) (-2.0 * cosw / (1.0 + alpha));
            v.a2 = (float) ((1.0 - alpha) / (1.0 + alpha));
        }
        v.stereo = zone->audio.getNumChannels() > 1;
        v.openHiHat = slot == 3;
        voices.push_back(v);
    };

    auto* dest = rc.destBuffer;
    size_t nextEvent = 0;

    for (int i = 0; i < n; ++i)
    {
        for (; nextEvent < midi.size() && midi[nextEvent].sampleOffset <= i; ++nextEvent)
        {
            const auto& m = midi[nextEvent].message;
            // All sound off (120) and all notes off (123) are ignored, so hits ring on.
            if (m.isController() && (m.getControllerNumber() == 120 || m.getControllerNumber() == 123))
                continue;
            if (m.isPitchWheel() || m.isController())
                rs.controllers.handle(m, (float) sr, false);
            else if (m.isNoteOn() && m.getRawData()[1] <= 127)
                startHit(m.getNoteNumber(), m.getFloatVelocity());
        }

        // Smoothing moves one step per frame, before the voices are mixed, so all voices of a
        // group see the same level.
        for (auto& group : rs.groups)
        {
            group.volume.advance();
            if (group.pan.advance())
                computePanGains(group);
        }
        rs.master.advance();

        float left = 0.0f, right = 0.0f;
        for (auto& v : voices)
        {
            // This test has to come before the zone is touched: voices finished during a hand-over
            // may point into a kit that is already released.
            if (v.finished)
                continue;
            const int frames = v.zone->audio.getNumSamples();
            const auto P = (int) v.position;
            if (P >= frames)
            {
                v.finished = true;
                continue;
            }

            const float frac = (float) (v.position - P);
            // Interpolates linearly between neighbouring frames, then filters. Past the last frame
            // it takes 0 instead of reading beyond the buffer. Each channel needs its own two
            // state values, hence the offset of 2 for the right one.
            auto read = [&](int ch, float* s)
            {
                const float* d = v.zone->audio.getReadPointer(ch);
                const float a = d[P];
                const float b = P + 1 < frames ? d[P + 1] : 0.0f;
                const float x = a + (b - a) * frac;
                const float y = v.b0 * x + s[0];
                s[0] = v.b1 * x - v.a1 * y + s[1];
                s[1] = v.b2 * x - v.a2 * y;
                return y;
            };
            const float lv = read(0, v.state);
            const float rv = v.stereo ? read(1, v.state + 2) : 0.0f;
            v.position += v.increment;

            const auto& group = rs.groups[instruments::drumSamplerGroupForSlot(v.slot)];
            float level = group.volume.current * v.gain;
            if (v.fading)
            {
                if (v.fadeRemaining < 1)
                {
                    level = 0.0f;
                }
                else
                {
                    --v.fadeRemaining;
                    // The count drops before it is used, so the last step scales to exactly zero
                    // before the voice is marked finished.
                    level *= (float) v.fadeRemaining * v.fadeStartGain / (float) v.fadeLength;
                    if (v.fadeRemaining == 0)
                        v.finished = true;
                }
            }

            const float l = lv * level, r = rv * level;
            if (! v.stereo)
            {
                left += group.monoLeft * l;
                right += group.monoRight * l;
            }
            else if (group.pan.current <= 0.0f)
            {
                left += l + group.stereoLeft * r;
                right += group.stereoRight * r;
            }
            else
            {
                left += group.stereoLeft * l;
                right += r + group.stereoRight * l;
            }

            if (v.position > (double) (frames - 1))
                v.finished = true;
        }

        // tanh limits the filter input to 1, so after the 0.4 scaling softClip bends only peaks
        // where the filter overshoots beyond 1.25.
        left = softClip(processBiquad(rs.outputLeft, std::tanh(left * 3.3f * rs.master.current)) * 0.4f);
        right = softClip(processBiquad(rs.outputRight, std::tanh(right * 3.3f * rs.master.current)) * 0.4f);
        rs.controllers.addFrame(*dest, rc.bufferStartSample + i, left, right);
    }

    // Finished voices have to go first, because the search below looks at the kit pointer and not
    // at the finished flag. Once no voice plays the held kit, clearing kitHeld lets the next
    // reclaim pass free it.
    removeFinished();
    if (rs.held != nullptr)
    {
        bool played = false;
        for (auto& v : voices)
            played = played || v.kit == rs.held;
        if (! played)
        {
            rs.held = nullptr;
            kitHeld.exchange(nullptr);
        }
    }
}
} // namespace tarnvelle
