#pragma once

#include <functional>

namespace tarnvelle
{
// SIGTERM and SIGHUP become an ordinary quit request on the message thread,
// so a terminated application shuts down the way a closed one does.
// The handler only sets a flag; a message-thread timer acts on it. When
// diagnostics installed their termination handler, that handler writes its
// record and then makes this request (the first signal only).
void installTerminationQuit(std::function<void()> onTerminationRequested);
void removeTerminationQuit();
} // namespace tarnvelle
