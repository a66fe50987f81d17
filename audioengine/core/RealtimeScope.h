#pragma once

namespace audioengine
{
// Marks the current thread as running real-time processing for the lifetime
// of the object. Tests count allocations and locks made while it is active;
// debug builds can assert on it in code that must stay off the audio path.
class RealtimeScope
{
public:
    RealtimeScope();
    ~RealtimeScope();

    RealtimeScope (const RealtimeScope&) = delete;
    RealtimeScope& operator= (const RealtimeScope&) = delete;

    static bool isActive() noexcept;

    // Lets a call into hosted code (which the engine does not control) run
    // outside the scope's accounting.
    struct Exclusion
    {
        Exclusion();
        ~Exclusion();
        Exclusion (const Exclusion&) = delete;
        Exclusion& operator= (const Exclusion&) = delete;

    private:
        int saved;
    };

private:
    int previousDepth;
};
} // namespace audioengine
