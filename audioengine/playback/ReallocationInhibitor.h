#pragma once

// The hold on graph rebuilds is a member class of the transport.
#include "audioengine/playback/TransportControl.h"
