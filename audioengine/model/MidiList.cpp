#include "audioengine/model/MidiList.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/TempoSequence.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace audioengine
{
namespace
{
template <typename Obj>
Obj* findFor (const std::vector<std::unique_ptr<Obj>>& list, const juce::ValueTree& v)
{
    // Searched from the back: edits mostly touch what was added last.
    for (auto i = list.size(); i > 0; --i)
        if (list[i - 1]->state == v)
            return list[i - 1].get();

    return nullptr;
}

template <typename Obj>
bool removeFor (std::vector<std::unique_ptr<Obj>>& list, const juce::ValueTree& v)
{
    for (auto i = list.size(); i > 0; --i)
    {
        if (list[i - 1]->state == v)
        {
            list.erase (list.begin() + (std::ptrdiff_t) (i - 1));
            return true;
        }
    }

    return false;
}

template <typename Obj>
void sortInto (const std::vector<std::unique_ptr<Obj>>& list, juce::Array<Obj*>& sorted)
{
    sorted.clearQuick();
    sorted.ensureStorageAllocated ((int) list.size());

    for (auto& o : list)
        sorted.add (o.get());

    std::stable_sort (sorted.begin(), sorted.end(), [] (const Obj* a, const Obj* b)
    {
        if constexpr (std::is_same_v<Obj, MidiNote>)
            return a->getStartBeat() < b->getStartBeat();
        else
            return a->getBeatPosition() < b->getBeatPosition();
    });
}
} // namespace

MidiList::MidiList() : MidiList (createMidiList(), nullptr) {}

MidiList::MidiList (const juce::ValueTree& v, juce::UndoManager*) : state (v)
{
    jassert (state.hasType (IDs::SEQUENCE));
    rebuildFromState();
    state.addListener (this);
}

MidiList::~MidiList()
{
    state.removeListener (this);
}

juce::ValueTree MidiList::createMidiList()
{
    juce::ValueTree v (IDs::SEQUENCE);
    v.setProperty (IDs::channel, 1, nullptr);
    return v;
}

int MidiList::getMidiChannel() const
{
    return juce::jlimit (1, 16, (int) state.getProperty (IDs::channel, 1));
}

void MidiList::setMidiChannel (int channel)
{
    state.setProperty (IDs::channel, juce::jlimit (1, 16, channel), nullptr);
}

void MidiList::rebuildFromState()
{
    const juce::ScopedLock sl (lock);
    noteChildrenValid = false;
    notes.clear();
    controllers.clear();
    sysex.clear();

    for (auto child : state)
    {
        if (child.hasType (IDs::NOTE))
        {
            notes.push_back (std::make_unique<MidiNote> (child));
            notes.back()->setListOrder (nextNoteOrder++);
        }
        else if (child.hasType (IDs::CONTROL))
            controllers.push_back (std::make_unique<MidiControllerEvent> (child));
        else if (child.hasType (IDs::SYSEX))
            sysex.push_back (std::make_unique<MidiSysexEvent> (child));
    }

    notesDirty = controllersDirty = sysexDirty = true;
}

void MidiList::buildNoteChildren()
{
    noteChildren.clear();

    for (int i = 0; i < state.getNumChildren(); ++i)
    {
        auto child = state.getChild (i);

        if (child.hasType (IDs::NOTE))
            noteChildren.emplace_back (i, (double) child.getProperty (IDs::b));
    }

    noteChildrenValid = true;
}

void MidiList::noteChildAdded (const juce::ValueTree& child)
{
    if (! noteChildrenValid)
        return;

    if (batchAdds >= 0)
    {
        ++batchAdds;   // addNotes places these itself
        return;
    }

    const int index = state.indexOf (child);
    auto at = std::lower_bound (noteChildren.begin(), noteChildren.end(), index,
                                [] (const std::pair<int, double>& e, int i) { return e.first < i; });

    for (auto it = at; it != noteChildren.end(); ++it)
        ++it->first;

    if (child.hasType (IDs::NOTE))
        noteChildren.insert (at, { index, (double) child.getProperty (IDs::b) });
}

void MidiList::noteChildRemoved (const juce::ValueTree& child, int index)
{
    if (! noteChildrenValid)
        return;

    // Places a batch being added counts from the children before it.
    if (batchAdds >= 0)
    {
        noteChildrenValid = false;
        return;
    }

    auto at = std::lower_bound (noteChildren.begin(), noteChildren.end(), index,
                                [] (const std::pair<int, double>& e, int i) { return e.first < i; });

    if (child.hasType (IDs::NOTE))
    {
        if (at == noteChildren.end() || at->first != index)
        {
            noteChildrenValid = false;
            return;
        }

        at = noteChildren.erase (at);
    }

    for (auto it = at; it != noteChildren.end(); ++it)
        --it->first;
}

int MidiList::insertIndexFor (const juce::Identifier& type, double beat) const
{
    // After the last child of the same type whose beat is not later, so equal
    // beats keep the order in which they were added.
    int firstOfType = -1;

    for (int i = state.getNumChildren(); --i >= 0;)
    {
        auto child = state.getChild (i);

        if (! child.hasType (type))
            continue;

        if ((double) child.getProperty (IDs::b) <= beat)
            return i + 1;

        firstOfType = i;
    }

    return firstOfType;
}

//==============================================================================
const juce::Array<MidiNote*>& MidiList::getNotes() const
{
    if (notesDirty)
    {
        sortInto (notes, sortedNotes);
        notesDirty = false;
    }

    return sortedNotes;
}

MidiNote* MidiList::addNote (int pitch, BeatPosition start, BeatDuration length, int velocity, int colour, juce::UndoManager* um)
{
    auto v = MidiNote::createNoteState (pitch, start, length, velocity, colour);
    state.addChild (v, insertIndexFor (IDs::NOTE, (double) v.getProperty (IDs::b)), um);
    return getNoteFor (v);
}

MidiNote* MidiList::addNote (const MidiNote& toCopy, juce::UndoManager* um)
{
    auto v = toCopy.state.createCopy();
    state.addChild (v, insertIndexFor (IDs::NOTE, toCopy.getStartBeat().inBeats()), um);
    return getNoteFor (v);
}

std::vector<MidiNote*> MidiList::addNotes (const std::vector<juce::ValueTree>& noteStates, juce::UndoManager* um)
{
    std::vector<juce::ValueTree> copies;
    std::vector<double> beats;
    copies.reserve (noteStates.size());
    beats.reserve (noteStates.size());
    bool ascending = true;

    for (const auto& noteState : noteStates)
    {
        beats.push_back (MidiNote (noteState).getStartBeat().inBeats());
        copies.push_back (noteState.createCopy());
        ascending = ascending && (beats.size() < 2 || beats[beats.size() - 2] <= beats.back());
    }

    std::vector<MidiNote*> added;
    added.reserve (copies.size());

    const auto addOneByOne = [&]
    {
        for (size_t i = 0; i < copies.size(); ++i)
        {
            state.addChild (copies[i], insertIndexFor (IDs::NOTE, beats[i]), um);
            added.push_back (getNoteFor (copies[i]));
        }

        return added;
    };

    if (um != nullptr)
        return addOneByOne();

    // Where each note would go among the children that exist now: after the
    // last note whose beat is not later, else before the first note, else at
    // the end. A note added one by one goes after the earlier notes of the
    // batch in the same gap.
    const int numChildren = state.getNumChildren();
    std::vector<int> positions (copies.size(), numChildren);

    if (! noteChildrenValid)
        buildNoteChildren();

    // The last note not later than a beat is the last one from which on the
    // lowest beat is not later: those lowest beats ascend, so each note's
    // place is one binary search. Children whose beats ascend already are
    // their own lowest beats (the usual case: notes are kept in order). A
    // beat that is not a number orders with nothing: then the children are
    // walked as adding one by one would.
    const auto n = noteChildren.size();
    bool ordered = true, ascendingChildren = true;

    for (size_t k = 0; k < n && ordered; ++k)
    {
        const auto beat = noteChildren[k].second;
        ordered = ! std::isnan (beat);
        ascendingChildren = ascendingChildren && (k == 0 || noteChildren[k - 1].second <= beat);
    }

    // The batch in the order it is placed. Among children whose beats
    // ascend, a note added one by one lands after every note not later
    // than it and the children still ascend, so an unsorted batch lands as
    // the same batch stably sorted by beat does. Elsewhere it is added one
    // by one.
    std::vector<size_t> order (copies.size());
    std::iota (order.begin(), order.end(), (size_t) 0);

    if (! ascending)
    {
        const bool numbers = std::none_of (beats.begin(), beats.end(), [] (double b) { return std::isnan (b); });

        if (! (numbers && ordered && ascendingChildren))
            return addOneByOne();

        std::stable_sort (order.begin(), order.end(), [&] (size_t a, size_t b) { return beats[a] < beats[b]; });
    }

    std::vector<double> lowestFrom;

    if (ordered && ! ascendingChildren)
    {
        lowestFrom.resize (n);

        for (size_t k = n; k-- > 0;)
            lowestFrom[k] = k + 1 < n ? std::min (noteChildren[k].second, lowestFrom[k + 1]) : noteChildren[k].second;
    }

    for (size_t j = 0; j < copies.size(); ++j)
    {
        const auto beat = beats[order[j]];

        if (! ordered)
        {
            positions[j] = insertIndexFor (IDs::NOTE, beat);
            continue;
        }

        const auto k = ascendingChildren
                         ? (size_t) (std::upper_bound (noteChildren.begin(), noteChildren.end(), beat,
                                                       [] (double b, const std::pair<int, double>& e) { return b < e.second; })
                                     - noteChildren.begin())
                         : (size_t) (std::upper_bound (lowestFrom.begin(), lowestFrom.end(), beat) - lowestFrom.begin());
        positions[j] = k > 0 ? noteChildren[k - 1].first + 1 : (n > 0 ? noteChildren[0].first : numChildren);
    }

    batchAdds = 0;
    const auto notesBefore = notes.size();

    // Copy j ends at positions[j] + j. Found by binary search the places
    // ascend, so each copy goes straight to its final place, from the first:
    // a long batch at the end is then appended, never moved again. Places
    // found by walking (past a beat that is not a number) need not ascend:
    // those are inserted from the last backwards.
    if (ordered)
        for (size_t j = 0; j < copies.size(); ++j)
            state.addChild (copies[order[j]], positions[j] + (int) j, nullptr);
    else
        for (size_t j = copies.size(); j-- > 0;)
            state.addChild (copies[order[j]], positions[j], nullptr);

    // Nothing but the batch changed the children: the notes' places are
    // known without reading the tree. Each existing child moves right by the
    // copies placed at or before it. Merged from the back in place: the
    // entries before the first copy stay. (Walked places need not ascend:
    // the children are then read again when next needed.)
    if (ordered && noteChildrenValid && batchAdds == (int) copies.size())
    {
        noteChildren.resize (n + copies.size());
        auto out = n + copies.size();
        auto existing = n;

        for (auto j = copies.size(); j-- > 0;)
        {
            while (existing > 0 && positions[j] <= noteChildren[existing - 1].first)
            {
                --existing;
                noteChildren[--out] = { noteChildren[existing].first + (int) j + 1, noteChildren[existing].second };
            }

            noteChildren[--out] = { positions[j] + (int) j, (double) copies[order[j]].getProperty (IDs::b) };
        }
    }
    else
    {
        noteChildrenValid = false;
    }

    batchAdds = -1;

    // The notes made for the copies follow the existing ones in the order
    // the copies went in; each is looked for only where that is not so.
    added.assign (copies.size(), nullptr);

    for (size_t step = 0; step < copies.size(); ++step)
    {
        const auto j = ordered ? step : copies.size() - 1 - step;
        const auto& copy = copies[order[j]];
        const auto at = notesBefore + step;
        added[order[j]] = at < notes.size() && notes[at]->state == copy ? notes[at].get() : getNoteFor (copy);
    }

    return added;
}

void MidiList::removeNote (MidiNote& note, juce::UndoManager* um)
{
    state.removeChild (note.state, um);
}

void MidiList::removeNotes (const std::vector<MidiNote*>& toRemove, juce::UndoManager* um)
{
    for (auto* note : toRemove)
        removeNote (*note, um);
}

void MidiList::removeAllNotes (juce::UndoManager* um)
{
    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild (i).hasType (IDs::NOTE))
            state.removeChild (i, um);
}

