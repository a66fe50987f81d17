/*
 * Keeps an edit's tree and the live objects built from it in step. The constructor completes the
 * tree and repairs its ids, then builds the tempo sequence, master volume, master track, tracks
 * and transport, and starts listening last. Later edits are written to the tree: TrackList makes
 * and releases the AudioTrack for a TRACK child, and the listener callbacks at the end count each
 * change and restart playback for those that alter the graph. Destruction stops listening first
 * and then takes the objects down.
 */
#include "audioengine/model/Edit.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/ObjectList.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"

#include <set>

namespace audioengine
{
// The counter is seeded once per process with a non-negative 31-bit number, and its atomic
// increment gives concurrent callers different item ids, whatever project they pass.
ProjectItemID ProjectItemID::createNewID (int project)
{
    // Random item ids keep two fresh edits apart without a project database.
    static std::atomic<juce::int64> counter { juce::Random::getSystemRandom().nextInt64() & 0x7fffffff };
    return { project, ++counter };
}

// "12_345" becomes project 12, item 345. Text without an underscore, such as the empty text of a
// missing property, gives a default id.
ProjectItemID ProjectItemID::fromString (const juce::String& text)
{
    if (! text.containsChar ('_'))
        return {};

    return { text.upToFirstOccurrenceOf ("_", false, false).getLargeIntValue(),
             text.fromFirstOccurrenceOf ("_", false, false).getLargeIntValue() };
}

//==============================================================================
struct Edit::TrackList : public ValueTreeObjectList<AudioTrack>
{
    // rebuildObjects runs here and not in the base constructor, because it needs this class's
    // overrides and the edit reference, neither of which is in place until the base is built.
    TrackList (Edit& e) : ValueTreeObjectList<AudioTrack> (e.state), edit (e) { rebuildObjects(); }
    // The objects are freed while this class still exists, since its deleteObject override can no
    // longer be reached from the base destructor.
    ~TrackList() override { freeObjects(); }

    bool isSuitableType (const juce::ValueTree& v) const override { return v.hasType (IDs::TRACK); }

    // The list stores plain pointers, so the reference taken here is the list's own share, given
    // back in deleteObject. It is taken before initialise, so that a temporary Ptr made during
    // setup cannot delete the track.
    AudioTrack* createNewObject (const juce::ValueTree& v) override
    {
        auto* t = new AudioTrack (edit, v);
        t->incReferenceCount();
        t->initialise();
        t->initialiseClips();
        return t;
    }

    // The track lets go of its objects while it is still whole. It is destroyed by the second call
    // only if no Ptr elsewhere still holds it.
    void deleteObject (AudioTrack* t) override
    {
        t->releaseObjects();
        t->decReferenceCount();
    }

