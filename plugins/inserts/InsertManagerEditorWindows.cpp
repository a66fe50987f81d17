// The insert manager's editor windows: opening and raising them, attaching a
// native editor under the crash guard, the page's commands, closing, and the
// change watch that notices edits made inside native editors.
#include "plugins/inserts/InsertManager.h"

#include "audioengine/model/Edit.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "engine/EngineManager.h"
#include "plugins/builtin/UnavailableInsertPlugin.h"
#include "plugins/inserts/ExternalParameterGestureRelay.h"
#include "plugins/inserts/PluginCatalog.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "plugins/scan/LibraryChecks.h"
#include "platform/X11ErrorLog.h"
#include "windows/PluginWindowContent.h"
#include "windows/TarnvelleWindowChrome.h"

#include <set>

namespace
{
// A null plug-in gives false, since a dynamic_cast of null is null.
bool isExternal(audioengine::Plugin* plugin)
{
    return dynamic_cast<audioengine::ExternalPlugin*>(plugin) != nullptr;
}

// Disarms the crash guard for an insert on every way out but success.
struct DisarmUnlessDismissed
{
    // Not owned: the guard has to outlive this object, which lives on the stack of a single
    // attach.
    PluginEditorCrashGuard* guard;
    juce::String insertId;
    bool dismissed = false;
    ~DisarmUnlessDismissed()
    {
        // Also runs when an exception leaves the scope, so an editor that never opened can't stay
        // armed and be blamed later.
        if (! dismissed && guard != nullptr)
            guard->disarm(insertId);
    }
};
} // namespace

// Null when the insert has no window; callers use this to tell a stale callback or command from a
// live one.
InsertManager::PluginEditorWindow* InsertManager::getEditorWindow(const juce::String& insertId) const
{
    const auto found = editorWindows.find(insertId);
    return found != editorWindows.end() ? found->second.get() : nullptr;
}

// Opens the insert's window, or brings up the one it already has; an insert never gets a second.
// For an external plug-in it shows the page first, and the native editor follows through the
// attach timer. False means that no window was opened.
bool InsertManager::openInsertEditor(const juce::String& insertId)
{
    auto* plugin = findPluginById(insertId);
    // A placeholder has no plug-in whose editor could open.
    if (plugin == nullptr || dynamic_cast<tarnvelle::UnavailableInsertPlugin*>(plugin) != nullptr)
        return false;

    if (auto* window = getEditorWindow(insertId))
    {
        window->raiseAboveInAppOverlays();
        if (! window->isVisible())
            window->setVisible(true);
        window->applyFloatingLayer();
        // A window meant to lie below its owner is made visible but not brought to the front.
        if (! window->belowOwner)
            TarnvelleWindowChrome::orderFrontWithoutActivating(*window, window->owner.getComponent());
        return true;
    }
    // Without both factories the page inside the window can't be made.
    if (pluginWindowOptionsFactory == nullptr || pluginWindowUrlFactory == nullptr)
        return false;

    try
    {
        // The window's callbacks hold a weak reference, so one that fires after the manager has
        // gone does nothing.
        juce::WeakReference<InsertManager> weak(this);
        auto onClose = [weak, insertId](PluginEditorWindow& closing) {
            // The address is compared as well as the id: by the time an old window reports its
            // closing, the insert may have a new one, which must stay open.
            if (weak != nullptr && weak->getEditorWindow(insertId) == &closing)
                weak->closeEditorWindow(insertId);
        };
        auto onAttach = [weak, insertId] {
            if (weak != nullptr)
                weak->tryAttachExternalEditor(insertId);
        };
        // The window's title is the name the plug-in is listed under, not a VST2 plug-in's file name.
        auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin);
        const auto title = external != nullptr ? tarnvelle::catalog::displayNameOf(external->getPluginDescription()) : plugin->getName();
        auto window = std::make_unique<PluginEditorWindow>(title, insertId, external != nullptr, pluginWindowOptionsFactory,
                                                           pluginWindowUrlFactory, pluginWindowOwner, onClose, onAttach);
        // Asked a second time now that the window is built. If the insert has got an entry in the
        // meantime, that one stays and the new window is dropped.
        if (editorWindows.count(insertId) > 0)
            return false;
        auto* opened = window.get();
        std::set<int> slotsTaken;
        for (const auto& [id, other] : editorWindows)
            if (other != nullptr)
                slotsTaken.insert(other->cascadeSlot);
        // Takes the first slot no other window holds. Starting at 0 with 0, 1 and 3 taken, it
        // stops at 2. The new window is not in the map yet, so it doesn't count against itself.
        while (slotsTaken.count(opened->cascadeSlot) > 0)
            ++opened->cascadeSlot;
        // Stored before the page loads, because the attach callback and the page's commands look
        // the window up by its insert id.
        editorWindows[insertId] = std::move(window);

        // Sizes are remembered by plug-in type, not by insert, so a second insert of the same type
        // opens at the size the first one last had.
        if (! opened->hasNativeChrome)
            if (const auto size = builtinWindowSizes.find(plugin->getPluginType()); size != builtinWindowSizes.end())
                opened->openAtSize(size->second.getWidth(), size->second.getHeight());
        opened->setInAppOverlays(inAppOverlays);
        opened->raiseAboveInAppOverlays();
        opened->loadPage();
        opened->emitState(opened->hasNativeChrome ? "loading" : "ready", {});
        // The timer calls tryAttachExternalEditor again and again, which lets a plug-in that is
        // still loading get its editor later.
        if (opened->hasNativeChrome)
            opened->startAttachTimer();
        opened->setVisible(true); // an external plug-in's stays transparent until its reveal
        // A window opened while the owner shows a modal has to be withdrawn like those that were
        // already open.
        opened->setWithdrawnForOwnerModal(ownerModalOpen);
        opened->revealSurfaceIfReady();
        return true;
    }
    catch (...)
    {
        // Works whether the exception came before or after the window was stored, since closing an
        // insert without a window is harmless.
        closeEditorWindow(insertId);
        return false;
    }
}

