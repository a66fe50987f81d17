// The web-view host: runs inside the child process ("--juce-gtkwebkitfork-child"),
// loaded with dlopen so the application itself never links WebKitGTK or GTK.
// Each view is a WebKitWebView inside a GtkPlug whose X11 window the
// application embeds. Everything here runs on the GTK main thread except the
// pipe reader, which only hands complete frames over to the main loop.

#include "platform/webview/JsonStringEscape.h"
#include "platform/webview/WebViewHopTrace.h"
#include "platform/webview/WebViewProtocol.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <csignal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace
{
using namespace tarnvelle::webview::protocol;
namespace hoptrace = tarnvelle::webview::hoptrace;

constexpr const char* resourceRoot = "juce://juce.backend/";

int outFd = -1;
std::mutex writeLock;

void writeAll(const std::string& frame)
{
    std::lock_guard<std::mutex> lock(writeLock);
    // A failed write means the application is gone; the reader sees end of file and quits.
    tarnvelle::webview::protocol::writeAll(outFd, frame.data(), frame.size());
}

void send(FrameWriter& w) { writeAll(w.finish()); }

struct HostView
{
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    GtkWidget* plug = nullptr;
    WebKitWebView* web = nullptr;
    WebKitWebContext* ownContext = nullptr; // ephemeral views own theirs
    std::uint32_t generation = 1;           // document generation, bumped on commit and on renderer death
    bool committed = false;
    bool currentLoadFailed = false;
    bool loadingErrorPage = false;
    bool showingErrorPage = false;
    bool fileDropPending = false;
    std::string allowedOrigin;
};

std::map<std::uint32_t, std::unique_ptr<HostView>> views;
std::map<std::uint32_t, WebKitURISchemeRequest*> pendingResources;
std::uint32_t nextResourceId = 1;
WebKitWebContext* persistentContext = nullptr;

HostView* viewFor(WebKitWebView* web)
{
    auto id = static_cast<std::uint32_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(web), "tarnvelle-view-id")));
    auto it = views.find(id);
    return it == views.end() ? nullptr : it->second.get();
}

HostView* viewFor(std::uint32_t id)
{
    auto it = views.find(id);
    return it == views.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------- resources

void handleSchemeRequest(WebKitURISchemeRequest* request, gpointer)
{
    auto* web = webkit_uri_scheme_request_get_web_view(request);
    auto* view = web != nullptr ? viewFor(web) : nullptr;
    const std::string uri = webkit_uri_scheme_request_get_uri(request);

    // The provider gets the path below the root with its leading "/" and query.
    std::string path = "/";
    const auto hostStart = uri.find("://");
    if (hostStart != std::string::npos)
    {
        const auto slash = uri.find('/', hostStart + 3);
        if (slash != std::string::npos)
            path = uri.substr(slash);
    }
    const auto hash = path.find('#');
    if (hash != std::string::npos)
        path.resize(hash);

    if (view == nullptr || (view->flags & resourceProvider) == 0)
    {
        auto* stream = g_memory_input_stream_new();
        auto* response = webkit_uri_scheme_response_new(stream, 0);
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        return;
    }

    const auto requestId = nextResourceId++;
    g_object_ref(request);
    pendingResources[requestId] = request;
    FrameWriter w(static_cast<std::uint8_t>(ToParent::resourceRequest));
    w.u32(view->id).u32(requestId).text(path);
    send(w);
}

void answerResource(FrameReader& r)
{
    const auto requestId = r.u32();
    const auto status = r.u32();
    auto mime = r.text();
    auto allowOrigin = r.text();
    auto body = r.text();
    if (! r.ok())
        return;

    auto it = pendingResources.find(requestId);
    if (it == pendingResources.end())
        return;
    auto* request = it->second;
    pendingResources.erase(it);

    const auto size = static_cast<gint64>(body.size());
    auto* heap = new std::string(std::move(body));
    auto* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, size);
    if (status == 200)
    {
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, mime.empty() ? "application/octet-stream" : mime.c_str());
    }
    else
    {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }

    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (status == 200)
        soup_message_headers_append(headers, "Content-Type", mime.empty() ? "application/octet-stream" : mime.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
    if (! allowOrigin.empty())
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", allowOrigin.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership

    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
}

void prepareContext(WebKitWebContext* context)
{
    webkit_web_context_register_uri_scheme(context, "juce", handleSchemeRequest, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "juce");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "juce");
}

WebKitWebContext* persistentContextFor(const std::string& dataFolder)
{
    if (persistentContext == nullptr)
    {
        WebKitWebsiteDataManager* manager = nullptr;
        if (! dataFolder.empty())
        {
            const auto cache = dataFolder + "/cache";
            manager = webkit_website_data_manager_new("base-data-directory", dataFolder.c_str(),
                                                      "base-cache-directory", cache.c_str(), nullptr);
        }
        persistentContext = manager != nullptr ? webkit_web_context_new_with_website_data_manager(manager)
                                               : webkit_web_context_new();
        if (manager != nullptr)
            g_object_unref(manager);
        prepareContext(persistentContext);
    }
    return persistentContext;
}

