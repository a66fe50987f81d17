// Getting audio and MIDI into a session as a musician does, in the real
// application: files of every kind the program reads dropped on the
// timeline, heard in a bounce at their own pitch, speed, length and place,
// then saved and opened again; files that hold no audio refused with their
// reason; a MIDI file with its controller events; a region exported and
// inverted from its menu; the pool's unused files removed without silencing
// what an undo brings back; a saved session started again as saved; a file
// dragged from the browser. Each step is read back from the engine.
#include "app/window/MainWindow.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PageGestures.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
struct Fixture
{
    const char* name;
    double sampleRate;
    int channels;
    int bits;
    double hz;
};

// A tone of `seconds` at `hz` in the writer's format (by the file's extension).
juce::File writeTone(const juce::File& file, const Fixture& f, double seconds)
{
    std::unique_ptr<juce::AudioFormat> format;
    const auto ext = file.getFileExtension();
    if (ext == ".mp3")
    {
        // No MP3 writer in the framework: the system's encoder, when there is one.
        const auto wav = writeTone(file.withFileExtension(".source.wav"), f, seconds);
        juce::ChildProcess lame;
        if (! lame.start(juce::StringArray { "lame", "--quiet", "-b", "192", wav.getFullPathName(), file.getFullPathName() }))
            return {};
        lame.waitForProcessToFinish(60000);
        return lame.getExitCode() == 0 && file.existsAsFile() ? file : juce::File();
    }
    if (ext == ".flac")
        format = std::make_unique<juce::FlacAudioFormat>();
    else if (ext == ".ogg")
        format = std::make_unique<juce::OggVorbisAudioFormat>();
    else
        format = std::make_unique<juce::WavAudioFormat>();
    file.deleteFile();
    const int frames = (int) std::lround(seconds * f.sampleRate);
    juce::AudioBuffer<float> buffer(f.channels, frames);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < f.channels; ++c)
            buffer.setSample(c, i, 0.3f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * f.hz * i / f.sampleRate));
    {
        std::unique_ptr<juce::AudioFormatWriter> writer(format->createWriterFor(new juce::FileOutputStream(file), f.sampleRate,
                                                                               (unsigned) f.channels, f.bits, {}, ext == ".ogg" ? 5 : 0));
        if (writer == nullptr)
            return {};
        writer->writeFromAudioSampleBuffer(buffer, 0, frames);
    }
    return file;
}

// Zero crossings per second of the left channel between two times.
double frequencyOf(const std::vector<float>& samples, int channels, double rate, double from, double to)
{
    const auto a = (size_t) (from * rate), b = std::min((size_t) (to * rate), samples.size() / (size_t) channels);
    int crossings = 0;
    for (size_t i = a + 1; i < b; ++i)
        crossings += (samples[(i - 1) * (size_t) channels] < 0.0f) != (samples[i * (size_t) channels] < 0.0f) ? 1 : 0;
    return crossings / 2.0 / ((double) (b - a) / rate);
}

// Where the sound starts and ends (first and last 5 ms window above a tenth of full scale) between two times.
std::pair<double, double> soundSpan(const std::vector<float>& samples, int channels, double rate, double from, double to)
{
    const int window = (int) (0.005 * rate);
    double first = -1, last = -1;
    const auto frames = samples.size() / (size_t) channels;
    for (auto i = (size_t) (from * rate); i + (size_t) window <= std::min(frames, (size_t) (to * rate)); i += (size_t) window)
    {
        double sum = 0;
        for (int k = 0; k < window; ++k)
            sum += std::abs(samples[(i + (size_t) k) * (size_t) channels]);
        if (sum / window > 0.1)
        {
            if (first < 0)
                first = (double) i / rate;
            last = (double) (i + (size_t) window) / rate;
        }
    }
    return { first, last };
}
} // namespace

