/*
 * Keeps named secrets in the desktop's Secret Service through libsecret's blocking calls. Reading,
 * writing and removing share one path: open checks the name and builds the attribute table, find
 * searches with it, and single reduces the result to none, one or an ambiguity error before an
 * item is touched. GLib errors become StoreError values in from_gerror, and fail adds the step
 * they belong to. The public load and save functions are thin layers over read_text and write_text
 * that convert between stored text and the key or password types.
 */
#include "app/vault.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "session/wipe.hpp"

namespace velto_remote::vault {

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so these four deleters need no null
// check of their own.
struct ObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct TableUnref {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};

using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The items a search found; owns the list and a reference to each item.
class Items {
  public:
    explicit Items(GList* list) : list_(list) {}
    // The source is left with a null list, which GLib treats as the empty list, so its destructor
    // frees nothing and the items are released once.
    Items(Items&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    Items& operator=(Items&&) = delete;
    ~Items() { g_list_free_full(list_, g_object_unref); }

    std::size_t size() const { return g_list_length(list_); }
    // Needs a non-empty list, since list_ is dereferenced. The pointer is borrowed: it is valid
    // only while this Items holds its reference.
    SecretItem* first() const { return SECRET_ITEM(list_->data); }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (GList* at = list_; at != nullptr; at = at->next) {
            // The proxy owns the path string. The copy made here lets an Ambiguous error outlive
            // the items it names.
            out.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(at->data)));
        }
        return out;
    }

  private:
    GList* list_;
};

// The store reached for one entry: the Secret Service with an open session, and the entry's
// three attributes.
struct Handle {
    ServicePtr service;
    TablePtr attributes;
};

// Whether the bytes are UTF-8 text. NUL characters are text too; GLib's validator stops at
// them, so validation resumes past each one.
bool is_utf8(const char* data, std::size_t size) {
    const char* at = data;
    const char* const end = data + size;
    while (at < end) {
        const gchar* stop = nullptr;
        // With "a\0b" the first call fails with stop at index 1, a NUL; at moves to index 2, and
        // the second call accepts "b". A byte such as 0xFF also stops the validator but is not
        // NUL, so the text is refused.
        if (g_utf8_validate(at, end - at, &stop)) {
            return true;
        }
        // The comparison with end comes first so that the byte past the range is never read.
        if (stop == end || *stop != '\0') {
            return false;
        }
        at = stop + 1;
    }
    // Reached for empty input and for text whose last byte is NUL: nothing is left to validate.
    return true;
}

std::optional<store_error::Invalid> check_attribute(std::string_view attribute,
                                                    std::string_view value) {
    // Tested separately because is_utf8 accepts NUL. The attribute table holds C strings, so a
    // name "a\0b" would end at the NUL and address the entry "a" instead.
    if (value.find('\0') != std::string_view::npos) {
        return store_error::Invalid{std::string(attribute), "contains a NUL character"};
    }
    if (!is_utf8(value.data(), value.size())) {
        return store_error::Invalid{std::string(attribute), "not UTF-8 text"};
    }
    return std::nullopt;
}

// Failures that mean the store cannot be reached or used, as opposed to failures the store
// itself reported.
bool is_access_failure(const GError& error) {
    // Every GIO error counts as an access failure, whatever its code; the other two domains are
    // sorted by code.
    if (error.domain == G_IO_ERROR) {
        return true;
    }
    if (error.domain == SECRET_ERROR) {
        return error.code == SECRET_ERROR_IS_LOCKED;
    }
    if (error.domain == G_DBUS_ERROR) {
        // These codes mean that the bus or the service is absent, does not answer, refuses the
        // caller or could not be started. Any other D-Bus error is taken as the store's own answer
        // and becomes a PlatformFailure.
        switch (error.code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_FAILED:
                return true;
            default:
                return false;
        }
    }
    return false;
}