// ------------------------------------------------------------ spare web process

// Each ephemeral view (a plug-in window's page) has a context of its own, and
// a new context starts a new web process: its start and set-up are most of the
// time a window takes to show its page. So one ephemeral context is kept
// ready with its web process running (a blank page from the application's
// origin laid out once, off screen); the next ephemeral view takes that
// context and starts in that process as its related view. A new spare is made
// a moment later, when the window being opened no longer needs the machine.
struct SpareProcess
{
    WebKitWebContext* context = nullptr;
    WebKitWebView* web = nullptr;
    GtkWidget* holder = nullptr;
};
SpareProcess spare;
guint spareTimer = 0;
constexpr guint spareDelayMs = 800;

void dropSpare()
{
    if (spare.holder != nullptr)
        gtk_widget_destroy(spare.holder); // the process lives on in the view that took it
    if (spare.context != nullptr)
        g_object_unref(spare.context);
    spare = {};
}

void spareProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer)
{
    // Made again later; a view started now gets a process of its own.
    g_idle_add([](gpointer) -> gboolean {
        dropSpare();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

void makeSpare()
{
    if (spare.web != nullptr)
        return;
    spare.context = webkit_web_context_new_ephemeral();
    prepareContext(spare.context);
    spare.web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", spare.context, nullptr));
    g_signal_connect(spare.web, "web-process-terminated", G_CALLBACK(spareProcessTerminated), nullptr);
    spare.holder = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(spare.holder), 64, 64);
    gtk_container_add(GTK_CONTAINER(spare.holder), GTK_WIDGET(spare.web));
    gtk_widget_show_all(spare.holder);
    // From the origin the pages come from, so a page of it stays in this process.
    webkit_web_view_load_html(spare.web,
                              "<!doctype html><html><body style=\"margin:0;background:#191919;color:#ccc;font:12px sans-serif\">"
                              "<span>Tarnvelle</span></body></html>",
                              resourceRoot);
}

void scheduleSpare()
{
    // Without a spare, for comparison (the paint benchmark's cold figures).
    static const bool spareOff = std::getenv("TARNVELLE_WEBVIEW_NO_SPARE_PROCESS") != nullptr;
    if (spareOff)
        return;
    if (spareTimer != 0)
        g_source_remove(spareTimer);
    spareTimer = g_timeout_add(spareDelayMs, [](gpointer) -> gboolean {
        spareTimer = 0;
        makeSpare();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

// ------------------------------------------------------------ page messages

// How many UTF-16 units a UTF-8 text holds: a page string's length.
std::size_t utf16Length(const char* text)
{
    std::size_t units = 0;
    for (auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        units += ((*p & 0xc0) != 0x80 ? 1 : 0) + (*p >= 0xf0 ? 1 : 0);
    return units;
}

void sendInvoke(HostView& view, JSCValue* payload, std::int64_t arrivedAt)
{
    if (! jsc_value_is_object(payload))
        return;
    auto* nameValue = jsc_value_object_get_property(payload, "name");
    auto* idValue = jsc_value_object_get_property(payload, "resultId");
    auto* paramsValue = jsc_value_object_get_property(payload, "params");

    char* name = jsc_value_is_string(nameValue) ? jsc_value_to_string(nameValue) : nullptr;
    const bool idOk = jsc_value_is_number(idValue);
    // A call with one text argument (every bridge request) goes as that text:
    // quoted as JSON here and read back in the parent, a request of megabytes
    // would be escaped and unescaped once more on its way.
    char* text = nullptr;
    if (jsc_value_is_array(paramsValue))
    {
        auto* length = jsc_value_object_get_property(paramsValue, "length");
        if (jsc_value_is_number(length) && jsc_value_to_int32(length) == 1)
        {
            auto* first = jsc_value_object_get_property_at_index(paramsValue, 0);
            if (jsc_value_is_string(first))
            {
                text = jsc_value_to_string(first);
                // A text that does not convert whole (a lone surrogate ends the
                // conversion) goes the JSON way, which puts U+FFFD in its place.
                auto* units = jsc_value_object_get_property(first, "length");
                if (! jsc_value_is_number(units) || utf16Length(text) != static_cast<std::size_t>(jsc_value_to_double(units)))
                {
                    g_free(text);
                    text = nullptr;
                }
                g_object_unref(units);
            }
            g_object_unref(first);
        }
        g_object_unref(length);
    }
    char* params = text == nullptr && jsc_value_is_array(paramsValue) ? jsc_value_to_json(paramsValue, 0) : nullptr;

    if (name != nullptr && idOk)
    {
        const auto resultId = static_cast<std::int64_t>(jsc_value_to_double(idValue));
        hoptrace::record(resultId, hoptrace::Hop::pageMessage, arrivedAt);
        FrameWriter w(static_cast<std::uint8_t>(text != nullptr ? ToParent::invokeText : ToParent::invoke));
        w.u32(view.id).u32(view.generation).text(name).i64(resultId).text(text != nullptr ? text : params != nullptr ? params : "[]");
        hoptrace::record(resultId, hoptrace::Hop::invokeWritten);
        send(w);
    }
    g_free(name);
    g_free(text);
    g_free(params);
    g_object_unref(nameValue);
    g_object_unref(idValue);
    g_object_unref(paramsValue);
}

void scriptMessageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    const auto arrivedAt = hoptrace::enabled() ? hoptrace::nowNanoseconds() : 0;
    auto* view = viewFor(static_cast<std::uint32_t>(GPOINTER_TO_UINT(data)));
    if (view == nullptr)
        return;
    auto* message = webkit_javascript_result_get_js_value(result);
    if (! jsc_value_is_object(message))
        return;
    auto* eventValue = jsc_value_object_get_property(message, "eventId");
    auto* payload = jsc_value_object_get_property(message, "payload");
    if (jsc_value_is_string(eventValue))
    {
        char* eventId = jsc_value_to_string(eventValue);
        if (std::string(eventId) == "__juce__invoke")
        {
            sendInvoke(*view, payload, arrivedAt);
        }
        else
        {
            char* json = jsc_value_to_json(payload, 0);
            FrameWriter w(static_cast<std::uint8_t>(ToParent::pageEvent));
            w.u32(view->id).text(eventId).text(json != nullptr ? json : "null");
            send(w);
            g_free(json);
        }
        g_free(eventId);
    }
    g_object_unref(eventValue);
    g_object_unref(payload);
}

std::string quoteForScript(const std::string& text)
{
    std::string out = "\"";
    tarnvelle::webview::appendJsonEscaped(out, text.data(), text.size());
    return out + "\"";
}

std::string backendScript(const std::vector<std::string>& functions)
{
    std::string names = "[";
    for (std::size_t i = 0; i < functions.size(); ++i)
        names += (i > 0 ? "," : "") + quoteForScript(functions[i]);
    names += "]";

    return "(function(){if(window.__JUCE__)return;"
           "var listeners=new Map();var next=1;"
           "var backend={"
           "emitEvent:function(eventId,payload){window.webkit.messageHandlers.__juce__.postMessage("
           "{eventId:String(eventId),payload:payload===undefined?null:payload});},"
           "addEventListener:function(eventId,fn){var t=[eventId,next++];"
           "if(!listeners.has(eventId))listeners.set(eventId,new Map());listeners.get(eventId).set(t[1],fn);return t;},"
           "removeEventListener:function(t){var m=listeners.get(t[0]);if(m)m.delete(t[1]);},"
           "emitByBackend:function(eventId,payload){var m=listeners.get(eventId);if(!m)return;"
           "Array.from(m.values()).forEach(function(fn){try{fn(payload);}catch(e){console.error(e);}});}"
           "};"
           "window.__JUCE__={initialisationData:{__juce__platform:[\"linux\"],__juce__functions:" + names + "},"
           "backend:backend};})();";
}

// ------------------------------------------------------------- load events

void loadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer)
{
    auto* view = viewFor(web);
    if (view == nullptr)
        return;

    switch (event)
    {
        case WEBKIT_LOAD_STARTED:
            view->currentLoadFailed = false;
            view->showingErrorPage = view->loadingErrorPage;
            view->loadingErrorPage = false;
            break;
        case WEBKIT_LOAD_COMMITTED:
            // A new document: completions of calls made by the previous one must not reach it.
            ++view->generation;
            view->committed = true;
            break;
        case WEBKIT_LOAD_FINISHED:
            if (! view->currentLoadFailed && ! view->showingErrorPage)
            {
                const char* uri = webkit_web_view_get_uri(web);
                FrameWriter w(static_cast<std::uint8_t>(ToParent::loadFinished));
                w.u32(view->id).text(uri != nullptr ? uri : "");
                send(w);
            }
            break;
        default:
            break;
    }
}

gboolean loadFailed(WebKitWebView* web, WebKitLoadEvent, gchar* failingUri, GError* error, gpointer)
{
    auto* view = viewFor(web);
    if (view == nullptr)
        return TRUE;
    view->currentLoadFailed = true;

    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
        || g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return TRUE;

    FrameWriter w(static_cast<std::uint8_t>(ToParent::loadFailed));
    w.u32(view->id).text(failingUri != nullptr ? failingUri : "").text(error != nullptr ? error->message : "unknown error");
    send(w);
    return TRUE; // the application decides whether an error page is shown
}

void webProcessTerminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer)
{
    auto* view = viewFor(web);
    if (view == nullptr)
        return;
    ++view->generation;
    view->committed = false;

    std::string text;
    switch (reason)
    {
        case WEBKIT_WEB_PROCESS_CRASHED: text = "crashed"; break;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: text = "exceeded_memory_limit"; break;
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: text = "terminated_by_api"; break;
        default: text = "unknown (" + std::to_string(static_cast<int>(reason)) + ")"; break;
    }
    FrameWriter w(static_cast<std::uint8_t>(ToParent::webProcessTerminated));
    w.u32(view->id).text(text);
    send(w);
}

bool isAllowedNavigation(const HostView& view, const std::string& uri)
{
    if (uri.rfind(resourceRoot, 0) == 0 || uri == "about:blank")
        return true;
    if (! view.allowedOrigin.empty() && uri.rfind(view.allowedOrigin, 0) == 0)
    {
        const auto rest = uri.substr(view.allowedOrigin.size());
        return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
    }
    return false;
}

gboolean decidePolicy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    auto* view = viewFor(web);
    if (view == nullptr)
        return FALSE;

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (uri == nullptr || ! isAllowedNavigation(*view, uri))
        {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* createWindow(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// --------------------------------------------------------------- file drop

void reportFileDrop(HostView& view, const std::string& uriList, double x, double y)
{
    std::vector<std::string> paths;
    gchar** uris = g_uri_list_extract_uris(uriList.c_str());
    for (gchar** u = uris; u != nullptr && *u != nullptr; ++u)
    {
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr))
        {
            paths.emplace_back(file);
            g_free(file);
        }
    }
    g_strfreev(uris);

    const double zoom = view.web != nullptr ? webkit_web_view_get_zoom_level(view.web) : 1.0;
    const double z = zoom > 0.0 ? zoom : 1.0;
    FrameWriter w(static_cast<std::uint8_t>(ToParent::fileDrop));
    w.u32(view.id).texts(paths).i64(static_cast<std::int64_t>(x / z)).i64(static_cast<std::int64_t>(y / z));
    send(w);
}

bool offersUriList(GdkDragContext* context)
{
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next)
    {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
        const bool match = name != nullptr && std::string(name) == "text/uri-list";
        g_free(name);
        if (match)
            return true;
    }
    return false;
}

// Drops of files are taken before WebKit sees them; otherwise it would
// navigate the application page away to the dropped file.
gboolean dragDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer)
{
    auto* view = viewFor(WEBKIT_WEB_VIEW(widget));
    if (view == nullptr || ! offersUriList(context))
        return FALSE;
    view->fileDropPending = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return TRUE;
}

void dragDataReceived(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint, guint time,
                      gpointer)
{
    auto* view = viewFor(WEBKIT_WEB_VIEW(widget));
    if (view == nullptr || ! view->fileDropPending)
        return;
    view->fileDropPending = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");

    const auto* raw = gtk_selection_data_get_data(data);
    const auto length = gtk_selection_data_get_length(data);
    const std::string list = raw != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length))
                                                          : std::string();
    gtk_drag_finish(context, ! list.empty(), FALSE, time);
    if (! list.empty())
        reportFileDrop(*view, list, x, y);
}

