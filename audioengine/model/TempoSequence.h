#pragma once

#include "audioengine/model/ObjectList.h"
#include "audioengine/model/TempoSnapshot.h"

#include <atomic>
#include <memory>

namespace audioengine
{
class Edit;
class TempoSequence;

// One TEMPO of the map: a constant tempo from its start beat on.
class TempoSetting : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<TempoSetting>;

    // The limits the engine applies to every tempo it is given.
    static constexpr double minBPM = 1.0, maxBPM = 1000.0;

    TempoSetting (TempoSequence&, const juce::ValueTree&);

    BeatPosition getStartBeat() const;
    TimePosition getStartTime() const;
    double getBpm() const;
    float getCurve() const;

    // Keeps the start beat and curve. Clamped to minBPM..maxBPM; a non-finite
    // or non-positive value is ignored. The edit is remapped so that musical
    // positions stay where they are.
    void setBpm (double);
    void setCurve (float);

    TempoSequence& ownerSequence;
    juce::ValueTree state;
};

// One TIMESIG of the map.
class TimeSigSetting : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<TimeSigSetting>;

    static constexpr int maxNumerator = 64;

    TimeSigSetting (TempoSequence&, const juce::ValueTree&);

    BeatPosition getStartBeat() const;
    TimePosition getStartTime() const;
    int getNumerator() const;
    int getDenominator() const;
    juce::String getStringTimeSig() const;

    // "n/d" with n in 1..64 and d one of 1, 2, 4, 8, 16, 32; anything else
    // leaves the signature unchanged. Answers whether it was accepted.
    bool setStringTimeSig (const juce::String&);
    bool setTimeSig (int numerator, int denominator);

    static bool isValidTimeSig (int numerator, int denominator);

    TempoSequence& ownerSequence;
    juce::ValueTree state;
};

// The edit's tempo map: TEMPO and TIMESIG children of TEMPOSEQUENCE, each with
// at least one entry at beat 0. Conversions between seconds and beats go
// through a snapshot that is rebuilt after every change and published for the
// audio thread through an atomic pointer.
class TempoSequence : private juce::ValueTree::Listener
{
public:
    TempoSequence (Edit&, const juce::ValueTree& tempoSequenceState);
    ~TempoSequence() override;

    Edit& edit;
    juce::ValueTree state;

    static juce::ValueTree createDefaultState();
    // Adds the first tempo and time signature to a state that lacks them.
    static void ensureDefaults (juce::ValueTree& tempoSequenceState);

    const juce::Array<TempoSetting*>& getTempos() const;
    const juce::Array<TimeSigSetting*>& getTimeSigs() const;
    int getNumTempos() const { return getTempos().size(); }
    int getNumTimeSigs() const { return getTimeSigs().size(); }
    TempoSetting* getTempo (int index) const { return getTempos()[index]; }
    TimeSigSetting* getTimeSig (int index) const { return getTimeSigs()[index]; }

    TempoSetting& getTempoAt (TimePosition) const;
    TempoSetting& getTempoAtBeat (BeatPosition) const;
    TimeSigSetting& getTimeSigAt (TimePosition) const;
    double getBpmAt (TimePosition) const;

    // A new tempo at a beat (remapping the edit), or a new time signature.
    TempoSetting::Ptr insertTempo (BeatPosition, double bpm, float curve = 1.0f);
    TimeSigSetting::Ptr insertTimeSig (BeatPosition);
    void removeTempo (int index);
    void removeTimeSig (int index);

    TimePosition toTime (BeatPosition) const;
    BeatPosition toBeats (TimePosition) const;
    TimeRange toTime (BeatRange) const;
    BeatRange toBeats (TimeRange) const;

    // Message thread: the current snapshot, with pending changes applied.
    const tempo::Sequence& getTempoSections() const;
    // Any thread: the last published snapshot. Valid for the processed block.
    const tempo::Sequence* getPublishedSections() const noexcept { return published.load (std::memory_order_acquire); }

    // Runs a change to the map and moves the edit so that clip starts, MIDI
    // clip ends, curve points and loop points keep their beats, while audio
    // clips keep their lengths in seconds.
    void remapEditAround (const std::function<void()>& changeTempoMap);

private:
    struct TempoList;
    struct TimeSigList;
    std::unique_ptr<TempoList> tempos;
    std::unique_ptr<TimeSigList> timeSigs;

    std::unique_ptr<tempo::Sequence> current;
    std::atomic<const tempo::Sequence*> published { nullptr };
    int remapDepth = 0;

    void rebuildSnapshot();

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
};
} // namespace audioengine
