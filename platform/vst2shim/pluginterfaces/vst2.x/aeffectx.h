// Both VST2 header names lead to the same FST declarations; see aeffect.h.
#include "aeffect.h"
