// The on-screen keyboard reaches the engine session through the insert
// manager, which the keyboard's instruments live under.
#include "engine/EngineManager.h"
#include "plugins/inserts/InsertManager.h"

void InsertManager::virtualMidiNoteOn(int note, int velocity) { engineManager.virtualMidiNoteOn(note, velocity); }

void InsertManager::virtualMidiNoteOff(int note) { engineManager.virtualMidiNoteOff(note); }

void InsertManager::virtualMidiAllNotesOff() { engineManager.virtualMidiAllNotesOff(); }
