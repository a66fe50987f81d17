// Process entry: the role is decided before JUCE starts an application, because
// the web-view child must never create one.
#include "app/TarnvelleProApplication.h"

#include <cstring>

static juce::JUCEApplicationBase* createTarnvelleApplication()
{
    return new TarnvelleProApplication();
}

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--juce-gtkwebkitfork-child") == 0)
        return 0; // the web-view host child is added with the web-view layer

    juce::JUCEApplicationBase::createInstance = &createTarnvelleApplication;
    return juce::JUCEApplicationBase::main(argc, (const char**) argv);
}
