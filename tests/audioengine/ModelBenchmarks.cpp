// Building, copying and sequencing a large edit (400 tracks x 100 clips,
// 10,000 MIDI notes).
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/MidiClip.h"

#include <benchmark/benchmark.h>

using namespace audioengine;

namespace
{
// Members are destroyed in reverse order of declaration, so the edit goes first, then the engine
// it was made with, then JUCE itself. Keep this order when adding members.
struct Fixture
{
    juce::ScopedJuceInitialiser_GUI juce;
    Engine engine;
    std::unique_ptr<Edit> edit;

    // Every track alternates audio and MIDI clips; the MIDI clips share the
    // 10,000 notes.
    void build()
    {
        edit = Edit::createEmptyEdit (engine);
        const int tracks = 400, clipsPerTrack = 100, notes = 10000;
        int midiClips = tracks * clipsPerTrack / 2;
        // 400 x 100 / 2 gives 20,000 MIDI clips, so 10,000 / 20,000 rounds down to 0 and the floor
        // of 1 applies. The first 10,000 MIDI clips, those of tracks 0 to 199, get one note each
        // and the rest stay empty once notesLeft reaches 0.
        int notesPerMidiClip = std::max (1, notes / midiClips);
        int notesLeft = notes;

        for (int t = 0; t < tracks; ++t)
        {
            auto track = edit->insertNewAudioTrack (TrackInsertPoint::atEnd(), nullptr);

            for (int c = 0; c < clipsPerTrack; ++c)
            {
                auto range = TimeRange (TimePosition::fromSeconds (c * 2.0), TimeDuration::fromSeconds (1.5));

                if (c % 2 == 0)
                {
                    track->insertWaveClip ("w", juce::File ("/nonexistent/a.wav"), { range, {} });
                }
                else if (auto midi = track->insertMIDIClip ("m", range))
                {
                    for (int n = 0; n < notesPerMidiClip && notesLeft > 0; ++n, --notesLeft)
                        midi->getSequence().addNote (60 + n, BeatPosition::fromBeats (n * 0.25), BeatDuration::fromBeats (0.25), 100, 0, nullptr);
                }
            }
        }
    }
};


void BM_BuildEdit (benchmark::State& state)
{
    Fixture f;

    for (auto _ : state)
    {
        f.build();
        // Tearing the edit down is inside the timed loop, so the figure covers destruction as well
        // as building, and two edits are never alive together.
        f.edit.reset();
    }
}

void BM_CopyEditThroughState (benchmark::State& state)
{
    Fixture f;
    f.build();

    for (auto _ : state)
    {
        // A ValueTree is a handle to shared data, so without createCopy() the new edit would work
        // on the fixture's own tree. The deep copy, the load and the destruction of the copy at
        // the end of the pass are all timed.
        auto copy = Edit::createEdit ({ f.engine, f.edit->state.createCopy(), {}, Edit::forEditing, nullptr, 30, {} });
        benchmark::DoNotOptimize (copy.get());
    }

    f.edit.reset();
}

void BM_BuildAllMidiSequences (benchmark::State& state)
{
    Fixture f;
    f.build();

    for (auto _ : state)
    {
        int events = 0;

        for (auto* t : getAudioTracks (*f.edit))
            for (auto* c : t->getClips())
                if (auto* midi = dynamic_cast<MidiClip*> (c))
                    events += f.engine.getEngineBehaviour().createPlaybackMidiSequence (midi->getSequence(), *midi,
                                                                                         MidiList::TimeBase::seconds, false).getNumEvents();

        // Using the total keeps the compiler from dropping the sequences as unused work.
        benchmark::DoNotOptimize (events);
    }

    f.edit.reset();
}
} // namespace

BENCHMARK (BM_BuildEdit)->Unit (benchmark::kMillisecond)->Iterations (2);
BENCHMARK (BM_CopyEditThroughState)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_BuildAllMidiSequences)->Unit (benchmark::kMillisecond)->Iterations (3);

BENCHMARK_MAIN();