// Makes the plug-in's editor and puts it into the open window. The window's timer may call this
// many times, so it returns early when the editor is there, when the processor isn't ready yet, or
// when the editor is blocked. The plug-in's own code can change anything while it runs; what was
// looked up before is therefore checked again afterwards.
void InsertManager::tryAttachExternalEditor(const juce::String& insertId)
{
    if (insertId.isNotEmpty())
    {
        // An editor can change the plug-in's state without the program taking part. The saved
        // reference is dropped and the insert marked dirty under one lock, so no other holder of
        // the lock sees one without the other.
        std::lock_guard<std::mutex> guard(externalStateLock);
        externalStateDirtyIds.insert(insertId);
        externalStateRefs.erase(insertId);
    }
    auto* found = getEditorWindow(insertId);
    if (found == nullptr || (found->getContent() != nullptr && found->getContent()->nativeEditor != nullptr))
        return;
    // The plug-in's editor code may cause the window to be closed; this pointer then turns null
    // instead of dangling.
    juce::Component::SafePointer<PluginEditorWindow> window(found);

    // This reference keeps the plug-in alive to the end of the attach, even if it is removed from
    // the track meanwhile.
    audioengine::Plugin::Ptr plugin(findPluginById(insertId));
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin.get());
    if (external == nullptr)
    {
        window->emitError("The plugin was removed before its editor loaded.");
        return;
    }
    // The name the plug-in is listed under (a VST2 plug-in's own name is often its file's).
    const auto name = tarnvelle::catalog::displayNameOf(external->getPluginDescription());
    auto* processor = external->getAudioPluginInstance();
    if (processor == nullptr)
    {
        if (external->isInitialisingAsync())
            return; // the window's timer asks again
        const auto loadError = external->getLoadError();
        window->emitError(loadError.isNotEmpty() ? loadError : juce::String("The plugin editor could not be initialized."));
        return;
    }
    const auto key = external->getPluginDescription().createIdentifierString();

    // An editor built on GTK 2 would load a second GTK beside the web views'
    // GTK 3, which ends the program: the generic parameter page opens instead.
    // No code of the plug-in's editor runs, so nothing is armed or blocked.
    const bool genericOnly = editorNeedsGtk2(external->getPluginDescription().fileOrIdentifier);
    const auto genericReason = name + "'s own editor is built on GTK 2, which cannot run inside Tarnvelle Pro; its parameters are shown instead.";

    // A listed editor is not started unless the user has approved this window. The generic page is
    // exempt, because it runs none of the plug-in's editor code.
    if (! genericOnly && editorCrashGuard != nullptr && editorCrashGuard->isListed(key) && ! window->openAnywayApproved)
    {
        // The blocked flag makes this happen once; further calls fall through to the return
        // without sending the state again.
        if (window->hasNativeChrome && window->getContent()->nativeEditor == nullptr && ! window->editorBlocked)
        {
            window->editorBlocked = true;
            window->stopAttachTimer();
            window->emitState("editorCrashed", name);
            window->revealSurfaceIfReady();
        }
        return;
    }

    // Armed before the first call into the editor, since a crash in that call leaves no later
    // chance to record it.
    if (! genericOnly && editorCrashGuard != nullptr && insertId.isNotEmpty() && key.isNotEmpty())
        editorCrashGuard->arm(insertId, key, name.isNotEmpty() ? name : key, juce::Time::getMillisecondCounterHiRes());
    // Created after arming and before the plug-in's code runs, so it covers the ways out from here
    // on.
    DisarmUnlessDismissed disarm { editorCrashGuard.get(), insertId };

    // Has to be matched by endExternalEditorCall at the bottom. There is no return in between, and
    // one added later would have to end the call too.
    beginExternalEditorCall();
    // Compared after the editor is made, to notice that another edit has been loaded in the
    // meantime.
    const int generation = engineManager.editGeneration;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    try
    {
        // Only when no editor is active: a second editor of one processor is never made.
        if (processor->getActiveEditor() == nullptr)
        {
            if (! genericOnly)
                editor.reset(processor->createEditorIfNeeded());
            // Serves both the GTK 2 case and a plug-in that returned no editor of its own.
            if (editor == nullptr)
                editor = std::make_unique<juce::GenericAudioProcessorEditor>(*processor);
        }
    }
    catch (...)
    {
        // An exception is treated like a missing editor and reported below.
        editor.reset();
    }

    auto fail = [&](const juce::String& message) {
        if (window != nullptr)
            window->emitError(message);
    };
    bool attached = false;
    if (editor == nullptr)
    {
        fail("The plugin editor could not be opened.");
    }
    else if (findPluginById(insertId) != plugin.get() || ! isExternal(plugin.get()) || external->getAudioPluginInstance() != processor
             || engineManager.editGeneration != generation)
    {
        // The plug-in was removed or replaced, its processor was swapped, or another edit was
        // loaded. The new editor belongs to the old processor, so it must not be attached.
        fail("The plugin changed while its editor was opening.");
    }
    else if (window != nullptr)
    {
        juce::String error;
        // The editor goes in by reference: if the window doesn't take it, it is still owned here
        // and is deleted below.
        if (window->attachNativeEditor(editor, error))
            attached = true;
        else
            fail(error.isNotEmpty() ? error : juce::String("The plugin editor could not be attached."));
    }

    if (attached)
    {
        // The guard stays armed after a successful attach, so a crash shortly after opening still
        // counts against this editor. The tick scheduled next lets the guard look at the time that
        // has passed.
        disarm.dismissed = true;
        scheduleEditorCrashGuardTick();
        if (genericOnly && window != nullptr)
        {
            writeLog("[InsertManager] " + genericReason);
            window->emitState("ready", genericReason);
        }

        if (auto* current = external->getAudioPluginInstance())
        {
            auto probe = std::make_shared<EditorStateProbe>(plugin, current);
            current->addListener(probe.get());
            // The map shares ownership of the listener, which lets closeEditorWindow keep it alive
            // a little longer than its entry.
            editorStateProbes[insertId] = probe;
        }
        // The state right after opening is the baseline; later readings are judged against it, so
        // opening the editor is not itself taken for an edit.
        const auto reading = readPluginState(insertId);
        auto& entry = editorChangeWatch.editors[insertId];
        entry = { reading.stateHash, reading.valid, -1e300 };
        // closeEditorWindow takes the presence of this relay as the sign that a native editor was
        // open.
        attachGestureRelay(insertId);
    }
    // An editor that nobody took goes before the call ends.
    editor.reset();
    // The plug-in's editor may have put an X error handler of its own in place.
    tarnvelle::X11ErrorLog::reassert();
    endExternalEditorCall();
}

