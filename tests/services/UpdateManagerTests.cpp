// The update state, the feed check against an HTTPS loopback feed and the
// install with the fake update tool.
#include "services/HttpsFetch.h"
#include "services/UpdateFeed.h"
#include "services/UpdateManager.h"
#include "settings/AppSettings.h"

#include "platform/JsonWriter.h"
#include "tests/services/AccountTestSupport.h"
#include "tests/support/LoopbackHttpsServer.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <openssl/sha.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>

using namespace tarnvelle::test;
using Response = LoopbackHttpsServer::Response;

namespace
{
// The group size 0 keeps JUCE from putting spaces between the bytes, which gives the 40 plain hex
// digits written to the control file.
std::string sha1Hex(const std::string& bytes)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1((const unsigned char*) bytes.data(), bytes.size(), digest);
    return juce::String::toHexString(digest, SHA_DIGEST_LENGTH, 0).toLowerCase().toStdString();
}

Response ok(std::string body)
{
    Response r;
    r.body = std::move(body);
    return r;
}

// release() passes the object to the var, which then keeps it alive by reference count. Without
// notes the key is left out entirely, so most tests also exercise a feed that has no
// notesMarkdown.
std::string feed(const juce::String& version, const juce::String& zsyncUrl, const juce::String& notes = {})
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty("version", version);
    object->setProperty("zsyncUrl", zsyncUrl);
    if (notes.isNotEmpty())
        object->setProperty("notesMarkdown", notes);
    return tarnvelle::JsonWriter::toCompact(juce::var(object.release())).toStdString();
}

struct UpdateFixture : ::testing::Test
{
    FakePrograms fakes;
    TempFolder temp;
    TestCertificate certificate = TestCertificate::create();
    std::mutex routesLock;
    std::map<juce::String, Response> routes; // by path without query
    juce::String lastUserAgent;
    // The handler cuts off the query before the lookup, because the feed request carries version
    // and install id there. The response is copied while the lock is held, so a test may replace
    // the route right afterwards. A path without a route answers 404.
    LoopbackHttpsServer server { certificate, [this](const HttpRequest& request) {
                                    std::lock_guard<std::mutex> guard(routesLock);
                                    lastUserAgent = request.headers.getValue("User-Agent", "");
                                    const auto path = request.path.upToFirstOccurrenceOf("?", false, false);
                                    const auto it = routes.find(path);
                                    if (it == routes.end())
                                    {
                                        Response missing;
                                        missing.status = 404;
                                        return missing;
                                    }
                                    return it->second;
                                } };
    // States in the order they were pushed. pushSizes runs parallel to it and holds the size in
    // bytes of each state as compact JSON.
    juce::Array<juce::var> pushes;
    juce::Array<juce::int64> pushSizes;
    juce::File image = temp / "Tarnvelle_Pro.AppImage";
    std::string oldImage = "old image bytes";
    // 300009 bytes against the 15 of the old image, so a replaced, untouched or cut-off file is
    // easy to tell apart.
    std::string newImage = std::string(300000, 'n') + "new image";
    std::unique_ptr<UpdateManager> manager;

    // The certificate authority, feed address, environment and routes are all in place before the
    // manager is created, so it cannot start out with real settings. The image gets mode 0644,
    // without execute permission, so that the install test can see the bits being added.
    void SetUp() override
    {
        temp.write("ca.pem", "");
        certificate.writeAuthorityFile(temp / "ca.pem");
        tarnvelle::HttpsFetch::setCertificateAuthorityFileForTesting(temp / "ca.pem");
        tarnvelle::update_feed::setFeedBaseForTesting(server.baseUrl() + "/pro/linux");
        image.replaceWithData(oldImage.data(), oldImage.size());
        ::chmod(image.getFullPathName().toRawUTF8(), 0644);
        FakePrograms::setEnv("APPIMAGE", image.getFullPathName());
        FakePrograms::setEnv("APPDIR", fakes.appDir().getFullPathName());
        FakePrograms::setEnv("FAKE_TOOL_CA", (temp / "ca.pem").getFullPathName());
        FakePrograms::setEnv("FAKE_TOOL_IMAGE_URL", server.baseUrl() + "/image");
        serveRelease("1.2.0", newImage, newImage);
        manager = std::make_unique<UpdateManager>([this](const juce::var& state) {
            pushes.add(state);
            pushSizes.add(tarnvelle::JsonWriter::utf8Size(tarnvelle::JsonWriter::toCompact(state)));
        });
    }