MidiNote* MidiList::getNoteFor (const juce::ValueTree& v) const
{
    return findFor (notes, v);
}

//==============================================================================
const juce::Array<MidiControllerEvent*>& MidiList::getControllerEvents() const
{
    if (controllersDirty)
    {
        sortInto (controllers, sortedControllers);
        controllersDirty = false;
    }

    return sortedControllers;
}

MidiControllerEvent* MidiList::addControllerEvent (BeatPosition b, int type, int value, juce::UndoManager* um)
{
    return addControllerEvent (b, type, value, 0, um);
}

MidiControllerEvent* MidiList::addControllerEvent (BeatPosition b, int type, int value, int metadata, juce::UndoManager* um)
{
    auto v = MidiControllerEvent::createControllerEvent (b, type, value, metadata);
    state.addChild (v, insertIndexFor (IDs::CONTROL, (double) v.getProperty (IDs::b)), um);
    return findFor (controllers, v);
}

void MidiList::removeControllerEvent (MidiControllerEvent& e, juce::UndoManager* um)
{
    state.removeChild (e.state, um);
}

void MidiList::removeControllerEvent (int sortedIndex, juce::UndoManager* um)
{
    auto& sorted = getControllerEvents();

    if (juce::isPositiveAndBelow (sortedIndex, sorted.size()))
        removeControllerEvent (*sorted.getUnchecked (sortedIndex), um);
}

