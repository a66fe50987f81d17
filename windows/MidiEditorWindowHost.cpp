/*
 * Owns the MIDI editor window and its tool windows, one per tool name, and passes calls on to
 * them. Opening fits a rectangle to the displays, builds the window from the host's factories,
 * wires its callbacks and starts it transparent until a reveal call. Closing moves the pointer out
 * of its member before the deferred deletion, so the host forgets a window at once even though it
 * dies later. Tools depend on the editor: opening or closing the editor closes them first, and
 * none opens without it.
 */
#include "windows/MidiEditorWindowHost.h"

#include "bridge/MidiWindowGates.h"
#include "windows/MidiEditorWindow.h"
#include "windows/TarnvelleWindowChrome.h"

namespace tarnvelle::midieditorwindow
{
namespace
{
// The minimums serve twice, for the first rectangle and as the window's resize limits.
constexpr int editorWidth = 960, editorHeight = 600, editorMinimumWidth = 640, editorMinimumHeight = 400;

// Keeps the top-left corner inside the area; a window larger than the area
// keeps the area's left and top edges.
juce::Rectangle<int> clampInto(juce::Rectangle<int> bounds, juce::Rectangle<int> area)
{
    int x = bounds.getX(), y = bounds.getY();
    // The inner jmax keeps the limit from falling left of the area. With an area from 0 to 1920, a
    // 960-wide window at 1500 moves to 960; for a 2400-wide one the limit would be -480, so it
    // becomes 0.
    x = x < area.getX() ? area.getX() : juce::jmin(x, juce::jmax(area.getX(), area.getRight() - bounds.getWidth()));
    y = y < area.getY() ? area.getY() : juce::jmin(y, juce::jmax(area.getY(), area.getBottom() - bounds.getHeight()));
    return bounds.withPosition(x, y);
}

// A component placed inside another window returns that window's peer. Native drags and front
// order would then act on the wrong window.
bool isOwnPeerComponent(juce::Component& window)
{
    auto* peer = window.getPeer();
    return peer != nullptr && &peer->getComponent() == &window;
}

juce::Array<juce::Rectangle<int>> userAreas(int& primaryIndex)
{
    juce::Array<juce::Rectangle<int>> areas;
    primaryIndex = -1;
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    for (const auto& display : displays.displays)
    {
        // Taken before the area is added, so it is the index that area is about to get. It stays
        // -1 when no display is marked as main.
        if (display.isMain && primaryIndex < 0)
            primaryIndex = areas.size();
        areas.add(display.userArea);
    }
    return areas;
}

// Falls back to the primary display. With no result at all, toolBounds() uses the tool's own size
// as the area.
std::optional<juce::Rectangle<int>> areaHolding(juce::Rectangle<int> bounds)
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    if (displays.displays.isEmpty())
        return std::nullopt;
    if (auto* display = displays.getDisplayForRect(bounds))
        return display->userArea;
    if (auto* primary = displays.getPrimaryDisplay())
        return primary->userArea;
    return std::nullopt;
}

void beginMove(MidiEditorWindow* window)
{
    // Callers pass the result of a lookup, so null is normal here and means there is nothing to
    // move.
    if (window != nullptr && ! window->closing && isOwnPeerComponent(*window))
        TarnvelleWindowChrome::beginMacWindowDrag(*window);
}

void beginEdgeResize(MidiEditorWindow* window, const juce::String& edge)
{
    if (window != nullptr && ! window->closing && window->isResizable())
        TarnvelleWindowChrome::beginWindowResize(*window, edge);
}

// Gone without hiding or notifying: the host itself is going.
void deleteAtOnce(std::unique_ptr<MidiEditorWindow> window)
{
    if (window == nullptr)
        return;
    // Must come first: the callbacks it drops capture the host that is being destroyed.
    window->prepareForClose();
    TarnvelleWindowChrome::prepareWindowForTeardown(*window);
    window.reset();
}
} // namespace