// Mono and stereo, 16 and 24 bits and floats, rates from 22.05 to 96 kHz,
// FLAC, Ogg and MP3, each dropped at the play head: the 48 kHz bounce holds
// each tone at its own frequency, as long as its file and where it was
// dropped, and again after the session was saved and opened.
TEST(ImportInApplication, FilesOfEveryKindDroppedPlayAtTheirOwnPitchLengthAndPlaceAndComeBackAfterSaving)
{
    TempFolder folder;
    const Fixture kinds[] = {
        { "Mono 16 44k.wav", 44100.0, 1, 16, 440.0 },
        { "Stereo 24 48k.wav", 48000.0, 2, 24, 660.0 },
        { "Float 96k.wav", 96000.0, 2, 32, 550.0 },
        { "Low 22k.wav", 22050.0, 2, 16, 330.0 },
        { "Flac 44k.flac", 44100.0, 2, 24, 770.0 },
        { "Ogg 48k.ogg", 48000.0, 2, 16, 880.0 },
        { "Mp3 44k.mp3", 44100.0, 2, 16, 990.0 },
    };
    const double seconds = 1.3;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();

    // Each file dropped beside the lanes goes on the selected track at the play head: two bars apart.
    std::vector<Fixture> fixtures;
    int n = 0;
    for (const auto& f : kinds)
    {
        SCOPED_TRACE(f.name);
        const auto file = writeTone(folder / f.name, f, seconds);
        if (juce::String(f.name).endsWith(".mp3") && ! file.existsAsFile())
        {
            std::cout << "No MP3 encoder on this machine: the MP3 file is left out" << std::endl;
            continue;
        }
        ASSERT_TRUE(file.existsAsFile());
        fixtures.push_back(f);
        pageScriptResult(view, bridgeCallScript("transport.seek", "{ticks:" + juce::String(n * 7680) + "}"));
        ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='" + juce::String(2 * n + 1) + ".1.1'"));
        window->handleNativeFileDrag("drop", juce::StringArray { file.getFullPathName() }, -10, -10);
        ++n;
        ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == n; }, 30000));
    }
    const auto regions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    for (int i = 0; i < regions.size(); ++i)
        EXPECT_EQ(regions[i]["trackId"].toString(), trackId) << "the selected track";

    const int count = n;
    const auto heard = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto bounced = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:" + juce::String(count * 7680) + ",sampleRate:48000,bitDepth:32,tailSeconds:0}"), 120000);
        ASSERT_TRUE((bool) bounced["success"]) << juce::JSON::toString(bounced);
        int channels = 0;
        const auto mix = samplesOf(juce::File(bounced["filePath"].toString()), channels);
        ASSERT_FALSE(mix.empty());
        int i = 0;
        for (const auto& f : fixtures)
        {
            SCOPED_TRACE(f.name);
            const double at = i++ * 4.0;
            const auto span = soundSpan(mix, channels, 48000.0, at - 0.5 > 0 ? at - 0.5 : 0, at + 3.5);
            EXPECT_NEAR(span.first, at, 0.03);
            EXPECT_NEAR(span.second - span.first, seconds, 0.03);
            EXPECT_NEAR(frequencyOf(mix, channels, 48000.0, at + 0.1, at + seconds - 0.1), f.hz, 2.0);
        }
    };
    heard("as imported");
    ASSERT_TRUE(saveSession(view, "Import kinds", true));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_EQ(pageScriptResult(view, bridgeCallScript("regions.getAll")).size(), 0);
    evaluateAndWait(view, "document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == count; }, 30000));
    const auto reopened = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    for (int i = 0; i < count; ++i)
        for (const auto* k : { "start", "end", "clipStartOffset", "audioMissing" })
            EXPECT_EQ(juce::JSON::toString(reopened[i][k]), juce::JSON::toString(regions[i][k])) << k;
    heard("after opening again");
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-import-kinds.png"));
    window.reset();
}

