/*
 * Drives the real application window from tests, mostly through its page. A window is opened
 * first, and its web view is then passed to the helpers that run scripts in the page: these click,
 * type and double-click by test id, or ask the engine over the page's bridge. The other helpers
 * work outside the page, writing audio input, clearing device settings, taking screenshots and
 * finding secondary windows among the desktop's components.
 */
#include "ApplicationUnderTest.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/engine/PropertyStorage.h"
#include "engine/EngineManager.h"
#include "tests/webview/WebViewTestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdlib>

namespace tarnvelle::test
{
std::unique_ptr<MainWindow> openApplication(const std::function<void(MainWindow&)>& beforePageLoads)
{
    useWebViewTestHost();
    auto window = std::make_unique<MainWindow>("Tarnvelle Pro");
    if (beforePageLoads)
        beforePageLoads(*window);
    // On failure the window is destroyed here, before its timer runs or its page loads, and the
    // caller gets null.
    if (! window->createInitialEdit())
        return {};
    window->startMainTimer();
    window->loadFrontend();
    window->setVisible(true);
    return window;
}

bool addAudioTrackFromPage(webview::WebView& view, int rowsAfter)
{
    evaluateAndWait(view, "document.querySelector('[data-testid=add-audio-track]').click()");
    // `rowsAfter` is the total and not the increase: adding a second track needs 2.
    return pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===" + juce::String(rowsAfter));
}

juce::var insertsOf(webview::WebView& view)
{
    const auto list = pageScriptResult(view, bridgeCallScript("inserts.getAll"));
    // Any other reply, such as an error object, also becomes an empty array, so callers can take
    // its size without checking.
    return list.isArray() ? list : juce::var(juce::Array<juce::var>());
}

bool addFromBrowser(webview::WebView& view, const juce::String& search, const juce::String& rowText, int timeoutMs)
{
    // Setting `value` from script fires no event, so the input event is sent by hand. JSON quoting
    // turns the text into a valid script literal.
    evaluateAndWait(view, "{const s=document.querySelector('[data-testid=plugin-search]');s.value=" + juce::JSON::toString(search)
                              + ";s.dispatchEvent(new Event('input',{bubbles:true}));}");
    // Kept as an expression, not an element, so the double-click looks the row up afresh.
    const auto row = "[...document.querySelectorAll('[data-testid=plugin-row]')].find(r=>r.textContent.includes(" + juce::JSON::toString(rowText) + "))";
    if (! pageSays(view, "!!" + row, timeoutMs))
        return false;
    evaluateAndWait(view, row + ".dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");
    return true;
}

juce::File writeStereoWav(const juce::File& file, double sampleRate, int bitsPerSample, int frames, const std::function<float(int)>& sample)
{
    juce::AudioBuffer<float> buffer(2, frames);
    // `sample` is called twice per frame, so it must depend only on `i` for the channels to match.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            buffer.setSample(c, i, sample(i));
    juce::WavAudioFormat wav;
    // The writer owns the stream and completes the WAV header when destroyed, as this function
    // returns.
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(new juce::FileOutputStream(file), sampleRate, 2, bitsPerSample, {}, 0));
    writer->writeFromAudioSampleBuffer(buffer, 0, frames);
    return file;
}

void forgetChosenDevice(EngineManager& engine)
{
    engine.setChosenDriverTypeSetting({});
    for (auto* key : { "tarnvelleChosenBufferSizes", "tarnvelleRequestedOutputDevice", "autoLowLatencyMonitoring" })
        engine.writeAppSetting(key, {});
    // This entry sits in the engine's own property storage, apart from the settings cleared above.
    engine.getEngine().getPropertyStorage().removeProperty("audio_device_setup");
}

void photograph(juce::Component& window, const juce::File& png)
{
    png.getParentDirectory().createDirectory();
    window.toFront(true);
    // The condition never holds, so this pumps messages for the full 300 ms, giving the window
    // time to come forward and paint.
    pumpUntil([] { return false; }, 300);
    const auto bounds = window.getScreenBounds();
    juce::ChildProcess grab;
    // The geometry is width x height + left + top: 1200 by 800 at (40, 30) gives "1200x800+40+30".
    // Cropping the root window means anything overlapping is pictured too.
    if (grab.start(juce::StringArray { "import", "-window", "root", "-crop",
                                       juce::String(bounds.getWidth()) + "x" + juce::String(bounds.getHeight()) + "+"
                                           + juce::String(bounds.getX()) + "+" + juce::String(bounds.getY()),
                                       png.getFullPathName() }))
        grab.waitForProcessToFinish(30000);
}

midieditorwindow::MidiEditorWindow* openSurfaceWindow(const juce::String& surface)
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* found = dynamic_cast<midieditorwindow::MidiEditorWindow*>(desktop.getComponent(i)))
            if (! found->closing && found->pageUrl.contains("tarnvelleSurface=" + surface))
                return found;
    return nullptr;
}
} // namespace tarnvelle::test
