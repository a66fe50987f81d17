// The floor that the web-view layer's round trip is measured against: one
// WebKitGTK view inside the calling process (no host child, no pipe, no
// message thread), whose page posts a script message per call and waits for
// a completion script, exactly as the layer's page-side protocol does; or,
// in its reply form, answers each call through the promise that postMessage
// returns. Built only for the round-trip benchmark, which loads it with
// dlopen.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace
{
double nowMs()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1.0e6;
}

struct Run
{
    WebKitWebView* web = nullptr;
    GMainLoop* loop = nullptr;
    int calls = 0;
    int payloadBytes = 0;
    std::vector<double> arrivals;
    bool replyForm = false;
    bool started = false;
    bool done = false;
    std::string error;
};

const char* pageHtml =
    "<!doctype html><html><body><script>"
    "var pending=new Map();"
    "function complete(m){var r=pending.get(m.promiseId);if(r){pending.delete(m.promiseId);r(m.result);}}"
    "function call(id,params){return new Promise(function(resolve){pending.set(id,resolve);"
    "window.webkit.messageHandlers.anchor.postMessage({name:'tarnvelleBridge',params:params,resultId:id});});}"
    "function callWithReply(id,params){return window.webkit.messageHandlers.anchorReply.postMessage("
    "{name:'tarnvelleBridge',params:params,resultId:id}).then(function(m){return m.result;});}"
    "async function run(n,bytes,withReply){var p='x'.repeat(bytes);var c=withReply?callWithReply:call;for(var i=1;i<=n;i++){"
    "var r=await c(i,bytes>0?[p]:[]);if(r!==(bytes>0?bytes:null)){window.webkit.messageHandlers.anchor.postMessage({bad:i});return;}}"
    "window.webkit.messageHandlers.anchor.postMessage({done:true});}"
    "</script></body></html>";

void messageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto& run = *static_cast<Run*>(data);
    const double at = nowMs();
    auto* message = webkit_javascript_result_get_js_value(result);
    if (! jsc_value_is_object(message))
        return;

    if (jsc_value_object_has_property(message, "done") || jsc_value_object_has_property(message, "bad"))
    {
        if (jsc_value_object_has_property(message, "bad"))
            run.error = "a completion carried the wrong result";
        run.done = true;
        g_main_loop_quit(run.loop);
        return;
    }

    run.arrivals.push_back(at);
    // The same work per call as the host child: the arguments become JSON
    // text, the completion is a script evaluated in the page.
    auto* idValue = jsc_value_object_get_property(message, "resultId");
    auto* params = jsc_value_object_get_property(message, "params");
    char* json = jsc_value_to_json(params, 0);
    const auto id = static_cast<long long>(jsc_value_to_double(idValue));
    std::string script = "complete({\"promiseId\":" + std::to_string(id) + ",\"result\":"
                         + (run.payloadBytes > 0 ? std::to_string(run.payloadBytes) : std::string("null")) + "});";
    webkit_web_view_evaluate_javascript(run.web, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    g_free(json);
    g_object_unref(params);
    g_object_unref(idValue);
}

// The reply form: the same work per call, but the answer goes back through
// the message's own reply object instead of a script evaluation.
gboolean messageWithReplyReceived(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto& run = *static_cast<Run*>(data);
    run.arrivals.push_back(nowMs());
    auto* idValue = jsc_value_object_get_property(message, "resultId");
    auto* params = jsc_value_object_get_property(message, "params");
    char* json = jsc_value_to_json(params, 0);
    const auto id = static_cast<long long>(jsc_value_to_double(idValue));
    const std::string answer = "{\"promiseId\":" + std::to_string(id) + ",\"result\":"
                               + (run.payloadBytes > 0 ? std::to_string(run.payloadBytes) : std::string("null")) + "}";
    auto* value = jsc_value_new_from_json(jsc_value_get_context(message), answer.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_free(json);
    g_object_unref(params);
    g_object_unref(idValue);
    return TRUE;
}

void loadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer data)
{
    auto& run = *static_cast<Run*>(data);
    if (event != WEBKIT_LOAD_FINISHED || run.started)
        return;
    run.started = true;
    const auto script = "run(" + std::to_string(run.calls) + "," + std::to_string(run.payloadBytes) + ","
                        + (run.replyForm ? "true" : "false") + ");";
    webkit_web_view_evaluate_javascript(web, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}
} // namespace

// Runs `calls` sequential calls with a `payloadBytes` argument and writes the
// time between consecutive call arrivals (one full round trip each) into
// roundTripsMs (room for calls - 1 values). Answers the number written, or
// -1 with a message in error.
// With replyForm set, calls are answered through the reply of postMessage.
extern "C" __attribute__((visibility("default"))) int tarnvelle_webkit_anchor_round_trips(int calls, int payloadBytes,
                                                                                          int replyForm,
                                                                                          double* roundTripsMs,
                                                                                          char* error, int errorSize)
{
    auto fail = [&](const std::string& text) {
        std::snprintf(error, static_cast<std::size_t>(errorSize), "%s", text.c_str());
        return -1;
    };
    if (! gtk_init_check(nullptr, nullptr))
        return fail("no display for GTK");

    Run run;
    run.calls = calls;
    run.payloadBytes = payloadBytes;
    run.replyForm = replyForm != 0;
    run.loop = g_main_loop_new(nullptr, FALSE);

    auto* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "anchor");
    g_signal_connect(content, "script-message-received::anchor", G_CALLBACK(messageReceived), &run);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "anchorReply", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::anchorReply", G_CALLBACK(messageWithReplyReceived), &run);
    auto* context = webkit_web_context_new_ephemeral();
    run.web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_signal_connect(run.web, "load-changed", G_CALLBACK(loadChanged), &run);

    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.web));
    gtk_widget_show_all(window);

    webkit_web_view_load_html(run.web, pageHtml, "http://anchor.invalid/");
    const auto timeout = g_timeout_add_seconds(120, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, run.loop);
    g_main_loop_run(run.loop);
    if (run.done)
        g_source_remove(timeout);

    gtk_widget_destroy(window);
    g_object_unref(context);
    g_object_unref(content);
    // Let WebKit finish tearing the view down before the caller goes on.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    g_main_loop_unref(run.loop);

    if (! run.done)
        return fail("the anchor page did not finish");
    if (! run.error.empty())
        return fail(run.error);
    int written = 0;
    for (std::size_t i = 1; i < run.arrivals.size() && written < calls - 1; ++i)
        roundTripsMs[written++] = run.arrivals[i] - run.arrivals[i - 1];
    return written;
}