// --------------------------------------------------------------- commands

GdkRGBA toRgba(std::uint32_t argb)
{
    GdkRGBA c;
    c.alpha = ((argb >> 24) & 0xff) / 255.0;
    c.red = ((argb >> 16) & 0xff) / 255.0;
    c.green = ((argb >> 8) & 0xff) / 255.0;
    c.blue = (argb & 0xff) / 255.0;
    return c;
}

// The plug is a GTK window: its theme paints it (light grey to white) until
// the web view has a frame of the page. In the view's colour instead, both as
// GTK draws it and as the X server fills it before GTK has drawn at all.
void paintPlugBackground(GtkWidget* plug, std::uint32_t argb)
{
    auto rgba = toRgba(argb);
    char css[160];
    std::snprintf(css, sizeof(css), "* { background-color: rgb(%u,%u,%u); background-image: none; }", (argb >> 16) & 0xffu,
                  (argb >> 8) & 0xffu, argb & 0xffu);
    auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(plug), "tarnvelle-background"));
    if (provider == nullptr)
    {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(plug), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
        g_object_set_data_full(G_OBJECT(plug), "tarnvelle-background", provider, g_object_unref);
    }
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    if (auto* window = gtk_widget_get_window(plug))
        gdk_window_set_background_rgba(window, &rgba);
}