void MidiList::removeAllControllers (juce::UndoManager* um)
{
    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild (i).hasType (IDs::CONTROL))
            state.removeChild (i, um);
}

bool MidiList::containsController (int type) const
{
    for (auto& c : controllers)
        if (c->getType() == type)
            return true;

    return false;
}

//==============================================================================
const juce::Array<MidiSysexEvent*>& MidiList::getSysexEvents() const
{
    if (sysexDirty)
    {
        sortInto (sysex, sortedSysex);
        sysexDirty = false;
    }

    return sortedSysex;
}

MidiSysexEvent* MidiList::addSysExEvent (const juce::MidiMessage& m, BeatPosition b, juce::UndoManager* um)
{
    if (! m.isSysEx())
        return nullptr;

    auto v = MidiSysexEvent::createSysexState (m, b);
    state.addChild (v, insertIndexFor (IDs::SYSEX, (double) v.getProperty (IDs::b)), um);
    return findFor (sysex, v);
}

void MidiList::removeSysExEvent (MidiSysexEvent& e, juce::UndoManager* um)
{
    state.removeChild (e.state, um);
}

void MidiList::removeAllSysexes (juce::UndoManager* um)
{
    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild (i).hasType (IDs::SYSEX))
            state.removeChild (i, um);
}

