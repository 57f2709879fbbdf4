// A value or the reason there is none: how expected failures travel. std::expected where the
// standard library offers it; where it does not (clang 14 with libstdc++ 12, which builds the fuzz
// targets, lacks the concepts support libstdc++'s <expected> asks for), a small stand-in with the
// members this program uses: has_value, operator bool, value, operator* and ->, error.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)

#include <expected>

namespace sonquill {
using std::expected;
using std::unexpected;
}  // namespace sonquill

#else

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace sonquill {

template <class E>
class unexpected {
  public:
    explicit unexpected(E error) : error_(std::move(error)) {}
    const E& error() const& {
        return error_;
    }
    E& error() & {
        return error_;
    }
    E&& error() && {
        return std::move(error_);
    }

  private:
    E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
  public:
    expected() requires std::is_default_constructible_v<T> : contents_(std::in_place_index<0>) {}
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E> >) expected(U&& value)
        : contents_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    expected(const unexpected<G>& error) : contents_(std::in_place_index<1>, error.error()) {}
    template <class G>
    expected(unexpected<G>&& error) : contents_(std::in_place_index<1>, std::move(error).error()) {}

    bool has_value() const {
        return contents_.index() == 0;
    }
    explicit operator bool() const {
        return has_value();
    }
    T& value() & {
        return checked(), std::get<0>(contents_);
    }
    const T& value() const& {
        return checked(), std::get<0>(contents_);
    }
    T&& value() && {
        return checked(), std::get<0>(std::move(contents_));
    }
    T& operator*() & {
        return std::get<0>(contents_);
    }
    const T& operator*() const& {
        return std::get<0>(contents_);
    }
    T&& operator*() && {
        return std::get<0>(std::move(contents_));
    }
    T* operator->() {
        return &std::get<0>(contents_);
    }
    const T* operator->() const {
        return &std::get<0>(contents_);
    }
    E& error() & {
        return std::get<1>(contents_);
    }
    const E& error() const& {
        return std::get<1>(contents_);
    }
    E&& error() && {
        return std::get<1>(std::move(contents_));
    }

  private:
    void checked() const {
        if (!has_value()) {
            throw std::logic_error("expected holds an error, not a value");
        }
    }
    std::variant<T, E> contents_;
};

template <class E>
class expected<void, E> {
  public:
    expected() = default;
    template <class G>
    expected(const unexpected<G>& error) : error_(error.error()) {}
    template <class G>
    expected(unexpected<G>&& error) : error_(std::move(error).error()) {}

    bool has_value() const {
        return !error_.has_value();
    }
    explicit operator bool() const {
        return has_value();
    }
    void value() const {
        if (error_) {
            throw std::logic_error("expected holds an error, not a value");
        }
    }
    E& error() & {
        return *error_;
    }
    const E& error() const& {
        return *error_;
    }
    E&& error() && {
        return *std::move(error_);
    }

  private:
    std::optional<E> error_;
};

}  // namespace sonquill

#endif
