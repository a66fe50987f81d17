/*
 * Plays up to four layered sampled instruments for each note and mixes them, through an optional
 * low-pass and a soft clipper, into the host's buffer. Parameter changes and store notifications
 * lead to publishSlotSample, which offers a raw pointer to the audio thread and moves the replaced
 * data to a retired list. applyToBuffer picks the pointer up at the start of a block, reports in
 * dataInUse and dataHeld what it may still read, and fades voices on the old data.
 * reclaimRetiredSampleData drops retired data once neither array names it, so shared_ptr ownership
 * stays off the audio thread.
 */
#include "instruments/TarnvelleSampler.h"

#include "instruments/SampleInstrumentData.h"
#include "instruments/SamplerRenderState.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>

namespace tarnvelle
{
using instruments::SampleInstrumentData;
using instruments::SampleInstrumentStore;
using instruments::SamplerVoice;

namespace instruments
{
SamplerRenderState::SamplerRenderState()
{
    // Reserved up front so that push_back in startNotes need not allocate while rendering; this
    // holds as long as maxVoices does not exceed voiceCapacity.
    voices.reserve(voiceCapacity);
    // Each filter gets its own second-order pass-through set, which gives loadLowPass the five
    // stored values it overwrites in place.
    for (auto* f : { &filterLeft, &filterRight })
        f->coefficients = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}
} // namespace instruments

namespace
{
// Index k in each of these tables belongs to slot k. valueTreePropertyChanged recognises a new
// choice by the prefix "instrument", so these names and that test must change together.
const char* const instrumentIds[4] = { "instrument1", "instrument2", "instrument3", "instrument4" };
const char* const volumeIds[4] = { "volume1", "volume2", "volume3", "volume4" };
const char* const panIds[4] = { "pan1", "pan2", "pan3", "pan4" };
const char* const attackIds[4] = { "attack1", "attack2", "attack3", "attack4" };
const char* const decayIds[4] = { "decay1", "decay2", "decay3", "decay4" };
const char* const sustainIds[4] = { "sustain1", "sustain2", "sustain3", "sustain4" };
const char* const releaseIds[4] = { "release1", "release2", "release3", "release4" };

// Loads second-order low-pass coefficients into the filter's own storage, so
// the audio thread never allocates new ones.
void loadLowPass(juce::dsp::IIR::Filter<float>& filter, float cutoff, double sampleRate)
{
    // c is the cotangent of pi * cutoff / sampleRate, so the cutoff must stay below half the rate,
    // where the tangent has its pole. At a quarter of the rate c is 1, a is about 0.293, raw[3] is
    // 0 and raw[4] is about 0.172; the gain at zero frequency is then 4 * 0.293 / 1.172 = 1.
    const float c = 1.0f / std::tan(juce::MathConstants<float>::pi * cutoff / (float) sampleRate);
    const float a = 1.0f / (1.0f + std::sqrt(2.0f) * c + c * c);
    auto* raw = filter.coefficients->getRawCoefficients();
    raw[0] = a;
    raw[1] = 2.0f * a;
    raw[2] = a;
    raw[3] = 2.0f * a * (1.0f - c * c);
    raw[4] = a * (1.0f - std::sqrt(2.0f) * c + c * c);
}

// Leaves magnitudes up to 0.5 untouched and bends larger ones towards a ceiling of 0.85. The curve
// meets the straight part with slope 1, so there is no kink: 0.85 in gives 0.5 + 0.35 * tanh(1),
// about 0.77.
float softClip(float x) noexcept
{
    const float m = std::abs(x);
    return m <= 0.5f ? x : std::copysign(0.5f + 0.35f * std::tanh((m - 0.5f) / 0.35f), x);
}
} // namespace

// JUCE runs timer callbacks on the message thread, so retired data is released there and not
// during rendering.
struct TarnvelleSampler::ReclaimTimer : public juce::Timer
{
    explicit ReclaimTimer(TarnvelleSampler& s) : owner(s) {}
    void timerCallback() override { owner.reclaimRetiredSampleData(); }
    TarnvelleSampler& owner;
};

TarnvelleSampler::TarnvelleSampler(audioengine::PluginCreationInfo info)
    : TarnvellePlugin(info), renderState(std::make_unique<instruments::SamplerRenderState>())
{
    for (int slot = 0; slot < numSlots; ++slot)
    {
        addStringParam(instrumentIds[slot], slot == 0 ? "grand-piano" : "");
        addFloatParam(volumeIds[slot], "Volume " + juce::String(slot + 1), 0, 100, 80);
        addFloatParam(panIds[slot], "Pan " + juce::String(slot + 1), -100, 100, 0);
    }
    addFloatParam("velocitySensitivity", "Velocity", 0, 100, 75);
    addFloatParam("filterCutoff", "Tone", 200, 20000, 20000);
    // The four defaults 5, 100, 80 and 200 are repeated in applyDefaultEnvelope, which takes them
    // to mean an untouched envelope; change both places together.
    for (int slot = 0; slot < numSlots; ++slot)
    {
        const auto n = juce::String(slot + 1);
        addFloatParam(attackIds[slot], "Attack " + n, 1, 2000, 5);
        addFloatParam(decayIds[slot], "Decay " + n, 1, 5000, 100);
        addFloatParam(sustainIds[slot], "Sustain " + n, 0, 100, 80);
        addFloatParam(releaseIds[slot], "Release " + n, 1, 5000, 200);
    }

    // The timer must exist before the first refresh or store callback, because publishSlotSample
    // ends in reclaimRetiredSampleData, which uses it without a null check.
    reclaimTimer = std::make_unique<ReclaimTimer>(*this);
    SampleInstrumentStore::shared().addListener(this);
    constructed = true;
    refreshInstrumentChoices();
}

TarnvelleSampler::~TarnvelleSampler()
{
    // Listener and timer go first, so neither can call back into members being torn down. The data
    // is then dropped without consulting dataInUse, which requires that rendering has already
    // ended.
    SampleInstrumentStore::shared().removeListener(this);
    reclaimTimer.reset();
    for (auto& p : publishedData)
        p.store(nullptr);
    retiredData.clear();
    for (auto& d : ownedData)
        d.reset();
}

// Takes the longest of the four releases, whether or not a slot has an instrument, and turns
// milliseconds into seconds: 200 gives 0.2.
double TarnvelleSampler::getTailLength() const
{
    float longest = 0.0f;
    for (auto* id : releaseIds)
        longest = std::max(longest, lookUpParamValue(id));
    return longest * 0.001;
}

void TarnvelleSampler::valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier& property)
{
    TarnvellePlugin::valueTreePropertyChanged(tree, property);
    if (constructed && tree == state && property.toString().startsWith("instrument"))
        refreshInstrumentChoices();
}

