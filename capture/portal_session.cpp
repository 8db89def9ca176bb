/*
 * Opens screen cast and remote desktop sessions through the XDG desktop portal over D-Bus, and
 * sends pointer and keyboard events into them. Session::open has a State connect, create the
 * session, choose devices and sources and send Start, then waits in finish for the person's answer
 * and records what was granted. Method calls block the caller's thread, while signals arrive on a
 * GLib thread owned by the State and cross over through a mutex-guarded Answer and the atomic
 * closed flag. A session whose dialog outlasts the wait moves to Waiting, where a later open can
 * pick it up.
 */
#include "capture/portal_session.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "logging/log.hpp"

namespace capture::portal {

namespace {

constexpr const char* TARGET = "capture::portal";

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREEN_CAST = "org.freedesktop.portal.ScreenCast";
constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";
constexpr const char* SESSION = "org.freedesktop.portal.Session";

// A plain method call: the portal answers at once (the person's answer comes by signal).
constexpr int CALL_LIMIT_MS = 10000;

// The portal's device and source bits, and its modes.
constexpr std::uint32_t KEYBOARD = 1;
constexpr std::uint32_t POINTER = 2;
constexpr std::uint32_t MONITOR = 1;
constexpr std::uint32_t CURSOR_EMBEDDED = 2;
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;

// A unique_ptr does not run its deleter when it holds null, so this one and the two below need no
// null check before calling GLib.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// A thread that runs a GLib main context of its own: the portal's signals are delivered there.
class SignalThread {
  public:
    // The members are declared in the order context_, loop_, thread_, so the first two exist by
    // the time the new thread reads them. GDBus delivers a signal to the thread-default context of
    // the thread that subscribed, which is why the context is pushed before the loop runs.
    SignalThread()
        : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), thread_([this] {
              g_main_context_push_thread_default(context_);
              g_main_loop_run(loop_);
              g_main_context_pop_thread_default(context_);
          }) {}
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;
    ~SignalThread() {
        // The quit is posted as a job so that it can take effect only inside a running loop.
        // Called straight from here, it could come before g_main_loop_run, be lost, and leave the
        // join below waiting forever.
        run([this] { g_main_loop_quit(loop_); });
        thread_.join();
        // The thread uses both objects until its last statement, so they are released only after
        // the join.
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Runs `job` on the thread and waits for it: subscriptions made there deliver there.
    void run(std::function<void()> job) {
        // The packaged task catches an exception thrown by the job and hands it to the future, so
        // it surfaces in the caller instead of unwinding through GLib's C frames.
        std::packaged_task<void()> task(std::move(job));
        auto done = task.get_future();
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                (*static_cast<std::packaged_task<void()>*>(data))();
                // One run per call: a source that stayed attached would call again with a pointer
                // to a task that has left the stack.
                return G_SOURCE_REMOVE;
            },
            &task);
        // Blocking here is what lets jobs capture the caller's locals by reference, as `send` and
        // `forget` do.
        done.get();
    }

  private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

// The answer a portal request gave, filled from the signal thread.
struct Answer {
    // Guards the code, the results and `then`, which the signal thread and waiting threads both
    // touch.
    std::mutex mutex;
    std::condition_variable changed;
    // Empty until the portal answers, which keeps "no answer yet" apart from the answer 0, which
    // means success.
    std::optional<std::uint32_t> code;
    Variant results;
    // Run on the signal thread once the answer is in.
    std::function<void()> then;
};

// A request the portal took and has not answered yet.
struct Pending {
    std::string method;
    std::string path;
    // Shared with the signal subscription, so the handler still has an Answer to fill if this
    // Pending has already been moved or destroyed.
    std::shared_ptr<Answer> answer;
    // Zero means no subscription is held. `forget` sets it back to zero, and `request` reads that
    // to tell an answered request from an unanswered one.
    std::uint32_t watch = 0;
};

// Covers a bus without the portal as well as a portal that runs but lacks the interface or method
// asked for. `send` reports both as no_portal and other failures as portal_refused.
bool is_missing_service(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

}  // namespace

struct Session::State {
    // Declared first and so destroyed last: the signal thread is still running while the
    // destructor posts its clean-up there and while the bus reference is dropped.
    SignalThread signals;
    std::unique_ptr<GDBusConnection, Unref> bus;
    Kind kind = Kind::ScreenCast;
    std::string handle;
    std::vector<Stream> streams;
    std::uint32_t devices = 0;
    std::optional<std::string> restore_token;
    // Written by handlers on the signal thread and read without a lock from callers' threads,
    // hence atomic. It is set once and not cleared again.
    std::atomic<bool> closed{false};
    std::uint32_t closed_watch = 0;
    std::uint32_t owner_watch = 0;
    std::string sender;
    // Numbers the requests of this connection, so that no two of them share a token and with it an
    // object path.
    unsigned counter = 0;
    // Kept as given in the options, so that Waiting can match a later open against the same bus.
    std::string bus_address;
    // The Start request while the person has not answered it.
    std::optional<Pending> starting;

