// The name and code of the test plug-in a library was linked as. Both are
// plain constants, safe to call from static initialisers.
#pragma once

const char* tarnvelleTestPluginName();
int tarnvelleTestPluginCode();
