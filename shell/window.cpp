// The GTK window, its web view and the page side of the bridge. Everything in
// this file runs on the main thread, except where a comment says otherwise.
#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "shell/channel_wire.hpp"
#include "shell/core.hpp"
#include "shell/data_move.hpp"
#include "shell/extension_dir.hpp"
#include "shell/glib_log.hpp"
#include "shell/message_memory.hpp"
#include "shell/paths.hpp"
#include "shell/policy.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"

namespace shell {
namespace detail {
namespace {

std::string page_prefix() {
    return std::string(kOrigin) + "/";
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Finishes a scheme request with `body` (moved into the response without a copy).
void respond(WebKitURISchemeRequest* request, guint status, std::vector<std::uint8_t> body,
             std::string_view content_type, const std::string* policy) {
    const gsize size = body.size();
    auto* owned = new std::vector<std::uint8_t>(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->empty() ? nullptr : owned->data(), size,
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (policy != nullptr) {
        soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void respond_empty(WebKitURISchemeRequest* request, guint status) {
    respond(request, status, {}, "text/plain; charset=utf-8", nullptr);
}

// The last primary-or-other button press on the web view, for window drags.
struct Press {
    bool down = false;
    guint button = 0;
    gdouble x_root = 0;
    gdouble y_root = 0;
    guint32 time = 0;
};

class Window {
  public:
    Window(Context context, std::shared_ptr<Core> core, Dispatcher dispatcher)
        : context_(std::move(context)), core_(std::move(core)), dispatch_(std::move(dispatcher)) {}

    // `extension`: the checked directory WebKit loads the web-process extension from.
    void create(const std::filesystem::path& extension);
    void load();

  private:
    static gboolean on_bridge_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer self);
    static void on_channel_reply(GObject* view, GAsyncResult* result, gpointer pending);

    ReplySender reply_sender(WebKitUserMessage* message);
    void handle_message(const std::string& text, ReplySender send);
    void invoke(std::string name, nlohmann::json args, Answer answer);
    bool builtin(const std::string& name, const nlohmann::json& args, Answer& answer);
    CallOrigin origin() const;
    std::optional<std::string> refused(std::string_view name, const CallOrigin& caller) const;

    void serve_page(WebKitURISchemeRequest* request, const std::string& path);
    void channel_ready(const std::string& token);
    void send_to_page(const std::string& token, std::string_view name, int memory,
                      std::size_t size);
    void channel_answered(const std::string& token, bool taken);
    void deliver(std::vector<PageEvent>& batch);
    void evaluate(const std::string& body, EvaluateDone done);
    void attention(bool on);
    void new_page();

    Context context_;
    std::shared_ptr<Core> core_;
    Dispatcher dispatch_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Back-end record of the page's event subscriptions: event name → listener ids.
    std::map<std::string, std::set<std::int64_t>, std::less<>> listeners_;
    // The window's side of each channel that has sent something, by token.
    // A channel has at most one message on its way to the page, so the page
    // takes them in order and a slow page holds its sender back through the
    // channel's queue.
    struct Outgoing {
        bool in_flight = false;
        // The message on its way; once the page has taken it (the web process has copied it
        // out), its memory goes back to the channel for a later message of its size.
        std::optional<MessageBuffer> sent;
    };
    std::unordered_map<std::string, Outgoing> outgoing_;
    bool fullscreen_ = false;
    Press press_;
};

constexpr std::string_view kNoExtensionText = "the page cannot call the application without it";

// The extension directory when it can be used; otherwise nothing, after saying why in the log
// and on standard error. Without the extension the page has no command bridge at all (it is
// the only way in that tells the main frame from a subframe), so the window must not open.
std::optional<std::filesystem::path> usable_extension_dir() {
    const std::filesystem::path dir = extension_dir();
    const auto checked = check_extension_dir(dir, this_build().module, getuid());
    if (checked) {
        VLOG_DEBUG("shell", "web-process extension from {}", dir.string());
        return dir;
    }
    const ExtensionRefusal& refusal = checked.error();
    const std::string why =
        refusal.problem == ExtensionProblem::WritableByOthers
            ? fmt::format(
                  "not loading the web-process extension from {}: {} {}; {} (make it "
                  "writable by its owner only, or reinstall velto Remote)",
                  dir.string(), refusal.path.string(), message(refusal.problem), kNoExtensionText)
            : fmt::format("the web-process extension {} {}; {} (reinstall velto Remote)",
                          refusal.path.string(), message(refusal.problem), kNoExtensionText);
    VLOG_ERROR("shell", "{}", why);
    std::cerr << why << '\n';
    return std::nullopt;
}

// The web context, with the page's stored data (local storage and the like) in the application's
// data directory and WebKit's cache in a cache directory of the same name, so that the user's
// data lives under one name. WebKit used to name both after the program: data found there is
// moved over first (it is the page's settings).
WebKitWebContext* make_web_context(const std::string& identifier) {
    const auto data_home = shell::data_home();
    if (!data_home || identifier.empty()) {
        // Without a home the set-up step fails and says why.
        return webkit_web_context_get_default();
    }
    const std::filesystem::path data = *data_home / identifier;
    const char* old_name = g_get_prgname();
    if (old_name != nullptr && *old_name != '\0' && identifier != old_name) {
        for (const auto& left : move_old_data(*data_home / old_name, data)) {
            VLOG_WARN("shell", "{} was not moved to {}: the new directory has it already",
                      left.string(), data.string());
        }
    }
    const std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / identifier;
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

void Window::create(const std::filesystem::path& extension) {
    const WindowConfig& config = context_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
    if (config.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width && config.min_height) {
        geometry.min_width = *config.min_width;
        geometry.min_height = *config.min_height;
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width && config.max_height) {
        geometry.max_width = *config.max_width;
        geometry.max_height = *config.max_height;
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) {
        gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                      static_cast<GdkWindowHints>(hints));
    }
    if (context_.icon && !context_.icon->rgba.empty()) {
        const Icon& icon = *context_.icon;
        GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    gtk_window_set_focus_on_map(window, config.focus ? TRUE : FALSE);
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

    WebKitWebContext* web_context = make_web_context(context_.identifier);
    // Command calls and channel messages go through the window's web-process extension.
    webkit_web_context_set_web_extensions_directory(web_context, extension.c_str());
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // Command calls come from the web-process extension, which gives only
    // the main frame a way to make them: a script message handler would be
    // reachable from every frame, and its messages do not say which one sent
    // them.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::vector<std::string> scripts{std::string(bridge_script())};
    for (std::string_view script : context_.page_scripts) {
        scripts.emplace_back(script);
    }
    for (const std::string& script : scripts) {
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", content, nullptr));
    g_object_unref(content);
    // WebKit composites through OpenGL by default. Without a GPU that is Mesa's
    // software rasteriser, where the viewer's 1080p canvas paints at about 15
    // frames a second; WebKit's own CPU painting does the same page at over 60
    // (bench/page_paint_bench), and a page of one canvas and a few controls
    // needs nothing the GL path adds.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(on_bridge_message), this);
    // Files dropped on the page must neither open nor reach it.
    gtk_drag_dest_unset(GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    core_->set_event_sink([this](std::vector<PageEvent>& batch) { deliver(batch); });
    core_->set_evaluator(
        [this](std::string body, EvaluateDone done) { evaluate(body, std::move(done)); });
    core_->set_attention([this](bool on) { attention(on); });

    if (config.fullscreen) {
        gtk_window_fullscreen(window);
    }
    if (config.maximized) {
        gtk_window_maximize(window);
    }
    if (config.visible) {
        gtk_widget_show_all(window_);
    } else {
        gtk_widget_realize(window_);
    }
}

void Window::load() {
    webkit_web_view_load_uri(view_, (page_prefix() + context_.window.url).c_str());
}

CallOrigin Window::origin() const {
    const gchar* uri = webkit_web_view_get_uri(view_);
    CallOrigin origin;
    origin.url = uri != nullptr ? uri : "";
    origin.local = starts_with(origin.url, page_prefix());
    return origin;
}

std::optional<std::string> Window::refused(std::string_view name, const CallOrigin& caller) const {
    if (!context_.permissions) {
        return std::nullopt;
    }
    // The one web view carries the window's label.
    return context_.permissions(name, context_.window.label, context_.window.label, caller);
}

gboolean Window::on_bridge_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    if (std::string_view(webkit_user_message_get_name(message)) != kBridgeCall) {
        return FALSE;
    }
    auto* window = static_cast<Window*>(self);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    const std::string text =
        parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
            ? g_variant_get_string(parameters, nullptr)
            : "";
    g_object_ref(message);
    window->handle_message(text, window->reply_sender(message));
    return TRUE;
}

ReplySender Window::reply_sender(WebKitUserMessage* message) {
    // May run on any thread: the reply itself is sent on the main thread.
    return [core = core_, message](std::string text) {
        core->post([message, text = std::move(text)] {
            const std::string name(kBridgeCall);
            // A GVariant string must be UTF-8; a stray byte must not lose the reply.
            gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
            webkit_user_message_send_reply(
                message, webkit_user_message_new(name.c_str(), g_variant_new_take_string(valid)));
            g_object_unref(message);
        });
    };
}

void Window::handle_message(const std::string& text, ReplySender send) {
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    const std::string op =
        message.is_object() && message.contains("op") && message["op"].is_string()
            ? message["op"].get<std::string>()
            : std::string();
    if (op == "channel") {
        Answer answer(std::string(kOpenChannelCommand), std::move(send));
        const CallOrigin caller = origin();
        if (!caller.local) {
            answer.reject("channels are only available to the application's page");
            return;
        }
        if (auto refusal = refused(kOpenChannelCommand, caller)) {
            answer.reject(*refusal);
            return;
        }
        answer.resolve(core_->channels.create([this, core = core_](const std::string& token) {
            // Any thread: look at the channel again on the main thread.
            core->post([this, token] { channel_ready(token); });
        }));
        return;
    }
    if (op != "invoke" || !message.contains("cmd") || !message["cmd"].is_string()) {
        Answer("bridge", std::move(send)).reject("malformed bridge message");
        return;
    }
    std::string name = message["cmd"].get<std::string>();
    Answer answer(name, std::move(send));
    nlohmann::json args =
        message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
    if (message.contains("raw") && message["raw"].is_string()) {
        gsize size = 0;
        guchar* bytes =
            g_base64_decode(message["raw"].get_ref<const std::string&>().c_str(), &size);
        args = nlohmann::json::binary(std::vector<std::uint8_t>(bytes, bytes + size));
        g_free(bytes);
    }
    invoke(std::move(name), std::move(args), std::move(answer));
}

void Window::invoke(std::string name, nlohmann::json args, Answer answer) {
    if (context_.permissions) {
        if (auto refusal = context_.permissions(name, context_.window.label, context_.window.label,
                                                origin())) {
            answer.reject(*refusal);
            return;
        }
    }
    if (builtin(name, args, answer)) {
        return;
    }
    Call call{name, std::move(args), std::move(answer), ShellHandle(core_)};
    bool handled = false;
    try {
        handled = dispatch_ && dispatch_(call);
    } catch (const std::exception& error) {
        // A command must not take the window down; its caller learns why it failed.
        VLOG_ERROR("shell", "command {} failed: {}", name, error.what());
        call.answer.reject(fmt::format("command {} failed: {}", name, error.what()));
        return;
    }
    if (!handled && call.answer.pending()) {
        call.answer.reject(fmt::format("command {} not found", name));
    }
}

bool Window::builtin(const std::string& name, const nlohmann::json& args, Answer& answer) {
    const Call view{name, args, {}, ShellHandle(core_)};
    if (name == kListenCommand || name == kUnlistenCommand) {
        const bool listen = name == kListenCommand;
        auto event = view.arg<std::string>("event");
        auto id = view.arg<std::int64_t>(listen ? "handler" : "eventId");
        if (!event || !id) {
            answer.reject(!event ? event.error() : id.error());
            return true;
        }
        if (listen) {
            listeners_[*event].insert(*id);
            answer.resolve(*id);
        } else {
            if (auto it = listeners_.find(*event); it != listeners_.end()) {
                it->second.erase(*id);
                if (it->second.empty()) {
                    listeners_.erase(it);
                }
            }
            answer.resolve(nullptr);
        }
        return true;
    }
    if (name == kSetFullscreenCommand) {
        auto value = view.arg<bool>("value");
        if (!value) {
            answer.reject(value.error());
            return true;
        }
        if (*value) {
            gtk_window_fullscreen(GTK_WINDOW(window_));
        } else {
            gtk_window_unfullscreen(GTK_WINDOW(window_));
        }
        answer.resolve(nullptr);
        return true;
    }
    if (name == kIsFullscreenCommand) {
        answer.resolve(fullscreen_);
        return true;
    }
    if (name == kStartDraggingCommand) {
        if (press_.down) {
            gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button),
                                       static_cast<gint>(press_.x_root),
                                       static_cast<gint>(press_.y_root), press_.time);
        }
        answer.resolve(nullptr);
        return true;
    }
    return false;
}

void Window::deliver(std::vector<PageEvent>& batch) {
    std::string script = "window.__veltoIpc.deliver([";
    bool any = false;
    for (const PageEvent& event : batch) {
        if (!listeners_.contains(event.name)) {
            continue;
        }
        if (any) {
            script += ',';
        }
        script += '[';
        script += nlohmann::json(event.name)
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        script += ',';
        script += event.payload;
        script += ']';
        any = true;
    }
    if (!any) {
        return;
    }
    script += "]);";
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Window::attention(bool on) {
    GtkWindow* window = GTK_WINDOW(window_);
    // The hint is what a window manager that keeps the window from taking the
    // focus (the person is busy in another program) still shows.
    gtk_window_set_urgency_hint(window, on ? TRUE : FALSE);
    if (on) gtk_window_present(window);
}

void Window::evaluate(const std::string& body, EvaluateDone done) {
    auto* pending = new EvaluateDone(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<EvaluateDone> done(static_cast<EvaluateDone*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error);
            if (value == nullptr) {
                const std::string text = error != nullptr ? error->message : "the script failed";
                g_clear_error(&error);
                (*done)(std::unexpected(text));
                return;
            }
            gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            const std::string text = json != nullptr ? json : "null";
            g_free(json);
            g_object_unref(value);
            (*done)(text);
        },
        pending);
}

void Window::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* window = static_cast<Window*>(self);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string path = raw_path != nullptr ? raw_path : "";
    if (!starts_with(uri, page_prefix())) {
        respond_empty(request, SOUP_STATUS_NOT_FOUND);
        return;
    }
    window->serve_page(request, path);
}

void Window::serve_page(WebKitURISchemeRequest* request, const std::string& path) {
    auto bytes = context_.pages ? context_.pages->get(path) : std::nullopt;
    if (!bytes) {
        respond_empty(request, SOUP_STATUS_NOT_FOUND);
        return;
    }
    std::optional<std::string> policy;
    if (context_.csp) {
        policy = policy_with_hashes(*context_.csp, context_.pages->policy_hashes(path));
    }
    respond(request, SOUP_STATUS_OK, std::move(*bytes), content_type(path),
            policy ? &*policy : nullptr);
}

// Sends the channel's next message, or its end, unless one is on its way already.
void Window::channel_ready(const std::string& token) {
    if (const auto it = outgoing_.find(token); it != outgoing_.end() && it->second.in_flight) {
        return;
    }
    const auto queue = core_->channels.queue(token);
    if (!queue) {
        return;
    }
    if (auto message = queue->pop()) {
        // The message's memfd goes to the web process as it is, which copies the message out
        // before it answers.
        Outgoing& out = outgoing_[token];
        out.in_flight = true;
        send_to_page(token, kChannelMessage, message->fd(), message->size());
        out.sent = std::move(*message);
        return;
    }
    if (queue->finished()) {
        core_->channels.remove(token);
        outgoing_.erase(token);
        send_to_page(token, kChannelEnd, -1, 0);
    }
}

struct ChannelReply {
    Window* window;
    std::string token;
    bool message;
};

void Window::send_to_page(const std::string& token, std::string_view name, int memory,
                          std::size_t size) {
    GUnixFDList* fds = nullptr;
    if (memory >= 0) {
        fds = g_unix_fd_list_new();
        // The list holds a duplicate; the channel keeps its own descriptor.
        g_unix_fd_list_append(fds, memory, nullptr);
    }
    const std::string message_name(name);
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        message_name.c_str(), g_variant_new("(st)", token.c_str(), static_cast<guint64>(size)),
        fds);
    if (fds != nullptr) {
        g_object_unref(fds);
    }
    // on_channel_reply takes the pending record back.
    auto pending =
        std::make_unique<ChannelReply>(ChannelReply{this, token, name == kChannelMessage});
    webkit_web_view_send_message_to_page(view_, message, nullptr, on_channel_reply,
                                         pending.release());
}

void Window::on_channel_reply(GObject* view, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<ChannelReply> pending(static_cast<ChannelReply*>(data));
    WebKitUserMessage* reply =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    bool taken = false;
    if (reply != nullptr) {
        GVariant* value = webkit_user_message_get_parameters(reply);
        taken = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                g_variant_get_boolean(value) != FALSE;
        g_object_unref(reply);
    }
    if (pending->message) {
        pending->window->channel_answered(pending->token, taken);
    }
}

void Window::channel_answered(const std::string& token, bool taken) {
    const auto out = outgoing_.find(token);
    if (out == outgoing_.end() || !out->second.in_flight) {
        // The page was replaced meanwhile; new_page closed the channel already.
        return;
    }
    out->second.in_flight = false;
    std::optional<MessageBuffer> sent = std::exchange(out->second.sent, std::nullopt);
    if (!taken) {
        // The page no longer has this channel (it went away or is another
        // document now): nothing sent on it can arrive any more.
        if (const auto queue = core_->channels.queue(token)) {
            queue->close();
        }
        core_->channels.remove(token);
        outgoing_.erase(out);
        return;
    }
    if (sent) {
        if (const auto queue = core_->channels.queue(token)) {
            queue->recycle(std::move(*sent));
        }
    }
    channel_ready(token);
}

void Window::new_page() {
    listeners_.clear();
    core_->channels.close_all();
    outgoing_.clear();
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri == nullptr || !starts_with(uri, page_prefix())) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_STARTED) {
        // A new document replaces the page: its channels and subscriptions end with it.
        static_cast<Window*>(self)->new_page();
    }
}

void Window::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                       gpointer self) {
    // The page died with its process: its channels end as with a reload.
    static_cast<Window*>(self)->new_page();
}

gboolean Window::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    static_cast<Window*>(self)->fullscreen_ =
        (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

gboolean Window::on_button(GtkWidget*, GdkEventButton* event, gpointer self) {
    Press& press = static_cast<Window*>(self)->press_;
    if (event->type == GDK_BUTTON_PRESS) {
        press = Press{true, event->button, event->x_root, event->y_root, event->time};
    } else if (event->type == GDK_BUTTON_RELEASE) {
        press.down = false;
    }
    return FALSE;
}

[[noreturn]] void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Tasks of the back end may still run on other threads; they are not waited for.
    _exit(status);
}

}  // namespace
}  // namespace detail

Builder::Builder(std::size_t channel_limit)
    : handle_(std::make_shared<detail::Core>(channel_limit)) {}

Builder& Builder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}

Builder& Builder::commands(Dispatcher dispatcher) {
    dispatcher_ = std::move(dispatcher);
    return *this;
}

ShellError Builder::run(Context context) {
    route_glib_log();
    handle_.core()->identifier = context.identifier;
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        return ShellError::DisplayUnavailable;
    }
    const auto extension = detail::usable_extension_dir();
    if (!extension) {
        return ShellError::ExtensionRefused;
    }
    // Lives until the process ends.
    auto* window = new detail::Window(std::move(context), handle_.core(), dispatcher_);
    window->create(*extension);
    window->load();
    if (setup_) {
        if (auto done = setup_(handle_); !done) {
            std::cerr << done.error() << '\n';
            detail::end_process(101);
        }
    }
    gtk_main();
    detail::end_process(0);
}

}  // namespace shell
