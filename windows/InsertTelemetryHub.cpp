/*
 * Gathers meter, spectrum and stereo readings from plugin inserts on a timer and sends each
 * subscriber the kinds it asked for. Subscriptions to one insert share one analysis: their kinds
 * are merged and set on the plugin, and each tick drains its rings and peak readings once for all
 * of them. Samples go from the ring through a scratch buffer into a history, from which spectra
 * and the stereo picture are computed. Payloads are queued and delivered only after all inserts
 * are done. The timer runs only while a subscription exists.
 */
#include "windows/InsertTelemetryHub.h"

#include "plugins/builtin/TarnvellePlugin.h"

#include <cmath>

namespace
{
// Scales, rounds and then clamps. With scale 10 and limit 2000, -63.27 becomes -633, and anything
// beyond 200 in either direction stays at 2000 or -2000.
juce::var intArray(const float* values, int count, double scale, int limit)
{
    juce::Array<juce::var> list;
    list.ensureStorageAllocated(count);
    for (int i = 0; i < count; ++i)
        list.add(juce::jlimit(-limit, limit, (int) std::lround(values[i] * scale)));
    return list;
}

// Reads everything ready in a ring (up to two regions) into the destinations.
int readRing(juce::AbstractFifo& fifo, const std::vector<float>& a, const std::vector<float>* b, std::vector<float>& outA,
             std::vector<float>* outB)
{
    // Takes at most scratchSamples, the size tick() gives the destinations; any surplus stays in
    // the ring for the next tick.
    const int ready = std::min(fifo.getNumReady(), InsertTelemetryHub::scratchSamples);
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    // When the data wraps round the end there are two regions. In a ring of 8 with 5 samples ready
    // from index 6, the first is 2 samples at 6 and the second 3 samples at 0; copying the second
    // to offset size1 keeps the oldest first.
    fifo.prepareToRead(ready, start1, size1, start2, size2);
    auto copy = [&](int from, int size, int to) {
        std::copy_n(a.data() + from, size, outA.data() + to);
        if (b != nullptr && outB != nullptr)
            std::copy_n(b->data() + from, size, outB->data() + to);
    };
    if (size1 > 0)
        copy(start1, size1, 0);
    if (size2 > 0)
        copy(start2, size2, size1);
    // Called after the copies, because it gives the space back to the writer. Both channels share
    // one fifo, so they stay in step.
    fifo.finishedRead(size1 + size2);
    return size1 + size2;
}
} // namespace

// Each callback may be empty: without a finder no insert has a plugin, without a sender payloads
// are dropped, and without a liveness check no subscription is pruned.
InsertTelemetryHub::InsertTelemetryHub(FindPlugin find, Deliver send, IsSubscriberAlive alive)
    : findPlugin(std::move(find)), deliver(std::move(send)), isSubscriberAlive(std::move(alive))
{
}

InsertTelemetryHub::~InsertTelemetryHub()
{
    stopTimer();
}

// The number only counts up, so an id is not used again by this hub, and one subscriber may hold
// several subscriptions to the same insert.
juce::String InsertTelemetryHub::subscribe(const juce::String& insertId, unsigned kinds, const juce::String& subscriberKey)
{
    const auto id = "telemetry-" + juce::String(nextSubscriptionNumber++);
    subscriptions[id] = Subscription { insertId, subscriberKey, kinds };
    // Must follow the insertion, since the kinds are worked out from the map.
    applyKinds(insertId);
    applyTimerRule();
    return id;
}

void InsertTelemetryHub::unsubscribe(const juce::String& subscriptionId)
{
    const auto found = subscriptions.find(subscriptionId);
    if (found == subscriptions.end())
        return;
    // Copied out because erasing the entry destroys it, while the id is still needed below.
    const auto insertId = found->second.insertId;
    subscriptions.erase(found);
    applyKinds(insertId);
    // The history is shared, so it goes only with the last subscription to the insert.
    if (! hasSubscriptionFor(insertId))
        analyses.erase(insertId);
    applyTimerRule();
}

