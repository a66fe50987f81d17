#pragma once

// File info belongs to the engine (the model reads clip lengths from it);
// kept here for code that includes it from the playback layer.
#include "audioengine/engine/AudioFile.h"