// Carries out a command sent by a window's page, where source is the insert id of that window.
// True means the command was recognised, even if the window's condition left nothing to do; false
// means an unknown command, a window that is gone, or a request for another insert.
bool InsertManager::handlePluginWindowCommand(const juce::String& source, const juce::String& method, const juce::var& params)
{
    const auto requested = params.getProperty("insertId", {});
    const auto requestedId = requested.isString() ? requested.toString() : juce::String();
    // A page may command its own window and no other. An insertId that is missing or not a string
    // is taken as meaning the source.
    if (source.isEmpty() || (requestedId.isNotEmpty() && requestedId != source))
        return false;
    auto* window = getEditorWindow(source);
    if (window == nullptr)
        return false;

    if (method == "pluginWindow.close")
    {
        // Closing deletes the window and with it the page whose command is being handled, so it
        // waits until this call has returned. By then the window may be gone or replaced, and both
        // are checked.
        juce::MessageManager::callAsync([weak = juce::WeakReference<InsertManager>(this),
                                         safe = juce::Component::SafePointer<PluginEditorWindow>(window), id = source] {
            if (weak != nullptr && safe != nullptr && weak->getEditorWindow(id) == safe.getComponent())
                weak->closeEditorWindow(id);
        });
        return true;
    }
    if (method == "pluginWindow.beginDrag")
    {
        TarnvelleWindowChrome::beginMacWindowDrag(*window);
        return true;
    }
    if (method == "pluginWindow.beginResize")
    {
        const auto direction = params.getProperty("direction", {});
        if (window->hasNativeChrome && window->isResizable() && window->resizeAllowed && direction.isString())
            TarnvelleWindowChrome::beginWindowResize(*window, direction.toString());
        return true;
    }
    if (method == "pluginWindow.ready")
    {
        // Turns a page's number into a usable int. Anything that is not a finite number gives 0,
        // and the limit is applied before the cast because converting an out-of-range double is
        // undefined: 1e9 becomes 100000, and 0.6 becomes 0.
        auto dimension = [&params](const char* name) {
            const auto value = params.getProperty(name, {});
            if (! (value.isInt() || value.isInt64() || value.isDouble()))
                return 0;
            const double number = (double) value;
            return std::isfinite(number) ? (int) juce::jlimit(-100000.0, 100000.0, number) : 0;
        };
        const int w = dimension("contentWidth"), h = dimension("contentHeight");
        if (w <= 0 || h <= 0)
        {
            // The state may have been sent before the page could listen, so the last one is sent
            // again now that the page has reported.
            window->emitState(window->lastStatus, window->lastMessage);
            window->markWebSurfaceReady();
        }
        else if (window->editorBlocked)
        {
            if (window->hasNativeChrome)
                window->fitContentSizeIntoWorkArea(w, h, 180, false);
        }
        else
        {
            window->emitState(window->lastStatus, window->lastMessage);
            if (! window->hasNativeChrome)
            {
                // The size is remembered after fitting, so the next window of this type opens at
                // what the work area allowed and not at what the page asked for.
                window->fitContentSizeIntoWorkArea(w, h, 240, true);
                if (auto* plugin = findPluginById(source))
                    builtinWindowSizes[plugin->getPluginType()] = window->getLocalBounds();
            }
            // A native editor's page asks for more than its strip while it
            // shows the plug-in's parameter list over the editor, and for the
            // strip alone when the list closes: a shown window has nothing
            // more to reveal, and an editor that failed is not tried again.
            else if (h > PluginEditorWindow::chromeHeight || window->getContent()->isPageCoveringEditor())
            {
                // A height of exactly chromeHeight means the strip alone and brings the editor
                // back; one pixel more puts the page over it.
                if (h > PluginEditorWindow::chromeHeight)
                    window->showPageOverEditor(w, h);
                else
                    window->showEditorBelowStrip();
                // The window is already on screen, so the reveal step below is left out.
                if (window->surfaceReady)
                    return true;
            }
            window->markWebSurfaceReady();
        }
        return true;
    }
    if (method == "pluginWindow.presentReady")
    {
        if (window->hasNativeChrome)
        {
            // The flag is set first, because revealSurfaceIfReady decides from the window's flags
            // whether it can be shown.
            window->presentReady = true;
            window->revealSurfaceIfReady();
        }
        return true;
    }
    if (method == "pluginWindow.openAnyway")
    {
        // Honoured just while the blocked message stands and no editor is attached; a late or
        // repeated click has no effect.
        if (window->hasNativeChrome && window->getContent()->nativeEditor == nullptr && window->editorBlocked)
            window->approveOpenAnyway();
        return true;
    }
    return false;
}