// The item vanished between the search and the call (deleted by someone else meanwhile).
bool is_missing(const GError& error) {
    // A call to an object path that no longer exists can be answered with UnknownMethod as well as
    // UnknownObject, so both count as missing.
    return (error.domain == SECRET_ERROR && error.code == SECRET_ERROR_NO_SUCH_OBJECT) ||
           (error.domain == G_DBUS_ERROR && (error.code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
                                             error.code == G_DBUS_ERROR_UNKNOWN_METHOD));
}

// Takes ownership of the error, which is freed on return; the message is therefore copied into the
// result. A null error is accepted, for calls that report failure without giving a reason.
StoreError from_gerror(ErrorPtr error) {
    if (!error) {
        return store_error::PlatformFailure{"the store gave no reason"};
    }
    // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name ..." reads better
    // without the D-Bus error name.
    g_dbus_error_strip_remote_error(error.get());
    std::string cause = error->message != nullptr ? error->message : "";
    // Stripping the message above leaves domain and code alone, so the error can still be
    // classified here.
    if (is_access_failure(*error)) {
        return store_error::NoStorageAccess{std::move(cause)};
    }
    return store_error::PlatformFailure{std::move(cause)};
}

std::expected<Handle, StoreError> open(std::string_view name) {
    // Only the name needs checking, as the other two attributes are fixed text. A bad name is
    // refused before any contact with the store, and callers report it under Step::Open.
    if (auto invalid = check_attribute("username", name)) {
        return std::unexpected(std::move(*invalid));
    }
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    // The wrapper is built after the call because the call is what fills raw; built earlier, it
    // would hold null and the error would leak.
    ErrorPtr error(raw);
    if (!service) {
        StoreError failure = from_gerror(std::move(error));
        // Whatever kept the Secret Service from answering here, the store was not reached.
        if (auto* platform = std::get_if<store_error::PlatformFailure>(&failure)) {
            return std::unexpected(store_error::NoStorageAccess{std::move(platform->cause)});
        }
        return std::unexpected(std::move(failure));
    }
    // The table frees its keys and values with g_free, so even literals must go in as
    // GLib-allocated copies. The string views need not end in NUL, hence g_strndup with an
    // explicit size.
    TablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup("service"),
                        g_strndup(SERVICE.data(), SERVICE.size()));
    g_hash_table_insert(attributes.get(), g_strdup("username"),
                        g_strndup(name.data(), name.size()));
    // All three attributes take part in every search, so changing a key or value here would make
    // items stored earlier impossible to find.
    g_hash_table_insert(attributes.get(), g_strdup("target"), g_strdup("default"));
    return Handle{std::move(service), std::move(attributes)};
}

// Every item that carries the entry's attributes, in any collection; locked ones are offered
// to the desktop for unlocking first.
std::expected<Items, StoreError> find(const Handle& handle) {
    GError* raw = nullptr;
    // SECRET_SEARCH_ALL asks for all matches instead of just the first; without it single could
    // not notice duplicates. Secrets are not requested here, so read_text loads its item's secret
    // separately.
    GList* found = secret_service_search_sync(
        handle.service.get(), nullptr, handle.attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &raw);
    ErrorPtr error(raw);
    // The error decides, not the list: a search without matches also gives a null list, and that
    // is a valid empty result.
    if (error) {
        g_list_free_full(found, g_object_unref);
        return std::unexpected(from_gerror(std::move(error)));
    }
    return Items(found);
}

// The one item of the entry, none when there is no item, an error when there are several.
std::expected<std::optional<SecretItem*>, StoreError> single(const Items& items) {
    const std::size_t count = items.size();
    if (count == 0) {
        return std::nullopt;
    }
    if (count > 1) {
        // With two or more matches no item is picked, so a read, write or delete never acts on an
        // arbitrary one.
        return std::unexpected(store_error::Ambiguous{items.paths()});
    }
    // The pointer still belongs to items, so callers keep their Items alive for as long as they
    // use it.
    return items.first();
}

VaultError fail(Step step, StoreError cause) {
    return VaultError{step, std::move(cause)};
}