// An unknown name gives null, which openToolWindow() ignores. The specs are static, so the pointer
// stays valid after the call.
const MidiEditorWindowHostImpl::ToolSpec* MidiEditorWindowHostImpl::toolSpec(const juce::String& tool)
{
    static const ToolSpec eventOperations { "Event Operations", 610, 470, 460, 340 };
    static const ToolSpec eventList { "MIDI Event List", 520, 520, 420, 280 };
    static const ToolSpec notationTrackSettings { "Notation Display Track Settings", 340, 346, 320, 330 };
    if (tool == "eventOperations")
        return &eventOperations;
    if (tool == "eventList")
        return &eventList;
    if (tool == "notationTrackSettings")
        return &notationTrackSettings;
    return nullptr;
}

MidiEditorWindowHostImpl::MidiEditorWindowHostImpl() = default;

// No later message turn can be relied on here, so windows are deleted directly, tools before the
// editor that is their owner window.
MidiEditorWindowHostImpl::~MidiEditorWindowHostImpl()
{
    for (auto& entry : toolWindows)
        deleteAtOnce(std::move(entry.second));
    toolWindows.clear();
    deleteAtOnce(std::move(editorWindow));
    // Windows handed to deleteSoon() whose queued call has not run yet. Deleting them here turns
    // the SafePointers in those calls null, and the calls then do nothing.
    for (auto& pending : pendingDeletes)
        if (auto* component = pending.getComponent())
        {
            TarnvelleWindowChrome::prepareWindowForTeardown(*component);
            delete component;
        }
}

// Chooses a display area, then fits size and position to it. The primary display serves when
// nothing is remembered, or when the remembered rectangle touches no display, as after a monitor
// was unplugged. The minimum size wins over the area, so on a very small display the window may be
// larger than the area.
juce::Rectangle<int> MidiEditorWindowHostImpl::editorBounds(std::optional<juce::Rectangle<int>> requested,
                                                            const juce::Array<juce::Rectangle<int>>& areas, int primaryIndex)
{
    std::optional<juce::Rectangle<int>> area;
    if (juce::isPositiveAndBelow(primaryIndex, areas.size()))
        area = areas[primaryIndex];
    else if (! areas.isEmpty())
        area = areas.getFirst();

    if (! requested.has_value())
    {
        // Without displays, the default size at the origin stands in for the area.
        const auto within = area.value_or(juce::Rectangle<int>(0, 0, editorWidth, editorHeight));
        const int width = juce::jmax(editorMinimumWidth, juce::jmin(editorWidth, within.getWidth()));
        const int height = juce::jmax(editorMinimumHeight, juce::jmin(editorHeight, within.getHeight()));
        // Centred by the default size even when the area makes the window smaller.
        const juce::Rectangle<int> bounds(within.getX() + (within.getWidth() - editorWidth) / 2,
                                          within.getY() + (within.getHeight() - editorHeight) / 2, width, height);
        // An area of 1920 by 1040 at the origin gives 960 by 600 at (480, 220). An area of 800 by
        // 500 gives that same size, and the start (-80, -50) is clamped to (0, 0).
        return clampInto(bounds, within);
    }

    // The display the remembered rectangle overlaps most; the earlier one on a tie.
    int bestOverlap = 0;
    for (const auto& candidate : areas)
    {
        const auto overlap = candidate.getIntersection(*requested);
        const int size = overlap.getWidth() * overlap.getHeight();
        // Starting from 0 with a strict comparison, a display without overlap cannot replace the
        // primary one.
        if (size > bestOverlap)
        {
            bestOverlap = size;
            area = candidate;
        }
    }
    const auto within = area.value_or(juce::Rectangle<int>(0, 0, editorWidth, editorHeight));
    const int width = juce::jmax(editorMinimumWidth, juce::jmin(requested->getWidth(), within.getWidth()));
    const int height = juce::jmax(editorMinimumHeight, juce::jmin(requested->getHeight(), within.getHeight()));
    // On a single 1920 by 1040 area, a remembered 1200 by 700 at (1500, 100) keeps its size and
    // moves left to (720, 100).
    return clampInto({ requested->getX(), requested->getY(), width, height }, within);
}

