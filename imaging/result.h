#pragma once

#include <QString>

#include <utility>
#include <variant>

namespace pictra::imaging {

// Why an operation failed. code is the failure's number where it has one (printing
// reports it in parentheses); outOfMemory marks an allocation that failed.
struct Failure
{
    QString reason;
    int code = 0;
    bool outOfMemory = false;
};

// The value of an operation, or the failure that stopped it.
template <typename T>
class [[nodiscard]] Result
{
public:
    Result(T value)
        : m_state(std::move(value))
    {}
    Result(Failure failure)
        : m_state(std::move(failure))
    {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T &value() const & { return std::get<0>(m_state); }
    T &value() & { return std::get<0>(m_state); }
    T &&value() && { return std::get<0>(std::move(m_state)); }
    const T &operator*() const & { return value(); }
    T &operator*() & { return value(); }
    T &&operator*() && { return std::move(*this).value(); }
    const T *operator->() const { return &value(); }

    const Failure &failure() const { return std::get<1>(m_state); }

private:
    std::variant<T, Failure> m_state;
};

template <>
class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(Failure failure)
        : m_failed(true)
        , m_failure(std::move(failure))
    {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Failure &failure() const { return m_failure; }

private:
    bool m_failed = false;
    Failure m_failure;
};

inline Failure fail(QString reason, int code = 0)
{
    return Failure{std::move(reason), code, false};
}

} // namespace pictra::imaging