    // Without a bus, `connect` did not succeed, so there is no session and no subscription to
    // undo. Otherwise the session is closed first, while the connection still works, unless the
    // portal has already ended it.
    ~State() {
        if (!bus) return;
        if (!handle.empty() && !closed) close();
        // Unsubscribing on the thread that runs the handlers means none of them is halfway through
        // at that moment. This matters because the two session watches carry a plain pointer to
        // this State.
        signals.run([this] {
            if (starting && starting->watch != 0) {
                g_dbus_connection_signal_unsubscribe(bus.get(), starting->watch);
            }
            if (closed_watch != 0) g_dbus_connection_signal_unsubscribe(bus.get(), closed_watch);
            if (owner_watch != 0) g_dbus_connection_signal_unsubscribe(bus.get(), owner_watch);
        });
        // Closing a connection can drop messages still queued, so they are flushed out first.
        // Errors are ignored, as the State is going away either way.
        g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    }

    const char* interface() const {
        return kind == Kind::ScreenCast ? SCREEN_CAST : REMOTE_DESKTOP;
    }

    // Calls a portal method; its reply, or the GLib error.
    std::expected<Variant, Error> call(const char* path, const char* iface, const char* method,
                                       GVariant* parameters, const GVariantType* reply) {
        // GLib sets the error exactly when it returns no reply, so one of the two is always there
        // to be owned by the result. A null `parameters` sends no arguments and a null `reply`
        // accepts any reply type.
        GError* error = nullptr;
        GVariant* answer =
            g_dbus_connection_call_sync(bus.get(), PORTAL, path, iface, method, parameters, reply,
                                        G_DBUS_CALL_FLAGS_NONE, CALL_LIMIT_MS, nullptr, &error);
        if (answer == nullptr) return std::unexpected(Error(error));
        return Variant(answer);
    }

    // A failure is only logged: the caller is the destructor, which carries on regardless.
    void close() {
        auto done = call(handle.c_str(), SESSION, "Close", nullptr, nullptr);
        if (!done) VLOG_DEBUG(TARGET, "closing the session: {}", done.error()->message);
    }