// Brings all four slots in line with their parameters. A slot whose id and data are both unchanged
// is left alone, so changing one slot does not fade the voices of the others.
void TarnvelleSampler::refreshInstrumentChoices()
{
    auto& store = SampleInstrumentStore::shared();

    for (int j = 0; j < numSlots; ++j)
    {
        const auto id = instruments::canonicalSamplerInstrumentId(getStringParamValue(instrumentIds[j]));
        if (id.isEmpty())
        {
            slotIds[(size_t) j] = {};
            slotChosen[(size_t) j].store(0, std::memory_order_relaxed);
            publishSlotSample(j, nullptr);
            continue;
        }

        const bool changed = id != slotIds[(size_t) j];
        slotIds[(size_t) j] = id;
        slotChosen[(size_t) j].store(1, std::memory_order_relaxed);
        // get may return null here; the slot then publishes null and stays silent until
        // sampleInstrumentContentChanged brings the data.
        store.acquire(id);
        auto data = store.get(id);
        if (! changed && data == ownedData[(size_t) j])
            continue;
        publishSlotSample(j, data);
        // Only a newly chosen instrument may set the envelope. New content under the same id
        // leaves the knobs as they are.
        if (data != nullptr && changed)
            applyDefaultEnvelope(j, *data);
    }
}