// Tries three places in turn: under the editor's toolbar, beside the editor, and at the bottom of
// the area. `cascade` shifts each further tool by one step so that they do not cover each other
// exactly; a negative value counts as 0.
juce::Rectangle<int> MidiEditorWindowHostImpl::toolBounds(const ToolSpec& spec, juce::Rectangle<int> editor,
                                                          std::optional<juce::Rectangle<int>> area, int cascade)
{
    const auto within = area.value_or(juce::Rectangle<int>(0, 0, spec.width, spec.height));
    const int width = juce::jmin(spec.width, within.getWidth());
    const int height = juce::jmin(spec.height, within.getHeight());
    const int step = toolCascadeStep * juce::jmax(0, cascade);
    // A tool over the editor's toolbar would put its close button where the
    // editor's buttons are, and a click meant for one would land on the other.
    const int controlsBottom = editor.getY() + juce::jmin(editorControlsHeight, editor.getHeight());

    // Below the toolbar, across the editor's middle.
    const juce::Rectangle<int> below(editor.getCentreX() - width / 2 + step, controlsBottom + step, width, height);
    // Only the bottom edge is tested. clampInto() can still correct a sideways overhang, and it
    // will not push the tool up over the toolbar, because the height is known to fit.
    if (below.getBottom() <= within.getBottom())
        return clampInto(below, within);

    // No room below it on the screen: beside the editor, right or else left.
    const int besideY = editor.getY() + step;
    // With an editor from x 480 to 1440 on a 1920-wide area, a 340-wide tool ends at 1780 and fits
    // on the right. A 520-wide one would end at 1960, or start at -40 on the left, so it goes to
    // the last case.
    if (editor.getRight() + width <= within.getRight())
        return clampInto({ editor.getRight(), besideY, width, height }, within);
    if (editor.getX() - width >= within.getX())
        return clampInto({ editor.getX() - width, besideY, width, height }, within);

    // A screen too small for either: as low as it can stand, so it covers as
    // little of the toolbar as it must.
    return clampInto({ below.getX(), within.getBottom() - height, width, height }, within);
}

void MidiEditorWindowHostImpl::openWindow(const juce::String& trackId, const juce::String& title,
                                          std::optional<juce::Rectangle<int>> bounds, bool)
{
    // The old windows go even when missing factories mean that no new editor can be built.
    closeAllToolWindows();
    if (editorWindow != nullptr)
        deleteSoon(std::move(editorWindow));
    if (editorOptionsFactory == nullptr || editorUrlFactory == nullptr)
        return;
    try
    {
        int primaryIndex = -1;
        const auto areas = userAreas(primaryIndex);
        const auto rectangle = editorBounds(bounds, areas, primaryIndex);
        const auto layer = keepOnTop ? FloatingPluginWindow::Layer::floating : FloatingPluginWindow::Layer::normal;
        auto created = std::make_unique<MidiEditorWindow>(title, editorUrlFactory(trackId), editorOptionsFactory, rectangle, owner,
                                                          juce::Point<int>(editorMinimumWidth, editorMinimumHeight), true,
                                                          "midi_editor_window", layer);
        const juce::Component::SafePointer<MidiEditorWindow> safe(created.get());
        // A window replaced by a later openWindow() must not close its successor, so the callback
        // acts only while its own window is still the current editor.
        created->onCloseRequested = [this, safe] {
            if (safe == nullptr || editorWindow.get() != safe.getComponent())
                return;
            auto* self = this; // the closing window drops this callback
            self->deleteSoon(std::move(self->editorWindow));
            // Called only for closes the window asked for, including the one after repeated web
            // process deaths. closeWindow() and a replacement stay silent.
            if (self->onEditorWindowClosed != nullptr)
                self->onEditorWindowClosed();
        };
        created->onBoundsChanged = [this, safe](juce::Rectangle<int> moved) {
            if (safe == nullptr || editorWindow.get() != safe.getComponent())
                return;
            // The overlays' coverage follows the window to its new place.
            editorWindow->refreshInAppOverlayLayer();
            if (onEditorBoundsChanged != nullptr)
                onEditorBoundsChanged(moved);
        };
        editorWindow = std::move(created);
        editorWindow->layer = layer;
        editorWindow->setInAppOverlays(overlays);
        editorWindow->raiseAboveInAppOverlays();
        // Last, because it loads the page and makes the window visible; callbacks, layer and
        // overlays have to be in place by then.
        editorWindow->start();
    }
    catch (...)
    {
        // If the exception came before the window reached the member, `created` has already freed
        // it. After that point a partly set up editor is left here and has to go.
        if (editorWindow != nullptr)
            deleteSoon(std::move(editorWindow));
    }
}

