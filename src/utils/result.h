#pragma once

// The one way a helper below the services says that it failed: a value or an
// error. The error carries the message for the administrator (already
// translated, naming the file, host or command concerned) and, apart from
// it, the underlying cause (a system or library message) for the debug log.
// Services turn an error into the public result records; nothing above them
// sees this type.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace utils {

struct Error {
    std::string message; ///< what went wrong, for the result record
    std::string cause;   ///< the underlying reason, for the debug log; may be empty
};

/// E is Error, or another type for a caller that needs to know more (the
/// server API's failures carry the server's status).
template <typename T, typename E = Error> class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) { }
    Result(E error) : m_state(std::in_place_index<1>, std::move(error)) { }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    /// The value; only when ok().
    T& value() { return std::get<0>(m_state); }
    const T& value() const { return std::get<0>(m_state); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    /// The error; only when !ok().
    const E& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, E> m_state;
};

/// A helper that has no value to give: success or an error.
template <typename E> class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : m_error(std::move(error)) { }

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return *m_error; }

private:
    std::optional<E> m_error;
};

using Status = Result<void>;

} // namespace utils
