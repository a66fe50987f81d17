// Compiled once per plug-in with its name and code (see TarnvelleTestPlugins.cmake).
#include "PluginIdentity.h"

const char* tarnvelleTestPluginName()
{
    return TARNVELLE_TEST_PLUGIN_NAME;
}

int tarnvelleTestPluginCode()
{
    return TARNVELLE_TEST_PLUGIN_CODE;
}