// Files named as audio that hold none are refused, each with its reason
// beside its name, and leave the engine as it was: no region, no clip in the
// pool, no track, nothing to undo. A WAV cut short by a copy that stopped
// imports as long as what it holds, not as its header claims.
TEST(ImportInApplication, AFileThatCannotBeImportedSaysWhyAndChangesNothing)
{
    TempFolder folder;
    const auto text = folder / "Notes.wav";
    text.replaceWithText("not audio at all");
    const auto empty = folder / "Empty.mp3";
    empty.create();
    const auto headerOnly = writeTone(folder / "Header only.wav", { "", 48000.0, 2, 16, 440.0 }, 0.0);
    const auto cut = writeTone(folder / "Cut short.wav", { "", 48000.0, 2, 16, 440.0 }, 2.0);
    {
        juce::MemoryBlock bytes;
        cut.loadFileAsData(bytes);
        ASSERT_TRUE(cut.replaceWithData(bytes.getData(), bytes.getSize() - 48000 * 3 / 2 * 4));
    }

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto tracksBefore = pageScriptResult(view, bridgeCallScript("tracks.getAll")).size();
    const auto noticesText = [&] {
        return pageScriptResult(view, "return [[...document.querySelectorAll('[data-testid=notice].error')].map(n=>n.textContent).join(' / ')];")[0].toString();
    };
    struct Refused { juce::File file; const char* reason; };
    const Refused refused[] = {
        { text, "Clip audio decoder could not open: " },
        { empty, "Clip audio decoder could not open: " },
        { headerOnly, "Clip file holds no audio: " },
    };
    for (const auto& r : refused)
    {
        SCOPED_TRACE(r.file.getFileName());
        evaluateAndWait(view, "document.querySelectorAll('[data-testid=notice]').forEach(n=>n.remove())");
        window->handleNativeFileDrag("drop", juce::StringArray { r.file.getFullPathName() }, -10, -10);
        ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=notice].error').length>0", 20000));
        EXPECT_TRUE(noticesText().contains("This file could not be imported: " + r.file.getFileName() + " (" + r.reason + r.file.getFullPathName() + ")"))
            << noticesText();
        EXPECT_EQ(pageScriptResult(view, bridgeCallScript("regions.getAll")).size(), 0);
        EXPECT_EQ(pageScriptResult(view, bridgeCallScript("clips.getAll")).size(), 0);
        EXPECT_EQ(pageScriptResult(view, bridgeCallScript("tracks.getAll")).size(), tracksBefore);
        EXPECT_FALSE(pageSays(view, "window.__tarnvelleRegions.canUndo()", 200));
    }
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-import-refused.png"));

    window->handleNativeFileDrag("drop", juce::StringArray { cut.getFullPathName() }, -10, -10);
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 30000));
    const auto region = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0];
    EXPECT_NEAR((double) region["end"]["millis"], 500.0, 1.0) << juce::JSON::toString(region);
    EXPECT_NEAR((double) pageScriptResult(view, bridgeCallScript("clips.getAll"))[0]["durationSec"], 0.5, 0.001);
    window.reset();
}

TEST(ImportInApplication, ADroppedMidiFileBringsItsNotesAndControllers)
{
    TempFolder folder;
    // A name as musicians write them, which the resource route must carry whole.
    const auto mid = folder / juce::String(juce::CharPointer_UTF8("F# Groove 100% \xc3\xa9t\xc3\xa9.mid"));
    {
        // 480 ticks to the quarter note, a tempo unlike the session's, notes on two channels, a sustain pedal, a bend, pressure and a program change.
        juce::MidiMessageSequence track;
        track.addEvent(juce::MidiMessage::tempoMetaEvent(600000), 0);
        track.addEvent(juce::MidiMessage::programChange(2, 5), 0);
        track.addEvent(juce::MidiMessage::noteOn(2, 60, (juce::uint8) 90), 0);
        track.addEvent(juce::MidiMessage::noteOff(2, 60), 240);
        track.addEvent(juce::MidiMessage::controllerEvent(2, 64, 127), 480);
        track.addEvent(juce::MidiMessage::noteOn(10, 36, (juce::uint8) 110), 480);
        track.addEvent(juce::MidiMessage::noteOff(10, 36), 720);
        track.addEvent(juce::MidiMessage::pitchWheel(2, 8192 + 4096), 960);
        track.addEvent(juce::MidiMessage::channelPressureChange(2, 50), 1200);
        track.addEvent(juce::MidiMessage::aftertouchChange(10, 36, 40), 1200);
        track.addEvent(juce::MidiMessage::controllerEvent(2, 64, 0), 1440);
        juce::MidiFile file;
        file.setTicksPerQuarterNote(480);
        file.addTrack(track);
        juce::FileOutputStream out(mid);
        ASSERT_TRUE(out.openedOk());
        ASSERT_TRUE(file.writeTo(out, 1));
    }

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    window->handleNativeFileDrag("drop", juce::StringArray { mid.getFullPathName() }, -10, -10);
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 30000));
    const auto region = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0];
    EXPECT_EQ(region["name"].toString(), mid.getFileNameWithoutExtension());
    EXPECT_EQ((double) region["end"]["ticks"], 3840.0) << "a bar holds the pedal's release";
    juce::StringArray notes, controllers;
    for (const auto& n : *region["midiNotes"].getArray())
        notes.add(n["pitch"].toString() + "@" + n["startTicks"].toString() + "+" + n["durationTicks"].toString() + " v" + n["velocity"].toString()
                  + " ch" + n["channel"].toString());
    for (const auto& c : *region["midiControllers"].getArray())
        controllers.add(c["type"].toString() + (c.hasProperty("controller") ? c["controller"].toString() : "") + "=" + c["value"].toString() + "@"
                        + c["ticks"].toString() + " ch" + c["channel"].toString());
    // Ticks at the session's 960 to the quarter note, channels counted from 0.
    EXPECT_EQ(notes.joinIntoString(" "), "60@0+480 v90 ch1 36@960+480 v110 ch9");
    EXPECT_EQ(controllers.joinIntoString(" "), "programChange=5@0 ch1 cc64=127@960 ch1 pitchBend=4096@1920 ch1 channelPressure=50@2400 ch1 polyPressure36=40@2400 ch9 cc64=0@2880 ch1");
    window.reset();
}