// Takes apart what tryAttachExternalEditor and openInsertEditor set up: a last look at the state,
// then the probe, the relay, the guard and finally the window. Each part is looked up by itself,
// so an insert that has some of them or none can be closed too.
void InsertManager::closeEditorWindow(const juce::String& insertId)
{
    if (auto entry = editorChangeWatch.editors.find(insertId); entry != editorChangeWatch.editors.end())
    {
        const double now = juce::Time::getMillisecondCounterHiRes();
        // While a call into an editor is still running, the plug-in is not asked for its state; a
        // default reading stands in.
        const auto reading = externalEditorCallDepth == 0 ? readPluginState(insertId) : tarnvelle::PluginEditorChangeWatch::Reading {};
        // The entry is erased next, so the change is kept in pendingNativeChange for the next poll
        // to report.
        if (entry->second.valid && reading.valid && editorChangeWatch.judge(insertId, entry->second, reading, now, "close"))
            pendingNativeChange = true;
        editorChangeWatch.editors.erase(insertId);
    }
    if (auto probe = editorStateProbes.find(insertId); probe != editorStateProbes.end())
    {
        // The copy keeps the probe alive after its map entry is gone; the delayed callback below
        // holds it for another two seconds.
        auto held = probe->second;
        editorStateProbes.erase(probe);
        if (held != nullptr)
        {
            held->detach();
            // The plug-in may still be calling it from its own thread for a moment.
            juce::Timer::callAfterDelay(2000, [held] {});
        }
    }
    // What was changed in the plug-in's own editor since the last save is in no
    // state file yet: the next save writes one, though no window is open then.
    if (getGestureRelay(insertId) != nullptr)
        markDirty(insertId);
    // Comes after the question above whether a relay exists; detached earlier, the insert would
    // not be marked dirty.
    detachGestureRelay(insertId);
    if (editorCrashGuard != nullptr)
        editorCrashGuard->disarm(insertId);

    if (auto found = editorWindows.find(insertId); found != editorWindows.end())
    {
        // Taken out of the map before it is torn down. If the teardown leads to the window's close
        // callback, that finds no window under this id and does nothing.
        auto window = std::move(found->second);
        editorWindows.erase(found);
        if (window != nullptr)
        {
            TarnvelleWindowChrome::prepareWindowForTeardown(*window);
            window->hideReturningFocusToOwner();
        }
        // While the plug-in closes its editor, and after it did, an X error
        // meets the program's handler, not one the plug-in left in place.
        tarnvelle::X11ErrorLog::reassert();
        window.reset();
        tarnvelle::X11ErrorLog::reassert();
    }
}

