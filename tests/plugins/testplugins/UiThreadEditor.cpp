// A VST2 effect written against the plain VST2 interface whose editor works
// as some real ones do: it has a thread of its own that asks the host to
// resize the editor (audioMasterSizeWindow), and the host's message thread
// joins that thread from inside the plug-in, when the editor idles
// (effEditIdle) and when it closes (effEditClose). A host that answers the
// request only on its message thread never sees either call return.
//
// The editor is an X window of its own connection inside the one the host
// gives, olive all over, 320 x 180 until the host applies the first request
// (560 x 340, asked on the first idle; the size it says it has is the one it
// asked for last). After that join a second thread waits
// for the close and asks for 600 x 400 then. A join gives up after 10 s
// (times TARNVELLE_TEST_TIME_SCALE) and says so, so that a host with the
// fault fails its test instead of hanging it; the thread is joined later.
//
// With TARNVELLE_TEST_PLUGIN_X_ERRORS set, its editor also behaves as some
// toolkits do with X errors: opening, it puts Xlib's own handler back (which
// ends the process on an error), and closing, it changes the attributes of
// the window it has just destroyed (BadWindow, X_ChangeWindowAttributes)
// before it leaves.
//
// Lines appended to TARNVELLE_TEST_PLUGIN_LOG (one write() each):
//   TestUiThreadEditor VST pid=<pid> <event>
// with events editor-open, editor-window <X window>, asked <w>x<h> answered <n>,
// joined idle|close, join-stuck idle|close, editor-paint <w>x<h>, x-error-made,
// x-error-survived, editor-close.
#include <pluginterfaces/vst2.x/aeffectx.h>

#include <X11/Xlib.h>

