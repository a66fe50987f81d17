#include "platform/FileChooserSlot.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace tarnvelle
{
namespace
{
// The framework's chooser. Its answer is posted rather than given from
// inside the chooser's own callback, so whoever it reaches may replace this
// dialog (and so destroy the chooser) without pulling it from under itself.
class FrameworkFileChooserDialog : public FileChooserDialog
{
public:
    explicit FrameworkFileChooserDialog(const FileChooserRequest& r) : request(r) {}

    ~FrameworkFileChooserDialog() override
    {
        *alive = false;
        chooser.reset(); // kills a dialog still showing
    }

    void open(Finished finished) override
    {
        chooser = std::make_unique<juce::FileChooser>(request.title, request.start, request.patterns, true, false,
                                                      request.parent);
        // To start zenity in the start folder the framework makes that folder
        // the working folder of the whole process; the child has it once it
        // runs, so the process gets its own back.
        const auto workingFolder = juce::File::getCurrentWorkingDirectory();
        chooser->launchAsync(request.flags, [alive = alive, finished = std::move(finished)](const juce::FileChooser& c) {
            const auto chosen = c.getResults();
            juce::MessageManager::callAsync([alive, finished, chosen] {
                if (*alive)
                    finished(chosen);
            });
        });
        workingFolder.setAsCurrentWorkingDirectory();
    }

private:
    FileChooserRequest request;
    std::unique_ptr<juce::FileChooser> chooser;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};
} // namespace

FileChooserSlot::FileChooserSlot() : createDialog(&FileChooserSlot::createFrameworkDialog) {}

FileChooserSlot::~FileChooserSlot()
{
    close(false);
}

std::unique_ptr<FileChooserDialog> FileChooserSlot::createFrameworkDialog(const FileChooserRequest& request)
{
    return std::make_unique<FrameworkFileChooserDialog>(request);
}

void FileChooserSlot::launch(const FileChooserRequest& request, Answer answer)
{
    close(true);

    auto next = createDialog != nullptr ? createDialog(request) : nullptr;
    if (next == nullptr)
    {
        if (answer != nullptr)
            answer({}); // no dialog can be shown: as if dismissed
        return;
    }

    const auto id = ++generation;
    dialog = std::move(next);
    pendingAnswer = std::move(answer);
    dialog->open([this, id](const juce::Array<juce::File>& chosen) {
        if (id != generation || pendingAnswer == nullptr)
            return;
        auto answerNow = std::move(pendingAnswer);
        pendingAnswer = nullptr;
        // The finished dialog stays in the slot until the next one replaces it:
        // it may be the caller right now.
        answerNow(chosen);
    });
}

void FileChooserSlot::close(bool answerAsDismissed)
{
    ++generation;
    auto answer = std::move(pendingAnswer);
    pendingAnswer = nullptr;
    dialog.reset();
    if (answerAsDismissed && answer != nullptr)
        answer({});
}
} // namespace tarnvelle