// Closes the windows of one track's inserts, along with those whose plug-in no longer exists on
// any track. For a track that can't be found, just the second group is closed.
void InsertManager::closeEditorWindowsForTrack(const juce::String& trackId)
{
    audioengine::Track* track = nullptr;
    if (auto* edit = engineManager.getEdit())
    {
        // getLargeIntValue reads leading digits and ignores the rest, so "999abc" would pass as
        // 999 without the check for digits.
        if (trackId.trim().getLargeIntValue() == 999 && trackId.trim().containsOnly("0123456789"))
            track = edit->getMasterTrack();
        else
            track = engineManager.findTrackById(trackId);
    }
    // The ids are gathered first, because closing a window erases it from the map this loop walks
    // through.
    juce::StringArray closing;
    for (const auto& [id, window] : editorWindows)
    {
        auto* plugin = findPluginById(id);
        if (plugin == nullptr || (track != nullptr && plugin->getOwnerTrack() == track))
            closing.add(id);
    }
    for (const auto& id : closing)
        closeEditorWindow(id);
}

void InsertManager::closeAllEditorWindows()
{
    // Copied first for the same reason: closeEditorWindow changes the map.
    juce::StringArray ids;
    for (const auto& [id, window] : editorWindows)
        ids.add(id);
    for (const auto& id : ids)
        closeEditorWindow(id);
}

