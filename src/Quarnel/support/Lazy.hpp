// The library's one deferral primitive: a value computed on its first use and
// kept, or the failure that computing it raised, kept and raised again at every
// later use. Records decode their fields through it, and read sequences their
// entries. Copies share one cell, so copying is cheap and the work is done once.
// The computation, and whatever it captured, is released as soon as it has run.
// Not safe across threads.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>


namespace Quarnel::support {

template <class T>
class Lazy {
 public:
  // A value already known.
  Lazy(T value)  // NOLINT(google-explicit-constructor)
      : cell_(std::make_shared<Known>(std::move(value))) {}
  // A value that `compute()` yields when first used.
  template <class F>
  static Lazy defer(F compute) {
    return Lazy(std::make_shared<Deferred<F>>(std::move(compute)));
  }

  // Computes the value if nobody did; raises the failure of the computation.
  const T& get() const {
    Cell& c = *cell_;
    if (!c.value && !c.error) {
      try {
        c.fill();
      } catch (...) {
        c.error = std::current_exception();
      }
    }
    if (c.error) std::rethrow_exception(c.error);
    return *c.value;
  }

  // f applied to the value, on first use of the result.
  template <class F>
  auto map(F f) const -> Lazy<std::invoke_result_t<F, const T&>> {
    using U = std::invoke_result_t<F, const T&>;
    return Lazy<U>::defer([source = *this, f = std::move(f)]() -> U { return f(source.get()); });
  }

  // The cells are public so that another object can hold some in place: a Lazy
  // made by `in` shares ownership of that object, so that one allocation holds
  // several values (a read's header fields, its data and the state after it).
  struct Cell {
    virtual ~Cell() = default;
    // Runs the computation once, making the value in place, and lets it go.
    virtual void fill() = 0;
    std::optional<T> value;
    std::exception_ptr error;
  };
  struct Known final : Cell {
    explicit Known(T v) { this->value.emplace(std::move(v)); }
    void fill() override {}
  };
  template <class F>
  struct Deferred final : Cell {
    explicit Deferred(F f) : compute(std::move(f)) {}
    void fill() override {
      // The value the computation returns is made right in its place.
      struct Result {
        F& f;
        operator T() { return f(); }  // NOLINT(google-explicit-constructor)
      };
      F f = std::move(*compute);
      compute.reset();
      this->value.emplace(Result{f});
    }
    std::optional<F> compute;
  };
  template <class Owner>
  static Lazy in(const std::shared_ptr<Owner>& owner, Cell& cell) {
    return Lazy(std::shared_ptr<Cell>(owner, &cell));
  }

 private:
  explicit Lazy(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<Cell> cell_;
};

}  // namespace Quarnel::support