    // The manager goes first, while the callback's targets and the overrides still exist. The
    // overrides and environment variables belong to the process, not to the fixture, and would
    // otherwise carry over into the next test.
    void TearDown() override
    {
        manager.reset();
        tarnvelle::update_feed::setFeedBaseForTesting({});
        tarnvelle::HttpsFetch::setCertificateAuthorityFileForTesting({});
        ::unsetenv("APPIMAGE");
        ::unsetenv("APPDIR");
    }

    void route(const juce::String& path, Response response)
    {
        std::lock_guard<std::mutex> guard(routesLock);
        routes[path] = std::move(response);
    }

    // The feed offers the version; the tool downloads `served`, the control
    // file describes `described`.
    void serveRelease(const juce::String& version, const std::string& served, const std::string& described,
                      const juce::String& notes = {})
    {
        // The length and SHA-1 in the control file come from `described`, the bytes sent come from
        // `served`. Passing two different strings is how a test produces a download that must fail
        // verification.
        route("/pro/linux/x86_64/latest.json", ok(feed(version, server.baseUrl() + "/release.zsync", notes)));
        route("/image", ok(served));
        route("/release.zsync", ok("zsync: 0.6.2\nFilename: Tarnvelle_Pro.AppImage\nBlocksize: 2048\nLength: "
                                   + std::to_string(described.size()) + "\nSHA-1: " + sha1Hex(described)
                                   + "\n\n\x01\x02 block sums"));
    }

    // Runs the action, then the message loop until one of the end states is reached, for at most
    // 30 seconds. A timeout is not reported separately: the status at that moment is returned and
    // the caller's comparison fails on it. Clearing pushes first makes pushes[0] the first state
    // that this action caused.
    juce::String statusAfter(std::function<void()> action, std::initializer_list<const char*> ends)
    {
        pushes.clear();
        action();
        runMessageLoopUntil(
            [&] {
                // The status alone is not enough, since it can change while the install is still
                // winding down, and the next step of a test may need a new install to be accepted.
                for (auto* end : ends)
                    if (manager->getStatus() == end && ! manager->isInstallRunning())
                        return true;
                return false;
            },
            30000);
        return manager->getStatus();
    }

    // "idle" is both the usual state before a check and one of its ends, so this wait depends on
    // check() leaving "idle" at once.
    juce::String checkNow() { return statusAfter([this] { manager->check(); }, { "idle", "available", "error", "ready" }); }
    // "available" is not among the ends because it is the state an install normally starts from.
    juce::String installNow() { return statusAfter([this] { manager->updateNow(); }, { "ready", "error" }); }

    // The bytes pass through a JUCE string, which suits the images used here because they are
    // plain ASCII.
    std::string imageBytes() const
    {
        juce::MemoryBlock data;
        image.loadFileAsData(data);
        return data.toString().toStdString();
    }

    // Counts the image itself too, so 1 means that no working copy with "Tarnvelle" in its name
    // was left next to it.
    int filesBesideImage() const { return temp.file().findChildFiles(juce::File::findFiles, false, "*Tarnvelle*").size(); }
};
} // namespace

TEST_F(UpdateFixture, FreshStateAndChoicesWithoutARelease)
{
    const auto state = manager->getState();
    // Comparing the whole text fixes the names, their order and the number format as well as the
    // values. Progress is -1.0 while there is nothing to measure.
    EXPECT_EQ(tarnvelle::JsonWriter::toCompact(state),
              R"({"status":"idle","currentVersion":"1.1.3","availableVersion":"","releaseNotes":"","error":"","progress":-1.0,"installOnNextLaunch":false})");
    // With no release found there is nothing to choose, so the call must not even push a state.
    manager->updateOnNextLaunch();
    EXPECT_TRUE(pushes.isEmpty());

    manager->setError("boom", {});
    EXPECT_TRUE(manager->getDebugData().startsWith("Tarnvelle Pro update debug data\ngeneratedAt="));
    EXPECT_TRUE(manager->getDebugData().endsWith("\nerror=boom"));
    // dismiss() clears the visible error but keeps the details, which the user may still want to
    // copy. The text contains its creation time, so an equal text also speaks for the stored one
    // being returned.
    const auto debug = manager->getDebugData();
    manager->dismiss();
    EXPECT_EQ(manager->getStatus(), "idle");
    EXPECT_EQ(manager->getDebugData(), debug);
}