// Merges with a bitwise or: one subscription to levels and another to spectrum give both bits.
// With no subscription left the result is 0, which turns the plugin's telemetry off.
unsigned InsertTelemetryHub::kindsOfInsert(const juce::String& insertId) const
{
    unsigned kinds = 0;
    for (const auto& [id, subscription] : subscriptions)
        if (subscription.insertId == insertId)
            kinds |= subscription.kinds;
    return kinds;
}

bool InsertTelemetryHub::hasSubscriptionFor(const juce::String& insertId) const
{
    for (const auto& [id, subscription] : subscriptions)
        if (subscription.insertId == insertId)
            return true;
    return false;
}

void InsertTelemetryHub::applyKinds(const juce::String& insertId)
{
    auto* plugin = findPlugin != nullptr ? findPlugin(insertId) : nullptr;
    // Not an error: tick() compares the kinds again and sets them once the plugin can be found.
    if (plugin == nullptr)
        return;
    const auto kinds = kindsOfInsert(insertId);
    if (kinds != plugin->getTelemetryKinds())
        plugin->setTelemetryKinds(kinds);
}

void InsertTelemetryHub::clearSubscriptions()
{
    // The inserts are collected before the map is cleared; afterwards applyKinds finds no
    // subscription for them and sets their kinds to 0.
    juce::StringArray inserts;
    for (const auto& [id, subscription] : subscriptions)
        inserts.addIfNotAlreadyThere(subscription.insertId);
    subscriptions.clear();
    for (const auto& insertId : inserts)
        applyKinds(insertId);
    analyses.clear();
    applyTimerRule();
}

void InsertTelemetryHub::applyTimerRule()
{
    if (subscriptions.empty())
        stopTimer();
    else if (! isTimerRunning())
        startTimer(tickMs);
}

void InsertTelemetryHub::timerCallback()
{
    tick(juce::Time::getMillisecondCounterHiRes());
}

// Converts a linear peak to hundredths of a decibel: 1.0 gives 0 and 0.5 gives -602. Zero,
// negative values and anything at or below -120 dB give the floor of -12000, so the logarithm
// never sees zero.
int InsertTelemetryHub::levelDb100(float peak)
{
    if (peak > 0.0f)
    {
        const double db = 20.0 * std::log10((double) peak);
        if (db > -120.0)
            return (int) std::lround(db * 100.0);
    }
    return -12000;
}

// Room for the longer of the two readers, the 0.3 s stereo window and the transform, plus 4096
// samples. At 48 kHz the window is 14400 samples, so the capacity is at least 18496.
int InsertTelemetryHub::historyCapacity(double sampleRate)
{
    const int window = (int) std::lround(0.3 * sampleRate);
    return std::max(window, tarnvelle::telemetry::fftSizeForRate(sampleRate)) + 4096;
}

