#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace juce
{
class Component;
}

namespace tarnvelle
{
// What one file dialog is asked to show.
struct FileChooserRequest
{
    juce::String title;
    juce::File start;      // a folder to start in, or a file to propose
    juce::String patterns; // "*.wav;*.aif", empty for every file
    int flags = 0;         // juce::FileBrowserComponent flags
    juce::Component* parent = nullptr;
};

// One open dialog. Destroying it closes the dialog without an answer.
class FileChooserDialog
{
public:
    using Finished = std::function<void(const juce::Array<juce::File>& chosen)>;

    virtual ~FileChooserDialog() = default;
    // Shows the dialog; `finished` runs at most once, on the message thread,
    // with the chosen items (none when dismissed) and never after destruction.
    virtual void open(Finished finished) = 0;
};

// The window's one chooser: opening a dialog closes the one still open. The
// framework's chooser kills its dialog and drops its callback when it is
// destroyed, so the request of a replaced dialog would never learn its end;
// the slot answers it as dismissed before the next dialog opens. Message
// thread only. Destroying the slot closes its dialog and answers nothing.
class FileChooserSlot
{
public:
    using Answer = std::function<void(const juce::Array<juce::File>& chosen)>;
    using DialogFactory = std::function<std::unique_ptr<FileChooserDialog>(const FileChooserRequest&)>;

    FileChooserSlot();
    ~FileChooserSlot();

    void launch(const FileChooserRequest& request, Answer answer);
    // Whether a dialog is showing and its request still waits for the answer.
    bool isOpen() const noexcept { return pendingAnswer != nullptr; }

    // The framework's native dialog (zenity or kdialog from PATH on Linux).
    static std::unique_ptr<FileChooserDialog> createFrameworkDialog(const FileChooserRequest& request);
    // Tests open their own dialogs instead.
    void setDialogFactory(DialogFactory factory) { createDialog = std::move(factory); }

private:
    void close(bool answerAsDismissed);

    DialogFactory createDialog;
    std::unique_ptr<FileChooserDialog> dialog;
    Answer pendingAnswer;
    juce::uint64 generation = 0;

    JUCE_DECLARE_NON_COPYABLE(FileChooserSlot)
};
} // namespace tarnvelle