void MidiEditorWindowHostImpl::retargetWindow(const juce::String& trackId, const juce::String& title, bool focus)
{
    if (editorWindow == nullptr)
        return;
    if (focus)
        editorWindow->raiseAboveInAppOverlays();
    const auto url = editorUrlFactory != nullptr ? editorUrlFactory(trackId) : juce::String();
    if (editorWindow->closing)
        return;
    if (title != editorWindow->getName())
        editorWindow->setName(title);
    // Not reloaded: the page learns its new track from the router; a later reload uses the new address.
    if (url.isNotEmpty())
        editorWindow->pageUrl = url;
    // An editor still waiting for its first reveal stays transparent; revealWindow() shows it.
    if (editorWindow->revealed && focus)
        editorWindow->reveal(true);
}

void MidiEditorWindowHostImpl::closeWindow()
{
    closeAllToolWindows();
    if (editorWindow != nullptr)
        deleteSoon(std::move(editorWindow));
}

void MidiEditorWindowHostImpl::emitToWindow(const juce::String& event, const juce::var& data)
{
    // Events sent while no editor is open are dropped, not kept for the next one.
    if (editorWindow != nullptr)
        editorWindow->emitEvent(event, data);
}

void MidiEditorWindowHostImpl::revealWindow(bool focus)
{
    if (editorWindow != nullptr)
        editorWindow->reveal(focus);
}

void MidiEditorWindowHostImpl::beginDrag()
{
    beginMove(editorWindow.get());
}

void MidiEditorWindowHostImpl::beginResize(const juce::String& edge)
{
    beginEdgeResize(editorWindow.get(), edge);
}

void MidiEditorWindowHostImpl::setKeepOnTop(bool keep)
{
    // Stored even without an editor, since openWindow() reads it for the next one.
    keepOnTop = keep;
    if (editorWindow == nullptr)
        return;
    const auto wanted = keep ? FloatingPluginWindow::Layer::floating : FloatingPluginWindow::Layer::normal;
    if (editorWindow->layer == wanted)
        return;
    editorWindow->layer = wanted;
    // The saved front state described the order in the old layer, so it is discarded with the
    // change.
    editorWindow->frontStateSaved = false;
    editorWindow->wasInFrontOfOwner = false;
    editorWindow->applyFloatingLayer();
    if (wanted == FloatingPluginWindow::Layer::floating && ! editorWindow->belowOwner && editorWindow->isVisible()
        && editorWindow->getPeer() != nullptr)
        TarnvelleWindowChrome::orderFrontWithoutActivating(*editorWindow, owner.getComponent());
}

