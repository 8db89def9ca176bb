// The web-process extension of the window: it runs beside the page in
// WebKit's web process and hands page-channel messages to the page. The window
// sends each message as a user message carrying the channel's memfd
// (shell/channel_wire.hpp), a memfd of the message's own; this side copies the
// message's bytes once, straight into an ArrayBuffer of the page (the page's
// buffers must come from its own allocator, which refuses memory mapped from
// elsewhere): one the bridge lends again when the channel allows it, else a
// fresh one. A channel builds its messages in the memory of its last two
// (shell/message_memory.hpp), so this side keeps those memfds mapped while the
// channel lives and copies a later message from the mapping already in place:
// reading 8 MB with pread cost a page-cache look-up for every page, and mapping
// each message anew a page fault for every page. It gives the buffer to the bridge, which calls the
// channel's onmessage. Only the application's own page receives anything: a page of another origin
// gets no messages and the window learns that the channel is gone. Loaded by WebKit from the
// directory the window names; lives as long as the web process; everything runs on the web
// process's main thread.
//
// It also carries the page's command calls: only the main frame's window
// object gets the bridge's port (shell/scripts.hpp), which sends each call to
// the window as a user message and hands the reply back. Subframes, whatever
// their origin (about:blank, srcdoc, the page's own), get no port, so nothing
// they do reaches the application.
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/channel_wire.hpp"
#include "shell/extension/memfd_reader.hpp"
#include "shell/scripts.hpp"

namespace {

using namespace shell::detail;

// GObject references released at scope end.
template <class T>
struct Ref {
    T* p = nullptr;
    explicit Ref(T* value) : p(value) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p != nullptr) g_object_unref(p);
    }
};

struct OwnedFd {
    int fd;
    ~OwnedFd() {
        if (fd >= 0) close(fd);
    }
};

// The page's main world, where the bridge lives. The main-frame getter is
// marked deprecated in this WebKit, but nothing else reaches that world
// outside a window-object-cleared callback.
JSCContext* page_world(WebKitWebPage* page) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
#pragma GCC diagnostic pop
}

bool is_application_page(WebKitWebPage* page) {
    const gchar* uri = webkit_web_page_get_uri(page);
    const std::string prefix = std::string(shell::kOrigin) + "/";
    return uri != nullptr && std::string_view(uri).starts_with(prefix);
}

// The bridge's function `function` in the page's own world (a new reference), or nullptr when
// the bridge or the function is missing.
JSCValue* bridge_function(JSCContext* js, std::string_view function) {
    Ref<JSCValue> ipc(jsc_context_get_value(js, "__veltoIpc"));
    if (!jsc_value_is_object(ipc.p)) return nullptr;
    const std::string name(function);
    JSCValue* fn = jsc_value_object_get_property(ipc.p, name.c_str());
    if (fn != nullptr && !jsc_value_is_function(fn)) {
        g_object_unref(fn);
        return nullptr;
    }
    return fn;
}

// An ArrayBuffer of `size` bytes for the channel's next message: the bridge's, or a new one
// when the bridge has none to give.
JSCValue* message_buffer(JSCContext* js, const char* token, std::size_t size) {
    if (Ref<JSCValue> fn(bridge_function(js, kBridgeBuffer)); fn.p != nullptr) {
        JSCValue* lent = jsc_value_function_call(fn.p, G_TYPE_STRING, token, G_TYPE_DOUBLE,
                                                 static_cast<double>(size), G_TYPE_NONE);
        if (lent != nullptr && jsc_value_is_array_buffer(lent)) return lent;
        if (lent != nullptr) g_object_unref(lent);
        jsc_context_clear_exception(js);
    }
    Ref<JSCValue> constructor(jsc_context_get_value(js, "ArrayBuffer"));
    return jsc_value_constructor_call(constructor.p, G_TYPE_DOUBLE, static_cast<double>(size),
                                      G_TYPE_NONE);
}

// The channels' memfds, some of them kept mapped while their channel lives.
shell::extension::MemfdReader memfds;

// Reads the first `size` bytes of the memfd into an ArrayBuffer of `js` for the channel;
// nullptr when the memfd is shorter.
JSCValue* read_message(JSCContext* js, const char* token, int fd, std::size_t size) {
    JSCValue* buffer = nullptr;
    const auto room = [&]() -> std::uint8_t* {
        buffer = message_buffer(js, token, size);
        gsize length = 0;
        void* data = buffer != nullptr ? jsc_value_array_buffer_get_data(buffer, &length) : nullptr;
        if (data == nullptr || length != size) {
            jsc_context_clear_exception(js);
            return nullptr;
        }
        return static_cast<std::uint8_t*>(data);
    };
    if (!memfds.read(token, fd, size, room)) {
        if (buffer != nullptr) g_object_unref(buffer);
        return nullptr;
    }
    return buffer;
}