// Builds the correlation over the last 0.3 s and a list of points from the samples that arrived
// since the last tick. It fetches the histories itself, so whatever the spectrum code left in the
// shared buffers does not matter.
juce::var InsertTelemetryHub::stereoPicture(InsertAnalysis& analysis, double rate)
{
    const int m = (int) std::lround(0.3 * rate);
    analysis.left.latest(m, latestLeft);
    analysis.right.latest(m, latestRight);
    const int count = (int) latestLeft.size();

    // Stays void when there are fewer than two samples or the signal is too quiet, which a reader
    // can tell apart from a real correlation of 0.
    juce::var correlation;
    if (count >= 2)
    {
        double meanL = 0, meanR = 0, sumL2 = 0, sumR2 = 0;
        for (int i = 0; i < count; ++i)
        {
            meanL += latestLeft[(size_t) i];
            meanR += latestRight[(size_t) i];
            sumL2 += (double) latestLeft[(size_t) i] * latestLeft[(size_t) i];
            sumR2 += (double) latestRight[(size_t) i] * latestRight[(size_t) i];
        }
        meanL /= count;
        meanR /= count;
        // Judged by the louder channel, so a signal on one side only still passes the -60 dB gate
        // and then gets 0 from the zero-variance case below.
        const double rms = std::sqrt(std::max(sumL2, sumR2) / count);
        if (rms > 0.0 && 20.0 * std::log10(rms) >= -60.0)
        {
            double sxy = 0, sxx = 0, syy = 0;
            for (int i = 0; i < count; ++i)
            {
                // Removing the means keeps a constant offset from counting as correlation. Equal
                // channels give 10000 and inverted ones -10000.
                const double l = latestLeft[(size_t) i] - meanL, r = latestRight[(size_t) i] - meanR;
                sxy += l * r;
                sxx += l * l;
                syy += r * r;
            }
            // A channel that does not vary would cause a division by zero, hence the 0.0; the
            // clamp absorbs rounding just beyond 1.
            const double value = (sxx <= 0.0 || syy <= 0.0) ? 0.0 : juce::jlimit(-1.0, 1.0, sxy / std::sqrt(sxx * syy));
            correlation = (int) std::lround(value * 10000.0);
        }
    }

    juce::Array<juce::var> points;
    const int k = std::min(analysis.newOutputSamples, count);
    if (k > 0)
    {
        const int pointCount = std::min(k, 256);
        for (int i = 0; i < pointCount; ++i)
        {
            // Spreads the points evenly over the newest k samples and always ends on the last one.
            // With count 1000 and k 600 there are 256 points: i = 0 gives 400 + 2 - 1 = 401 and i
            // = 255 gives 400 + 600 - 1 = 999. If k is 256 or less, each new sample is used once.
            const int index = count - k + (int) ((long long) k * (i + 1) / pointCount) - 1;
            // Left and right alternate in one flat list, so its length is twice the number of
            // points.
            for (float v : { latestLeft[(size_t) index], latestRight[(size_t) index] })
                points.add(juce::jlimit(-32767, 32767, (int) std::lround(v * 10000.0)));
        }
    }
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty("points1e4", points);
    object->setProperty("correlation1e4", correlation);
    return juce::var(object.release());
}