// Remembers whether a normal-layer editor stood in front of the main window when a dialog opened
// there, and restores that order when the dialog closes. A repeated call with the same state goes
// no further than the withdrawal.
void MidiEditorWindowHostImpl::setOwnerModalOpen(bool open)
{
    auto* window = editorWindow.get();
    if (window != nullptr)
        window->setWithdrawnForOwnerModal(open); // kept on top (floating), it would hide the question
    if (window == nullptr || open == window->ownerModalOpen)
        return;
    const bool normal = window->layer == FloatingPluginWindow::Layer::normal;
    if (open)
    {
        const bool inFront = normal && isOwnPeerComponent(*window) && window->isVisible()
                             && TarnvelleWindowChrome::isWindowInFrontOf(*window, owner.getComponent());
        // A state saved earlier is kept, so a new reading does not overwrite it.
        if (! window->frontStateSaved)
            window->wasInFrontOfOwner = inFront;
        window->frontStateSaved = true;
        window->ownerModalOpen = true;
        return;
    }
    window->ownerModalOpen = false;
    if (! normal || window->belowOwner)
        return;
    // Happens when setKeepOnTop() changed the layer while the dialog was open and discarded the
    // state. There is no known order to restore.
    if (! window->frontStateSaved)
    {
        window->wasInFrontOfOwner = false;
        return;
    }
    // The dialog the main window raised over the editor is gone: back in front if it stood there.
    const bool wasInFront = window->wasInFrontOfOwner;
    // Cleared before the window is ordered, so the next dialog takes a fresh reading.
    window->frontStateSaved = window->wasInFrontOfOwner = false;
    if (wasInFront && window->isVisible() && isOwnPeerComponent(*window))
        TarnvelleWindowChrome::orderWindowInFrontOf(*window, owner.getComponent());
}

// Tools count as well, so activation passing from the editor to one of its tools still gives true.
bool MidiEditorWindowHostImpl::isWindowActive() const
{
    if (editorWindow != nullptr && editorWindow->isShowing() && editorWindow->isActiveWindow())
        return true;
    for (const auto& entry : toolWindows)
        if (auto* window = entry.second.get(); window != nullptr && window->isShowing() && ! window->isMinimised() && window->isActiveWindow())
            return true;
    return false;
}

MidiEditorWindow* MidiEditorWindowHostImpl::toolWindowFor(const juce::String& tool) const
{
    const auto found = toolWindows.find(tool);
    return found != toolWindows.end() ? found->second.get() : nullptr;
}

MidiEditorWindow* MidiEditorWindowHostImpl::getToolWindow(const juce::String& tool) const
{
    return toolWindowFor(tool);
}