//==============================================================================
void MidiList::clear (juce::UndoManager* um)
{
    removeAllNotes (um);
    removeAllControllers (um);
    removeAllSysexes (um);
}

void MidiList::copyFrom (const MidiList& other, juce::UndoManager* um)
{
    if (&other == this)
        return;

    clear (um);
    state.setProperty (IDs::channel, other.getMidiChannel(), um);
    addFrom (other, um);
}

void MidiList::addFrom (const MidiList& other, juce::UndoManager* um)
{
    if (&other == this)
        return;

    for (auto child : other.state)
        if (child.hasType (IDs::NOTE) || child.hasType (IDs::CONTROL) || child.hasType (IDs::SYSEX))
            state.appendChild (child.createCopy(), um);
}

void MidiList::importMidiSequence (const juce::MidiMessageSequence& source, Edit* edit,
                                   TimePosition editTimeOfListTimeZero, juce::UndoManager* um)
{
    juce::MidiMessageSequence seq (source);
    seq.updateMatchedPairs();

    // Without an edit there is no tempo map; 120 BPM is the empty edit's tempo.
    auto toListBeat = [&] (double seconds) -> BeatPosition
    {
        if (edit != nullptr)
        {
            auto& tempo = edit->tempoSequence;
            return BeatPosition::fromBeats (tempo.toBeats (TimePosition::fromSeconds (seconds)).inBeats()
                                            - tempo.toBeats (editTimeOfListTimeZero).inBeats());
        }

        return BeatPosition::fromBeats ((seconds - editTimeOfListTimeZero.inSeconds()) * 2.0);
    };

    for (int i = 0; i < seq.getNumEvents(); ++i)
    {
        auto* e = seq.getEventPointer (i);
        auto& m = e->message;
        auto b = toListBeat (m.getTimeStamp());

        if (m.isNoteOn())
        {
            auto endSeconds = e->noteOffObject != nullptr ? e->noteOffObject->message.getTimeStamp() : m.getTimeStamp();
            auto endBeat = toListBeat (endSeconds);
            addNote (m.getNoteNumber(), b, endBeat - b, m.getVelocity(), 0, um);
        }
        else if (m.isSysEx())
        {
            addSysExEvent (m, b, um);
        }
        else
        {
            int type = 0, value = 0, metadata = 0;

            if (MidiControllerEvent::fromMidiMessage (m, type, value, metadata))
                addControllerEvent (b, type, value, metadata, um);
        }
    }
}

