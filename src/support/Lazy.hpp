#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

// A value computed on its first use and kept. A computation that fails keeps
// its failure and raises it again at every later use. Copies share the one cell,
// so copying is cheap and the work is done once. Not safe across threads.
template <class T>
class Lazy {
 public:
  // A value already known.
  Lazy(T value) : cell_(std::make_shared<Cell>(std::move(value))) {}  // NOLINT: implicit
  // A value `compute` yields when first used.
  static Lazy defer(std::function<T()> compute) {
    return Lazy(std::make_shared<Cell>(std::move(compute)));
  }

  // Computes the value if nobody did; raises the failure of the computation.
  const T& get() const {
    auto& state = cell_->state;
    if (auto* compute = std::get_if<std::function<T()>>(&state)) {
      // Taken out first, so that the closure (and what it holds) goes at once.
      std::function<T()> f = std::move(*compute);
      try {
        state.template emplace<T>(f());
      } catch (...) {
        state.template emplace<std::exception_ptr>(std::current_exception());
      }
    }
    if (auto* error = std::get_if<std::exception_ptr>(&state)) std::rethrow_exception(*error);
    return std::get<T>(state);
  }

  // f applied to the value, on first use of the result.
  template <class F>
  auto map(F f) const -> Lazy<std::invoke_result_t<F, const T&>> {
    using U = std::invoke_result_t<F, const T&>;
    return Lazy<U>::defer([source = *this, f = std::move(f)]() -> U { return f(source.get()); });
  }

 private:
  struct Cell {
    explicit Cell(T v) : state(std::move(v)) {}
    explicit Cell(std::function<T()> f) : state(std::move(f)) {}
    std::variant<std::function<T()>, T, std::exception_ptr> state;
  };
  explicit Lazy(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<Cell> cell_;
};

}  // namespace support