// Handles data that arrives or is replaced after the choice was made. Several slots may use the
// same id, so the loop goes on after a match.
void TarnvelleSampler::sampleInstrumentContentChanged(const juce::String& id)
{
    for (int j = 0; j < numSlots; ++j)
    {
        if (slotIds[(size_t) j] != id || slotChosen[(size_t) j].load(std::memory_order_relaxed) == 0)
            continue;
        auto data = SampleInstrumentStore::shared().get(id);
        if (data == ownedData[(size_t) j])
            continue;
        // Must be read before publishSlotSample, which overwrites ownedData. It tells a first
        // arrival, which may bring its default envelope, from a replacement, which may not.
        const bool ownedNothing = ownedData[(size_t) j] == nullptr;
        publishSlotSample(j, data);
        if (data != nullptr && ownedNothing)
            applyDefaultEnvelope(j, *data);
    }
}

void TarnvelleSampler::applyDefaultEnvelope(int slot, const SampleInstrumentData& data)
{
    if (! data.hasDefaultADSR)
        return;
    // The instrument's envelope is applied only if all four knobs still have their declared
    // defaults; an attack of 6 alone keeps the whole envelope. An envelope applied earlier blocks
    // later ones in the same way, unless it equals these defaults.
    if (lookUpParamValue(attackIds[slot]) != 5.0f || lookUpParamValue(decayIds[slot]) != 100.0f
        || lookUpParamValue(sustainIds[slot]) != 80.0f || lookUpParamValue(releaseIds[slot]) != 200.0f)
        return;

    const std::pair<const char*, float> values[] = { { attackIds[slot], data.attack }, { decayIds[slot], data.decay },
                                                     { sustainIds[slot], data.sustain }, { releaseIds[slot], data.release } };
    for (auto& [id, value] : values)
        if (auto param = getAutomatableParameterByID(id))
            param->setParameter(value, juce::sendNotification);
}

void TarnvelleSampler::publishSlotSample(int slot, std::shared_ptr<const SampleInstrumentData> data)
{
    auto& owned = ownedData[(size_t) slot];
    if (data == owned)
        return;
    // Publishing comes before retiring: once the new pointer is out, the audio thread can no
    // longer pick up the old one afresh, and the checks in reclaimRetiredSampleData can be relied
    // on. The old owner must move to the list before owned is overwritten, or the data could be
    // freed while a voice reads it.
    publishedData[(size_t) slot].exchange(data.get());
    if (owned != nullptr)
        retiredData.push_back(std::move(owned));
    owned = std::move(data);
    reclaimRetiredSampleData();
}

void TarnvelleSampler::reclaimRetiredSampleData()
{
    retiredData.erase(std::remove_if(retiredData.begin(), retiredData.end(),
                                     [this](const std::shared_ptr<const SampleInstrumentData>& d)
                                     {
                                         // Every slot is checked, not just the one that retired
                                         // the entry, since two slots can share the same data.
                                         for (int k = 0; k < numSlots; ++k)
                                         {
                                             // In use before held: the audio thread writes them the other way round.
                                             if (dataInUse[(size_t) k].load() == d.get())
                                                 return false;
                                             if (dataHeld[(size_t) k].load() == d.get())
                                                 return false;
                                         }
                                         return true;
                                     }),
                      retiredData.end());

    // Polls every 250 ms only while something waits. The audio thread sends no signal when it lets
    // go of data, so the list has to be looked at again.
    if (retiredData.empty())
        reclaimTimer->stopTimer();
    else if (! reclaimTimer->isTimerRunning())
        reclaimTimer->startTimer(250);
}

void TarnvelleSampler::prepareToPlay(double rate, int)
{
    auto& rs = *renderState;
    rs.voices.clear();
    for (auto& s : rs.slotVolumes)
        s = {};
    // Only a starting design. lastCutoff = 0 marks the filter as bypassed, so the next block with
    // a cutoff below 20000 resets the filters and loads its own coefficients.
    loadLowPass(rs.filterLeft, (float) std::min(1000.0, rate * 0.49), rate);
    loadLowPass(rs.filterRight, (float) std::min(1000.0, rate * 0.49), rate);
    rs.filterLeft.reset();
    rs.filterRight.reset();
    rs.lastCutoff = 0.0f;
}

