/*
 * Keeps the tempo map of an edit and converts between beats and seconds. The TEMPO and TIMESIG
 * children of the state tree hold the data; the setting objects read and write them, and a change
 * to these children runs rebuildSnapshot(), which turns the tree into a sorted tempo::Sequence.
 * Conversions here read the owned snapshot, while the audio thread gets the same one through an
 * atomic pointer. Calls that move beats in time (setBpm, insertTempo, removeTempo) go through
 * remapEditAround(), so the edit's content follows; time signature and curve changes write
 * straight to the tree.
 */
#include "audioengine/model/TempoSequence.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"

#include <algorithm>

namespace audioengine
{
namespace
{
// Checks what the tree holds: 0, a negative number or NaN gives 120, while 5000 is limited to
// 1000.
double sanitisedBpm (const juce::var& v)
{
    auto bpm = (double) v;

    if (! std::isfinite (bpm) || bpm <= 0)
        return 120.0;

    return juce::jlimit (TempoSetting::minBPM, TempoSetting::maxBPM, bpm);
}

// A missing or non-finite beat counts as 0; a negative one passes through and is handled in
// rebuildSnapshot().
double beatOf (const juce::ValueTree& v)
{
    auto b = (double) v.getProperty (IDs::startBeat);
    return std::isfinite (b) ? b : 0.0;
}

// Holds one counted reference to each setting and gives it back when the child goes, so a Ptr held
// elsewhere keeps the object alive after removal.
template <typename Setting>
struct SettingList : public ValueTreeObjectList<Setting>
{
    SettingList (TempoSequence& s, const juce::ValueTree& parent, const juce::Identifier& t)
        : ValueTreeObjectList<Setting> (parent), sequence (s), type (t)
    {
        // Runs here and not in the base, since it calls the virtual functions below and needs
        // `type` to be set.
        this->rebuildObjects();
    }

    ~SettingList() override { this->freeObjects(); }

    bool isSuitableType (const juce::ValueTree& v) const override { return v.hasType (type); }

    Setting* createNewObject (const juce::ValueTree& v) override
    {
        auto* s = new Setting (sequence, v);
        s->incReferenceCount();
        return s;
    }

    void deleteObject (Setting* s) override { s->decReferenceCount(); }