namespace
{
juce::String openRegionMenu(const juce::String& regionId)
{
    return "{const box=window.__tarnvelleRegions.waveBox('" + regionId + "');const lanes=document.querySelector('[data-testid=lanes]');"
           "const rect=lanes.getBoundingClientRect();"
           "lanes.dispatchEvent(new MouseEvent('contextmenu',{clientX:rect.left+box.x+box.w/2,clientY:rect.top+box.y+box.h/2,bubbles:true,cancelable:true}));}";
}
} // namespace

TEST(ImportInApplication, ARegionExportedAndInvertedFromItsMenuHoldsItsOwnSliceOfTheFile)
{
    TempFolder folder;
    const auto saved = folder / "Exported.wav";
    DialogAnswers answers(folder / "bin", folder / "none", saved);
    // A float file at 44.1 kHz whose left channel climbs and whose right channel falls.
    const double rate = 44100.0;
    const int frames = 88200;
    const auto source = folder / "Ramp.wav";
    {
        juce::WavAudioFormat wav;
        juce::AudioBuffer<float> buffer(2, frames);
        for (int i = 0; i < frames; ++i)
        {
            buffer.setSample(0, i, 0.8f * (float) i / frames);
            buffer.setSample(1, i, -0.8f * (float) i / frames);
        }
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(new juce::FileOutputStream(source), rate, 2, 32, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(buffer, 0, frames);
    }
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    ASSERT_TRUE((bool) pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(source.getFullPathName()) + ",clipId:'ramp'}"))["success"]);
    // Half a second of the file from a quarter second in, at bar 2, fading in over its first 100 ms.
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'ramp',regionId:'r1',startTicks:3840,endTicks:4800,clipStartOffsetTicks:480,fadeInMs:100}"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='r1')", 10000));

    evaluateAndWait(view, openRegionMenu("r1"));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=menu-export]')", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=menu-export]').click()");
    ASSERT_TRUE(pumpUntil([&] { return saved.existsAsFile(); }, 60000));
    ASSERT_TRUE(pageSays(view, "document.body.textContent.includes('Saved to')", 20000));
    // The saved file: the region's half second of the source at its own rate, in 24 bits, with its fade-in.
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(saved));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->sampleRate, rate);
        EXPECT_EQ(reader->bitsPerSample, 24u);
    }
    int channels = 0;
    const auto exported = samplesOf(saved, channels);
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(exported.size(), (size_t) 22050 * 2);
    for (const size_t i : { (size_t) 0, (size_t) 2205, (size_t) 11025, (size_t) 22049 })
    {
        const float left = 0.8f * (float) (11025 + i) / frames * std::min(1.0f, (float) i / 4410.0f);
        EXPECT_NEAR(exported[i * 2], left, 1.0e-5) << i;
        EXPECT_NEAR(exported[i * 2 + 1], -left, 1.0e-5) << i;
    }

    // Invert phase from the menu: the bounce holds the same slice, negated, at the same place.
    evaluateAndWait(view, openRegionMenu("r1"));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=menu-invert]')", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=menu-invert]').click()");
    ASSERT_TRUE(pumpUntil([&] { return engineRegion(view, "r1")["clipId"].toString().startsWith("clip-inverted-"); }, 60000));
    const auto inverted = engineRegion(view, "r1");
    EXPECT_EQ((double) inverted["start"]["ticks"], 3840.0);
    EXPECT_EQ((double) inverted["end"]["ticks"], 4800.0);
    const auto bounced = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:7680,sampleRate:44100,bitDepth:32,tailSeconds:0}"), 120000);
    ASSERT_TRUE((bool) bounced["success"]) << juce::JSON::toString(bounced);
    const auto mix = samplesOf(juce::File(bounced["filePath"].toString()), channels);
    ASSERT_GE(mix.size(), (size_t) (2.6 * rate) * 2);
    // The mono track's pan law takes 3 dB off both sides alike.
    const auto law = std::sqrt(0.5f);
    for (const double t : { 2.01, 2.25, 2.49 })
    {
        const auto at = (size_t) std::lround(t * rate);
        const float left = 0.8f * (float) (at - 88200 + 11025) / frames * (float) std::min(1.0, (t - 2.0) / 0.1);
        EXPECT_NEAR(mix[at * 2], -law * left, 1.0e-3) << t;
        EXPECT_NEAR(mix[at * 2 + 1], law * left, 1.0e-3) << t;
    }
    EXPECT_EQ(mix[(size_t) (1.9 * rate) * 2], 0.0f);
    EXPECT_EQ(mix[(size_t) (2.6 * rate) * 2], 0.0f);
    window.reset();
}

