// A built-in plug-in's window opened through the page's own double-click,
// timed to what the screen shows: the first picture with the window on the
// screen, and the first with the plug-in's controls drawn (its meaningful
// paint; goal: under 500 ms on a quiet machine). The window is opened and
// closed TARNVELLE_BENCH_OPENS times (10 by default), the first opening
// counted apart from the rest since it may start processes the others find
// running. Printed: the median and the spread of both times, how long the
// page took to report ready, and how many first pictures were mostly white.
//
// Run under a virtual display (make bench uses xvfb-run): the pictures are
// read from the X server. TARNVELLE_WEBVIEW_NO_SPARE_PROCESS=1 runs it
// without the web process the host keeps ready, for comparison;
// TARNVELLE_BENCH_FRAMES_DIR=<folder> keeps every picture as a PNG.
#include "tests/windows/PluginWindowOpening.h"
#include "tests/webview/WebViewTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace tarnvelle::test;

namespace
{
struct Spread
{
    double median = -1, minimum = -1, maximum = -1;
};

Spread spreadOf(std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return { median, values.front(), values.back() };
}

juce::String loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string first;
    file >> first;
    return first.empty() ? juce::String("?") : juce::String(first);
}

void print(const char* what, const Spread& s)
{
    std::printf("%-28s median %8.1f ms   min %8.1f ms   max %8.1f ms\n", what, s.median, s.minimum, s.maximum);
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
    int opens = 10;
    if (const char* text = std::getenv("TARNVELLE_BENCH_OPENS"); text != nullptr && std::atoi(text) > 0)
        opens = std::atoi(text);
    const auto pictures = juce::SystemStats::getEnvironmentVariable("TARNVELLE_BENCH_FRAMES_DIR", {});

    int failures = 0;
    {
        ApplicationWithEq app;
        if (app.problem.isNotEmpty())
        {
            std::printf("bench_plugin_window_paint: %s\n", app.problem.toRawUTF8());
            return 1;
        }
        std::printf("load average at start: %s\n", loadAverage().toRawUTF8());
        std::vector<double> firstFrames, meaningful, ready;
        int whiteFirstFrames = 0;
        double coldFirstFrame = -1, coldMeaningful = -1;
        for (int i = 0; i < opens + 1; ++i)
        {
            const auto watch = openEqWindowAndWatch(app, 20000, pictures.isNotEmpty());
            if (watch.meaningfulPaintMs < 0)
                ++failures;
            if (! watch.frames.empty() && watch.frames.front().whiteFraction > 0.5)
                ++whiteFirstFrames;
            int blackSheets = 0;
            for (const auto& frame : watch.frames)
                blackSheets += frame.darkFraction > 0.3 ? 1 : 0;
            if (pictures.isNotEmpty())
                for (size_t f = 0; f < watch.frames.size(); ++f)
                {
                    const auto file = juce::File(pictures).getChildFile("open" + juce::String(i) + "-" + juce::String((int) f) + "-"
                                                                        + juce::String((int) watch.frameTimes[f]) + "ms.png");
                    file.getParentDirectory().createDirectory();
                    juce::FileOutputStream out(file);
                    out.setPosition(0);
                    out.truncate();
                    juce::PNGImageFormat().writeImageToStream(watch.frames[f].image, out);
                }
            std::printf("opening %2d: on screen %7.1f ms, controls drawn %7.1f ms, page ready %7.1f ms, %zu pictures "
                        "(first %.0f%% white; %d a third or more black)\n", i,
                        watch.firstFrameMs, watch.meaningfulPaintMs, watch.pageReadyMs, watch.frames.size(),
                        watch.frames.empty() ? 0.0 : watch.frames.front().whiteFraction * 100, blackSheets);
            if (i == 0)
            {
                coldFirstFrame = watch.firstFrameMs;
                coldMeaningful = watch.meaningfulPaintMs;
            }
            else
            {
                firstFrames.push_back(watch.firstFrameMs);
                meaningful.push_back(watch.meaningfulPaintMs);
                ready.push_back(watch.pageReadyMs);
            }
            if (! closeEqWindow(app))
            {
                std::printf("the window did not close\n");
                return 1;
            }
            // Windows are opened seconds apart, as a user opens them: the
            // web-view host prepares the next page's process meanwhile.
            pumpUntil([] { return false; }, 2000);
        }
        std::printf("\nbuilt-in plug-in window (EQ), %d openings after a first one, %s, load average %s\n", opens,
                    std::getenv("TARNVELLE_WEBVIEW_NO_SPARE_PROCESS") != nullptr ? "no spare web process" : "spare web process kept",
                    loadAverage().toRawUTF8());
        std::printf("first opening: on screen %.1f ms, controls drawn %.1f ms\n", coldFirstFrame, coldMeaningful);
        print("window on screen", spreadOf(firstFrames));
        print("controls drawn (goal 500)", spreadOf(meaningful));
        print("page reported ready", spreadOf(ready));
        std::printf("first pictures mostly white: %d of %d; openings without controls drawn: %d\n", whiteFirstFrames, opens + 1, failures);
    }
    return failures == 0 ? 0 : 1;
}