TEST_F(UpdateFixture, FeedRequestCarriesVersionSystemArchitectureAndInstallId)
{
    ASSERT_EQ(checkNow(), "available");
    const auto target = server.requestTargets()[0];
    // Asked for after the check, so request, accessor and file must all agree on one id.
    const auto id = tarnvelle::installId();
    EXPECT_EQ(target, "/pro/linux/x86_64/latest.json?v=1.1.3&os=linux&arch=x86_64&iid=" + id);
    EXPECT_EQ(lastUserAgent, "Tarnvelle-Pro/1.1.3");
    const auto idFile = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("Tarnvelle Pro/.install-id");
    EXPECT_EQ(idFile.loadFileAsString(), id + "\r\n");
    // At least the start and the result are pushed; the number of states between them is left
    // open.
    ASSERT_GE(pushes.size(), 2);
    EXPECT_EQ(pushes[0]["status"].toString(), "checking");
    EXPECT_EQ(pushes.getLast()["availableVersion"].toString(), "1.2.0");
}

TEST_F(UpdateFixture, CheckOutcomes)
{
    const auto zs = server.baseUrl() + "/release.zsync";
    const juce::String unrecognized = "The Linux update feed returned unrecognized release information.";
    const juce::String unable = "Unable to check the Linux update feed.";
    // arrange prepares the server or the feed address just before the check. parseError is looked
    // at only in rows with an error; empty there means that the transfer failed before anything
    // was parsed.
    struct Row
    {
        std::function<void()> arrange;
        const char* status;
        juce::String error;
        const char* parseError;
    };
    Response redirectToHttp, redirectToHttps, notFound;
    redirectToHttp.status = 302;
    redirectToHttp.headers.set("Location", "http://127.0.0.1:1/latest.json");
    redirectToHttps.status = 302;
    redirectToHttps.headers.set("Location", server.baseUrl() + "/moved.json");
    notFound.status = 404;
    // The inner lambda holds its own copy of the response, since it runs later, from the table.
    const auto feedAt = [this](Response r) { return [this, r] { route("/pro/linux/x86_64/latest.json", r); }; };

    // The running version is 1.1.3, so 1.1.3 and 1.0.9 offer nothing while 1.1.10 does. The
    // oversized body is 1048577 bytes, one above the limit. A redirect is followed when it stays
    // on https and refused when it leads to http, and the last row refuses a feed address that is
    // http from the start.
    const Row rows[] = {
        { feedAt(ok("\n  " + feed("1.2.0", zs))), "available", "", "" },
        { feedAt(ok(feed("1.1.3", zs))), "idle", "", "" },
        { feedAt(ok(feed("1.0.9", zs))), "idle", "", "" },
        { feedAt(ok(feed("1.1.10", zs))), "available", "", "" },
        { feedAt(ok(feed("1.2", zs))), "error", unrecognized, "latest.json version '1.2' is not X.Y.Z" },
        { feedAt(ok(feed("1.2.0", "http://h/x.zsync"))), "error", unrecognized, "latest.json has no https zsyncUrl" },
        { feedAt(ok(R"({"version": 1.2})")), "error", unrecognized, "latest.json has no string version" },
        { feedAt(ok(std::string(1024 * 1024 + 1, ' '))), "error", unrecognized, "latest.json is larger than 1048576 bytes" },
        { feedAt(notFound), "error", unable, "" },
        { feedAt(redirectToHttp), "error", unable, "" },
        { [&, this] { feedAt(redirectToHttps)(); route("/moved.json", ok(feed("1.3.0", zs))); }, "available", "", "" },
        { [this] { tarnvelle::update_feed::setFeedBaseForTesting("http://127.0.0.1:" + juce::String(server.port()) + "/pro/linux"); },
          "error", unable, "" },
    };
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        SCOPED_TRACE(i);
        // A row may point the feed elsewhere, as the last one does, so each round sets the address
        // again before arranging.
        tarnvelle::update_feed::setFeedBaseForTesting(server.baseUrl() + "/pro/linux");
        rows[i].arrange();
        ASSERT_EQ(checkNow(), juce::String(rows[i].status));
        EXPECT_EQ(manager->getState()["error"].toString(), rows[i].error);
        if (rows[i].error.isNotEmpty())
        {
            // The line breaks on both sides make this match a whole line, so an empty parseError
            // has to be present and empty rather than absent.
            EXPECT_TRUE(manager->getDebugData().contains("\nparseError=" + juce::String(rows[i].parseError) + "\n"))
                << manager->getDebugData();
            EXPECT_TRUE(manager->getDebugData().contains("--- backend ---\nbackend=linux-latest-json"));
        }
        manager->dismiss();
    }
}