    // Calls a method that answers through a request object; `options` gets the request's token.
    std::expected<Pending, PortalError> send(const char* method, GVariant* leading,
                                             GVariantBuilder* options) {
        Pending pending;
        pending.method = method;
        // With the bus name :1.42 the first request gets the token velto1 and the path
        // /org/freedesktop/portal/desktop/request/1_42/velto1. A screen cast session then uses
        // velto2 for SelectSources and velto3 for Start.
        const std::string token = fmt::format("velto{}", ++counter);
        pending.path = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        pending.answer = std::make_shared<Answer>();
        // Subscribed before the call, on the path the portal will use: no answer is missed.
        signals.run([&] {
            pending.watch = g_dbus_connection_signal_subscribe(
                bus.get(), PORTAL, REQUEST, "Response", pending.path.c_str(), nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* parameters, gpointer data) {
                    // The subscription owns its own shared_ptr on the heap, freed by the destroy
                    // callback below, so this reference holds whatever has become of the Pending.
                    auto& answer = **static_cast<std::shared_ptr<Answer>*>(data);
                    std::uint32_t code = 0;
                    GVariant* results = nullptr;
                    // The @ format yields a new reference to the dictionary, which `results` takes
                    // over below.
                    g_variant_get(parameters, "(u@a{sv})", &code, &results);
                    std::function<void()> then;
                    {
                        // Code and results are set under one lock, so a waiter sees both or
                        // neither. `then` is moved out here and called after the lock is released,
                        // so it runs at most once and does not run with the mutex held.
                        const std::lock_guard lock(answer.mutex);
                        answer.code = code;
                        answer.results.reset(results);
                        then = std::move(answer.then);
                    }
                    answer.changed.notify_all();
                    if (then) then();
                },
                new std::shared_ptr<Answer>(pending.answer),
                [](gpointer data) { delete static_cast<std::shared_ptr<Answer>*>(data); });
        });

        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_TUPLE);
        // Builds the argument tuple from the children of `leading` followed by the options. A
        // leading (o) becomes (oa{sv}), (os) becomes (osa{sv}), and null leaves just (a{sv}).
        if (leading != nullptr) {
            // A fresh GVariant is floating; sinking it makes this function the owner, so the unref
            // after the loop frees it.
            g_variant_ref_sink(leading);
            GVariantIter iter;
            g_variant_iter_init(&iter, leading);
            while (GVariant* child = g_variant_iter_next_value(&iter)) {
                g_variant_builder_add_value(&arguments, child);
                g_variant_unref(child);
            }
            g_variant_unref(leading);
        }
        // This ends the caller's builder, which must not be used again after `send`.
        g_variant_builder_add_value(&arguments, g_variant_builder_end(options));
        auto called = call(PORTAL_PATH, interface_for(method), method,
                           g_variant_builder_end(&arguments), G_VARIANT_TYPE("(o)"));
        if (!called) {
            // No Response will follow a call that failed, so its subscription is dropped before
            // the error goes back.
            forget(pending);
            VLOG_WARN(TARGET, "{} failed: {}", method, called.error()->message);
            if (is_missing_service(called.error().get())) {
                return std::unexpected(PortalError{no_portal});
            }
            return std::unexpected(PortalError{portal_refused});
        }
        return pending;
    }

    // Does nothing the second time, since the watch is zeroed. It blocks until the signal thread
    // has run the job.
    void forget(Pending& pending) {
        if (pending.watch == 0) return;
        signals.run([&] { g_dbus_connection_signal_unsubscribe(bus.get(), pending.watch); });
        pending.watch = 0;
    }

    // Waits up to `limit` for the answer to `pending`: its results, or why there are none. A
    // request still unanswered then stays pending.
    std::expected<Variant, PortalError> await(Pending& pending, std::chrono::milliseconds limit) {
        // The mutex is released before `forget`, which waits for the signal thread: that thread
        // may need the same mutex to finish a handler.
        Answer& answer = *pending.answer;
        std::unique_lock lock(answer.mutex);
        answer.changed.wait_for(lock, limit,
                                [&] { return answer.code.has_value() || closed.load(); });
        const std::optional<std::uint32_t> code = answer.code;
        // The results are moved out, so an answer can be collected once. After a timeout there is
        // nothing to move and the subscription stays, so a later `await` on the same Pending can
        // still get the answer.
        Variant results = std::move(answer.results);
        lock.unlock();
        // An answer that has arrived wins over a closed session; `closed` is looked at only when
        // there is no code.
        if (!code) {
            if (closed) return std::unexpected(PortalError{session_closed});
            return std::unexpected(PortalError{unanswered});
        }
        forget(pending);
        // Answer 1 is the person saying no and is told apart from other non-zero codes, which are
        // logged and count as a refusal by the portal.
        if (*code == 1) return std::unexpected(PortalError{declined});
        if (*code != 0) {
            VLOG_WARN(TARGET, "{} answered {}", pending.method, *code);
            return std::unexpected(PortalError{portal_refused});
        }
        return results;
    }

    // A request that shows no dialog: answered at once, withdrawn when it is not.
    std::expected<Variant, PortalError> request(const char* method, GVariant* leading,
                                                GVariantBuilder* options) {
        auto pending = send(method, leading, options);
        if (!pending) return std::unexpected(pending.error());
        auto answered = await(*pending, std::chrono::milliseconds(CALL_LIMIT_MS));
        // `await` drops the watch once an answer is in, even a refusal. A watch still set
        // therefore means the request is open on the portal's side and has to be withdrawn.
        if (!answered && pending->watch != 0) {
            forget(*pending);
            auto withdrawn = call(pending->path.c_str(), REQUEST, "Close", nullptr, nullptr);
            if (!withdrawn) {
                VLOG_DEBUG(TARGET, "withdrawing {}: {}", method, withdrawn.error()->message);
            }
        }
        return answered;
    }

    const char* interface_for(const char* method) const {
        // Sources are chosen on the ScreenCast interface for both kinds of session.
        if (std::string_view(method) == "SelectSources") return SCREEN_CAST;
        return interface();
    }

    // Needs `handle` to be set, because the Closed subscription is filtered by that object path.
    void watch_closing() {
        signals.run([this] {
            closed_watch = g_dbus_connection_signal_subscribe(
                bus.get(), PORTAL, SESSION, "Closed", handle.c_str(), nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant*, gpointer data) {
                    VLOG_INFO(TARGET, "the desktop portal closed the session");
                    static_cast<State*>(data)->closed = true;
                },
                this, nullptr);
            // A portal that leaves the bus takes its sessions with it.
            owner_watch = g_dbus_connection_signal_subscribe(
                bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                "/org/freedesktop/DBus", PORTAL, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* parameters, gpointer data) {
                    const gchar* name = nullptr;
                    const gchar* old_owner = nullptr;
                    const gchar* new_owner = nullptr;
                    // The & formats borrow the strings from `parameters`, so they are valid only
                    // during this handler. The subscription filters on the portal's name as first
                    // argument, which is why `name` needs no check.
                    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
                    // An empty new owner means that the name was given up and nobody took it.
                    if (std::string_view(new_owner).empty()) {
                        VLOG_INFO(TARGET, "the desktop portal left the bus");
                        static_cast<State*>(data)->closed = true;
                    }
                },
                this, nullptr);
        });
    }

    // An empty address means the session bus, whose address GLib looks up. The connection is
    // opened by address rather than taken from GLib's shared one, so the destructor may close it
    // without cutting off other users.
    std::expected<void, PortalError> connect(const std::string& address) {
        GError* error = nullptr;
        gchar* found = nullptr;
        if (address.empty()) {
            found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (found == nullptr) {
                VLOG_WARN(TARGET, "no session bus: {}", error->message);
                g_error_free(error);
                return std::unexpected(PortalError{no_portal});
            }
        }
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            found != nullptr ? found : address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(found);
        if (connection == nullptr) {
            VLOG_WARN(TARGET, "cannot reach the session bus: {}", error->message);
            g_error_free(error);
            return std::unexpected(PortalError{no_portal});
        }
        // Losing the bus must not end the whole process.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        bus.reset(connection);
        // The portal's request objects are named after the caller's bus name.
        std::string unique = g_dbus_connection_get_unique_name(connection);
        // Turns a name such as :1.42 into 1_42, the form used in request paths. If this differed
        // from the portal's own form, `send` would subscribe to the wrong path and miss the
        // answer.
        if (!unique.empty() && unique.front() == ':') unique.erase(0, 1);
        for (char& c : unique) {
            if (c == '.') c = '_';
        }
        sender = std::move(unique);
        return {};
    }

    // The order is fixed by the portal: create the session, select devices and sources, then start
    // it. A failure on the way just returns, and the State's destructor closes a session that
    // already has a handle.
    std::expected<void, PortalError> start(const Options& options) {
        if (auto connected = connect(options.bus_address); !connected) return connected;

        GVariantBuilder create;
        g_variant_builder_init(&create, G_VARIANT_TYPE_VARDICT);
        const std::string session_token = fmt::format("velto{}", g_random_int());
        g_variant_builder_add(&create, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        auto created = request("CreateSession", nullptr, &create);
        if (!created) return std::unexpected(created.error());
        const gchar* session_handle = nullptr;
        // The handle is accepted as a plain string or as an object path. The pointer borrows from
        // `created`, so it is copied into `handle` straight away.
        if (!g_variant_lookup(created->get(), "session_handle", "&s", &session_handle) &&
            !g_variant_lookup(created->get(), "session_handle", "&o", &session_handle)) {
            return std::unexpected(PortalError{portal_refused});
        }
        handle = session_handle;
        // Set up as soon as the handle is known, so that a close during the remaining steps is
        // noticed too.
        watch_closing();

        if (kind == Kind::RemoteDesktop) {
            GVariantBuilder devices_options;
            g_variant_builder_init(&devices_options, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&devices_options, "{sv}", "types",
                                  g_variant_new_uint32(KEYBOARD | POINTER));
            auto selected =
                request("SelectDevices", g_variant_new("(o)", handle.c_str()), &devices_options);
            if (!selected) return std::unexpected(selected.error());
        }

        GVariantBuilder sources;
        g_variant_builder_init(&sources, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&sources, "{sv}", "types", g_variant_new_uint32(MONITOR));
        g_variant_builder_add(&sources, "{sv}", "multiple", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&sources, "{sv}", "cursor_mode",
                              g_variant_new_uint32(CURSOR_EMBEDDED));
        if (kind == Kind::ScreenCast) {
            // Remote desktop sessions cannot be remembered; the portal refuses the option there.
            g_variant_builder_add(&sources, "{sv}", "persist_mode",
                                  g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
            if (options.restore_token && !options.restore_token->empty()) {
                g_variant_builder_add(&sources, "{sv}", "restore_token",
                                      g_variant_new_string(options.restore_token->c_str()));
            }
        }
        auto chosen = request("SelectSources", g_variant_new("(o)", handle.c_str()), &sources);
        if (!chosen) return std::unexpected(chosen.error());

        GVariantBuilder start_options;
        g_variant_builder_init(&start_options, G_VARIANT_TYPE_VARDICT);
        // Sent without waiting, unlike the requests above, because this one opens the dialog and
        // the person may take long. The Pending is kept so that `finish` can wait for it with a
        // limit of its own.
        auto sent = send("Start", g_variant_new("(os)", handle.c_str(), ""), &start_options);
        if (!sent) return std::unexpected(sent.error());
        starting = std::move(*sent);
        return {};
    }

    // Waits for the person's answer to the dialog `start` opened, and takes in what it grants.
    std::expected<void, PortalError> finish(std::chrono::milliseconds limit) {
        // Requires `starting` to be set. On a timeout it stays set, which Waiting relies on to
        // keep the session and to let a later `finish` resume the wait.
        auto started = await(*starting, limit);
        if (!started) return std::unexpected(started.error());
        starting.reset();

        // A lookup that finds nothing leaves `devices` at 0, so `controls` then says no.
        g_variant_lookup(started->get(), "devices", "u", &devices);
        const gchar* token = nullptr;
        if (g_variant_lookup(started->get(), "restore_token", "&s", &token)) restore_token = token;
        GVariant* listed =
            g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
        if (listed != nullptr) {
            const Variant owned(listed);
            GVariantIter iter;
            g_variant_iter_init(&iter, listed);
            std::uint32_t node = 0;
            GVariant* properties = nullptr;
            while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
                // Each round of the loop yields a new reference to the properties, released here
                // at the end of the round.
                const Variant props(properties);
                Stream stream{.node = node};
                std::int32_t a = 0;
                std::int32_t b = 0;
                if (g_variant_lookup(properties, "position", "(ii)", &a, &b)) {
                    stream.x = a;
                    stream.y = b;
                }
                // A position is taken with whatever sign it has, but a size must be positive in
                // both directions: cast to unsigned, a width of -1 would become 4294967295.
                // Otherwise the stream keeps its default size.
                if (g_variant_lookup(properties, "size", "(ii)", &a, &b) && a > 0 && b > 0) {
                    stream.width = static_cast<std::uint32_t>(a);
                    stream.height = static_cast<std::uint32_t>(b);
                }
                streams.push_back(stream);
            }
        }
        if (streams.empty()) return std::unexpected(PortalError{no_streams});
        VLOG_INFO(TARGET, "portal session started: {} stream(s), devices {}", streams.size(),
                  devices);
        return {};
    }

    // `closed` is checked again after a failed call, since the session may have ended while the
    // call was under way. The caller then learns that the session is gone, not merely that one
    // event failed.
    std::expected<void, PortalError> notify(const char* method, GVariant* parameters) {
        if (closed) return std::unexpected(PortalError{session_closed});
        auto done = call(PORTAL_PATH, REMOTE_DESKTOP, method, parameters, nullptr);
        if (!done) {
            VLOG_DEBUG(TARGET, "{} failed: {}", method, done.error()->message);
            if (closed) return std::unexpected(PortalError{session_closed});
            return std::unexpected(PortalError{event_failed});
        }
        return {};
    }
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is a complete type, so that destroying the Session can run the
// State's destructor and close the portal session.
Session::~Session() = default;

namespace {

// Sessions whose dialog was still open when their caller stopped waiting. Closing such a session
// makes xdg-desktop-portal-gnome 43 crash, so each is kept with its dialog until the person
// answers (then it is closed) or a later session of the same kind takes the dialog over. Never
// destroyed: nothing may close them on the way out of the process.
class Waiting {
  public:
    static Waiting& get() {
        static auto* waiting = new Waiting;
        return *waiting;
    }

    // Expects a state whose `starting` is still set, as `finish` leaves it when it reports
    // unanswered.
    void keep(std::unique_ptr<Session::State> state) {
        Session::State* raw = state.get();
        Answer& answer = *raw->starting->answer;
        {
            const std::lock_guard lock(mutex_);
            states_.push_back(std::move(state));
        }
        std::unique_lock lock(answer.mutex);
        // The answer may have come between the end of the wait and this point. Its handler found
        // no `then` to run, so the session is released from here instead.
        if (answer.code) {
            lock.unlock();
            release(raw);
            return;
        }
        // Run on the session's signal thread, which cannot end itself.
        answer.then = [raw] { std::thread([raw] { get().release(raw); }).detach(); };
    }

    std::unique_ptr<Session::State> take(Kind kind, const std::string& bus_address) {
        const std::lock_guard lock(mutex_);
        for (auto it = states_.begin(); it != states_.end(); ++it) {
            if ((*it)->kind != kind || (*it)->bus_address != bus_address || (*it)->closed) {
                continue;
            }
            {
                // From here on an answer no longer releases the session but waits in Answer for
                // the new caller's `finish`. If the release was already on its way, it finds the
                // state missing from the list and does nothing.
                const std::lock_guard answer_lock((*it)->starting->answer->mutex);
                (*it)->starting->answer->then = nullptr;
            }
            auto state = std::move(*it);
            states_.erase(it);
            return state;
        }
        return nullptr;
    }

  private:
    void release(Session::State* raw) {
        // Declared before the lock and so destroyed after it: the State's destructor makes
        // blocking bus calls and joins a thread, which must not happen while mutex_ is held.
        std::unique_ptr<Session::State> gone;
        const std::lock_guard lock(mutex_);
        const auto it = std::find_if(states_.begin(), states_.end(),
                                     [raw](const auto& state) { return state.get() == raw; });
        if (it == states_.end()) return;
        gone = std::move(*it);
        states_.erase(it);
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Session::State>> states_;
};

}  // namespace

std::expected<std::shared_ptr<Session>, PortalError> Session::open(const Options& options) {
    // A dialog an earlier session left open is answered for this one.
    auto state = Waiting::get().take(options.kind, options.bus_address);
    if (!state) {
        // Reached only when no waiting session matched. One that was taken over skips `start`, so
        // the restore token in `options` plays no part for it.
        state = std::make_unique<State>();
        state->kind = options.kind;
        state->bus_address = options.bus_address;
        if (auto started = state->start(options); !started) {
            return std::unexpected(started.error());
        }
    }
    if (auto finished = state->finish(options.answer_limit); !finished) {
        // Only an unanswered dialog is kept. On other errors `state` is destroyed on return, which
        // closes the session if it is still open.
        if (finished.error().text == unanswered) Waiting::get().keep(std::move(state));
        return std::unexpected(finished.error());
    }
    return std::shared_ptr<Session>(new Session(std::move(state)));
}

Kind Session::kind() const {
    return state_->kind;
}

const std::vector<Stream>& Session::streams() const {
    return state_->streams;
}

// Both bits must be granted: a `devices` of 7 gives 7 & 3 = 3 and passes, while 2, the pointer
// alone, gives 2 and fails. The event methods all ask here first, so a partial grant allows none
// of them.
bool Session::controls() const {
    return state_->kind == Kind::RemoteDesktop &&
           (state_->devices & (KEYBOARD | POINTER)) == (KEYBOARD | POINTER);
}

const std::optional<std::string>& Session::restore_token() const {
    return state_->restore_token;
}

bool Session::closed() const {
    return state_->closed;
}

std::expected<int, PortalError> Session::open_pipewire_remote() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_with_unix_fd_list_sync(
        state_->bus.get(), PORTAL, PORTAL_PATH, state_->interface(), "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", state_->handle.c_str(), &options), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, CALL_LIMIT_MS, nullptr, &fds, nullptr, &error);
    if (answer == nullptr) {
        VLOG_WARN(TARGET, "OpenPipeWireRemote failed: {}", error->message);
        g_error_free(error);
        return std::unexpected(PortalError{no_pipewire});
    }
    const Variant owned(answer);
    const std::unique_ptr<GUnixFDList, Unref> list(fds);
    std::int32_t index = -1;
    // The reply carries not the descriptor but an index into the list sent alongside it, so the
    // index is checked against the list's length before use.
    g_variant_get(answer, "(h)", &index);
    if (!list || index < 0 || index >= g_unix_fd_list_get_length(list.get())) {
        return std::unexpected(PortalError{no_pipewire});
    }
    // The list hands out a duplicate and closes its own copy when it is released, so the returned
    // descriptor belongs to the caller, who has to close it.
    const int fd = g_unix_fd_list_get(list.get(), index, &error);
    if (fd < 0) {
        VLOG_WARN(TARGET, "OpenPipeWireRemote gave no descriptor: {}", error->message);
        g_error_free(error);
        return std::unexpected(PortalError{no_pipewire});
    }
    return fd;
}

