#pragma once

#include <functional>
#include <utility>

// Tells its owner when MIDI devices come or go. Until device watching lives
// here the callback is only held, never called.
class MidiDeviceChangeNotifier
{
public:
    explicit MidiDeviceChangeNotifier(std::function<void()> onChange) : changed(std::move(onChange)) {}

private:
    std::function<void()> changed;
};
