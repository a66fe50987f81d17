/*
 * Settles, before the application runs, whether this launch hands over its command line or becomes
 * the instance. The arguments are first made into one string, and a plug-in scan leaves before any
 * claim is made. A primary keeps its claim in processSingleInstance().
 */
#include "app/boot/SecondLaunch.h"

#include "app/boot/CommandLineArguments.h"
#include "platform/SingleInstance.h"

#include <juce_events/juce_events.h>

namespace tarnvelle
{
juce::String commandLineForForwarding(const juce::StringArray& arguments, const juce::File& workingFolder)
{
    juce::StringArray parts;
    for (auto argument : arguments)
    {
        // Launched in /music, an existing "a b.wav" becomes "/music/a b.wav" and is then quoted;
        // options and names of nothing that exists stay unchanged.
        if (argument.isNotEmpty() && ! argument.startsWith("-") && workingFolder.getChildFile(argument).exists())
            argument = workingFolder.getChildFile(argument).getFullPathName();
        if (argument.containsChar(' ') && ! argument.isQuotedString())
            argument = argument.quoted('"');
        parts.add(argument);
    }
    return parts.joinIntoString(" ");
}

bool forwardToRunningInstance(const juce::StringArray& arguments)
{
    const auto commandLine = commandLineForForwarding(arguments, juce::File::getCurrentWorkingDirectory());
    if (isPluginScanCommandLine(commandLine))
        return false;

    auto instance = std::make_unique<SingleInstance>();
    const auto role = instance->claimOrForward(commandLine, [](const juce::String& forwarded) {
        // The application is looked up when the message runs, since none may exist when it is
        // posted.
        juce::MessageManager::callAsync([forwarded] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->anotherInstanceStarted(forwarded);
        });
    });

    switch (role)
    {
        case SingleInstance::Role::forwarded:
            return true;
        case SingleInstance::Role::primary:
            processSingleInstance() = std::move(instance);
            return false;
        // Without a usable claim the program starts normally and nothing is stored.
        case SingleInstance::Role::unavailable:
            break;
    }
    return false;
}
} // namespace tarnvelle