// A region deleted, then the pool's unused files removed, then the delete
// undone: the region comes back playing its file, because a clip that the
// undo history still names is not unused. A file no region and no step names goes.
TEST(ImportInApplication, RemovingUnusedFilesFromThePoolKeepsThoseAnUndoBringsBack)
{
    TempFolder folder;
    const auto pad = writeTone(folder / "Pad.wav", { "", 48000.0, 2, 16, 440.0 }, 1.0);
    const auto spare = writeTone(folder / "Spare.wav", { "", 48000.0, 2, 16, 220.0 }, 1.0);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    window->handleNativeFileDrag("drop", juce::StringArray { pad.getFullPathName() }, -10, -10);
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 30000));
    const auto region = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0];
    const auto id = region["id"].toString();
    // A file in the pool that nothing names, as a take thrown away leaves one.
    ASSERT_TRUE((bool) pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(spare.getFullPathName()) + ",clipId:'spare'}"))["success"]);

    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1", 10000));
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + id + "'])");
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'Delete',bubbles:true}))");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 0; }, 30000));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.canUndo()", 10000));

    evaluateAndWait(view, "window.confirm=()=>true;document.querySelector('[data-testid=toggle-browser]').click();document.querySelector('[data-testid=show-pool]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=pool-remove-unused]')?.disabled===false", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=pool-remove-unused]').click()");
    ASSERT_TRUE(pageSays(view, "document.body.textContent.includes('1 removed')", 10000));
    const auto pool = pageScriptResult(view, bridgeCallScript("clips.getAll"));
    ASSERT_EQ(pool.size(), 1) << juce::JSON::toString(pool);
    EXPECT_EQ(pool[0]["id"].toString(), region["clipId"].toString());

    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'z',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 30000));
    const auto back = engineRegion(view, id);
    EXPECT_FALSE((bool) back["audioMissing"]) << juce::JSON::toString(back);
    EXPECT_EQ(back["clipId"].toString(), region["clipId"].toString());
    const auto bounced = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:1920,sampleRate:48000,bitDepth:32,tailSeconds:0}"), 120000);
    ASSERT_TRUE((bool) bounced["success"]) << juce::JSON::toString(bounced);
    EXPECT_GT(fileRmsDb(juce::File(bounced["filePath"].toString()), 0.1, 0.9), -20.0) << "the region plays its file again";
    window.reset();
}

