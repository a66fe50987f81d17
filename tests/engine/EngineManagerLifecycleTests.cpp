#include "engine/EngineManager.h"
#include <gtest/gtest.h>
TEST(EngineManagerLifecycle, Placeholder) { EngineManager m; m.createNewEdit(); EXPECT_NE(m.getEdit(), nullptr); }