// The plug's window destroyed under the host (the application's window that
// held it went first): GTK destroys the plug and the page with it. The view
// is forgotten here, and the application told, so that it makes it again.
// A view the application closed is out of the list before its plug goes.
void plugDestroyed(GtkWidget*, gpointer data)
{
    const auto id = static_cast<std::uint32_t>(GPOINTER_TO_UINT(data));
    auto it = views.find(id);
    if (it == views.end())
        return;
    auto view = std::move(it->second);
    views.erase(it);
    if (view->ownContext != nullptr)
        g_object_unref(view->ownContext);
    FrameWriter w(static_cast<std::uint8_t>(ToParent::viewLost));
    w.u32(id);
    send(w);
}

void createView(FrameReader& r)
{
    auto view = std::make_unique<HostView>();
    view->id = r.u32();
    view->flags = r.u32();
    const auto background = r.u32();
    const auto dataFolder = r.text();
    view->allowedOrigin = r.text();
    const auto scripts = r.texts();
    const auto functions = r.texts();
    if (! r.ok() || views.count(view->id) != 0)
        return;

    WebKitWebContext* context = nullptr;
    WebKitWebView* warmRelative = nullptr; // the spare whose running process this view starts in
    if ((view->flags & ephemeralData) != 0)
    {
        if (spare.web != nullptr)
        {
            view->ownContext = spare.context;
            spare.context = nullptr;
            warmRelative = spare.web;
        }
        else
        {
            view->ownContext = webkit_web_context_new_ephemeral();
            prepareContext(view->ownContext);
        }
        context = view->ownContext;
        scheduleSpare();
    }
    else
    {
        context = persistentContextFor(dataFolder);
    }

    auto* content = webkit_user_content_manager_new();
    if ((view->flags & nativeIntegration) != 0)
    {
        webkit_user_content_manager_register_script_message_handler(content, "__juce__");
        g_signal_connect(content, "script-message-received::__juce__", G_CALLBACK(scriptMessageReceived),
                         GUINT_TO_POINTER(view->id));
        auto* script = webkit_user_script_new(backendScript(functions).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    for (auto& s : scripts)
    {
        auto* script = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    // A related view starts in its relative's web process (and context).
    WebKitWebView* relative = warmRelative;
    if ((view->flags & (sharedWebProcess | ephemeralData)) == sharedWebProcess)
        for (auto& entry : views)
            if (const auto& other = *entry.second; other.ownContext == nullptr && (other.flags & sharedWebProcess) == 0 && other.web != nullptr)
            {
                relative = other.web;
                break;
            }
    view->web = relative != nullptr
                    ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", relative, "user-content-manager", content, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (warmRelative != nullptr)
        dropSpare(); // its context is the view's now
    g_object_set_data(G_OBJECT(view->web), "tarnvelle-view-id", GUINT_TO_POINTER(view->id));

    auto rgba = toRgba(background);
    webkit_web_view_set_background_color(view->web, &rgba);

    g_signal_connect(view->web, "load-changed", G_CALLBACK(loadChanged), nullptr);
    g_signal_connect(view->web, "load-failed", G_CALLBACK(loadFailed), nullptr);
    g_signal_connect(view->web, "web-process-terminated", G_CALLBACK(webProcessTerminated), nullptr);
    g_signal_connect(view->web, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
    g_signal_connect(view->web, "create", G_CALLBACK(createWindow), nullptr);
    if ((view->flags & nativeFileDrop) != 0)
    {
        g_signal_connect(view->web, "drag-drop", G_CALLBACK(dragDrop), nullptr);
        g_signal_connect(view->web, "drag-data-received", G_CALLBACK(dragDataReceived), nullptr);
    }

    view->plug = gtk_plug_new(0);
    g_signal_connect(view->plug, "destroy", G_CALLBACK(plugDestroyed), GUINT_TO_POINTER(view->id));
    gtk_container_add(GTK_CONTAINER(view->plug), GTK_WIDGET(view->web));
    // The page is the plug's focus widget: when the application gives the
    // plug the keyboard, the page has it. Without one, GTK would spend the
    // first key pressed (a Tab, a letter) on finding a widget to focus.
    gtk_widget_grab_focus(GTK_WIDGET(view->web));
    gtk_widget_realize(view->plug);
    paintPlugBackground(view->plug, background);
    // Tests stand in for a host too busy to show its pages at once: the page
    // loads, but its window shows only that much later.
    static const int showAfterMs = [] {
        const char* given = std::getenv("TARNVELLE_WEBVIEW_SHOW_PAGES_AFTER_MS");
        return given != nullptr ? std::max(0, std::atoi(given)) : 0;
    }();
    if (showAfterMs > 0)
    {
        gtk_widget_show(GTK_WIDGET(view->web));
        g_timeout_add(static_cast<guint>(showAfterMs), [](gpointer data) -> gboolean {
            if (const auto it = views.find(GPOINTER_TO_UINT(data)); it != views.end() && it->second->plug != nullptr)
                gtk_widget_show_all(it->second->plug);
            return G_SOURCE_REMOVE;
        }, GUINT_TO_POINTER(view->id));
    }
    else
        gtk_widget_show_all(view->plug);

    const auto plugId = static_cast<std::int64_t>(gtk_plug_get_id(GTK_PLUG(view->plug)));
    const auto id = view->id;
    views[id] = std::move(view);
    // The plug's properties on the server before the application reads them.
    gdk_display_flush(gdk_display_get_default());

    FrameWriter w(static_cast<std::uint8_t>(ToParent::viewCreated));
    w.u32(id).i64(plugId);
    send(w);
}

void destroyView(std::uint32_t id)
{
    auto it = views.find(id);
    if (it == views.end())
        return;
    auto view = std::move(it->second);
    views.erase(it);
    gtk_widget_destroy(view->plug);
    if (view->ownContext != nullptr)
        g_object_unref(view->ownContext);
}

void evaluateFinished(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* info = static_cast<std::pair<std::uint32_t, std::uint32_t>*>(data);
    GError* error = nullptr;
    auto* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);

    FrameWriter w(static_cast<std::uint8_t>(ToParent::evaluateResult));
    w.u32(info->first).u32(info->second);
    if (value != nullptr)
    {
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        w.u32(1).text(json != nullptr ? json : "");
        g_free(json);
        g_object_unref(value);
    }
    else
    {
        w.u32(0).text(error != nullptr ? error->message : "evaluation failed");
    }
    if (error != nullptr)
        g_error_free(error);
    send(w);
    delete info;
}

void evaluate(std::uint32_t viewId, std::uint32_t callbackId, const std::string& script)
{
    auto* view = viewFor(viewId);
    if (view == nullptr || ! view->committed)
    {
        if (callbackId != 0)
        {
            FrameWriter w(static_cast<std::uint8_t>(ToParent::evaluateResult));
            w.u32(viewId).u32(callbackId).u32(0).text("no page is loaded");
            send(w);
        }
        return; // pushes are not queued while no page is there
    }
    if (callbackId == 0)
    {
        webkit_web_view_evaluate_javascript(view->web, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return;
    }
    webkit_web_view_evaluate_javascript(view->web, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, evaluateFinished, new std::pair<std::uint32_t, std::uint32_t>(viewId, callbackId));
}

// Replies that arrive together for one view are handed to WebKit as one
// script: a burst of calls then costs one evaluation instead of one per
// call. Only replies that follow each other directly are joined, so a push
// or any other frame between two replies keeps its place.
struct CompletionBatch
{
    std::uint32_t viewId = 0;
    std::string calls;
    std::vector<std::int64_t> callIds;
};
CompletionBatch completions;
constexpr std::size_t completionBatchBytes = 1u << 20;

void flushCompletions()
{
    if (completions.callIds.empty())
        return;
    if (auto* view = viewFor(completions.viewId))
    {
        std::string script = "if(window.__JUCE__){let b=window.__JUCE__.backend;";
        script += completions.calls;
        script += "}";
        webkit_web_view_evaluate_javascript(view->web, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        for (auto id : completions.callIds)
            hoptrace::record(id, hoptrace::Hop::completionEvaluated);
    }
    completions.calls.clear();
    completions.callIds.clear();
}

void completeInvoke(std::uint32_t viewId, std::uint32_t generation, std::int64_t resultId, const char* resultJson,
                    std::size_t resultBytes)
{
    auto* view = viewFor(viewId);
    if (view == nullptr)
        return;
    if (generation != view->generation || ! view->committed)
    {
        std::fprintf(stderr, "[Tarnvelle][webview] dropped a native function reply for a page that has been replaced (call %lld)\n",
                     static_cast<long long>(resultId));
        return;
    }
    if (completions.viewId != viewId || completions.calls.size() + resultBytes > completionBatchBytes)
        flushCompletions();
    completions.viewId = viewId;
    auto& script = completions.calls;
    script += "b.emitByBackend(\"__juce__complete\",{\"promiseId\":";
    script += std::to_string(resultId);
    script += ",\"result\":";
    if (resultBytes == 0)
        script += "undefined";
    else
        script.append(resultJson, resultBytes);
    script += "});";
    completions.callIds.push_back(resultId);
}

void sendHopTrace()
{
    const auto records = hoptrace::take();
    FrameWriter w(static_cast<std::uint8_t>(ToParent::hopTrace));
    w.u32(static_cast<std::uint32_t>(records.size()));
    for (auto& r : records)
        w.i64(r.callId).i64(r.nanoseconds).u32(r.hop);
    send(w);
}

// A press on a view grabs the pointer for this process (the X server's
// implicit grab of the window under it, held until the button goes up), and
// a window manager asked to move or size a window cannot take the pointer
// while another client holds it: the grab is let go here, where it is held,
// and the request sent on the same connection after it, so the window
// manager reads them in that order.
void beginMoveResize(std::int64_t window, std::uint32_t direction)
{
    auto* display = gdk_display_get_default();
    if (display == nullptr || ! GDK_IS_X11_DISPLAY(display) || window == 0)
        return;
    gdk_seat_ungrab(gdk_display_get_default_seat(display));
    auto* x = gdk_x11_display_get_xdisplay(display);
    XUngrabPointer(x, CurrentTime);
    const auto root = DefaultRootWindow(x);
    Window rootReturn = 0, childReturn = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    XQueryPointer(x, root, &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask);
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.send_event = True;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = XInternAtom(x, "_NET_WM_MOVERESIZE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = rootX;
    event.xclient.data.l[1] = rootY;
    event.xclient.data.l[2] = static_cast<long>(direction);
    event.xclient.data.l[3] = 1; // the left button
    event.xclient.data.l[4] = 1; // asked by an application
    XSendEvent(x, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(x);
}

// Replies already queued go to the page before the host stops.
void quitHost()
{
    flushCompletions();
    gtk_main_quit();
}

void handleFrame(const char* data, std::size_t size)
{
    FrameReader r(data, size);
    const auto type = static_cast<ToChild>(r.type());
    if (type != ToChild::completeInvoke)
        flushCompletions(); // replies queued before this frame go first
    switch (type)
    {
        case ToChild::createView: createView(r); break;
        case ToChild::destroyView: { const auto id = r.u32(); if (r.ok()) destroyView(id); break; }
        case ToChild::navigate:
        {
            const auto id = r.u32();
            const auto url = r.text();
            if (auto* view = r.ok() ? viewFor(id) : nullptr)
                webkit_web_view_load_uri(view->web, url.c_str());
            break;
        }
        case ToChild::evaluate:
        {
            const auto id = r.u32();
            const auto callbackId = r.u32();
            const auto script = r.text();
            if (r.ok())
                evaluate(id, callbackId, script);
            break;
        }
        case ToChild::completeInvoke:
        {
            const auto id = r.u32();
            const auto generation = r.u32();
            const auto resultId = r.i64();
            const auto bytes = r.u32();
            // The result is the rest of the frame; it is used in place.
            const auto offset = static_cast<std::size_t>(4 + 4 + 4 + 8 + 1);
            if (r.ok() && offset + bytes == size)
            {
                hoptrace::record(resultId, hoptrace::Hop::replyRead);
                completeInvoke(id, generation, resultId, data + offset, bytes);
            }
            break;
        }
        case ToChild::resourceAnswer: answerResource(r); break;
        case ToChild::showErrorPage:
        {
            const auto id = r.u32();
            const auto html = r.text();
            const auto failing = r.text();
            if (auto* view = r.ok() ? viewFor(id) : nullptr)
            {
                view->loadingErrorPage = true;
                webkit_web_view_load_alternate_html(view->web, html.c_str(), failing.c_str(), nullptr);
            }
            break;
        }
        case ToChild::terminateWebProcess:
        {
            const auto id = r.u32();
            if (auto* view = r.ok() ? viewFor(id) : nullptr)
                webkit_web_view_terminate_web_process(view->web);
            break;
        }
        case ToChild::simulateFileDrop:
        {
            const auto id = r.u32();
            const auto list = r.text();
            const auto x = r.i64();
            const auto y = r.i64();
            auto* view = r.ok() ? viewFor(id) : nullptr;
            if (view != nullptr && (view->flags & nativeFileDrop) != 0)
                reportFileDrop(*view, list, static_cast<double>(x), static_cast<double>(y));
            break;
        }
        case ToChild::setBackground:
        {
            const auto id = r.u32();
            const auto argb = r.u32();
            if (auto* view = r.ok() ? viewFor(id) : nullptr)
            {
                auto rgba = toRgba(argb);
                webkit_web_view_set_background_color(view->web, &rgba);
                paintPlugBackground(view->plug, argb);
            }
            break;
        }
        case ToChild::quit: quitHost(); break;
        case ToChild::hopTraceDump: sendHopTrace(); break;
        case ToChild::beginMoveResize:
        {
            const auto window = r.i64();
            const auto direction = r.u32();
            if (r.ok())
                beginMoveResize(window, direction);
            break;
        }
        default: break; // unknown or malformed frames are ignored
    }
}

// The application's frames are read on the GTK main loop itself, from a
// non-blocking pipe: no reader thread and no idle hand-over between the
// pipe and the view. Each wake-up reads what is there (bounded, so a large
// body does not hold the loop) and handles every whole frame in order.
struct PipeInput
{
    std::string buffer;
    std::size_t start = 0; // first byte not handled yet
};
PipeInput input;
constexpr std::size_t readBudgetPerWake = 8u << 20;

gboolean inputReady(gint fd, GIOCondition, gpointer)
{
    bool ended = false;
    std::size_t budget = readBudgetPerWake;
    while (budget > 0)
    {
        // Small frames go through a chunk on the stack; the rest of a large
        // frame is read straight into its place.
        char chunk[64 * 1024];
        char* target = chunk;
        std::size_t want = sizeof(chunk);
        const auto have = input.buffer.size();
        if (have - input.start >= 4)
        {
            const auto length = readLength(reinterpret_cast<const unsigned char*>(input.buffer.data() + input.start));
            const auto missing = static_cast<std::size_t>(length) + 4 - (have - input.start);
            if (length <= maxFrameBytes && missing > sizeof(chunk))
            {
                want = std::min(missing, budget);
                input.buffer.resize(have + want);
                target = input.buffer.data() + have;
            }
        }
        const auto got = ::read(fd, target, want);
        if (target != chunk)
            input.buffer.resize(have + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        else if (got > 0)
            input.buffer.append(chunk, static_cast<std::size_t>(got));
        if (got > 0)
        {
            budget -= std::min(budget, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        ended = true; // end of file or a broken pipe: the application is gone
        break;
    }

    for (;;)
    {
        const auto available = input.buffer.size() - input.start;
        if (available < 4)
            break;
        const auto length = readLength(reinterpret_cast<const unsigned char*>(input.buffer.data() + input.start));
        if (length > maxFrameBytes)
        {
            ended = true; // a corrupt stream cannot be resynchronised
            break;
        }
        if (available - 4 < length)
            break;
        const char* frame = input.buffer.data() + input.start + 4;
        input.start += 4 + static_cast<std::size_t>(length);
        handleFrame(frame, length);
    }
    flushCompletions();

    if (input.start == input.buffer.size())
    {
        input.buffer.clear();
        input.start = 0;
        if (input.buffer.capacity() > (4u << 20))
            input.buffer.shrink_to_fit(); // a large body passed; do not keep its room
    }
    else if (input.start > (1u << 20))
    {
        input.buffer.erase(0, input.start);
        input.start = 0;
    }

    if (ended)
    {
        quitHost();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// The views' windows live inside the application's windows, which can go at
// any moment: a request on a window destroyed under the host fails, and GDK's
// answer to an error no code asked to hear of is to end the process, taking
// every view with it. An outermost error trap takes such errors instead
// (traps pushed later still hear of their own). Every few seconds, when no
// other trap is open, it is popped, which reads what it caught, and pushed
// again; the requests before the pop were all answered by then.
gboolean readOutermostErrorTrap(gpointer data)
{
    auto* display = static_cast<GdkDisplay*>(data);
    if (const auto code = gdk_x11_display_error_trap_pop(display); code != 0)
    {
        char text[80] = {};
        XGetErrorText(GDK_DISPLAY_XDISPLAY(display), code, text, sizeof(text) - 1);
        std::fprintf(stderr, "[Tarnvelle][webview] X error, carried on: %s\n", text);
    }
    gdk_x11_display_error_trap_push(display);
    return G_SOURCE_CONTINUE;
}

void outliveVanishedWindows()
{
    auto* display = gdk_display_get_default();
    if (display == nullptr || ! GDK_IS_X11_DISPLAY(display))
        return;
    gdk_x11_display_error_trap_push(display);
    g_timeout_add_seconds(5, readOutermostErrorTrap, display);
}
} // namespace

extern "C" __attribute__((visibility("default"))) int tarnvelle_webkit_host_main(int inFd, int writeFd)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGPIPE, SIG_IGN);
    // The pipes to the application are this process's alone: WebKit's own
    // processes would otherwise hold them open after this one died, and the
    // application would hear of the death only once they went too.
    ::fcntl(inFd, F_SETFD, ::fcntl(inFd, F_GETFD) | FD_CLOEXEC);
    ::fcntl(writeFd, F_SETFD, ::fcntl(writeFd, F_GETFD) | FD_CLOEXEC);
    outFd = writeFd;

    if (! gtk_init_check(nullptr, nullptr))
    {
        std::fprintf(stderr, "[Tarnvelle][webview] the web-view host cannot open the display\n");
        return 1;
    }

    outliveVanishedWindows();

    {
        FrameWriter w(static_cast<std::uint8_t>(ToParent::hello));
        w.u32(static_cast<std::uint32_t>(::getpid()));
        send(w);
    }

    ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, inFd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), inputReady, nullptr,
                       nullptr);

    gtk_main();

    while (! views.empty())
        destroyView(views.begin()->first);
    dropSpare();
    return 0;
}