void InsertTelemetryHub::tick(double nowMs)
{
    // Subscribers whose window has gone.
    juce::StringArray pruned;
    for (auto it = subscriptions.begin(); it != subscriptions.end();)
    {
        if (isSubscriberAlive != nullptr && ! isSubscriberAlive(it->second.subscriberKey))
        {
            pruned.addIfNotAlreadyThere(it->second.insertId);
            it = subscriptions.erase(it);
        }
        else
            ++it;
    }
    // Done after the loop, when the map holds only live subscriptions and the merged kinds come
    // out right.
    for (const auto& insertId : pruned)
    {
        applyKinds(insertId);
        if (! hasSubscriptionFor(insertId))
            analyses.erase(insertId);
    }
    applyTimerRule();

    juce::StringArray inserts;
    for (const auto& [id, subscription] : subscriptions)
        inserts.addIfNotAlreadyThere(subscription.insertId);
    inserts.sort(false);
    scratchLeft.resize(scratchSamples);
    scratchRight.resize(scratchSamples);
    scratchInput.resize(scratchSamples);

    std::vector<std::pair<juce::String, juce::var>> queue;
    float spectrumValues[tarnvelle::telemetry::spectrumBands];
    float spectrumPreValues[tarnvelle::telemetry::spectrumBands];
    for (const auto& insertId : inserts)
    {
        auto* plugin = findPlugin != nullptr ? findPlugin(insertId) : nullptr;
        if (plugin == nullptr)
            continue;
        const auto kinds = kindsOfInsert(insertId);
        // Covers a plugin that was missing when the subscription was made, or was replaced since.
        if (kinds != plugin->getTelemetryKinds())
            plugin->setTelemetryKinds(kinds);
        auto& analysis = analyses[insertId];
        const double rate = plugin->getCurrentSampleRate();
        // Without a sample rate nothing can be analysed, so subscribers to this insert get no
        // payload in this tick.
        if (rate <= 0.0)
            continue;
        // On a new rate the histories start afresh, since samples taken at two rates cannot share
        // one window. The half-hertz tolerance ignores tiny differences.
        if (std::abs(analysis.sampleRate - rate) > 0.5)
        {
            analysis.sampleRate = rate;
            const int capacity = historyCapacity(rate);
            analysis.left.reset(capacity);
            analysis.right.reset(capacity);
            analysis.input.reset(capacity);
            analysis.newOutputSamples = 0;
        }

        auto* rings = plugin->getTelemetryRings();
        // Spectrum and stereo read the same ring, so it is drained once for both.
        if ((kinds & (spectrum | stereo)) != 0 && rings != nullptr)
        {
            const int read = readRing(rings->postFifo, rings->postLeft, &rings->postRight, scratchLeft, &scratchRight);
            analysis.left.push(scratchLeft.data(), read);
            analysis.right.push(scratchRight.data(), read);
            // Capped at the length of the history, because older samples have been overwritten and
            // cannot be drawn.
            analysis.newOutputSamples = (int) std::min<long long>((long long) analysis.left.samples.size(),
                                                                  (long long) analysis.newOutputSamples + read);
        }
        if ((kinds & spectrumPre) != 0 && rings != nullptr)
        {
            const int read = readRing(rings->preFifo, rings->preMono, nullptr, scratchInput, nullptr);
            analysis.input.push(scratchInput.data(), read);
        }

        juce::var gainReductionValue, modules;
        if ((kinds & gainReduction) != 0)
        {
            // Swapping in -1 takes the reading and marks it as used, so one value is not reported
            // twice. A negative result means nothing new; 0 is a real reading and is sent.
            const float reading = plugin->gainReductionReading.exchange(-1.0f);
            if (reading >= 0.0f)
                gainReductionValue = (int) std::lround(reading * 100.0);
            std::vector<tarnvelle::TarnvellePlugin::ModuleGainReduction> moduleReadings;
            plugin->takeModuleGainReduction(moduleReadings);
            if (! moduleReadings.empty())
            {
                juce::Array<juce::var> list;
                for (const auto& module : moduleReadings)
                {
                    auto entry = std::make_unique<juce::DynamicObject>();
                    entry->setProperty("blockId", module.blockId);
                    entry->setProperty("moduleIndex", module.moduleIndex);
                    entry->setProperty("gainReductionDb100", (int) std::lround(module.gainReductionDb * 100.0));
                    list.add(juce::var(entry.release()));
                }
                modules = list;
            }
        }

        juce::var levelsValue, moduleLevels;
        bool transportRunning = false;
        if ((kinds & levels) != 0)
        {
            const float inputPeak = plugin->inputPeakReading.exchange(-1.0f);
            const float outputPeak = plugin->outputPeakReading.exchange(-1.0f);
            const float keyPeak = plugin->keyPeakReading.exchange(-1.0f);
            const bool playing = plugin->levelsWhilePlaying.exchange(false);
            // One peak is enough to send levels. The other, still at -1, is raised to 0 and
            // reported as -12000; the side-chain level is left out instead.
            if (inputPeak >= 0.0f || outputPeak >= 0.0f)
            {
                auto object = std::make_unique<juce::DynamicObject>();
                object->setProperty("inputDb100", levelDb100(std::max(0.0f, inputPeak)));
                object->setProperty("outputDb100", levelDb100(std::max(0.0f, outputPeak)));
                if (keyPeak >= 0.0f)
                    object->setProperty("sidechainDb100", levelDb100(keyPeak));
                levelsValue = juce::var(object.release());
                // The flag counts only together with a fresh peak; otherwise the transport is
                // reported as not running.
                transportRunning = playing;
            }
            std::vector<tarnvelle::TarnvellePlugin::ModuleLevels> moduleReadings;
            plugin->takeModuleLevels(moduleReadings);
            if (! moduleReadings.empty())
            {
                juce::Array<juce::var> list;
                for (const auto& module : moduleReadings)
                {
                    auto entry = std::make_unique<juce::DynamicObject>();
                    entry->setProperty("blockId", module.blockId);
                    entry->setProperty("moduleIndex", module.moduleIndex);
                    entry->setProperty("inputDb100", levelDb100(module.inputPeak));
                    entry->setProperty("outputDb100", levelDb100(module.outputPeak));
                    list.add(juce::var(entry.release()));
                }
                moduleLevels = list;
            }
        }

        const int n = tarnvelle::telemetry::fftSizeForRate(rate);
        juce::var spectrumValue, spectrumPreValue, stereoValue;
        const bool wantsSpectrum = (kinds & spectrum) != 0, wantsSpectrumPre = (kinds & spectrumPre) != 0;
        if (wantsSpectrum)
        {
            analysis.left.latest(n, latestLeft);
            analysis.right.latest(n, latestRight);
            mixed.resize(latestLeft.size());
            // The spectrum is of the average of both channels, so equal signals keep their level
            // and opposite ones cancel.
            for (size_t i = 0; i < mixed.size(); ++i)
                mixed[i] = (latestLeft[i] + latestRight[i]) * 0.5f;
        }
        if (wantsSpectrum && wantsSpectrumPre)
        {
            // Both spectra from one transform; the left history is no longer needed.
            analysis.input.latest(n, latestLeft);
            analysis.analyser.computePair(mixed.data(), (int) mixed.size(), latestLeft.data(), (int) latestLeft.size(), rate,
                                          spectrumValues, spectrumPreValues);
        }
        else if (wantsSpectrum)
            analysis.analyser.compute(mixed.data(), (int) mixed.size(), rate, spectrumValues);
        else if (wantsSpectrumPre)
        {
            // The mix is not needed in this branch, so its buffer holds the input history.
            analysis.input.latest(n, mixed);
            analysis.analyser.compute(mixed.data(), (int) mixed.size(), rate, spectrumPreValues);
        }
        if (wantsSpectrum)
            spectrumValue = intArray(spectrumValues, tarnvelle::telemetry::spectrumBands, 10.0, 2000);
        if (wantsSpectrumPre)
            spectrumPreValue = intArray(spectrumPreValues, tarnvelle::telemetry::spectrumBands, 10.0, 2000);
        if ((kinds & stereo) != 0)
            stereoValue = stereoPicture(analysis, rate);
        // Reset only after stereoPicture has used it, and for every processed insert, so the next
        // tick counts its own samples only.
        analysis.newOutputSamples = 0;

        for (const auto& [id, subscription] : subscriptions)
        {
            if (subscription.insertId != insertId)
                continue;
            // The values were computed for the merged kinds; each payload is filtered by the
            // subscription's own bits.
            const auto own = subscription.kinds;
            auto payload = std::make_unique<juce::DynamicObject>();
            payload->setProperty("subscriptionId", id);
            payload->setProperty("insertId", insertId);
            payload->setProperty("timestamp", (juce::int64) nowMs);
            // Left out when there was no new reading. The spectrum and stereo entries need no such
            // check, since a set bit here means they were computed above.
            if ((own & gainReduction) != 0 && ! gainReductionValue.isVoid())
                payload->setProperty("gainReductionDb100", gainReductionValue);
            if ((own & gainReduction) != 0 && ! modules.isVoid())
                payload->setProperty("modules", modules);
            if ((own & spectrum) != 0)
                payload->setProperty("spectrumDb10", spectrumValue);
            if ((own & spectrumPre) != 0)
                payload->setProperty("spectrumPreDb10", spectrumPreValue);
            if ((own & stereo) != 0)
                payload->setProperty("stereo", stereoValue);
            if ((own & levels) != 0 && ! levelsValue.isVoid())
                payload->setProperty("levels", levelsValue);
            if ((own & levels) != 0 && ! moduleLevels.isVoid())
                payload->setProperty("moduleLevels", moduleLevels);
            // Sent even when no levels arrived, and then false.
            if ((own & levels) != 0)
                payload->setProperty("transportRunning", transportRunning);
            queue.emplace_back(subscription.subscriberKey, juce::var(payload.release()));
        }
    }
    // The queue holds its own copies of the keys, so a receiver that subscribes or unsubscribes
    // during delivery does not disturb a walk over the map.
    if (deliver != nullptr)
        for (const auto& [key, payload] : queue)
            deliver(key, payload);
}
