// A scan worker for the scanner tests: the product's worker protocol, and
// two hooks the tests need. With TARNVELLE_SCAN_WORKER_COUNT_FILE set, each
// worker appends a line to that file when it connects; the worker whose
// number equals TARNVELLE_SCAN_WORKER_DIE_BEFORE_READY ends there, before
// it sends READY. With TARNVELLE_SCAN_WORKER_NOISE set, it first sends text
// that is no XML and a FOUND for a request nobody made.
#include "plugins/scan/PluginScanWorker.h"
#include "plugins/scan/ScanWorkerProtocol.h"

#include <juce_events/juce_events.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add(juce::CharPointer_UTF8(argv[i]));

    const auto countFile = juce::SystemStats::getEnvironmentVariable("TARNVELLE_SCAN_WORKER_COUNT_FILE", {});
    const auto dieAt = juce::SystemStats::getEnvironmentVariable("TARNVELLE_SCAN_WORKER_DIE_BEFORE_READY", "0").getIntValue();
    const bool noise = juce::SystemStats::getEnvironmentVariable("TARNVELLE_SCAN_WORKER_NOISE", {}).isNotEmpty();
    if (countFile.isNotEmpty() || noise)
    {
        tarnvelle::pluginscan::ScanWorkerProtocol::beforeReadyHook() = [countFile, dieAt, noise](audioengine::ScanWorkerConnection& c) {
            if (noise)
            {
                c.send(juce::MemoryBlock("<<not xml", 9));
                c.send(tarnvelle::pluginscan::createScanMessage(
                    *juce::parseXML("<FOUND id=\"7\"><PLUGIN name=\"Stale\" format=\"VST3\" file=\"/stale.vst3\" uniqueId=\"1\"/></FOUND>")));
            }
            if (countFile.isEmpty())
                return;
            const juce::File f(countFile);
            f.appendText("worker\n");
            juce::StringArray lines;
            lines.addLines(f.loadFileAsString());
            lines.removeEmptyStrings();
            if (lines.size() == dieAt)
                std::_Exit(3);
        };
    }

    if (! tarnvelle::pluginscan::startChildProcessPluginScan(args.joinIntoString(" ")))
        return 1;
    juce::MessageManager::getInstance()->runDispatchLoop();
    return 0;
}
