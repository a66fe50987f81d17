#pragma once

// Shared between UpdateManager and its check and install jobs; not for other units.
#include "services/UpdateManager.h"

#include <atomic>
#include <memory>

namespace tarnvelle::updates
{
// Shared by UpdateManager and every job and answer: answers look at `alive`
// (on the message thread) before they touch the manager.
struct OwnerCell
{
    UpdateManager* manager = nullptr;
    std::atomic<bool> alive { true };
};

struct Backend
{
    std::shared_ptr<OwnerCell> owner;
    juce::String appImagePath;
    // The zsync control file of the release the last check offered: the
    // install checks the new image against its length and SHA-1.
    juce::String zsyncUrl;
    bool installRunning = false;
    int installTimeoutMs = 600000;
};
} // namespace tarnvelle::updates

struct UpdateManager::Platform
{
    tarnvelle::updates::Backend backend;
};

// The answers of the jobs, on the message thread.
struct UpdateAnswers
{
    struct Check
    {
        juce::String url;
        int httpStatus = 0;
        bool valid = false;
        juce::String version, notesMarkdown, zsyncUrl, error, debugText;
    };
    struct Install
    {
        bool success = false;
        juce::String debugText;
    };

    static void apply(UpdateManager& manager, const Check& answer);
    static void apply(UpdateManager& manager, const Install& answer);
    static tarnvelle::updates::Backend& backendOf(UpdateManager& manager) { return manager.platform->backend; }
    static void setChecking(UpdateManager& manager);
    static void setDownloading(UpdateManager& manager);
};
