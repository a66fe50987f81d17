// The harness itself: isolation and the loopback server are what every later
// test relies on, so a fault here would hide faults everywhere.
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

using namespace tarnvelle::test;

TEST(TestEnvironment, HomeAndTempAreIsolatedWithNullAlsaDevice)
{
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    EXPECT_EQ(home.getFullPathName().toStdString(), isolatedHome());
    // ALSA reads .asoundrc from the home folder, so a null device there keeps the tests off real
    // sound hardware.
    EXPECT_TRUE(home.getChildFile(".asoundrc").loadFileAsString().contains("type null"));
    // Home and temp must sit under one common parent, so that what a test writes to either stays
    // in that tree.
    EXPECT_TRUE(juce::File::getSpecialLocation(juce::File::tempDirectory).isAChildOf(home.getParentDirectory()));
}

TEST(MessageLoop, RunsPostedCallbacksUntilDone)
{
    bool ran = false;
    juce::MessageManager::callAsync([&] { ran = true; });
    // callAsync only queues the callback; it runs while this call pumps messages, for at most 30
    // seconds.
    EXPECT_TRUE(runMessageLoopUntil([&] { return ran; }, 30000));
    // A condition that never holds must end in false at the 20 ms limit instead of hanging the
    // run.
    EXPECT_FALSE(runMessageLoopUntil([] { return false; }, 20));
}

TEST(LoopbackHttpServer, AnswersAGetWithItsHandlersBody)
{
    LoopbackHttpServer server([](const HttpRequest& r, juce::StreamingSocket& c) {
        LoopbackHttpServer::writeResponse(c, 200, "text/plain", "got " + r.path);
    });

    juce::URL url(server.baseUrl() + "/hello?x=1");
    int status = 0;
    auto stream = url.createInputStream(juce::URL::InputStreamOptions(juce::URL::ParameterHandling::inAddress)
                                            .withConnectionTimeoutMs(5000)
                                            .withStatusCode(&status));
    ASSERT_NE(stream, nullptr);
    // The handler's path still carries the query string, as "?x=1" comes back with it.
    EXPECT_EQ(stream->readEntireStreamAsString(), "got /hello?x=1");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(server.requestCount(), 1);
}

TEST(TempFolder, WritesNestedFilesAndRemovesThemAfterwards)
{
    // A File is just a path, so this copy can still be checked after the folder's destructor has
    // run.
    juce::File kept;
    {
        TempFolder folder;
        kept = folder.write("a/b/c.txt", "x");
        EXPECT_TRUE(kept.existsAsFile());
    }
    EXPECT_FALSE(kept.exists());
}