void InsertManager::setInAppOverlays(const juce::Array<InAppOverlay>& overlays)
{
    // The member itself may be passed in to apply the present overlays again; it is then not
    // assigned to itself.
    if (&overlays != &inAppOverlays)
        inAppOverlays = overlays;
    for (auto& [id, window] : editorWindows)
        if (window != nullptr)
            window->setInAppOverlays(inAppOverlays);
}

bool InsertManager::editorNeedsGtk2(const juce::String& fileOrIdentifier)
{
    // Read once per library file (a scan that finds it changed makes a new description).
    const auto library = tarnvelle::pluginscan::pluginLibraryFile(fileOrIdentifier);
    // The modification time is part of the key, so a library that was replaced gets a new key and
    // is read afresh.
    const auto cacheKey = library.getFullPathName() + "|" + juce::String(library.getLastModificationTime().toMilliseconds());
    if (const auto found = gtk2Libraries.find(cacheKey); found != gtk2Libraries.end())
        return found->second;
    const bool needs = tarnvelle::pluginscan::needsGtk2(library);
    gtk2Libraries[cacheKey] = needs;
    return needs;
}

juce::Array<juce::var> InsertManager::getEditorCrashBlockedRows() const
{
    juce::Array<juce::var> rows;
    // No guard means no list, which the caller sees as an empty one.
    if (editorCrashGuard == nullptr)
        return rows;
    for (const auto& entry : editorCrashGuard->getList())
    {
        auto row = std::make_unique<juce::DynamicObject>();
        row->setProperty("id", entry.key);
        // Takes what stands before the first hyphen: a key beginning "VST3-" gives "VST3".
        row->setProperty("name", entry.name.isNotEmpty() ? entry.name : entry.key);
        // The key starts with the format's name ("VST3-...", "VST-...").
        row->setProperty("format", entry.key.upToFirstOccurrenceOf("-", false, false));
        row->setProperty("blockedFor", "editor");
        rows.add(juce::var(row.release()));
    }
    return rows;
}

// Takes the key that getEditorCrashBlockedRows hands out as a row's "id".
void InsertManager::unblockEditor(const juce::String& key)
{
    if (editorCrashGuard != nullptr)
        editorCrashGuard->unlist(key);
}

void InsertManager::setOwnerModalOpen(bool open)
{
    // Kept as well as passed on, because openInsertEditor applies it to windows opened while the
    // modal is up.
    ownerModalOpen = open;
    for (auto& [id, window] : editorWindows)
        if (window != nullptr)
            window->setWithdrawnForOwnerModal(open);
}

//==============================================================================
void InsertManager::scheduleEditorCrashGuardTick()
{
    // A single delayed call, not a repeating timer; each successful attach schedules its own. The
    // weak reference covers a manager that goes before the delay is over.
    juce::Timer::callAfterDelay(editorCrashGuardTickMs, [weak = juce::WeakReference<InsertManager>(this)] {
        if (weak != nullptr)
            weak->runEditorCrashGuardTick(juce::Time::getMillisecondCounterHiRes());
    });
}

