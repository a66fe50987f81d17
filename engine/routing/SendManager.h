#pragma once

#include <juce_core/juce_core.h>

class EngineManager;

namespace audioengine
{
class AudioTrack;
class AuxSendPlugin;
class Plugin;
class Track;
} // namespace audioengine

// The aux sends of tracks into other tracks (buses or any track). A send is
// an aux send plug-in on its source paired by bus number with an aux return
// on its destination; every setting of the send lives on the send plug-in's
// state, so the edit alone is the list of sends and nothing is kept here.
// Send and track ids are the page's ids. Message thread only.
class SendManager
{
public:
    explicit SendManager(EngineManager& engine) : engineManager(engine) {}

    // Answers the send JSON, a feedback refusal, or void when a track is missing
    // or the engine made no plug-in.
    juce::var createSend(const juce::String& sourceTrackId, const juce::String& destinationTrackId, int slotIndex,
                         double levelDb, bool preFader, double pan, bool followMainPan, const juce::String& sendId,
                         const juce::var& channelPans);
    bool deleteSend(const juce::String& sendId);
    void deleteSendsToTrack(const juce::String& trackId);

    // Each answers the send JSON, or void for an unknown send.
    juce::var setSendLevel(const juce::String& sendId, double levelDb);
    juce::var setSendBypass(const juce::String& sendId, bool bypassed);
    juce::var setSendPreFader(const juce::String& sendId, bool preFader);
    juce::var moveSend(const juce::String& sendId, int slotIndex);
    juce::var transferSend(const juce::String& sendId, const juce::String& newSourceTrackId, int slotIndex);

    juce::var getAllSends();
    audioengine::AuxSendPlugin* findSendById(const juce::String& sendId);

    // The pan matrix of each send.
    juce::var setSendPan(const juce::String& sendId, int channelIndex, double pan);
    juce::var setSendChannelPans(const juce::String& sendId, const juce::var& pans);
    juce::var setFollowMainPan(const juce::String& sendId, bool follow);
    void reapplyAllPanMatrices();
    void onSourceTrackPanChanged(const juce::String& trackId);

    juce::Array<double> effectivePansFor(audioengine::AuxSendPlugin& send, audioengine::AudioTrack& source) const;
    void applyPanMatrix(audioengine::AuxSendPlugin& send, audioengine::AudioTrack& source) const;

    juce::String getSendAppId(audioengine::AuxSendPlugin& send) const;
    juce::var serializeSend(audioengine::AuxSendPlugin& send, audioengine::AudioTrack& source) const;
    int sendChainPositionFor(audioengine::AudioTrack& track, bool preFader) const;

    // The framework's reading of a pans text: "0.5," is 0.5 and 0.
    static juce::Array<double> parsePans(const juce::String& text);
    static juce::String pansToText(const juce::Array<double>& pans);

private:
    EngineManager& engineManager;

    audioengine::AudioTrack* ownerOf(audioengine::AuxSendPlugin& send) const;
    int allocateBusNumber() const;
    void keepReturnsAheadOfInserts(audioengine::AudioTrack& destination) const;
    audioengine::AuxSendPlugin* insertSendPlugin(audioengine::AudioTrack& source, int bus, bool preFader);
    juce::var jsonOf(audioengine::AuxSendPlugin* send);
    static void removeSend(audioengine::AuxSendPlugin& send);
};