// A saved session with imported audio, left as saved and started again,
// opens as it was saved: no claim of recovered changes, not marked unsaved,
// and its kept copy names the file its region plays; nor when its file has
// gone by the start after.
TEST(ImportInApplication, ASavedSessionWithImportedAudioStartedAgainOpensAsSaved)
{
    TempFolder folder;
    const auto pad = writeTone(folder / "Pad.wav", { "", 44100.0, 2, 16, 440.0 }, 1.3);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    window->handleNativeFileDrag("drop", juce::StringArray { pad.getFullPathName() }, -10, -10);
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 30000));
    ASSERT_TRUE(saveSession(view, "Started again", true));
    ASSERT_TRUE(pageSays(view, "document.querySelector('.title-unsaved').hidden===true", 10000));
    window.reset();

    window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& again = window->getMainWebView();
    ASSERT_TRUE(pageSays(again, "document.body.dataset.ready==='true'", 60000));
    EXPECT_FALSE(pageSays(again, "document.body.textContent.includes('Recovered changes')", 200)) << "nothing was changed after the save";
    EXPECT_TRUE(pageSays(again, "document.querySelector('.title-session').textContent==='Started again'"
                                "&&document.querySelector('.title-unsaved').hidden===true", 10000));
    const auto regions = pageScriptResult(again, bridgeCallScript("regions.getAll"));
    ASSERT_EQ(regions.size(), 1);
    EXPECT_FALSE((bool) regions[0]["audioMissing"]);
    EXPECT_TRUE(pageSays(again, "(JSON.parse(localStorage.getItem('tarnvelle.session.v1')).clips||[]).some(c=>c.path===" + juce::JSON::toString(pad.getFullPathName())
                                    + "&&c.id===" + juce::JSON::toString(regions[0]["clipId"].toString()) + ")", 10000));
    dismissNotices(again);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-import-started-again.png"));
    window.reset();

    // Its file gone (a drive not plugged in) at the next start: the region is
    // missing its audio, which is no change to the session either.
    ASSERT_TRUE(pad.moveFileTo(folder / "Elsewhere.wav"));
    window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& third = window->getMainWebView();
    ASSERT_TRUE(pageSays(third, "document.body.dataset.ready==='true'", 60000));
    EXPECT_FALSE(pageSays(third, "document.body.textContent.includes('Recovered changes')", 200));
    EXPECT_TRUE((bool) pageScriptResult(third, bridgeCallScript("regions.getAll"))[0]["audioMissing"]);
    window.reset();
}

// The file browser: a folder added as a favourite lists its audio and MIDI
// files (and not the rest), and an entry dragged onto the lanes is imported
// where it was let go.
TEST(ImportInApplication, AFileDraggedFromTheBrowserOntoTheLanesIsImportedThere)
{
    TempFolder folder;
    const auto loops = folder / "Loops";
    loops.createDirectory();
    writeTone(loops.getChildFile("Bass loop.wav"), { "", 44100.0, 2, 16, 110.0 }, 1.0);
    loops.getChildFile("Read me.txt").replaceWithText("notes");
    loops.getChildFile("Takes").createDirectory();
    DialogAnswers answers(folder / "bin", loops);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();

    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=toggle-browser]').click();"
                          "document.querySelector('[data-testid=add-favourite]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=browser-entry]').length>0", 20000));
    const auto entries = pageScriptResult(view, "return [[...document.querySelectorAll('[data-testid=browser-entry]')].map(e=>e.textContent).join(', ')];")[0].toString();
    EXPECT_EQ(entries, "Takes, Bass loop.wav");
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-import-browser.png"));

    // Pressed on the entry, moved and let go over the track's lane at bar 3.
    evaluateAndWait(view, "{const e=[...document.querySelectorAll('[data-testid=browser-entry]')].find(x=>x.textContent==='Bass loop.wav');"
                          "const b=e.getBoundingClientRect();const l=document.querySelector('[data-testid=lanes]').getBoundingClientRect();"
                          "const row=document.querySelector('[data-testid=track-row]').getBoundingClientRect();"
                          "const x=l.left+window.__tarnvelleTimeline.ticksToX(7680),y=row.top+row.height/2;"
                          "e.dispatchEvent(new PointerEvent('pointerdown',{bubbles:true,button:0,clientX:b.left+5,clientY:b.top+5}));"
                          "document.dispatchEvent(new PointerEvent('pointerup',{bubbles:true,button:0,clientX:x,clientY:y}));}");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 30000));
    const auto region = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0];
    EXPECT_EQ(region["name"].toString(), "Bass loop");
    EXPECT_EQ(region["trackId"].toString(), trackId);
    EXPECT_EQ((double) region["start"]["ticks"], 7680.0);
    EXPECT_NEAR((double) region["end"]["millis"] - (double) region["start"]["millis"], 1000.0, 1.0);
    window.reset();
}