TEST_F(UpdateFixture, UntrustedCertificateIsRefused)
{
    // This server's certificate is made separately and is not vouched for by the authority file
    // that SetUp() installed.
    LoopbackHttpsServer stranger(TestCertificate::create(), [](const HttpRequest&) { return ok("{}"); });
    tarnvelle::update_feed::setFeedBaseForTesting(stranger.baseUrl() + "/pro/linux");
    EXPECT_EQ(checkNow(), "error");
    EXPECT_EQ(manager->getState()["error"].toString(), "Unable to check the Linux update feed.");
    // The connection has to end during the TLS handshake. A count of 1 would mean that the install
    // id had already been sent to an unknown server.
    EXPECT_EQ(stranger.requestCount(), 0);
}

TEST_F(UpdateFixture, ChoiceForTheNextLaunch)
{
    ASSERT_EQ(checkNow(), "available");
    {
        // Plants the boolean key so that the test can see it disappear when the chosen version is
        // stored. The inner scope closes these settings before the manager writes its own.
        auto settings = tarnvelle::settings::openAppSettings();
        settings->setValue("installUpdateOnLaunch", true);
        settings->save();
    }
    manager->updateOnNextLaunch();
    const auto state = manager->getState();
    EXPECT_EQ(state["status"].toString(), "idle");
    EXPECT_TRUE((bool) state["installOnNextLaunch"]);
    auto settings = tarnvelle::settings::openAppSettings();
    EXPECT_EQ(settings->getValue("installUpdateVersion"), "1.2.0");
    EXPECT_FALSE(settings->containsKey("installUpdateOnLaunch"));

    // Another release at the next check: the stored choice goes, the release is offered.
    serveRelease("1.3.0", newImage, newImage);
    // The stored choice names 1.2.0 and the feed now offers 1.3.0. The consent was for one
    // particular version, so it does not carry over.
    EXPECT_EQ(checkNow(), "available");
    EXPECT_EQ(manager->getInstallOnLaunchVersion(), "");

    // The stored release itself: installed without being offered.
    manager->persistInstallOnLaunch("1.3.0");
    pushes.clear();
    manager->check();
    // Waits here instead of using checkNow(), which would accept "available" as an end. This check
    // has to run on into the install, and only the outcome of that counts.
    runMessageLoopUntil([&] { return manager->getStatus() == "ready" || manager->getStatus() == "error"; }, 30000);
    EXPECT_EQ(manager->getStatus(), "ready") << manager->getDebugData();
    for (const auto& pushed : pushes)
        EXPECT_NE(pushed["status"].toString(), "available");
    // The choice is used up by the install, so the next start does not repeat it.
    EXPECT_EQ(manager->getInstallOnLaunchVersion(), "");
}