// One window per tool name. A second request brings a revealed window forward and leaves one still
// loading alone; in neither case does the open window take on the new `trackId`.
void MidiEditorWindowHostImpl::openToolWindow(const juce::String& tool, const juce::String& trackId)
{
    if (auto* open = toolWindowFor(tool))
    {
        if (open->revealed)
            open->reveal(true);
        return;
    }
    const auto* spec = toolSpec(tool);
    if (spec == nullptr || editorWindow == nullptr || toolOptionsFactory == nullptr || toolUrlFactory == nullptr)
        return;
    try
    {
        const auto editor = editorWindow->getScreenBounds();
        // The number of open tools is the cascade: the first gets no shift, the second one step.
        const auto rectangle = toolBounds(*spec, editor, areaHolding(editor), (int) toolWindows.size());
        const auto sourceKey = toolBridgeSourcePrefix() + tool;
        // Adapts the two-argument factory to the one the window expects. Key and factory are
        // captured by copy, so the lambda does not refer to the host.
        auto options = [factory = toolOptionsFactory, sourceKey](juce::Component::SafePointer<juce::Component> window) {
            return factory(sourceKey, window);
        };
        auto created = std::make_unique<MidiEditorWindow>(
            spec->title, toolUrlFactory(tool, trackId), options, rectangle,
            juce::Component::SafePointer<juce::Component>(editorWindow.get()),
            juce::Point<int>(spec->minimumWidth, spec->minimumHeight), true, "midi_editor_window", FloatingPluginWindow::Layer::attached);
        const juce::Component::SafePointer<MidiEditorWindow> safe(created.get());
        created->onCloseRequested = [this, safe, tool] {
            // Looked up again at call time: the tool may have been closed, or reopened as a new
            // window under the same name, which only the comparison with `safe` reveals.
            const auto found = toolWindows.find(tool);
            if (safe == nullptr || found == toolWindows.end() || found->second.get() != safe.getComponent())
                return;
            auto* self = this; // the closing window drops this callback
            auto closing = std::move(found->second);
            // Erased before onToolWindowClosed runs, so a handler that opens the same tool again
            // finds no old entry.
            self->toolWindows.erase(found);
            self->deleteSoon(std::move(closing));
            // `tool` belongs to this callback's captures. It is still valid after deleteSoon() has
            // dropped the window's callback because closeButtonPressed() runs a copy.
            if (self->onToolWindowClosed != nullptr)
                self->onToolWindowClosed(tool);
        };
        // For a new tool this inserts an empty entry, which is filled just below, before the
        // window starts.
        auto& slot = toolWindows[tool];
        if (slot != nullptr)
            deleteSoon(std::move(slot));
        slot = std::move(created);
        slot->start();
    }
    catch (...)
    {
        // Without this a failed start would leave an entry behind, and toolWindowFor() would
        // report the tool as open.
        if (const auto found = toolWindows.find(tool); found != toolWindows.end())
        {
            auto failed = std::move(found->second);
            toolWindows.erase(found);
            deleteSoon(std::move(failed));
        }
    }
}

// Does not call onToolWindowClosed, which is kept for closes the window itself asked for. A tool
// that is not open is ignored.
void MidiEditorWindowHostImpl::closeToolWindow(const juce::String& tool)
{
    const auto found = toolWindows.find(tool);
    if (found == toolWindows.end())
        return;
    auto closing = std::move(found->second);
    toolWindows.erase(found);
    deleteSoon(std::move(closing));
}

void MidiEditorWindowHostImpl::emitToToolWindow(const juce::String& tool, const juce::String& event, const juce::var& data)
{
    if (auto* window = toolWindowFor(tool))
        window->emitEvent(event, data);
}

void MidiEditorWindowHostImpl::revealToolWindow(const juce::String& tool)
{
    // Tools take focus on every reveal, while for the editor the caller chooses.
    if (auto* window = toolWindowFor(tool))
        window->reveal(true);
}

void MidiEditorWindowHostImpl::beginToolWindowDrag(const juce::String& tool)
{
    beginMove(toolWindowFor(tool));
}

void MidiEditorWindowHostImpl::beginToolWindowResize(const juce::String& tool, const juce::String& edge)
{
    beginEdgeResize(toolWindowFor(tool), edge);
}

void MidiEditorWindowHostImpl::setInAppOverlays(const juce::Array<InAppOverlay>& list)
{
    // Kept for an editor opened later, which receives the list in openWindow(). Tool windows are
    // not given it.
    overlays = list;
    if (editorWindow != nullptr)
        editorWindow->setInAppOverlays(overlays);
}

void MidiEditorWindowHostImpl::closeAllToolWindows()
{
    // Moved to a local first, so code that runs during the closes finds an empty map, not one
    // being walked. The clear() is needed because a moved-from map has no guaranteed content.
    auto closing = std::move(toolWindows);
    toolWindows.clear();
    for (auto& entry : closing)
        deleteSoon(std::move(entry.second));
}

// The host's deferred closes all pass through here, so pendingDeletes knows every window that the
// destructor may still have to delete.
void MidiEditorWindowHostImpl::deleteSoon(std::unique_ptr<MidiEditorWindow> closing)
{
    MidiEditorWindow::deleteSoon(std::move(closing), pendingDeletes);
}
} // namespace tarnvelle::midieditorwindow
