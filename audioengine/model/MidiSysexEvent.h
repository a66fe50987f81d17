#pragma once

// MidiSysexEvent is declared beside the controller event it mirrors.
#include "audioengine/model/MidiControllerEvent.h"