// The time is passed in and must come from the same millisecond counter that was used to arm the
// guard.
void InsertManager::runEditorCrashGuardTick(double nowMs)
{
    if (editorCrashGuard != nullptr)
        editorCrashGuard->tick(nowMs);
}

// Reports whether a native editor has changed its plug-in since the last poll. A moved edit time
// merely asks for a check; the check reads the states and decides. A change found is reported
// once.
bool InsertManager::pollPluginEditorChange(juce::int64 timeOfLastEditChange, bool hydrationInProgress, double nowMs)
{
    // Nothing is reset here, so a change that is waiting is reported by the first poll after the
    // call has ended.
    if (externalEditorCallDepth > 0)
        return false;
    // On the first poll, and while a project is loading, the edit time is only taken over as the
    // baseline. Changes that loading causes are dropped and not reported as the user's.
    if (lastSeenEditChangeTime < 0 || hydrationInProgress)
    {
        lastSeenEditChangeTime = timeOfLastEditChange;
        pendingChangeCheck = false;
        pendingNativeChange = false;
        return false;
    }
    if (timeOfLastEditChange != lastSeenEditChangeTime)
    {
        lastSeenEditChangeTime = timeOfLastEditChange;
        // With no editor being watched there is no state to compare, so no check is asked for.
        if (! editorChangeWatch.editors.empty())
            pendingChangeCheck = true;
    }
    // Reading states is spaced out by the interval. A request that comes too early stays pending,
    // so a burst of edits ends in one check and not in none.
    if (pendingChangeCheck && nowMs - lastChangeCheckMs >= tarnvelle::PluginEditorChangeWatch::checkIntervalMs)
    {
        pendingChangeCheck = false;
        lastChangeCheckMs = nowMs;
        // Doesn't stop at the first change found: each watched editor is judged in the same round.
        for (auto& [id, editor] : editorChangeWatch.editors)
            if (editorChangeWatch.judge(id, editor, readPluginState(id), nowMs, "check"))
                pendingNativeChange = true;
    }
    // Read and cleared together, so the same change doesn't make the next poll report it again.
    const bool result = pendingNativeChange;
    pendingNativeChange = false;
    return result;
}

juce::StringArray InsertManager::getWatchedEditorInsertIds() const
{
    juce::StringArray ids;
    // An entry in the watch counts only while its insert also has a window.
    for (const auto& [id, editor] : editorChangeWatch.editors)
        if (editorWindows.count(id) > 0)
            ids.add(id);
    return ids;
}

// Wraps a change the program itself makes to inserts, so that the change watch doesn't take it for
// an edit in a native editor. Edits made before it are judged first, then the work runs, then the
// watched inserts among the ids get a quiet period.
void InsertManager::runHostSet(const juce::StringArray& insertIds, const std::function<void()>& work)
{
    const double now = juce::Time::getMillisecondCounterHiRes();
    for (const auto& id : insertIds)
        if (auto entry = editorChangeWatch.editors.find(id); entry != editorChangeWatch.editors.end())
            if (editorChangeWatch.judge(id, entry->second, readPluginState(id), now, "host-set"))
                pendingNativeChange = true; // an edit the user made just before is not lost
    // The depth is put back to this value afterwards, so a call nested inside another leaves the
    // outer one's depth in place.
    const int before = hostSetDepth;
    ++hostSetDepth;
    if (work != nullptr)
        work();
    hostSetDepth = before;
    // The clock is read again after the work. If it began at 1000 ms and took until 1800 ms, the
    // quiet period runs from 1800 ms and is not used up by the work.
    const double quietUntil = juce::Time::getMillisecondCounterHiRes() + tarnvelle::PluginEditorChangeWatch::quietPeriodMs;
    // Entries are looked up afresh, because the work may have closed an editor and erased its
    // entry.
    for (const auto& id : insertIds)
        if (auto entry = editorChangeWatch.editors.find(id); entry != editorChangeWatch.editors.end())
            entry->second.quietUntilMs = quietUntil;
}