// The entry's text; none when the entry does not exist.
std::expected<std::optional<SecretText>, VaultError> read_text(std::string_view name) {
    auto handle = open(name);
    if (!handle) {
        return std::unexpected(fail(Step::Open, std::move(handle.error())));
    }
    auto items = find(*handle);
    if (!items) {
        return std::unexpected(fail(Step::Read, std::move(items.error())));
    }
    auto item = single(*items);
    if (!item) {
        return std::unexpected(fail(Step::Read, std::move(item.error())));
    }
    if (!*item) {
        return std::nullopt;
    }
    // The first star opens the expected, the second the optional; what remains is the pointer
    // borrowed from items.
    SecretItem* const found = **item;
    if (secret_item_get_locked(found)) {
        // The desktop was asked to unlock it and the user did not.
        return std::unexpected(
            fail(Step::Read, store_error::NoStorageAccess{"the collection is locked"}));
    }
    GError* raw = nullptr;
    const gboolean loaded = secret_item_load_secret_sync(found, nullptr, &raw);
    ErrorPtr error(raw);
    if (!loaded) {
        // An item deleted after the search gives the same answer as one that was never found.
        if (error && is_missing(*error)) {
            return std::nullopt;
        }
        return std::unexpected(fail(Step::Read, from_gerror(std::move(error))));
    }
    const ValuePtr value(secret_item_get_secret(found));
    if (!value) {
        return std::nullopt;
    }
    gsize size = 0;
    // The length comes from the value itself, so text containing NUL is read whole. An empty
    // secret passes the check below and is returned as empty text, distinct from none.
    const gchar* bytes = secret_value_get(value.get(), &size);
    if (!is_utf8(bytes, size)) {
        return std::unexpected(fail(Step::Read, store_error::BadEncoding{}));
    }
    // bytes points into memory held by value, so the text is copied before value is released on
    // return.
    return SecretText(std::string_view(bytes, size));
}

std::expected<void, VaultError> write_text(std::string_view name, std::string_view text) {
    auto handle = open(name);
    if (!handle) {
        return std::unexpected(fail(Step::Open, std::move(handle.error())));
    }
    auto items = find(*handle);
    if (!items) {
        return std::unexpected(fail(Step::Write, std::move(items.error())));
    }
    // Searching before writing lets an existing item be updated in place. An ambiguous entry fails
    // here, before anything in the store has changed.
    auto item = single(*items);
    if (!item) {
        return std::unexpected(fail(Step::Write, std::move(item.error())));
    }
    // libsecret copies the text into its own memory, which it wipes when released.
    const ValuePtr value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    GError* raw = nullptr;
    gboolean written = FALSE;
    if (*item) {
        // Replaces only the secret; the item keeps its label, attributes and collection. A new
        // item goes to the default collection.
        written = secret_item_set_secret_sync(**item, value.get(), nullptr, &raw);
    } else {
        // The label is for people browsing their keyring. Lookups go by the attributes and ignore
        // it.
        const std::string label = fmt::format("velto Remote ({})", name);
        written = secret_service_store_sync(handle->service.get(), nullptr,
                                            handle->attributes.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value.get(), nullptr, &raw);
    }
    ErrorPtr error(raw);
    if (!written) {
        return std::unexpected(fail(Step::Write, from_gerror(std::move(error))));
    }
    return {};
}

}  // namespace

// The number is written without padding or grouping, so 42 gives "viewer-42". Another format would
// leave remembered passwords behind under their old names.
std::string viewer_entry(std::uint32_t id) {
    return fmt::format("viewer-{}", id);
}

// The visitor needs an overload for each alternative, so a new kind of StoreError does not compile
// until it is described here.
std::string description(const StoreError& error) {
    struct Describe {
        std::string operator()(const store_error::PlatformFailure& e) const {
            return fmt::format("Platform secure storage failure: {}", e.cause);
        }
        std::string operator()(const store_error::NoStorageAccess& e) const {
            return fmt::format("Couldn't access platform secure storage: {}", e.cause);
        }
        std::string operator()(const store_error::BadEncoding&) const {
            return "Data is not UTF-8 encoded";
        }
        std::string operator()(const store_error::Invalid& e) const {
            return fmt::format("Attribute {} is invalid: {}", e.attribute, e.reason);
        }
        // Two items with paths /a and /b give "Entry is matched by 2 credentials: [/a, /b]".
        std::string operator()(const store_error::Ambiguous& e) const {
            return fmt::format("Entry is matched by {} credentials: [{}]", e.items.size(),
                               fmt::join(e.items, ", "));
        }
    };
    return std::visit(Describe{}, error);
}