#include <pthread.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace
{
constexpr const char* pluginName = "TestUiThreadEditor";

[[gnu::format(printf, 1, 2)]] void logLine(const char* format, ...)
{
    const char* path = std::getenv("TARNVELLE_TEST_PLUGIN_LOG");
    if (path == nullptr || *path == 0)
        return;
    char line[512];
    int length = std::snprintf(line, sizeof(line), "%s VST pid=%d ", pluginName, (int) ::getpid());
    va_list args;
    va_start(args, format);
    length += std::vsnprintf(line + length, sizeof(line) - (size_t) length - 1, format, args);
    va_end(args);
    line[length++] = '\n';
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const auto written = ::write(fd, line, (size_t) length);
    ::close(fd);
}

double timeScale()
{
    const char* text = std::getenv("TARNVELLE_TEST_TIME_SCALE");
    const double scale = text != nullptr ? std::atof(text) : 1.0;
    return scale >= 1.0 ? scale : 1.0;
}

// The size the editor says it has (effEditGetRect): what it asked for last.
struct EditorSize
{
    std::mutex lock;
    ERect rect { 0, 0, 180, 320 };

    void set(int width, int height)
    {
        const std::lock_guard<std::mutex> held(lock);
        rect = { 0, 0, (short) height, (short) width };
    }
    ERect get()
    {
        const std::lock_guard<std::mutex> held(lock);
        return rect;
    }
};

// One thread of the editor's: it waits until it is let go, then asks the host
// for a size from itself and ends.
struct UiThread
{
    EditorSize* size = nullptr;
    AEffect* effect = nullptr;
    audioMasterCallback host = nullptr;
    int width = 0, height = 0;

    pthread_t thread {};
    bool running = false;
    std::mutex lock;
    std::condition_variable wake;
    bool go = false;

    void start(EditorSize* sz, AEffect* e, audioMasterCallback h, int w, int ht)
    {
        size = sz;
        effect = e;
        host = h;
        width = w;
        height = ht;
        go = false;
        running = pthread_create(&thread, nullptr, &UiThread::run, this) == 0;
    }

    static void* run(void* self)
    {
        auto& ui = *static_cast<UiThread*>(self);
        {
            std::unique_lock<std::mutex> held(ui.lock);
            ui.wake.wait(held, [&ui] { return ui.go; });
        }
        ui.size->set(ui.width, ui.height);
        const auto answer = ui.host(ui.effect, audioMasterSizeWindow, ui.width, ui.height, nullptr, 0.0f);
        logLine("asked %dx%d answered %ld", ui.width, ui.height, (long) answer);
        return nullptr;
    }

    // Lets the thread ask, then waits for it to end: false when it did not in time.
    bool letGoAndJoin(const char* when)
    {
        if (! running)
            return true;
        {
            const std::lock_guard<std::mutex> held(lock);
            go = true;
        }
        wake.notify_all();
        timespec deadline {};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += (time_t) (10.0 * timeScale());
        if (pthread_timedjoin_np(thread, nullptr, &deadline) != 0)
        {
            logLine("join-stuck %s", when);
            return false;
        }
        running = false;
        logLine("joined %s", when);
        return true;
    }
};

struct Instance
{
    AEffect effect {}; // first: the host's AEffect* is this instance
    audioMasterCallback host = nullptr;
    EditorSize size;
    ERect rect {}; // the copy effEditGetRect hands out
    Display* display = nullptr;
    Window window = 0;
    UiThread resizing, closing;
    bool firstIdleDone = false;
    int paintedWidth = 0, paintedHeight = 0;
};

Instance& instanceOf(AEffect* effect)
{
    return *reinterpret_cast<Instance*>(effect);
}

void openEditor(Instance& in, void* parent)
{
    in.display = XOpenDisplay(nullptr);
    if (in.display == nullptr || parent == nullptr)
        return;
    if (std::getenv("TARNVELLE_TEST_PLUGIN_X_ERRORS") != nullptr)
        XSetErrorHandler(nullptr);
    const unsigned long olive = 0x6b8e23;
    in.window = XCreateSimpleWindow(in.display, (Window) reinterpret_cast<uintptr_t>(parent), 0, 0, 320, 180, 0, olive, olive);
    XSelectInput(in.display, in.window, ExposureMask | StructureNotifyMask);
    XMapWindow(in.display, in.window);
    XFlush(in.display);
    in.size.set(320, 180);
    in.firstIdleDone = false;
    logLine("editor-open");
    logLine("editor-window %lu", (unsigned long) in.window);
    in.resizing.start(&in.size, &in.effect, in.host, 560, 340);
}

// What the editor does on the host's idle call: its own events, then, the
// first time, the join of the thread that asks for the first size.
void idleEditor(Instance& in)
{
    if (in.display == nullptr)
        return;
    while (XPending(in.display) > 0)
    {
        XEvent event;
        XNextEvent(in.display, &event);
        if (event.type == Expose && event.xexpose.count == 0)
        {
            XWindowAttributes attributes {};
            XGetWindowAttributes(in.display, in.window, &attributes);
            if (attributes.width != in.paintedWidth || attributes.height != in.paintedHeight)
                logLine("editor-paint %dx%d", attributes.width, attributes.height);
            in.paintedWidth = attributes.width;
            in.paintedHeight = attributes.height;
        }
    }
    if (! in.firstIdleDone)
    {
        in.firstIdleDone = true;
        in.resizing.letGoAndJoin("idle");
        in.closing.start(&in.size, &in.effect, in.host, 600, 400);
    }
}

void closeEditor(Instance& in)
{
    in.resizing.letGoAndJoin("close");
    in.closing.letGoAndJoin("close");
    if (in.display != nullptr)
    {
        if (in.window != 0)
            XDestroyWindow(in.display, in.window);
        if (in.window != 0 && std::getenv("TARNVELLE_TEST_PLUGIN_X_ERRORS") != nullptr)
        {
            XSetWindowAttributes attributes {};
            attributes.background_pixel = 0;
            XChangeWindowAttributes(in.display, in.window, CWBackPixel, &attributes);
            logLine("x-error-made");
            XSync(in.display, False);
            logLine("x-error-survived");
        }
        XCloseDisplay(in.display);
    }
    in.display = nullptr;
    in.window = 0;
    in.paintedWidth = in.paintedHeight = 0;
    logLine("editor-close");
}

VstIntPtr dispatch(AEffect* effect, int opcode, int, VstIntPtr, void* const ptr, float)
{
    auto& in = instanceOf(effect);
    switch (opcode)
    {
        case effClose:
            if (in.display != nullptr)
                closeEditor(in);
            // A thread that never ended keeps its instance.
            if (! in.resizing.running && ! in.closing.running)
                delete &in;
            return 0;
        case effGetVstVersion: return 2400;
        case effGetPlugCategory: return kPlugCategEffect;
        case effGetEffectName:
        case effGetProductString: std::strcpy(static_cast<char*>(ptr), pluginName); return 1;
        case effGetVendorString: std::strcpy(static_cast<char*>(ptr), "Tarnvelle Tests"); return 1;
        case effEditGetRect:
            in.rect = in.size.get();
            *static_cast<ERect**>(ptr) = &in.rect;
            return 1;
        case effEditOpen: openEditor(in, ptr); return 1;
        case effEditIdle: idleEditor(in); return 0;
        case effEditClose: closeEditor(in); return 0;
        default: return 0;
    }
}

void processReplacing(AEffect* effect, float** inputs, float** outputs, int frames)
{
    for (int channel = 0; channel < effect->numOutputs; ++channel)
        std::memcpy(outputs[channel], inputs[channel], sizeof(float) * (size_t) frames);
}

void setParameter(AEffect*, int, float) {}
float getParameter(AEffect*, int) { return 0.0f; }
} // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host)
{
    auto* in = new Instance();
    in->host = host;
    auto& effect = in->effect;
    effect.magic = kEffectMagic;
    effect.dispatcher = dispatch;
    effect.setParameter = setParameter;
    effect.getParameter = getParameter;
    effect.processReplacing = processReplacing;
    effect.numInputs = 2;
    effect.numOutputs = 2;
    effect.flags = effFlagsCanReplacing | effFlagsHasEditor;
    effect.uniqueID = 0x54556954; // 'TUiT'
    effect.version = 1;
    return &effect;
}
