/*
 * Paints the splash by hand and keeps it moving. A 16 ms timer asks for repaints, and paint()
 * derives each animation position from the clock, so late or dropped frames do not slow the
 * motion. paint() also changes state: it starts the intro, fills the two icon caches and marks the
 * intro as complete, after which the timer refreshes just the bottom strip. A click on the button
 * travels through the component's onContinue to the window's onContinueInBackground.
 */
#include "app/boot/SplashWindow.h"

#include <tarnvelle_resources.h>

namespace tarnvelle
{
namespace
{
juce::Font styledFont(const juce::String& style, float height, float kerning = 0.0f)
{
    juce::Font font(juce::Font::getDefaultSansSerifFontName(), style, height);
    if (kerning != 0.0f)
        font.setExtraKerningFactor(kerning);
    return font;
}

juce::String withoutTrailingFullStops(const juce::String& text)
{
    // Removes every full stop at the end, so "Scanning..." becomes "Scanning".
    return text.trimCharactersAtEnd(".");
}
} // namespace

//==============================================================================
SplashTextButton::SplashTextButton(const juce::String& text) : juce::Button(text) {}

juce::Font SplashTextButton::buttonFont()
{
    return styledFont("Regular", 12.0f);
}

bool SplashTextButton::keyPressed(const juce::KeyPress& key)
{
    // A refused key returns false and so stays available to other handlers.
    if (! isEnabled() || (getParentComponent() != nullptr && ! getParentComponent()->isEnabled()))
        return false;

    if (key.getKeyCode() == 32 || key.getKeyCode() == 13)
    {
        // The click arrives later through the message queue, not inside this call.
        triggerClick();
        return true;
    }
    return false;
}

void SplashTextButton::paintButton(juce::Graphics& g, bool hovered, bool pressed)
{
    juce::Colour fill, text;
    if (! isEnabled())
    {
        fill = juce::Colour(0x0affffff);
        text = juce::Colour(0x52ffffff);
    }
    else if (pressed)
    {
        fill = juce::Colour(0x3bffffff);
        text = juce::Colour(0xffffffff);
    }
    else if (hovered)
    {
        fill = juce::Colour(0x29ffffff);
        text = juce::Colour(0xebffffff);
    }
    else
    {
        fill = juce::Colour(0x1affffff);
        text = juce::Colour(0xccffffff);
    }

    const auto w = (float) getWidth(), h = (float) getHeight();
    g.setColour(fill);
    g.fillRoundedRectangle(0.5f, 0.5f, w - 1.0f, h - 1.0f, 6.0f);
    g.setColour(text);
    g.setFont(buttonFont());
    g.drawText(getButtonText(), getLocalBounds(), juce::Justification::centred, false);
}

//==============================================================================
SplashComponent::SplashComponent()
{
    continueButton.setMouseCursor(juce::MouseCursor::PointingHandCursor);
    // Added hidden; offerContinue() makes it visible.
    addChildComponent(continueButton);
    animationStart = now();
    setOpaque(false);

    continueButton.onClick = [this] {
        if (! continueButton.isEnabled()
            || (continueButton.getParentComponent() != nullptr && ! continueButton.getParentComponent()->isEnabled()))
            return;
        // Disabled before the callback runs, so a second click already queued is turned away by
        // the check above.
        continueButton.setEnabled(false);
        if (onContinue)
            onContinue();
    };
    startTimer(16);
}

SplashComponent::~SplashComponent()
{
    stopTimer();
}

void SplashComponent::setClockForTests(std::function<double()> newClock)
{
    clock = std::move(newClock);
    // The old start was read from the previous clock, whose zero point may differ.
    animationStart = now();
}

double SplashComponent::now() const
{
    return clock ? clock() : juce::Time::getMillisecondCounterHiRes();
}

juce::Image SplashComponent::iconImage()
{
    return juce::ImageCache::getFromMemory(tarnvelle_resources::icon_png, tarnvelle_resources::icon_pngSize);
}

void SplashComponent::setStatus(const juce::String& text)
{
    // Each held text replaces the one before it, so just the latest is kept.
    if (scanInProgress)
    {
        pendingStatus = text;
        return;
    }
    showStatus(text);
}

void SplashComponent::showStatus(const juce::String& text)
{
    status = withoutTrailingFullStops(text);
    repaint(statusBand());
}

void SplashComponent::offerContinue()
{
    // A repeated offer must not take the keyboard focus again.
    if (continueButton.isVisible())
        return;
    continueButton.setVisible(true);
    if (isShowing())
        continueButton.grabKeyboardFocus();
}

void SplashComponent::resized()
{
    // Rounded up so the label is not cut, with 12 pixels of room on each side. At a height of 360
    // the button spans 292 to 318, ending 6 pixels above the status band.
    const auto textWidth = (int) std::ceil(SplashTextButton::buttonFont().getStringWidthFloat(continueButton.getButtonText()));
    continueButton.setBounds(20, getHeight() - 68, textWidth + 24, 26);
}

void SplashComponent::timerCallback()
{
    // The sweep needs this strip on each tick; the fade of icon and name needs the whole area, but
    // just until the intro is complete.
    repaint(progressStrip());
    if (! introComplete)
        repaint();
}

void SplashComponent::paint(juce::Graphics& g)
{
    const auto w = (float) getWidth(), h = (float) getHeight();
    const auto nowMs = now();
    // The intro is timed from the first paint, not from construction, so a slow start does not
    // swallow the fade.
    if (paintStart == 0)
        paintStart = nowMs;

    // Everything below is clipped to the rounded shape; the corners stay transparent because the
    // component is not opaque.
    juce::Path clip;
    clip.addRoundedRectangle(getLocalBounds().toFloat(), 12.0f);
    g.reduceClipRegion(clip);
    g.fillAll(juce::Colour(0xff0b0b0c));

    // An elliptical glow, 0.7 w by 0.55 h in radius, centred just above the top edge.
    {
        juce::Graphics::ScopedSaveState state(g);
        // The gradient itself is a circle of radius 0.55 h; stretching x about the centre line
        // makes it an ellipse. At 560 by 360 the radius is 198 and the factor 392 / 198, about
        // 1.98.
        g.addTransform(juce::AffineTransform::scale(0.7f * w / (0.55f * h), 1.0f, 0.5f * w, 0.0f));
        g.setGradientFill(juce::ColourGradient(juce::Colour(0x0effffff), 0.5f * w, -0.05f * h,
                                               juce::Colour(0x00ffffff), 0.5f * w, 0.5f * h, true));
        g.fillRect(-w, -w, 3.0f * w, 2.0f * w + h);
    }

    g.setColour(juce::Colour(0x12ffffff));
    g.drawRoundedRectangle(0.5f, 0.5f, w - 1.0f, h - 1.0f, 11.5f, 1.0f);

    // Cubic ease-out over 600 ms: at 300 ms p is 0.5, e is 0.875 and the offset has shrunk from 6
    // pixels to 0.75.
    const auto p = juce::jlimit(0.0, 1.0, (nowMs - paintStart) / 600.0);
    const auto e = 1.0 - std::pow(1.0 - p, 3.0);
    const auto offset = (float) (6.0 * (1.0 - e));
    const bool fading = e < 1.0;

    // One layer lets icon and name fade as a single picture; it must be closed under the same
    // condition below.
    if (fading)
        g.beginTransparencyLayer((float) e);

    if (! scaledIcon.isValid())
        scaledIcon = iconImage().rescaled(96, 96, juce::Graphics::highResamplingQuality);

    // The shadow is a blur of the icon: made once, as every 16 ms repaint of
    // the sweep runs this paint and blurring again took most of the message
    // thread while the page loaded.
    constexpr int margin = 40; // the shadow's radius and offset fit inside
    if (! shadowedIcon.isValid())
    {
        shadowedIcon = juce::Image(juce::Image::ARGB, 96 + 2 * margin, 96 + 2 * margin, true);
        juce::Graphics ig(shadowedIcon);
        ig.addTransform(juce::AffineTransform::translation((float) margin, (float) margin));
        juce::DropShadow(juce::Colour(0xa6000000), 30, { 0, 10 }).drawForImage(ig, scaledIcon);
        ig.setOpacity(1.0f);
        ig.drawImageAt(scaledIcon, 0, 0);
    }

    const auto iconLeft = 0.5f * w - 48.0f;
    const auto iconTop = 0.5f * h - 92.0f + offset;
    g.setOpacity(1.0f);
    // The icon sits margin pixels inside the bitmap, so the bitmap is drawn that much further up
    // and left.
    g.drawImageTransformed(shadowedIcon, juce::AffineTransform::translation(iconLeft - (float) margin, iconTop - (float) margin));

    const auto boldFont = styledFont("Bold", 30.0f, -0.03f);
    const auto lightFont = styledFont("Light", 30.0f, -0.03f);
    const auto firstWidth = boldFont.getStringWidthFloat("Tarnvelle");
    // Both words and the 10 pixel gap are measured together, so the pair is centred as one
    // although the fonts differ.
    const auto totalWidth = firstWidth + 10.0f + lightFont.getStringWidthFloat("Pro");
    const auto nameLeft = (float) juce::roundToInt(0.5f * w - totalWidth / 2.0f);
    const auto baseline = (float) juce::roundToInt(iconTop + 96.0f + 26.0f + boldFont.getAscent());
    g.setFont(boldFont);
    g.setColour(juce::Colour(0xfff5f5f5));
    g.drawSingleLineText("Tarnvelle", (int) nameLeft, (int) baseline);
    g.setFont(lightFont);
    g.setColour(juce::Colour(0x66ffffff));
    g.drawSingleLineText("Pro", juce::roundToInt(nameLeft + firstWidth + 10.0f), (int) baseline);

    if (fading)
        g.endTransparencyLayer();

    // Set after the final frame is drawn, so full repaints do not stop short of full opacity. p is
    // clamped to 1, which makes e exactly 1.
    if (e >= 1.0)
        introComplete = true;

    const auto versionFont = styledFont("Regular", 11.0f);
    const auto t = versionFont.getStringWidthFloat(versionText());
    g.setFont(versionFont);
    g.setColour(juce::Colour(0x47ffffff));
    g.drawText(versionText(), juce::Rectangle<float>(w - 20.0f - t - 2.0f, h - 36.0f, t + 2.0f, 20.0f),
               juce::Justification::centredRight, false);

    g.setFont(juce::Font(12.0f));
    g.setColour(juce::Colour(0x80ffffff));
    // The version's width t is left free: the status ends 14 pixels before the version's box and
    // is shortened with an ellipsis if too long.
    g.drawText(status, juce::Rectangle<float>(20.0f, h - 36.0f, w - 40.0f - t - 16.0f, 20.0f),
               juce::Justification::centredLeft, true);

    g.setColour(juce::Colour(0x0fffffff));
    g.fillRect(0.0f, h - 2.0f, w, 2.0f);

    // One sweep takes 1800 ms, easing in and out. At a width of 560, a phase of 0.25 gives eased
    // 0.125 and x = -35; a phase of 0.5 gives x = 220, the middle. It starts and ends outside the
    // window, so the jump back is not seen.
    const auto phase = std::fmod(nowMs - animationStart, 1800.0) / 1800.0;
    const auto eased = phase < 0.5 ? 2.0 * phase * phase : 1.0 - std::pow(-2.0 * phase + 2.0, 2.0) / 2.0;
    const auto x = (float) ((w + 120.0f) * eased - 120.0f);
    juce::ColourGradient sweep(juce::Colour(0x00ffffff), x, 0.0f, juce::Colour(0x00ffffff), x + 120.0f, 0.0f, false);
    sweep.addColour(0.5, juce::Colour(0xe6ffffff));
    g.setGradientFill(sweep);
    g.fillRect(x, h - 2.0f, 120.0f, 2.0f);
}

//==============================================================================
SplashWindow::SplashWindow()
{
    setOpaque(false);
    content.setVisible(true);
    addAndMakeVisible(content);
    // The window's callback is read at the click, so it can be set after construction.
    content.onContinue = [this] {
        if (onContinueInBackground)
            onContinueInBackground();
    };

    juce::Rectangle<int> area;
    if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        area = display->userArea;
    // On a 1920 by 1080 area at the origin this gives 680, 360. Without a primary display the area
    // is empty and the window is centred on the origin.
    setBounds(area.getX() + area.getWidth() / 2 - width / 2, area.getY() + area.getHeight() / 2 - height / 2, width, height);

    addToDesktop(juce::ComponentPeer::windowIsTemporary | juce::ComponentPeer::windowHasDropShadow);
    setVisible(true);
    toFront(true);
}

SplashWindow::~SplashWindow() = default;

void SplashWindow::resized()
{
    content.setBounds(getLocalBounds());
}
} // namespace tarnvelle