    TempoSequence& sequence;
    juce::Identifier type;
};
} // namespace

struct TempoSequence::TempoList : SettingList<TempoSetting> { using SettingList::SettingList; };
struct TempoSequence::TimeSigList : SettingList<TimeSigSetting> { using SettingList::SettingList; };

//==============================================================================
TempoSetting::TempoSetting (TempoSequence& s, const juce::ValueTree& v) : ownerSequence (s), state (v) {}

BeatPosition TempoSetting::getStartBeat() const { return BeatPosition::fromBeats (beatOf (state)); }
TimePosition TempoSetting::getStartTime() const { return ownerSequence.toTime (getStartBeat()); }
double TempoSetting::getBpm() const { return sanitisedBpm (state.getProperty (IDs::bpm, 120.0)); }
float TempoSetting::getCurve() const { return (float) state.getProperty (IDs::curve, 1.0f); }

void TempoSetting::setBpm (double newBpm)
{
    if (! std::isfinite (newBpm) || newBpm <= 0)
        return;

    newBpm = juce::jlimit (minBPM, maxBPM, newBpm);

    // An equal value stops here, which spares a remap of the whole edit.
    if (newBpm == (double) state.getProperty (IDs::bpm))
        return;

    ownerSequence.remapEditAround ([&] { state.setProperty (IDs::bpm, newBpm, nullptr); });
}

// No remap: the snapshot is built from beat and bpm alone, so the curve moves nothing in time.
void TempoSetting::setCurve (float newCurve)
{
    if (std::isfinite (newCurve))
        state.setProperty (IDs::curve, newCurve, nullptr);
}

//==============================================================================
TimeSigSetting::TimeSigSetting (TempoSequence& s, const juce::ValueTree& v) : ownerSequence (s), state (v) {}

BeatPosition TimeSigSetting::getStartBeat() const { return BeatPosition::fromBeats (beatOf (state)); }
TimePosition TimeSigSetting::getStartTime() const { return ownerSequence.toTime (getStartBeat()); }

int TimeSigSetting::getNumerator() const
{
    auto n = (int) state.getProperty (IDs::numerator, 4);
    // 4 is a valid partner, so each half is tested alone: a stored 0/8 reads as 4/8.
    return isValidTimeSig (n, 4) ? n : 4;
}

int TimeSigSetting::getDenominator() const
{
    auto d = (int) state.getProperty (IDs::denominator, 4);
    return isValidTimeSig (4, d) ? d : 4;
}

juce::String TimeSigSetting::getStringTimeSig() const
{
    return juce::String (getNumerator()) + "/" + juce::String (getDenominator());
}

bool TimeSigSetting::isValidTimeSig (int n, int d)
{
    return n >= 1 && n <= maxNumerator && (d == 1 || d == 2 || d == 4 || d == 8 || d == 16 || d == 32);
}

bool TimeSigSetting::setStringTimeSig (const juce::String& text)
{
    auto t = text.trim();

    if (! t.containsChar ('/'))
        return false;

    auto n = t.upToFirstOccurrenceOf ("/", false, false).trim();
    auto d = t.fromFirstOccurrenceOf ("/", false, false).trim();

    // The digits test refuses signs and a second slash, as in "3/4/4"; the limit of three digits
    // keeps getIntValue() within int.
    if (n.isEmpty() || d.isEmpty() || ! n.containsOnly ("0123456789") || ! d.containsOnly ("0123456789")
        || n.length() > 3 || d.length() > 3)
        return false;

    return setTimeSig (n.getIntValue(), d.getIntValue());
}

bool TimeSigSetting::setTimeSig (int n, int d)
{
    // Both numbers are checked before either is written, so a refused pair leaves the old
    // signature whole.
    if (! isValidTimeSig (n, d))
        return false;

    state.setProperty (IDs::numerator, n, nullptr);
    state.setProperty (IDs::denominator, d, nullptr);
    return true;
}

//==============================================================================
TempoSequence::TempoSequence (Edit& e, const juce::ValueTree& v) : edit (e), state (v)
{
    jassert (state.hasType (IDs::TEMPOSEQUENCE));
    // Must precede the lists, so that each starts with an entry; the lookups below return a
    // reference to one.
    ensureDefaults (state);
    tempos = std::make_unique<TempoList> (*this, state, IDs::TEMPO);
    timeSigs = std::make_unique<TimeSigList> (*this, state, IDs::TIMESIG);
    // Makes `current` non-null, which the conversions dereference without a test. Listening starts
    // only after this, once everything a callback touches exists.
    rebuildSnapshot();
    state.addListener (this);
}

TempoSequence::~TempoSequence()
{
    // `published` is cleared in this body because it points to what `current` owns, which is
    // destroyed with the members afterwards.
    state.removeListener (this);
    tempos.reset();
    timeSigs.reset();

    // Processing has stopped before an edit is destroyed.
    published.store (nullptr);
}

juce::ValueTree TempoSequence::createDefaultState()
{
    juce::ValueTree v (IDs::TEMPOSEQUENCE);
    ensureDefaults (v);
    return v;
}

void TempoSequence::ensureDefaults (juce::ValueTree& v)
{
    if (! v.getChildWithName (IDs::TEMPO).isValid())
        v.appendChild (juce::ValueTree (IDs::TEMPO, { { IDs::startBeat, 0.0 }, { IDs::bpm, 120.0 }, { IDs::curve, 1.0 } }), nullptr);

    if (! v.getChildWithName (IDs::TIMESIG).isValid())
        v.appendChild (juce::ValueTree (IDs::TIMESIG, { { IDs::startBeat, 0.0 }, { IDs::numerator, 4 }, { IDs::denominator, 4 } }), nullptr);
}

void TempoSequence::rebuildSnapshot()
{
    std::vector<std::pair<double, double>> beatAndBpm;

    // Read from the tree itself: the setting objects may not have caught up
    // with a child that is being added.
    for (auto v : state)
        if (v.hasType (IDs::TEMPO))
            beatAndBpm.push_back ({ beatOf (v), sanitisedBpm (v.getProperty (IDs::bpm, 120.0)) });

    std::stable_sort (beatAndBpm.begin(), beatAndBpm.end(), [] (auto& a, auto& b) { return a.first < b.first; });

    std::vector<tempo::Sequence::Section> sections;

    for (auto& [beat, bpm] : beatAndBpm)
    {
        tempo::Sequence::Section s;
        s.bpm = bpm;
        s.beatsPerSecond = bpm / 60.0;

        if (sections.empty())
        {
            // The first tempo governs from beat 0 (and before it).
            s.startBeat = 0;
            s.startTime = 0;
        }
        else
        {
            auto& prev = sections.back();
            // The first section was moved to beat 0, so a later one at a negative beat must not
            // start before it.
            s.startBeat = std::max (beat, prev.startBeat);
            // Time adds up section by section: 120 bpm from beat 0 and 60 from beat 8 puts the
            // second start at 8 / 2 = 4 s.
            s.startTime = prev.startTime + (s.startBeat - prev.startBeat) / prev.beatsPerSecond;
        }

        sections.push_back (s);
    }

    std::vector<tempo::Sequence::TimeSigSection> sigs;
    tempo::Sequence tempoOnly (sections, {});

    for (auto v : state)
    {
        if (! v.hasType (IDs::TIMESIG))
            continue;

        // A temporary setting reuses the getters' fallbacks, without waiting for the list to
        // create its own object.
        TimeSigSetting setting (*this, v);
        tempo::Sequence::TimeSigSection s;
        // The first in tree order is put at beat 0 whatever its own beat, so some signature covers
        // the start.
        s.startBeat = sigs.empty() ? 0.0 : std::max (0.0, beatOf (v));
        s.startTime = tempoOnly.toTime (BeatPosition::fromBeats (s.startBeat)).inSeconds();
        s.numerator = setting.getNumerator();
        s.denominator = setting.getDenominator();
        sigs.push_back (s);
    }

    std::stable_sort (sigs.begin(), sigs.end(), [] (auto& a, auto& b) { return a.startBeat < b.startBeat; });

    auto next = std::make_unique<tempo::Sequence> (std::move (sections), std::move (sigs));
    // Publish first, then retire: the audio thread may still be reading the old snapshot, so it is
    // handed on and not deleted here. The release store pairs with the acquire load in
    // getPublishedSections(), making the finished sequence visible along with its pointer.
    published.store (next.get(), std::memory_order_release);

    if (current != nullptr)
        edit.engine.getRetirement().retire (std::move (current));

    current = std::move (next);
}

const juce::Array<TempoSetting*>& TempoSequence::getTempos() const { return tempos->objects; }
const juce::Array<TimeSigSetting*>& TempoSequence::getTimeSigs() const { return timeSigs->objects; }

const tempo::Sequence& TempoSequence::getTempoSections() const
{
    // The reference belongs to the current snapshot, which the next rebuild replaces, so don't
    // keep it across a change.
    return *current;
}

TimePosition TempoSequence::toTime (BeatPosition b) const { return current->toTime (b); }
BeatPosition TempoSequence::toBeats (TimePosition t) const { return current->toBeats (t); }
// Each end is converted by itself, so a tempo change inside the range is counted in its length.
TimeRange TempoSequence::toTime (BeatRange r) const { return { toTime (r.getStart()), toTime (r.getEnd()) }; }
BeatRange TempoSequence::toBeats (TimeRange r) const { return { toBeats (r.getStart()), toBeats (r.getEnd()) }; }
double TempoSequence::getBpmAt (TimePosition t) const { return current->getBpmAt (t); }

TempoSetting& TempoSequence::getTempoAt (TimePosition t) const
{
    return getTempoAtBeat (toBeats (t));
}

TempoSetting& TempoSequence::getTempoAtBeat (BeatPosition b) const
{
    auto& list = getTempos();
    // Starting from the first entry gives a beat before every start a tempo too; on equal starts
    // the <= lets the later entry win.
    auto* best = list.getFirst();

    for (auto* t : list)
        if (t->getStartBeat() <= b && (best == nullptr || best->getStartBeat() <= t->getStartBeat()))
            best = t;

    jassert (best != nullptr);
    return *best;
}

TimeSigSetting& TempoSequence::getTimeSigAt (TimePosition t) const
{
    auto b = toBeats (t);
    auto& list = getTimeSigs();
    auto* best = list.getFirst();

    // All entries are scanned because insertTimeSig() appends: with starts 0, 16 and 8, beat 10
    // finds the one at 8.
    for (auto* s : list)
        if (s->getStartBeat() <= b && (best == nullptr || best->getStartBeat() <= s->getStartBeat()))
            best = s;

    jassert (best != nullptr);
    return *best;
}

TempoSetting::Ptr TempoSequence::insertTempo (BeatPosition beat, double bpm, float curve)
{
    if (! std::isfinite (beat.inBeats()) || beat.inBeats() < 0 || ! std::isfinite (bpm) || bpm <= 0)
        return {};

    bpm = juce::jlimit (TempoSetting::minBPM, TempoSetting::maxBPM, bpm);
    juce::ValueTree v (IDs::TEMPO, { { IDs::startBeat, beat.inBeats() }, { IDs::bpm, bpm }, { IDs::curve, curve } });

    // Keep children sorted by beat, a new one after equal beats.
    int index = 0;

    // Other child types are stepped over: with TEMPO 0, TIMESIG 0 and TEMPO 8, a tempo at 4 goes
    // to index 2 and one at 8 to index 3.
    while (index < state.getNumChildren()
           && (! state.getChild (index).hasType (IDs::TEMPO) || beatOf (state.getChild (index)) <= beat.inBeats()))
        ++index;

    remapEditAround ([&] { state.addChild (v, index, nullptr); });

    for (auto* t : getTempos())
        if (t->state == v)
            return t;

    return {};
}

TimeSigSetting::Ptr TempoSequence::insertTimeSig (BeatPosition beat)
{
    if (! std::isfinite (beat.inBeats()) || beat.inBeats() < 0)
        return {};

    // The new signature copies the one in force at its beat, so the metre stays the same until the
    // caller edits it.
    auto& prev = getTimeSigAt (toTime (beat));
    juce::ValueTree v (IDs::TIMESIG, { { IDs::startBeat, beat.inBeats() },
                                       { IDs::numerator, prev.getNumerator() },
                                       { IDs::denominator, prev.getDenominator() } });
    state.appendChild (v, nullptr);

    for (auto* s : getTimeSigs())
        if (s->state == v)
            return s;

    return {};
}

void TempoSequence::removeTempo (int index)
{
    // The first tempo stays: the map always has one at beat 0.
    if (index > 0 && index < getNumTempos())
    {
        // The tree handle is taken first, since the setting may be deleted as its child goes. The
        // index counts tempos, not children, so removal is by child.
        auto v = getTempo (index)->state;
        remapEditAround ([&] { state.removeChild (v, nullptr); });
    }
}

void TempoSequence::removeTimeSig (int index)
{
    // Index 0 stays, as with tempos; there is no remap, since signatures don't affect the time of
    // a beat.
    if (index > 0 && index < getNumTimeSigs())
        state.removeChild (getTimeSig (index)->state, nullptr);
}

//==============================================================================
void TempoSequence::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier&)
{
    // Callbacks come from the whole subtree, but only direct children feed the snapshot.
    if (v.getParent() == state)
        rebuildSnapshot();
}

void TempoSequence::valueTreeChildAdded (juce::ValueTree& p, juce::ValueTree&)
{
    if (p == state)
        rebuildSnapshot();
}

void TempoSequence::valueTreeChildRemoved (juce::ValueTree& p, juce::ValueTree&, int)
{
    if (p == state)
        rebuildSnapshot();
}

void TempoSequence::valueTreeChildOrderChanged (juce::ValueTree& p, int, int)
{
    if (p == state)
        rebuildSnapshot();
}
} // namespace audioengine