TEST_F(UpdateFixture, VerifiedInstallReplacesTheImage)
{
    ASSERT_EQ(checkNow(), "available");
    ASSERT_EQ(installNow(), "ready") << manager->getDebugData();
    EXPECT_EQ(imageBytes(), newImage);
    struct stat info {};
    ::stat(image.getFullPathName().toRawUTF8(), &info);
    // The old image had 0644, so the execute bits come from the install and not from the file it
    // replaced. An AppImage without them could not be started.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // The working copy must be gone, whether it was renamed over the image or deleted.
    EXPECT_EQ(filesBesideImage(), 1);
    ASSERT_GE(pushes.size(), 2);
    EXPECT_EQ(pushes[0]["status"].toString(), "downloading");
    EXPECT_EQ(pushes.getLast()["status"].toString(), "ready");
    EXPECT_EQ((double) pushes.getLast()["progress"], 100.0);
    // Quitting is the page's call, through the normal shutdown.
    EXPECT_FALSE(juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    // The tool worked on a copy, never on the running image.
    ASSERT_EQ(fakes.toolRuns().size(), 1);
    // The rest of the argument text is the file the tool was told to write, which has to be some
    // path other than the image.
    EXPECT_TRUE(fakes.toolRuns()[0].startsWith("-rO "));
    EXPECT_NE(fakes.toolRuns()[0], "-rO " + image.getFullPathName());
}

TEST_F(UpdateFixture, FailedInstallsLeaveTheImageUntouched)
{
    struct Row
    {
        const char* mode;
        std::function<void()> arrange;
        const char* expected;
    };
    // As long as the real image, so a comparison of lengths would pass and only the checksum can
    // tell the difference.
    const std::string wrong = std::string(newImage.size(), 'w');
    // Two bad downloads, one with wrong bytes and one cut to 1000 of 300009, then a tool that
    // fails, one that is killed and one that outlasts a limit of 300 milliseconds. Each has to
    // leave its own trace in the debug data.
    const Row rows[] = {
        { "download", [&, this] { serveRelease("1.2.0", wrong, newImage); }, "verified=0" },
        { "download", [&, this] { serveRelease("1.2.0", newImage.substr(0, 1000), newImage); }, "verified=0" },
        { "exit1", [] {}, "exitCode=1" },
        { "sigkill", [] {}, "verified=0" },
        { "sleep", [this] { manager->setInstallTimeoutForTesting(300); }, "processFinished=0" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.mode);
        // Puts back the good release and the long time limit, both of which an earlier row may
        // have changed.
        serveRelease("1.2.0", newImage, newImage);
        manager->setInstallTimeoutForTesting(600000);
        ASSERT_EQ(checkNow(), "available");
        // Comes after the check, which needs the regular release to reach "available". The install
        // then meets the damaged files.
        row.arrange();
        FakePrograms::setEnv("FAKE_TOOL_MODE", row.mode);
        ASSERT_EQ(installNow(), "error");
        EXPECT_EQ(manager->getState()["error"].toString(), UpdateManager::installErrorText);
        // Matches a complete line, so "exitCode=1" is not satisfied by a code such as 15.
        EXPECT_TRUE(manager->getDebugData().contains("\n" + juce::String(row.expected) + "\n")) << manager->getDebugData();
        EXPECT_EQ(imageBytes(), oldImage);
        EXPECT_EQ(filesBesideImage(), 1);
        manager->dismiss();
    }
    // The tool's output is kept for the user.
    manager->setInstallTimeoutForTesting(600000);
    FakePrograms::setEnv("FAKE_TOOL_MODE", "exit1");
    // There is no new check before this: the release found in the last round is still known after
    // dismiss(), and the install can start from it.
    installNow();
    EXPECT_TRUE(manager->getDebugData().endsWith("--- process output ---\nCould not write the new image"));
}

// A process that writes into a full pipe stops until somebody reads. Reaching "ready" requires the
// manager to take in the output while the tool is still running, not after it has ended.
TEST_F(UpdateFixture, ATalkativeToolDoesNotBlock)
{
    ASSERT_EQ(checkNow(), "available");
    FakePrograms::setEnv("FAKE_TOOL_MODE", "chatty");
    // The debug data contains the tool's output, so the failure message is cut to 2000 characters.
    EXPECT_EQ(installNow(), "ready") << manager->getDebugData().substring(0, 2000);
    EXPECT_EQ(imageBytes(), newImage);
}

TEST_F(UpdateFixture, OneInstallAtATimeAndLongNotesStillPushed)
{
    // 50000 characters are well above the 16384 bytes a pushed state must stay under. getState()
    // still returns the notes in full, while pushed states carry a shortened text that ends in a
    // marker.
    serveRelease("1.2.0", newImage, newImage, juce::String::repeatedString("n", 50000));
    ASSERT_EQ(checkNow(), "available");
    EXPECT_EQ(manager->getState()["releaseNotes"].toString().length(), 50000);
    // Keeps the first install busy long enough for the second updateNow() and the check() to
    // arrive while it runs.
    FakePrograms::setEnv("FAKE_TOOL_MODE", "slow");
    pushes.clear();
    pushSizes.clear();
    manager->updateNow();
    manager->updateNow();
    manager->check(); // ignored while the install runs
    runMessageLoopUntil([&] { return manager->getStatus() == "ready" && ! manager->isInstallRunning(); }, 30000);
    // Gives a wrongly started second install or a late push time to appear before the counts are
    // taken.
    runMessageLoopFor(200);
    EXPECT_EQ(manager->getStatus(), "ready");
    EXPECT_EQ(fakes.toolRuns().size(), 1);
    // The one feed request is from the check at the top. Had the check during the install gone
    // through, there would be a fourth request.
    EXPECT_EQ(server.requestTargets().size(), 1 + 1 + 1); // feed, image, control file
    ASSERT_GE(pushes.size(), 2);
    EXPECT_EQ(pushes[0]["status"].toString(), "downloading");
    EXPECT_EQ(pushes.getLast()["status"].toString(), "ready");
    for (int i = 0; i < pushes.size(); ++i)
    {
        EXPECT_LT(pushSizes[i], 16384);
        EXPECT_TRUE(pushes[i]["releaseNotes"].toString().endsWith("\n[truncated]"));
    }
}

TEST_F(UpdateFixture, ImagesThatCannotBeReplaced)
{
    ASSERT_EQ(checkNow(), "available");
    const auto folderImage = temp / "Folder.AppImage";
    folderImage.createDirectory();
    // Root may write to a file whatever its mode. Where the tests run as root, no write would fail
    // here, so the refusal has to come from looking at the permission bits.
    const auto readOnly = temp.write("ReadOnly.AppImage", "old");
    ::chmod(readOnly.getFullPathName().toRawUTF8(), 0444);

    // A directory, a missing file, a read-only file and a path that is not absolute. None can be
    // replaced in place, and each must be turned down before the tool starts.
    for (const auto& path : { folderImage.getFullPathName(), (temp / "Missing.AppImage").getFullPathName(),
                              readOnly.getFullPathName(), juce::String("relative.AppImage") })
    {
        SCOPED_TRACE(path);
        manager->setAppImagePathForTesting(path);
        ASSERT_EQ(installNow(), "error");
        EXPECT_EQ(manager->getState()["error"].toString(), UpdateManager::installErrorText);
        // The attempt ended before a working copy existed, which the empty list of tool runs below
        // confirms.
        EXPECT_TRUE(manager->getDebugData().contains("\nstaged=0\n"));
        manager->dismiss();
    }
    EXPECT_EQ(readOnly.loadFileAsString(), "old");
    EXPECT_TRUE(folderImage.isDirectory());
    EXPECT_TRUE(fakes.toolRuns().isEmpty());

    manager->setAppImagePathForTesting({});
    // The error is read directly after the call, without running the message loop, so this refusal
    // has to be immediate.
    manager->updateNow();
    EXPECT_EQ(manager->getState()["error"].toString(), "Automatic updates require the AppImage build.");
}

TEST_F(UpdateFixture, TheAutomaticCheckShowsOnlyANewerRelease)
{
    Response notFound;
    notFound.status = 404;
    // debugError doubles as a switch: when it is not empty, the loop looks for it in the debug
    // data and, where the feed is at fault, repeats the check as the user would.
    struct Row
    {
        const char* what;
        std::function<void()> arrange;
        const char* status;         // after the check
        const char* debugError;     // kept for "Copy details"; empty: none
    };
    const Row rows[] = {
        { "newer release", [this] { serveRelease("1.2.0", newImage, newImage); }, "available", "" },
        { "same version", [this] { serveRelease(UpdateManager::currentVersion, newImage, newImage); }, "idle", "" },
        { "feed missing", [&, this] { route("/pro/linux/x86_64/latest.json", notFound); }, "idle", "Unable to check the Linux update feed." },
        { "feed garbled", [this] { route("/pro/linux/x86_64/latest.json", ok("{}")); }, "idle",
          "The Linux update feed returned unrecognized release information." },
        { "not an image", [this] { manager->setAppImagePathForTesting({}); }, "idle", "Automatic updates require the AppImage build." },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        // A fresh manager starts idle and without the details of the previous row. pushes is
        // cleared after the old one is gone, and arrange follows because the last row changes the
        // manager itself.
        manager = std::make_unique<UpdateManager>([this](const juce::var& state) { pushes.add(state); });
        pushes.clear();
        row.arrange();
        manager->automaticCheck();
        // The status cannot serve as the signal here: in the quiet rows it reads "idle" before and
        // after the check.
        ASSERT_TRUE(runMessageLoopUntil([&] { return ! manager->isAutomaticCheckPending(); }, 30000));
        EXPECT_EQ(manager->getStatus(), juce::String(row.status));
        // Empty in all rows, the failing ones included. What went wrong is found in the debug data
        // alone.
        EXPECT_EQ(manager->getState()["error"].toString(), "");
        if (juce::String(row.status) == "available")
            EXPECT_EQ(pushes.getLast()["status"].toString(), "available");
        else
            EXPECT_TRUE(pushes.isEmpty()) << juce::JSON::toString(pushes.getFirst());
        if (*row.debugError != 0)
            EXPECT_TRUE(manager->getDebugData().contains("\nerror=" + juce::String(row.debugError))) << manager->getDebugData();

        // Asked for by the user, the same failure shows.
        if (*row.debugError != 0 && juce::String(row.what) != "not an image")
        {
            // The feed is unchanged since the automatic check, so the difference in outcome comes
            // from who asked.
            EXPECT_EQ(checkNow(), "error");
            EXPECT_EQ(manager->getState()["error"].toString(), juce::String(row.debugError));
        }
        manager->setAppImagePathForTesting(image.getFullPathName());
    }
}

TEST_F(UpdateFixture, AFullFolderLeavesTheImageIntact)
{
    const auto small = temp / "small";
    small.createDirectory();
    // Mounting needs privileges that not every environment grants, so the test is skipped where
    // they are missing. With 4 KiB pages the 40000 bytes of the image take 40960 of the 65536
    // available; the remaining 24576 cannot hold a second copy.
    if (::mount("tmpfs", small.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "a small folder cannot be mounted here";
    // The destructor also runs when an ASSERT leaves the test early, and before the fixture
    // deletes its temporary folder. MNT_DETACH lets go of the mount even if a file in it is still
    // open.
    struct Unmount
    {
        juce::String path;
        ~Unmount() { ::umount2(path.toRawUTF8(), MNT_DETACH); }
    } unmount { small.getFullPathName() };

    const std::string bytes(40000, 'i');
    const auto smallImage = small.getChildFile("Tarnvelle_Pro.AppImage");
    ASSERT_TRUE(smallImage.replaceWithData(bytes.data(), bytes.size()));
    ::chmod(smallImage.getFullPathName().toRawUTF8(), 0755);
    manager->setAppImagePathForTesting(smallImage.getFullPathName());

    ASSERT_EQ(checkNow(), "available");
    ASSERT_EQ(installNow(), "error");
    EXPECT_EQ(manager->getState()["error"].toString(), UpdateManager::installErrorText);
    // Running out of space while copying counts as not staged, so the tool is not started on a
    // partial copy.
    EXPECT_TRUE(manager->getDebugData().contains("\nstaged=0\n")) << manager->getDebugData();
    juce::MemoryBlock kept;
    smallImage.loadFileAsData(kept);
    EXPECT_EQ(kept.toString().toStdString(), bytes);
    // The partial copy has to be removed as well, otherwise it would go on filling the folder and
    // the next attempt would have even less room.
    EXPECT_EQ(small.findChildFiles(juce::File::findFiles, false).size(), 1);
    EXPECT_TRUE(fakes.toolRuns().isEmpty());
}