    Edit& edit;
};

//==============================================================================
namespace
{
// Adds a volume plugin at 0 dB and centre pan. The constructor repairs ids after this has run, so
// a clash between the id allocated here and a stored one is settled there.
void addDefaultMasterVolume (juce::ValueTree& masterVolume)
{
    auto v = VolumeAndPanPlugin::create();
    EditItemID::allocate().writeID (v, nullptr);
    v.setProperty (IDs::volume, decibelsToVolumeFaderPosition (0.0f), nullptr);
    v.setProperty (IDs::pan, 0.0f, nullptr);
    v.setProperty (IDs::panLaw, 0, nullptr);
    masterVolume.appendChild (v, nullptr);
}

// Visits a track before its own plugins and clips, in tree order, and looks no deeper than direct
// children. The handles passed to fn share the tree's nodes, so property writes reach the edit; fn
// must not add or remove children during the walk.
template <typename Fn>
void forEachItemState (juce::ValueTree& edit, Fn&& fn)
{
    for (auto child : edit)
    {
        if (child.hasType (IDs::TRACK) || child.hasType (IDs::MASTERTRACK))
        {
            fn (child);

            for (auto item : child)
                if (item.hasType (IDs::PLUGIN) || Clip::isClipState (item))
                    fn (item);
        }
        else if (child.hasType (IDs::MASTERVOLUME))
        {
            for (auto item : child)
                if (item.hasType (IDs::PLUGIN))
                    fn (item);
        }
    }
}
} // namespace

juce::ValueTree Edit::createEmptyState()
{
    juce::ValueTree v (IDs::EDIT);
    v.setProperty (IDs::appVersion, "Tarnvelle Pro", nullptr);
    v.setProperty (IDs::clickTrackGain, 0.7, nullptr);
    v.setProperty (IDs::clickTrackEmphasiseBars, true, nullptr);
    normaliseState (v);
    return v;
}

// Adds the nodes the constructor looks up by name, leaving those already present. A first
// MASTERVOLUME plugin of another type is replaced, as the master volume has to be a
// VolumeAndPanPlugin.
void Edit::normaliseState (juce::ValueTree& v)
{
    auto tempo = v.getOrCreateChildWithName (IDs::TEMPOSEQUENCE, nullptr);
    TempoSequence::ensureDefaults (tempo);
    v.getOrCreateChildWithName (IDs::TRANSPORT, nullptr);

    auto masterVolume = v.getOrCreateChildWithName (IDs::MASTERVOLUME, nullptr);
    auto volumeState = masterVolume.getChildWithName (IDs::PLUGIN);

    if (! volumeState.isValid() || volumeState.getProperty (IDs::type).toString() != VolumeAndPanPlugin::xmlTypeName)
    {
        if (volumeState.isValid())
            masterVolume.removeChild (volumeState, nullptr);

        addDefaultMasterVolume (masterVolume);
    }

    if (! v.getChildWithName (IDs::MASTERTRACK).isValid())
    {
        juce::ValueTree master (IDs::MASTERTRACK);
        master.setProperty (IDs::name, "Master", nullptr);
        v.appendChild (master, nullptr);
    }
}

// With stored ids 5, 9, 5 and one missing, the counter is raised above 9, the first 5 and the 9
// stay, and the other two items get new ids. Properties that refer to an id are not rewritten, so
// a reference to 5 goes on meaning its first holder.
void Edit::repairItemIDs (juce::ValueTree& v)
{
    // Stored ids are kept, and the counter is raised above them first so
    // that replacements are new.
    std::uint64_t highest = 0;
    forEachItemState (v, [&] (juce::ValueTree& item) { highest = std::max (highest, EditItemID::fromID (item).getRawID()); });
    EditItemID::ensureAllocatedAbove (highest);

    std::set<std::uint64_t> seen;

    forEachItemState (v, [&] (juce::ValueTree& item)
    {
        auto id = EditItemID::fromID (item);

        // The insert doubles as the duplicate test: it fails when an earlier item already holds
        // the id. An invalid id is caught first and never enters the set.
        if (id.isInvalid() || ! seen.insert (id.getRawID()).second)
        {
            id = EditItemID::allocate();
            seen.insert (id.getRawID());
        }

        // Written back even when kept, so a text id becomes the stored number.
        if (! item.getProperty (IDs::id).isInt64() || (juce::int64) item.getProperty (IDs::id) != (juce::int64) id.getRawID())
            id.writeID (item, nullptr);
    });
}

// Null unless the root is an EDIT node; the constructor does not test this itself.
std::unique_ptr<Edit> Edit::createEdit (Options options)
{
    if (! options.editState.hasType (IDs::EDIT))
        return {};

    return std::make_unique<Edit> (std::move (options));
}

std::unique_ptr<Edit> Edit::createEmptyEdit (Engine& engine, const juce::File& editFile)
{
    auto edit = std::make_unique<Edit> (Options { engine, createEmptyState(), ProjectItemID::createNewID (0), forEditing,
                                                  nullptr, getDefaultNumUndoLevels(),
                                                  [editFile] { return editFile; } });

    if (editFile != juce::File())
        edit->setName (editFile.getFileNameWithoutExtension());

    // Replaces the stored click level with this edit's, which is the 0.7 set by createEmptyState.
    engine.getPropertyStorage().setProperty ("lastClickTrackLevel", edit->getClickTrackVolume());
    return edit;
}

// The state is normalised and repaired in its initialiser, so the child lookups below find their
// nodes. ValueTree copies share their data, which means the caller's tree is changed as well. At
// least one undo transaction is kept, even when the options ask for none.
Edit::Edit (Options options)
    : engine (options.engine),
      state ([&] { auto v = options.editState; normaliseState (v); repairItemIDs (v); return v; }()),
      undoManager (30000, std::max (1, options.numUndoLevelsToStore)),
      pluginCache (*this),
      tempoSequence (*this, state.getChildWithName (IDs::TEMPOSEQUENCE)),
      role (options.role),
      projectItemID (options.editProjectItemID.isValid() ? options.editProjectItemID
                                                         : ProjectItemID::fromString (state.getProperty (IDs::projectID).toString())),
      editFileRetriever (std::move (options.editFileRetriever))
{
    // An id given in the options wins over the stored one and is written back here, so the tree
    // carries the id in use.
    if (projectItemID.isValid() && state.getProperty (IDs::projectID).toString() != projectItemID.toString())
        state.setProperty (IDs::projectID, projectItemID.toString(), nullptr);

    // The listener is not attached yet, so these copies have to be filled by hand.
    automationRead = (bool) state.getProperty (IDs::automationReadEnabled, true);
    automationWrite = (bool) state.getProperty (IDs::automationWriteEnabled, false);
    refreshClickCopies();

    masterVolume = pluginCache.getOrCreatePluginFor (state.getChildWithName (IDs::MASTERVOLUME).getChildWithName (IDs::PLUGIN));
    masterTrack = new MasterTrack (*this, state.getChildWithName (IDs::MASTERTRACK));
    masterTrack->initialise();
    trackList = std::make_unique<TrackList> (*this);
    transport = createTransport (*this, state.getChildWithName (IDs::TRANSPORT));

    engine.editCreated (*this);
    // Attached last, so that tree writes made while the objects are being built neither count as
    // changes nor restart playback.
    state.addListener (this);
}

// The listener goes first, so changes during teardown cause no restart. The transport goes before
// the tracks, and the plugin cache is released only after the tracks, master track and master
// volume have let go. The engine hears of it last.
Edit::~Edit()
{
    state.removeListener (this);
    transport.reset();
    trackList.reset();

    if (masterTrack != nullptr)
        masterTrack->releaseObjects();

    masterTrack = nullptr;
    masterVolume = nullptr;
    pluginCache.releaseAll();
    engine.editDestroyed (*this);
}

//==============================================================================
const juce::Array<AudioTrack*>& Edit::getAudioTrackList() const
{
    return trackList->objects;
}

// Null if the cache returned no plugin or one of another type.
juce::ReferenceCountedObjectPtr<VolumeAndPanPlugin> Edit::getMasterVolumePlugin() const
{
    return dynamic_cast<VolumeAndPanPlugin*> (masterVolume.get());
}

namespace
{
// Returns an index among all the edit's children, not among tracks. With four other nodes at 0 to
// 3 and tracks at 4 and 5, inserting after the first track gives 5 and inserting at the end gives
// 6.
int childIndexForInsertPoint (const juce::ValueTree& editState, const juce::Array<AudioTrack*>& tracks, TrackInsertPoint p)
{
    auto firstAfterTracks = [&]
    {
        for (int i = editState.getNumChildren(); --i >= 0;)
            if (editState.getChild (i).hasType (IDs::TRACK))
                return i + 1;

        return editState.getNumChildren();
    };

    // The end flag wins over any preceding track.
    if (p.end)
        return firstAfterTracks();

    if (p.precedingTrack == nullptr)
        return tracks.isEmpty() ? editState.getNumChildren() : editState.indexOf (tracks.getFirst()->state);

    // A preceding track that is not in this edit counts as the end.
    auto i = editState.indexOf (p.precedingTrack->state);
    return i >= 0 ? i + 1 : firstAfterTracks();
}
} // namespace

// Null for a state of another type or at the track limit. The state should have no parent, as
// ValueTree::addChild expects.
AudioTrack::Ptr Edit::insertTrack (const juce::ValueTree& trackState, TrackInsertPoint p)
{
    if (! trackState.hasType (IDs::TRACK))
        return {};

    int numTracks = 0;

    for (auto child : state)
        if (child.hasType (IDs::TRACK))
            ++numTracks;

    if (numTracks >= engine.getEngineBehaviour().getEditLimits().maxNumTracks)
        return {};

    // This is a second handle to the caller's node, so a replacement id shows up in the caller's
    // tree too.
    auto v = trackState;

    if (EditItemID::fromID (v).isInvalid() || findTrackForID (EditItemID::fromID (v)) != nullptr)
        EditItemID::allocate().writeID (v, nullptr);

    state.addChild (v, childIndexForInsertPoint (state, getAudioTrackList(), p), nullptr);
    // The list makes the track while the child is being added, so the new object is fetched by its
    // state.
    return dynamic_cast<AudioTrack*> (findTrackForState (v));
}

// The state is completed before insertion, so the track is built with its volume plugin already
// there and the edit hears of one added child.
AudioTrack::Ptr Edit::insertNewAudioTrack (TrackInsertPoint p, void*)
{
    auto v = AudioTrack::create();
    EditItemID::allocate().writeID (v, nullptr);

    auto volume = VolumeAndPanPlugin::create();
    EditItemID::allocate().writeID (volume, nullptr);
    volume.setProperty (IDs::volume, decibelsToVolumeFaderPosition (0.0f), nullptr);
    volume.setProperty (IDs::pan, 0.0f, nullptr);
    volume.setProperty (IDs::panLaw, 0, nullptr);
    v.appendChild (volume, nullptr);

    return insertTrack (v, p);
}

void Edit::deleteTrack (Track* t)
{
    if (t == nullptr || t->isMasterTrack())
        return;

    // The list drops its reference during removeChild, while t->state is still in use as the
    // argument.
    Track::Ptr keep (t);

    if (t->state.getParent() == state)
        state.removeChild (t->state, nullptr);
}

// Works out the place among the other tracks, then turns it into a child index. With T1, T2 and T3
// at children 3, 4 and 5, moving T1 after T2 leaves T2 and T3 as the others, k is 1, and T3's
// index 5 drops to 4, which puts T1 between them.
void Edit::moveTrack (Track::Ptr t, TrackInsertPoint p)
{
    auto* track = dynamic_cast<AudioTrack*> (t.get());

    if (track == nullptr || track->state.getParent() != state || p.precedingTrack == track)
        return;

    // This is a copy, so taking the track out leaves the edit's own list alone.
    auto others = getAudioTrackList();
    others.removeFirstMatchingValue (track);

    int k = p.end ? others.size() : (p.precedingTrack == nullptr ? 0 : others.indexOf (dynamic_cast<AudioTrack*> (p.precedingTrack)) + 1);

    if (! p.end && p.precedingTrack != nullptr && k == 0)
        k = others.size();   // an unknown preceding track means the end

    auto current = state.indexOf (track->state);
    int target;

    if (k < others.size())
        target = state.indexOf (others[k]->state);
    else
        target = others.isEmpty() ? current : state.indexOf (others.getLast()->state) + 1;

    // moveChild takes the index that holds after the track is lifted out, which shifts later
    // children down by one.
    if (current < target)
        --target;

    if (target != current)
        state.moveChild (current, target, nullptr);
}

// The master track is searched too, so insertTrack also replaces an id that the master already
// uses.
Track* Edit::findTrackForID (EditItemID id) const
{
    if (id.isInvalid())
        return nullptr;

    for (auto* t : getAudioTrackList())
        if (t->itemID == id)
            return t;

    if (masterTrack != nullptr && masterTrack->itemID == id)
        return masterTrack.get();

    return nullptr;
}

Track* Edit::findTrackForState (const juce::ValueTree& v) const
{
    if (masterTrack != nullptr && masterTrack->state == v)
        return masterTrack.get();

    // trackList is still null while its constructor makes the first tracks, so a lookup made then
    // finds nothing.
    return trackList != nullptr ? trackList->getObjectFor (v) : nullptr;
}

Plugin::Ptr Edit::findPluginForID (EditItemID id) const
{
    if (id.isInvalid())
        return {};

    for (auto* p : getAllPlugins (*this, true))
        if (p->itemID == id)
            return p;

    return {};
}

Clip* Edit::findClipForID (EditItemID id) const
{
    if (id.isInvalid())
        return nullptr;

    for (auto* t : getAudioTrackList())
        if (auto* c = t->findClipForID (id))
            return c;

    return nullptr;
}

// Measured from zero to the latest clip end, not from the first clip: clips at 2 to 4 s and 3 to 9
// s give 9 s.
TimeDuration Edit::getLength() const
{
    TimePosition end;

    for (auto* t : getAudioTrackList())
        for (auto* c : t->getClips())
            end = std::max (end, c->getPosition().getEnd());

    return toDuration (end);
}

//==============================================================================
bool Edit::isClickTrackEnabled() const { return (bool) state.getProperty (IDs::clickTrackEnabled, false); }
// Goes through the undo manager, unlike the other setters here. An undo comes back through
// valueTreePropertyChanged, which refreshes the click copies.
void Edit::setClickTrackEnabled (bool b) { state.setProperty (IDs::clickTrackEnabled, b, &undoManager); }
bool Edit::areClickTrackBarsEmphasised() const { return (bool) state.getProperty (IDs::clickTrackEmphasiseBars, true); }
void Edit::setClickTrackEmphasiseBars (bool b) { state.setProperty (IDs::clickTrackEmphasiseBars, b, nullptr); }

// A stored level of 1.5 reads as 1, and one that is not finite reads as 0.7.
float Edit::getClickTrackVolume() const
{
    auto g = (float) (double) state.getProperty (IDs::clickTrackGain, 0.7);
    return std::isfinite (g) ? juce::jlimit (0.0f, 1.0f, g) : 0.7f;
}

// The level goes both to this edit and to the stored application setting. The tree write also
// updates the click copies through the listener.
void Edit::setClickTrackVolume (float gain)
{
    if (! std::isfinite (gain))
        return;

    gain = juce::jlimit (0.0f, 1.0f, gain);
    state.setProperty (IDs::clickTrackGain, gain, nullptr);
    engine.getPropertyStorage().setProperty ("lastClickTrackLevel", gain);
}

void Edit::setAutomationReadEnabled (bool b)
{
    // Set before the property, so a listener called by the write already sees the new flag.
    automationRead = b;
    state.setProperty (IDs::automationReadEnabled, b, nullptr);
}

void Edit::setAutomationWriteEnabled (bool b)
{
    automationWrite = b;
    state.setProperty (IDs::automationWriteEnabled, b, nullptr);
}

// These values are not in the tree, so no callback sees them change and the restart is asked for
// here. The arrays are compared in order: the same ids in another order count as a change.
void Edit::setLowLatencyMonitoring (bool enabled, const juce::Array<EditItemID>& excluded)
{
    if (enabled == lowLatencyMonitoring && excluded == lowLatencyExcluded)
        return;

    lowLatencyMonitoring = enabled;
    lowLatencyExcluded = excluded;
    restartPlayback();
}

bool Edit::isPlaybackActive() const
{
    // The transport is made last and destroyed early, hence the null tests on it here and below.
    return isRendering() || (transport != nullptr && transport->isPlaying());
}

bool Edit::isPlaybackContextAllocated() const
{
    return transport != nullptr && transport->isPlayContextActive();
}

// An override of 0 still wins over the stored mode; only an empty one lets the stored mode
// through.
int Edit::getCountInMode() const
{
    if (countInOverride.has_value())
        return *countInOverride;

    return (int) engine.getPropertyStorage().getProperty ("countInMode", 0);
}

void Edit::setCountInModeOverride (std::optional<int> mode)
{
    countInOverride = mode;
}

double Edit::getNumCountInBeats (TimePosition recordStart) const
{
    // Only mode 1 gives a count-in length here.
    if (getCountInMode() != 1)
        return 0.0;

    // One bar of the signature, whatever its note value: numerator beats alone
    // would count two bars of 6/8 and half a bar of 2/2.
    auto& sig = tempoSequence.getTimeSigAt (recordStart);
    // Counted in quarter notes: 6/8 gives 6 * 4 / 8 = 3 and 2/2 gives 4. The lower bound of 1
    // prevents a division by zero.
    return sig.getNumerator() * 4.0 / std::max (1, sig.getDenominator());
}

bool Edit::areAnyTracksSolo() const
{
    for (auto* t : getAudioTrackList())
        if (t->isSolo (false))
            return true;

    return false;
}

// Does nothing until the transport exists, so it may be called while the edit is being built.
void Edit::restartPlayback()
{
    if (transport != nullptr)
        transport->editHasChanged();
}

void Edit::flushState()
{
    for (auto* p : getAllPlugins (*this, true))
        p->flushPluginStateToValueTree();
}

void Edit::flushPluginStateIfNeeded (Track& t)
{
    t.flushPluginStates();
}

//==============================================================================
namespace
{
// The walk begins with v itself, so a node of the given type counts as inside it.
bool isInside (const juce::ValueTree& v, const juce::Identifier& type)
{
    for (auto t = v; t.isValid(); t = t.getParent())
        if (t.hasType (type))
            return true;

    return false;
}

// Changes the playback graph depends on; values the graph reads through
// atomics (parameters, mute, solo, enabled) are not among them.
bool isStructuralProperty (const juce::ValueTree& v, const juce::Identifier& p)
{
    // Every other clip property is structural, mute included, so muting a clip restarts playback
    // while muting a track does not.
    if (v.hasType (IDs::AUDIOCLIP) || v.hasType (IDs::MIDICLIP))
        return p != IDs::name && p != IDs::colour;

    if (v.hasType (IDs::TRACK))
        return p == IDs::gatedInputTrack || p == IDs::gatedInputAudibleWhenRendering || p == IDs::clipsMutedWhenRendering;

    if (v.hasType (IDs::PLUGIN))
        return p == IDs::sidechainSourceID || p == IDs::busNum || p == IDs::type;

    // Any type not named in this function counts as non-structural, so a new node type that the
    // graph reads has to be added here.
    return v.hasType (IDs::SEQUENCE) || v.hasType (IDs::NOTE) || v.hasType (IDs::CONTROL) || v.hasType (IDs::SYSEX)
        || v.hasType (IDs::SIDECHAINCONNECTION) || v.hasType (IDs::DEVICE) || v.hasType (IDs::TEMPO)
        || v.hasType (IDs::TIMESIG);
}

// Changes under TRANSPORT and to the points of an automation curve leave the graph as it is.
bool isStructuralChild (const juce::ValueTree& parent)
{
    return ! isInside (parent, IDs::TRANSPORT) && ! parent.hasType (IDs::AUTOMATIONCURVE);
}
} // namespace

// The counter moves for every change, structural or not.
void Edit::changed (const juce::ValueTree&, bool structural)
{
    ++timeOfLastChange;

    if (structural)
        restartPlayback();
}

// Reads through the getters, so the copies get the same defaults and limits.
void Edit::refreshClickCopies()
{
    clickEnabledCopy = isClickTrackEnabled();
    clickEmphasisCopy = areClickTrackBarsEmphasised();
    clickGainCopy = getClickTrackVolume();
}

void Edit::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& p)
{
    // The comparison with state keeps out properties of the same name on child nodes.
    if (v == state && p == IDs::automationReadEnabled)
        automationRead = (bool) state.getProperty (IDs::automationReadEnabled, true);

    if (v == state && (p == IDs::clickTrackEnabled || p == IDs::clickTrackEmphasiseBars || p == IDs::clickTrackGain))
        refreshClickCopies();

    changed (v, isStructuralProperty (v, p));
}

void Edit::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    // The parent test covers points inside a curve, and the child test covers a whole curve being
    // added to its owner.
    changed (parent, isStructuralChild (parent) && ! child.hasType (IDs::AUTOMATIONCURVE));
}

// The child has already left the tree, so the parent it came from is tested.
void Edit::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    changed (parent, isStructuralChild (parent) && ! child.hasType (IDs::AUTOMATIONCURVE));
}

// A track moved by moveTrack restarts playback through this call.
void Edit::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    changed (parent, isStructuralChild (parent));
}
} // namespace audioengine
