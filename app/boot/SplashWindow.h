#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tarnvelle
{
// The splash's one button: painted by the program, pressed by click, space or return.
class SplashTextButton : public juce::Button
{
public:
    explicit SplashTextButton(const juce::String& text);

    bool keyPressed(const juce::KeyPress& key) override;
    void paintButton(juce::Graphics& g, bool hovered, bool pressed) override;

    static juce::Font buttonFont();
};

// The painted content of the splash: icon and name fading in, the version,
// the status line and an endless sweep along the bottom edge.
class SplashComponent : public juce::Component,
                        private juce::Timer
{
public:
    SplashComponent();
    ~SplashComponent() override;

    std::function<void()> onContinue;
    SplashTextButton continueButton { "Continue in the background" };
    juce::String status { "Starting audio engine..." };
    bool scanInProgress = false;
    juce::String pendingStatus;
    juce::Image scaledIcon;
    juce::Image shadowedIcon; // the icon over its shadow, made at the first paint
    double animationStart = 0;
    double paintStart = 0;
    bool introComplete = false;

    // Held back while a scan runs on the splash (kept in pendingStatus).
    void setStatus(const juce::String& text);

    // Always shown, even while a scan runs.
    void showStatus(const juce::String& text);

    // Makes the continue button visible (once) and focuses it when showing.
    void offerContinue();

    void paint(juce::Graphics& g) override;
    void resized() override;

    // The status band and the progress strip, for repaints and tests.
    juce::Rectangle<int> statusBand() const { return { 0, getHeight() - 36, getWidth(), 20 }; }
    juce::Rectangle<int> progressStrip() const { return { 0, getHeight() - 2, getWidth(), 2 }; }

    // Test seam: the high-resolution clock in milliseconds.
    void setClockForTests(std::function<double()> clock);

    static juce::Image iconImage();
    static juce::String versionText() { return "1.1.3"; }

private:
    void timerCallback() override;
    double now() const;

    std::function<double()> clock;
};

// The borderless, drop-shadowed, temporary window that holds the content.
class SplashWindow : public juce::Component
{
public:
    SplashWindow();
    ~SplashWindow() override;

    std::function<void()> onContinueInBackground;
    SplashComponent content;

    void resized() override;

    static constexpr int width = 560, height = 360;
};
} // namespace tarnvelle
