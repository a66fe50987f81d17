// Process entry: the role is decided before JUCE starts an application, because
// the web-view child must never create one.
#include "app/boot/ProcessRoles.h"
#include "app/boot/SecondLaunch.h"
#include "app/boot/TarnvelleProApplication.h"
#include "platform/ProcessMemory.h"
#include "platform/SingleInstance.h"

static juce::JUCEApplicationBase* createTarnvelleApplication()
{
    return new TarnvelleProApplication();
}

int main(int argc, char* argv[])
{
    if (const auto status = tarnvelle::runHelperRole(argc, argv))
        return *status;

    // A second launch hands its command line to the running instance and ends.
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add(juce::CharPointer_UTF8(argv[i]));
    if (tarnvelle::forwardToRunningInstance(arguments))
        return 0;

    // Freed memory is kept for reuse; the message thread's heap is grown and
    // touched once the window is shown (TarnvelleProApplication::initialise).
    tarnvelle::keepFreedMemoryForReuse();

    juce::JUCEApplicationBase::createInstance = &createTarnvelleApplication;
    const int status = juce::JUCEApplicationBase::main(argc, (const char**) argv);
    tarnvelle::processSingleInstance().reset();
    return status;
}