// Calls the bridge's `function`(token, extra...) in the page's own world; its
// boolean result, false when the bridge is missing or threw.
bool call_bridge(JSCContext* js, std::string_view function, const char* token, JSCValue* data) {
    Ref<JSCValue> fn(bridge_function(js, function));
    if (fn.p == nullptr) return false;
    Ref<JSCValue> result(
        data != nullptr
            ? jsc_value_function_call(fn.p, G_TYPE_STRING, token, JSC_TYPE_VALUE, data, G_TYPE_NONE)
            : jsc_value_function_call(fn.p, G_TYPE_STRING, token, G_TYPE_NONE));
    if (jsc_context_get_exception(js) != nullptr) {
        jsc_context_clear_exception(js);
        return false;
    }
    return result.p != nullptr && jsc_value_is_boolean(result.p) &&
           jsc_value_to_boolean(result.p) != FALSE;
}

// Hands one message to the page; whether the page's channel took it.
bool deliver(WebKitWebPage* page, WebKitUserMessage* message, const char* token, std::size_t size) {
    if (!is_application_page(page)) return false;
    Ref<JSCContext> js(page_world(page));
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    Ref<JSCValue> data(nullptr);
    if (size == 0) {
        Ref<JSCValue> constructor(jsc_context_get_value(js.p, "ArrayBuffer"));
        data.p = jsc_value_constructor_call(constructor.p, G_TYPE_DOUBLE, 0.0, G_TYPE_NONE);
    } else {
        const OwnedFd fd{fds != nullptr && g_unix_fd_list_get_length(fds) == 1
                             ? g_unix_fd_list_get(fds, 0, nullptr)
                             : -1};
        data.p = fd.fd >= 0 ? read_message(js.p, token, fd.fd, size) : nullptr;
    }
    if (data.p == nullptr) return false;
    const bool taken = call_bridge(js.p, kBridgeReceive, token, data.p);
    if (!taken) memfds.forget(token);
    return taken;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const std::string_view name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    const bool known = name == kChannelMessage || name == kChannelEnd;
    if (!known || parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(st)"))) {
        return FALSE;
    }
    const gchar* token = nullptr;
    guint64 size = 0;
    g_variant_get(parameters, "(&st)", &token, &size);
    bool done = false;
    if (name == kChannelMessage) {
        done = deliver(page, message, token, static_cast<std::size_t>(size));
    } else {
        memfds.forget(token);
        if (is_application_page(page)) {
            Ref<JSCContext> js(page_world(page));
            done = call_bridge(js.p, kBridgeEnd, token, nullptr);
        }
    }
    const std::string reply_name(name);
    webkit_user_message_send_reply(
        message, webkit_user_message_new(reply_name.c_str(), g_variant_new_boolean(done)));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

// ---- The command bridge ----

// The extension, for finding a port's page by its ID when a call is made: the
// page may be gone by then, the port's function can outlive it.
WebKitWebExtension* the_extension = nullptr;

// The window's reply (or the reason there is none, as an error reply) to the
// page's `done` callback.
void on_call_answered(GObject* source, GAsyncResult* result, gpointer data) {
    Ref<JSCValue> done(static_cast<JSCValue*>(data));
    GError* error = nullptr;
    Ref<WebKitUserMessage> reply(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
    GVariant* parameters =
        reply.p != nullptr ? webkit_user_message_get_parameters(reply.p) : nullptr;
    std::string text = R"({"err":"the application did not answer"})";
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
        text = g_variant_get_string(parameters, nullptr);
    }
    g_clear_error(&error);
    JSCContext* js = jsc_value_get_context(done.p);
    Ref<JSCValue> ignored(
        jsc_value_function_call(done.p, G_TYPE_STRING, text.c_str(), G_TYPE_NONE));
    if (jsc_context_get_exception(js) != nullptr) jsc_context_clear_exception(js);
}

// port(text, done) of one page's main frame.
void post_call(const char* text, JSCValue* done, gpointer page_id) {
    WebKitWebPage* page =
        the_extension != nullptr
            ? webkit_web_extension_get_page(the_extension, *static_cast<guint64*>(page_id))
            : nullptr;
    if (page == nullptr || text == nullptr || !jsc_value_is_function(done)) return;
    const std::string name(shell::kBridgeCall);
    gchar* valid = g_utf8_make_valid(text, -1);
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(name.c_str(), g_variant_new_take_string(valid)), nullptr,
        on_call_answered, g_object_ref(done));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    Ref<JSCContext> js(webkit_frame_get_js_context_for_script_world(frame, world));
    const std::string name(shell::kBridgePort);
    auto* page_id = g_new(guint64, 1);
    *page_id = webkit_web_page_get_id(page);
    Ref<JSCValue> port(jsc_value_new_function(js.p, name.c_str(), G_CALLBACK(post_call), page_id,
                                              g_free, G_TYPE_NONE, 2, G_TYPE_STRING,
                                              JSC_TYPE_VALUE));
    jsc_context_set_value(js.p, name.c_str(), port.p);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    the_extension = extension;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    // The page's own world only: no script of the page runs in another.
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