std::string message(const VaultError& error) {
    std::string_view prefix;
    // There is no default case, so a compiler can warn when Step gains a value. Without a matching
    // case the prefix stays empty and only the description is shown.
    switch (error.step) {
        case Step::Open:
            prefix = "Anahtar zincirine ulaşılamadı: ";
            break;
        case Step::Read:
            prefix = "Anahtar zinciri okunamadı: ";
            break;
        case Step::Write:
            prefix = "Anahtar zincirine yazılamadı: ";
            break;
        case Step::Delete:
            prefix = "Anahtar zincirinden silinemedi: ";
            break;
    }
    return std::string(prefix) + description(error.cause);
}

// Moving a short string copies its characters and leaves the source in an unspecified state, so
// the source is wiped as well.
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    session::wipe(other.text_);
}

// The old text is wiped before the swap hands its buffer to other, and other is wiped again
// afterwards. Without the self-check, assigning an object to itself would wipe the text it should
// keep.
SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        session::wipe(text_);
        text_.swap(other.text_);
        session::wipe(other.text_);
    }
    return *this;
}

SecretText::~SecretText() {
    session::wipe(text_);
}

std::expected<std::optional<session::secret::PasswordKey>, VaultError> load(std::string_view name) {
    auto text = read_text(name);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    if (!*text) {
        return std::nullopt;
    }
    auto key = session::secret::PasswordKey::from_hex((*text)->view());
    if (!key) {
        return std::nullopt;
    }
    // *key is an lvalue, so without std::move the return would ask for a copy of the key.
    return std::move(*key);
}

std::expected<void, VaultError> save(std::string_view name,
                                     const session::secret::PasswordKey& key) {
    std::string hex = key.to_hex();
    auto written = write_text(name, hex);
    // The result is held in written so that the hexadecimal copy of the key can be wiped before
    // returning, whether or not the write succeeded.
    session::wipe(hex);
    return written;
}

std::expected<std::optional<session::secret::Password>, VaultError> load_typed(
    std::string_view name) {
    auto text = read_text(name);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    if (!*text) {
        return std::nullopt;
    }
    // Password::create applies the password rule to stored text too, so an entry changed by
    // another program is checked again on each load.
    auto password = session::secret::Password::create((*text)->view());
    if (!password) {
        return std::nullopt;
    }
    return std::move(*password);
}

std::expected<void, VaultError> save_typed(std::string_view name,
                                           const session::secret::Password& password) {
    return write_text(name, password.text());
}

std::expected<std::optional<SecretText>, VaultError> load_secret(std::string_view name) {
    return read_text(name);
}

// Callers should pass UTF-8: write_text checks only the name, and it is read_text that refuses
// other bytes, with BadEncoding.
std::expected<void, VaultError> save_secret(std::string_view name, std::string_view text) {
    return write_text(name, text);
}

std::expected<void, VaultError> remove(std::string_view name) {
    auto handle = open(name);
    if (!handle) {
        return std::unexpected(fail(Step::Open, std::move(handle.error())));
    }
    auto items = find(*handle);
    if (!items) {
        return std::unexpected(fail(Step::Delete, std::move(items.error())));
    }
    auto item = single(*items);
    if (!item) {
        return std::unexpected(fail(Step::Delete, std::move(item.error())));
    }
    if (!*item) {
        return {};
    }
    GError* raw = nullptr;
    const gboolean deleted = secret_item_delete_sync(**item, nullptr, &raw);
    ErrorPtr error(raw);
    // A deletion that failed because the item had already gone still counts as success. A failure
    // without an error object is reported through from_gerror's null case.
    if (!deleted && !(error && is_missing(*error))) {
        return std::unexpected(fail(Step::Delete, from_gerror(std::move(error))));
    }
    return {};
}

}  // namespace velto_remote::vault