void TarnvelleSampler::releaseResources()
{
    auto& rs = *renderState;
    // The hand-over pointers stay as they are; with no voices left, the end of the next rendered
    // block clears the held ones.
    rs.voices.clear();
    for (auto& s : rs.slotVolumes)
        s = {};
    rs.filterLeft.reset();
    rs.filterRight.reset();
    rs.lastCutoff = 0.0f;
    rs.controllers.reset();
}

// Renders one block: reads the parameters, takes over new slot data, then for each sample applies
// due MIDI events, sums the voices and runs the master stage. Data no longer played is given up at
// the end.
void TarnvelleSampler::applyToBuffer(const audioengine::PluginRenderContext& rc)
{
    const int n = rc.bufferNumSamples;
    const double sr = sampleRate;
    // The negated comparison also rejects a NaN rate. Leaving here skips the hand-over too, so
    // replaced data stays retired until a block is rendered.
    if (rc.destBuffer == nullptr || n <= 0 || ! (sr > 0.0) || rc.bufferStartSample + n > rc.destBuffer->getNumSamples())
        return;

    auto& midi = collectBlockMidi(rc, n);
    auto& rs = *renderState;
    auto& voices = rs.voices;

    float attackSeconds[4], decaySeconds[4], sustain[4], pan[4];
    double releaseStep[4];
    bool chosen[4];
    for (int k = 0; k < 4; ++k)
    {
        attackSeconds[k] = std::max(0.001f, lookUpParamValue(attackIds[k]) * 0.001f);
        decaySeconds[k] = std::max(0.001f, lookUpParamValue(decayIds[k]) * 0.001f);
        sustain[k] = lookUpParamValue(sustainIds[k]) * 0.01f;
        // Progress per sample, not level per sample: 200 ms at 48000 Hz gives 1/9600, so a release
        // lasts equally long from whatever level it starts.
        releaseStep[k] = 1.0 / (std::max(0.001, lookUpParamValue(releaseIds[k]) * 0.001) * sr);
        pan[k] = lookUpParamValue(panIds[k]) / 100.0f;
        chosen[k] = slotChosen[(size_t) k].load(std::memory_order_relaxed) != 0;
    }
    const float sensitivity = lookUpParamValue("velocitySensitivity") * 0.01f;

    // Tone: cutoffs are held below the Nyquist frequency at low rates.
    const float cutoff = lookUpParamValue("filterCutoff");
    // 20000, the top of the knob's range, means no filtering. The knob cannot go below 200, which
    // leaves 0 free as the bypass mark in lastCutoff.
    if (cutoff < 20000.0f)
    {
        if (cutoff != rs.lastCutoff)
        {
            // Coming back from bypass, the filter memory still holds samples from its last use,
            // which would otherwise leak into the new sound.
            if (rs.lastCutoff == 0.0f)
            {
                rs.filterLeft.reset();
                rs.filterRight.reset();
            }
            const float designed = std::min(cutoff, (float) (sr * 0.49));
            loadLowPass(rs.filterLeft, designed, sr);
            loadLowPass(rs.filterRight, designed, sr);
            // Stores the knob value, not the limited one. At 22050 Hz a knob at 15000 is designed
            // as about 10804; storing that would differ from the knob and force a new design in
            // each block.
            rs.lastCutoff = cutoff;
        }
    }
    else
    {
        rs.lastCutoff = 0.0f;
    }

    // 5 ms in samples, 240 at 48000 Hz. The minimum of 1 keeps the later division by fadeLength
    // valid.
    const int fade5 = std::max(1, (int) (sr * 0.005));

    // Hand-over of each slot's data.
    for (int k = 0; k < 4; ++k)
    {
        const auto* p = publishedData[(size_t) k].load();
        const auto* c = rs.current[k];
        if (p == c)
            continue;

        // A slot can report only one older data set. Voices still on the previous held set are cut
        // at once, because its pointer is about to be overwritten and the data may then be freed.
        if (const auto* h = rs.held[k])
            for (auto& v : voices)
                if (v.data == h)
                    v.state = 0;

        bool anyPlaysCurrent = false;
        for (auto& v : voices)
            if (v.state != 0 && v.data == c)
            {
                anyPlaysCurrent = true;
                if (v.fadeRemaining <= 0)
                    v.fadeRemaining = v.fadeLength = fade5;
            }
        if (! anyPlaysCurrent)
            c = nullptr;

        rs.held[k] = c;
        // Held is written before in use, so data moving from one to the other is named by at least
        // one of them at any moment.
        dataHeld[(size_t) k].exchange(c);

        auto* acknowledged = p;
        dataInUse[(size_t) k].exchange(acknowledged);
        // A new pointer may be published between the load and the report, and the one just
        // reported may already have been retired unseen. Reading again until both agree ensures
        // that the data used was reported while still published.
        for (auto* again = publishedData[(size_t) k].load(); again != acknowledged; again = publishedData[(size_t) k].load())
        {
            acknowledged = again;
            dataInUse[(size_t) k].exchange(acknowledged);
        }
        rs.current[k] = acknowledged;
    }

    for (int k = 0; k < 4; ++k)
    {
        auto& s = rs.slotVolumes[k];
        const float v = lookUpParamValue(volumeIds[k]) * 0.01f;
        // The first block jumps to the set volume; later blocks ramp over their n samples. Going
        // from 0.8 to 0.4 in 100 samples gives a step of -0.004. Restarting from the old target
        // discards rounding drift.
        if (! s.initialised)
        {
            s.target = s.current = v;
            s.step = 0.0f;
            s.initialised = true;
        }
        else
        {
            s.current = s.target;
            s.step = (v - s.target) / (float) n;
            s.target = v;
        }
    }

    auto removeFree = [&voices] { voices.erase(std::remove_if(voices.begin(), voices.end(), [](const SamplerVoice& v) { return v.state == 0; }), voices.end()); };

    auto startNotes = [&](int note, int velocityByte)
    {
        for (int j = 0; j < 4; ++j)
        {
            const auto* data = rs.current[j];
            if (! chosen[j] || data == nullptr || data->zones.empty())
                continue;

            // Picks the zone with the nearest root note. The strict comparison lets the earlier
            // zone win a tie, such as note 62 between roots 60 and 64.
            const instruments::SampleZone* zone = nullptr;
            for (auto& z : data->zones)
                if (zone == nullptr || std::abs(note - z.rootNote) < std::abs(note - zone->rootNote))
                    zone = &z;

            if ((int) voices.size() >= rs.maxVoices)
                removeFree();

            // Voices are stored in starting order, so the first match is the oldest. Fading voices
            // are counted apart, as they are already on their way out.
            int sounding = 0;
            SamplerVoice *firstReleasing = nullptr, *firstHeld = nullptr;
            int fadingCount = 0;
            for (auto& v : voices)
            {
                if (v.state == 0)
                    continue;
                if (v.fadeRemaining > 0)
                {
                    ++fadingCount;
                    continue;
                }
                ++sounding;
                if (v.state == 4 && firstReleasing == nullptr)
                    firstReleasing = &v;
                if (v.state != 4 && firstHeld == nullptr)
                    firstHeld = &v;
            }
            // With 64 voices sounding, the oldest releasing one, or else the oldest of the rest,
            // is faded to make room. More than 32 fading voices cost the oldest of them its place
            // at once, which bounds the work per sample.
            if (sounding > 63)
                if (auto* victim = firstReleasing != nullptr ? firstReleasing : firstHeld)
                {
                    victim->fadeRemaining = victim->fadeLength = fade5;
                    ++fadingCount;
                }
            if (fadingCount > 32)
                for (auto it = voices.begin(); it != voices.end(); ++it)
                    if (it->state != 0 && it->fadeRemaining > 0)
                    {
                        voices.erase(it);
                        break;
                    }
            if ((int) voices.size() >= rs.maxVoices)
                voices.erase(voices.begin());

            SamplerVoice v;
            v.state = 1;
            v.level = 0.0f;
            v.note = note;
            v.slot = j;
            // With sensitivity 0.75, velocity 127 gives 1 and velocity 64 gives 0.25 + 0.75 *
            // 0.504, about 0.63. At sensitivity 0 all velocities play alike.
            v.velocityGain = 1.0f - sensitivity + sensitivity * ((float) velocityByte / 127.0f);
            v.pan = pan[j];
            // Source frames per output sample. One octave above the root, a 44100 Hz zone played
            // at 48000 Hz advances 2 * 0.91875 = 1.8375 frames.
            v.increment = std::pow(2.0, (note - zone->rootNote) / 12.0) * zone->sampleRate / sr;
            v.dataGain = data->normalisationGain;
            v.stereo = zone->audio.getNumChannels() > 1;
            v.data = data;
            v.zone = zone;
            // Mono is placed between the sides at equal power, 0.707 each in the centre. Stereo at
            // pan 0 gives gains 0 and 1, which the mix below turns into unchanged channels; at -1
            // both channels end up on the left. Pan is fixed at note start, so moving the knob
            // affects later notes only.
            const float x = v.stereo ? (v.pan > 0.0f ? v.pan : 1.0f + v.pan) : v.pan * 0.5f + 0.5f;
            v.gainLeft = std::cos(x * juce::MathConstants<float>::pi / 2.0f);
            v.gainRight = std::sin(x * juce::MathConstants<float>::pi / 2.0f);
            voices.push_back(v);
        }
    };

    auto* dest = rc.destBuffer;
    size_t nextEvent = 0;
    const bool filterActive = rs.lastCutoff > 0.0f;

    for (int i = 0; i < n; ++i)
    {
        for (auto& s : rs.slotVolumes)
            s.current += s.step;

        // Relies on events sorted by offset: the walk stops at the first one that lies ahead.
        for (; nextEvent < midi.size() && midi[nextEvent].sampleOffset <= i; ++nextEvent)
        {
            const auto& m = midi[nextEvent].message;
            // All sound off (120) and all notes off (123) both silence voices immediately, with no
            // release or fade.
            if (m.isController() && (m.getControllerNumber() == 120 || m.getControllerNumber() == 123))
            {
                for (auto& v : voices)
                {
                    v.state = 0;
                    v.fadeRemaining = 0;
                }
            }
            else if (m.isPitchWheel() || m.isController())
            {
                // A true result releases the notes whose keys came up while sustainDown was set.
                if (rs.controllers.handle(m, (float) sr, true))
                    for (auto& v : voices)
                        if (v.releasePending)
                        {
                            v.releasePending = false;
                            if (v.state >= 1 && v.state <= 3)
                                v.enterRelease();
                        }
            }
            else if (m.isNoteOn())
            {
                if (m.getRawData()[1] <= 127)
                    startNotes(m.getNoteNumber(), m.getVelocity());
            }
            else if (m.isNoteOff())
            {
                const int note = m.getRawData()[1];
                if (note > 127)
                    continue;
                for (auto& v : voices)
                    if (v.note == note && v.state != 0 && v.state != 4)
                    {
                        if (rs.controllers.sustainDown)
                            v.releasePending = true;
                        else
                            v.enterRelease();
                    }
            }
        }

        float f = rs.controllers.bendRatio;
        if (rs.controllers.modWheel > 0)
        {
            // Vibrato at 5 Hz, up to 50 cents either way with the wheel at 127. One offset is
            // shared by all voices, so layers stay in tune with each other.
            f *= std::pow(2.0f, (float) rs.controllers.modWheel * 50.0f / 127.0f
                                    * std::sin(juce::MathConstants<float>::twoPi * rs.controllers.vibratoPhase) / 1200.0f);
            rs.controllers.vibratoPhase += 5.0f / (float) sr;
            if (rs.controllers.vibratoPhase >= 1.0f)
                rs.controllers.vibratoPhase -= 1.0f;
        }

        float left = 0.0f, right = 0.0f;
        int notFading = 0;

        for (auto& v : voices)
        {
            if (v.state == 0)
                continue;
            const int frames = v.zone->audio.getNumSamples();
            const auto P = (int) v.position;
            if (P >= frames)
            {
                v.state = 0;
                continue;
            }

            const float frac = (float) (v.position - P);
            auto read = [&](int ch)
            {
                const float* d = v.zone->audio.getReadPointer(ch);
                const float a = d[P];
                // Past the last frame the interpolation runs towards 0 instead of reading outside
                // the buffer.
                const float b = P + 1 < frames ? d[P + 1] : 0.0f;
                return a + (b - a) * frac;
            };
            const float lv = read(0);
            const float rv = v.stereo ? read(1) : 0.0f;
            v.position += f * v.increment;

            const int s = v.slot;
            bool ended = false;
            // States: 0 free, 1 attack, 2 decay, 3 sustain, 4 release. State 3 has no case, so a
            // held note keeps the level it reached even if the sustain knob moves.
            switch (v.state)
            {
                case 1:
                    v.level += 1.0f / (attackSeconds[s] * (float) sr);
                    if (v.level >= 1.0f)
                    {
                        v.level = 1.0f;
                        v.state = 2;
                    }
                    break;
                case 2:
                {
                    // The step is scaled by the distance to fall, so decay takes its full time for
                    // any sustain level.
                    const float x = v.level - (1.0f - sustain[s]) / (decaySeconds[s] * (float) sr);
                    if (x <= sustain[s])
                    {
                        v.level = sustain[s];
                        v.state = 3;
                    }
                    else
                    {
                        v.level = x;
                    }
                    break;
                }
                case 4:
                    v.releaseProgress += releaseStep[s];
                    if (v.releaseProgress >= 1.0)
                    {
                        v.level = 0.0f;
                        v.state = 0;
                        ended = true;
                    }
                    else
                    {
                        v.level = (float) (1.0 - v.releaseProgress) * v.releaseStartLevel;
                    }
                    break;
                default: break;
            }
            if (ended)
                continue;

            const bool wasFading = v.fadeRemaining > 0;
            if (! wasFading)
                ++notFading;

            float g = v.level * v.velocityGain * v.dataGain * rs.slotVolumes[s].current;
            bool fadeEnded = false;
            if (v.fadeRemaining > 0)
            {
                // Counting down before scaling makes the last step exactly 0: a 240-sample fade
                // runs from 239/240 to 0 and then frees the voice.
                --v.fadeRemaining;
                g *= (float) v.fadeRemaining / (float) v.fadeLength;
                fadeEnded = v.fadeRemaining == 0;
            }

            const float l = lv * g, r = rv * g;
            if (! v.stereo)
            {
                left += v.gainLeft * l;
                right += v.gainRight * l;
            }
            else if (v.pan <= 0.0f)
            {
                left += l + v.gainLeft * r;
                right += v.gainRight * r;
            }
            else
            {
                left += v.gainLeft * l;
                right += r + v.gainRight * l;
            }

            if (v.position > (double) (frames - 1) || fadeEnded)
                v.state = 0;
        }

        // With the filter on, an empty voice list still goes through it, so its ringing can die
        // away.
        if (voices.empty() && ! filterActive)
        {
            left = right = 0.0f;
        }
        else
        {
            if (filterActive)
            {
                left = rs.filterLeft.processSample(left);
                right = rs.filterRight.processSample(right);
            }
            // Level falls with the square root of the voices not fading: one voice gets 1.054,
            // four get 0.527. The minimum of 1 avoids dividing by zero.
            const float scale = 1.054f / std::sqrt((float) std::max(1, notFading));
            left = softClip(left * scale);
            right = softClip(right * scale);
        }

        rs.controllers.addFrame(*dest, rc.bufferStartSample + i, left, right);
    }

    // Finished voices must go first; otherwise they would still match held data and keep it from
    // being given up in this block.
    removeFree();
    for (int k = 0; k < 4; ++k)
    {
        if (rs.held[k] == nullptr)
            continue;
        bool played = false;
        for (auto& v : voices)
            played = played || v.data == rs.held[k];
        if (! played)
        {
            rs.held[k] = nullptr;
            dataHeld[(size_t) k].exchange(nullptr);
        }
    }
}
} // namespace tarnvelle