// The null passed for a{sv}, here and in the event methods below, makes an empty options
// dictionary.
std::expected<void, PortalError> Session::pointer_to(std::uint32_t node, double x, double y) {
    if (!controls()) return std::unexpected(PortalError{not_allowed});
    return state_->notify(
        "NotifyPointerMotionAbsolute",
        g_variant_new("(oa{sv}udd)", state_->handle.c_str(), nullptr, node, x, y));
}

std::expected<void, PortalError> Session::pointer_by(double dx, double dy) {
    if (!controls()) return std::unexpected(PortalError{not_allowed});
    return state_->notify("NotifyPointerMotion",
                          g_variant_new("(oa{sv}dd)", state_->handle.c_str(), nullptr, dx, dy));
}

// g_variant_new reads its arguments as varargs by the format string, so the types must match it
// exactly: a signed 32-bit value for i, and 1U or 0U for u.
std::expected<void, PortalError> Session::button(std::int32_t code, bool down) {
    if (!controls()) return std::unexpected(PortalError{not_allowed});
    return state_->notify("NotifyPointerButton", g_variant_new("(oa{sv}iu)", state_->handle.c_str(),
                                                               nullptr, code, down ? 1U : 0U));
}

std::expected<void, PortalError> Session::wheel(std::uint32_t axis, std::int32_t steps) {
    if (!controls()) return std::unexpected(PortalError{not_allowed});
    return state_->notify(
        "NotifyPointerAxisDiscrete",
        g_variant_new("(oa{sv}ui)", state_->handle.c_str(), nullptr, axis, steps));
}

std::expected<void, PortalError> Session::keysym(std::int32_t keysym, bool down) {
    if (!controls()) return std::unexpected(PortalError{not_allowed});
    return state_->notify(
        "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", state_->handle.c_str(), nullptr, keysym, down ? 1U : 0U));
}

}  // namespace capture::portal
