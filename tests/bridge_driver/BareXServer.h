#pragma once

namespace bridgedriver
{
// Creates the window-manager atoms JUCE 7 expects on an X server where no
// window manager ever ran, and keeps a connection open so the server does not
// reset. Answers the connection (a Display*), or nullptr without a display.
void* prepareBareXServer();
void releaseBareXServer(void* display);
} // namespace bridgedriver
