/*
 * Reads command arguments strictly and delivers a call's one answer. Call::arg checks the shape of
 * the arguments, then lets the Reader of the wanted type convert the value; a reader's nullopt
 * becomes an error text naming command and key. Call::channel builds on arg and looks the token up
 * among the open channels. Answer wraps a value as a one-member JSON object and passes it to
 * send_, which is emptied first, so an empty send_ marks a call as answered.
 */
#include "shell/call.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "shell/core.hpp"

namespace shell {
namespace {

// Resolving with 5 gives {"ok":5}. The replace handler turns invalid UTF-8 into U+FFFD where dump
// would otherwise throw, which matters because the destructor and the noexcept move assignment
// also reject through here.
std::string reply_text(std::string_view member, const nlohmann::json& value) {
    nlohmann::json reply = nlohmann::json::object();
    reply[std::string(member)] = value;
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Left undefined, so asking for a type without a specialisation fails to compile. Each kind
// completes the phrase "expected ..." in arg's error text.
template <class T>
struct Reader;

template <>
struct Reader<bool> {
    static constexpr std::string_view kind = "a boolean";
    static std::optional<bool> read(const nlohmann::json& v) {
        return v.is_boolean() ? std::optional(v.get<bool>()) : std::nullopt;
    }
};

template <>
struct Reader<std::string> {
    static constexpr std::string_view kind = "a string";
    static std::optional<std::string> read(const nlohmann::json& v) {
        return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
    }
};

template <>
struct Reader<double> {
    static constexpr std::string_view kind = "a number";
    static std::optional<double> read(const nlohmann::json& v) {
        // Integers pass too: 3 reads as 3.0, and integers beyond 2^53 may be rounded.
        return v.is_number() ? std::optional(v.get<double>()) : std::nullopt;
    }
};

template <>
struct Reader<nlohmann::json> {
    static constexpr std::string_view kind = "a JSON value";
    // Accepts everything, null included, so a required JSON argument fails only when it is absent.
    static std::optional<nlohmann::json> read(const nlohmann::json& v) { return v; }
};

// The unsigned test comes first because is_number_integer is also true for unsigned values.
// Floating-point numbers match neither branch, so 3.0 is refused even though it is whole.
template <class Int>
struct IntReader {
    static constexpr std::string_view kind =
        std::is_signed_v<Int> ? "an integer" : "a non-negative integer";
    static std::optional<Int> read(const nlohmann::json& v) {
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            // Compared at 64 bits before narrowing: for std::uint32_t, 4294967295 passes and
            // 4294967296 is refused instead of wrapping to 0.
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
                return static_cast<Int>(n);
            }
        } else if (v.is_number_integer()) {
            // Parsed negatives arrive here, and so can non-negative values that code stored as
            // signed. The one signed Int in use is std::int64_t, the type n already has, so it
            // needs no range check; for unsigned types -1 is refused.
            const auto n = v.get<std::int64_t>();
            if (n >= 0 || std::is_signed_v<Int>) {
                if (std::is_signed_v<Int> ||
                    static_cast<std::uint64_t>(n) <=
                        static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
                    return static_cast<Int>(n);
                }
            }
        }
        return std::nullopt;
    }
};

template <>
struct Reader<std::uint32_t> : IntReader<std::uint32_t> {};
template <>
struct Reader<std::uint64_t> : IntReader<std::uint64_t> {};
template <>
struct Reader<std::int64_t> : IntReader<std::int64_t> {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

// The demangler allocates with malloc, hence std::free as the deleter. If it fails, the raw type
// name is used.
std::string demangled(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

Answer::Answer(std::string command, detail::ReplySender send)
    : command_(std::move(command)), send_(std::move(send)) {}

// A moved-from std::function has an unspecified state, so the source is set to null explicitly;
// otherwise its destructor might reject a call that now belongs to this object.
Answer::Answer(Answer&& other) noexcept
    : command_(std::move(other.command_)), send_(std::exchange(other.send_, nullptr)) {}

Answer& Answer::operator=(Answer&& other) noexcept {
    if (this != &other) {
        // Overwriting send_ would leave the old call without an answer, so it is rejected first.
        if (pending()) {
            reject(fmt::format("command {} was not answered", command_));
        }
        command_ = std::move(other.command_);
        send_ = std::exchange(other.send_, nullptr);
    }
    return *this;
}

Answer::~Answer() {
    if (pending()) {
        reject(fmt::format("command {} was not answered", command_));
    }
}

bool Answer::resolve(const nlohmann::json& value) {
    return answer(reply_text("ok", value));
}

bool Answer::reject(const nlohmann::json& error) {
    return answer(reply_text("err", error));
}

bool Answer::answer(std::string reply) {
    if (!send_) {
        return false;
    }
    // The sender is taken out before it runs, so a second answer made from inside it returns
    // false. No lock guards this exchange: threads may hand an Answer on but not use it at the
    // same time.
    detail::ReplySender send = std::exchange(send_, nullptr);
    send(std::move(reply));
    return true;
}

template <class T>
std::expected<T, std::string> Call::arg(std::string_view key) const {
    if (args.is_binary()) {
        return std::unexpected(
            fmt::format("command {}: the arguments are binary data, not a JSON object", name));
    }
    if (!args.is_object()) {
        return std::unexpected(fmt::format("command {}: the arguments are not an object", name));
    }
    const auto it = args.find(key);
    // Absent and null both give an empty optional, but a wrong type is still an error: {"n":"5"}
    // read as an optional std::uint32_t fails with "expected a non-negative integer".
    if constexpr (IsOptional<T>::value) {
        using Inner = typename IsOptional<T>::Inner;
        if (it == args.end() || it->is_null()) {
            return T{};
        }
        if (auto value = Reader<Inner>::read(*it)) {
            return T{std::move(*value)};
        }
        return std::unexpected(fmt::format("command {}: invalid argument \"{}\": expected {}", name,
                                           key, Reader<Inner>::kind));
    } else {
        // Here null is not the same as absent: it goes to the reader, which refuses it for every
        // type but nlohmann::json.
        if (it == args.end()) {
            return std::unexpected(fmt::format("command {}: missing argument \"{}\"", name, key));
        }
        if (auto value = Reader<T>::read(*it)) {
            return std::move(*value);
        }
        return std::unexpected(fmt::format("command {}: invalid argument \"{}\": expected {}", name,
                                           key, Reader<T>::kind));
    }
}

// The body of arg is visible only in this file, so other files can link just the types
// instantiated below. A new type needs a Reader and a line here.
template std::expected<bool, std::string> Call::arg<bool>(std::string_view) const;
template std::expected<std::string, std::string> Call::arg<std::string>(std::string_view) const;
template std::expected<std::uint32_t, std::string> Call::arg<std::uint32_t>(std::string_view) const;
template std::expected<std::uint64_t, std::string> Call::arg<std::uint64_t>(std::string_view) const;
template std::expected<std::int64_t, std::string> Call::arg<std::int64_t>(std::string_view) const;
template std::expected<double, std::string> Call::arg<double>(std::string_view) const;
template std::expected<nlohmann::json, std::string> Call::arg<nlohmann::json>(
    std::string_view) const;
template std::expected<std::optional<bool>, std::string> Call::arg<std::optional<bool>>(
    std::string_view) const;
template std::expected<std::optional<std::string>, std::string>
    Call::arg<std::optional<std::string>>(std::string_view) const;
template std::expected<std::optional<std::uint32_t>, std::string>
    Call::arg<std::optional<std::uint32_t>>(std::string_view) const;
template std::expected<std::optional<std::uint64_t>, std::string>
    Call::arg<std::optional<std::uint64_t>>(std::string_view) const;
template std::expected<std::optional<std::int64_t>, std::string>
    Call::arg<std::optional<std::int64_t>>(std::string_view) const;
template std::expected<std::optional<double>, std::string> Call::arg<std::optional<double>>(
    std::string_view) const;
template std::expected<std::optional<nlohmann::json>, std::string>
    Call::arg<std::optional<nlohmann::json>>(std::string_view) const;

std::expected<PageChannel, std::string> Call::channel(std::string_view key) const {
    auto value = arg<nlohmann::json>(key);
    if (!value) {
        return std::unexpected(value.error());
    }
    const auto token = value->is_object() ? value->find("__veltoChannel") : value->end();
    if (token == value->end() || !token->is_string()) {
        return std::unexpected(
            fmt::format("command {}: invalid argument \"{}\": expected a channel", name, key));
    }
    // A well-formed token still fails here if it is unknown or if its last sender has already
    // gone.
    if (auto channel = detail::channels(shell).sender(token->get<std::string>())) {
        return std::move(*channel);
    }
    return std::unexpected(
        fmt::format("command {}: argument \"{}\" is not an open channel", name, key));
}

std::string Call::missing_state(const std::type_info& type) const {
    return fmt::format("command {}: state {} is not registered", name, demangled(type));
}

}  // namespace shell