//==============================================================================
void MidiList::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    if (v.getParent() != state)
        return;

    const juce::ScopedLock sl (lock);

    if (v.hasType (IDs::NOTE))
    {
        if (property == IDs::b)
            noteChildrenValid = false;

        if (auto* n = findFor (notes, v))
        {
            n->updatePropertiesFromState();

            if (property == IDs::b)
                notesDirty = true;
        }
    }
    else if (v.hasType (IDs::CONTROL))
    {
        if (auto* c = findFor (controllers, v))
        {
            c->updatePropertiesFromState();
            controllersDirty = true;
        }
    }
    else if (v.hasType (IDs::SYSEX))
    {
        if (auto* s = findFor (sysex, v))
        {
            s->updatePropertiesFromState();
            sysexDirty = true;
        }
    }
}

void MidiList::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    if (parent != state)
        return;

    const juce::ScopedLock sl (lock);
    noteChildAdded (child);

    if (child.hasType (IDs::NOTE))
    {
        notes.push_back (std::make_unique<MidiNote> (child));
        notes.back()->setListOrder (nextNoteOrder++);
        notesDirty = true;
    }
    else if (child.hasType (IDs::CONTROL))
    {
        controllers.push_back (std::make_unique<MidiControllerEvent> (child));
        controllersDirty = true;
    }
    else if (child.hasType (IDs::SYSEX))
    {
        sysex.push_back (std::make_unique<MidiSysexEvent> (child));
        sysexDirty = true;
    }
}

void MidiList::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int index)
{
    if (parent != state)
        return;

    const juce::ScopedLock sl (lock);
    noteChildRemoved (child, index);

    if (removeFor (notes, child))              notesDirty = true;
    else if (removeFor (controllers, child))   controllersDirty = true;
    else if (removeFor (sysex, child))         sysexDirty = true;
}

void MidiList::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    if (parent == state)
        rebuildFromState();
}
} // namespace audioengine
