// A sequence of values decoded one after another from an input, each the first
// time it is used. Its length is known before any entry is decoded (computing it
// may read a count from a header). Entry k is decoded from the state entry k-1
// left, so using entry k first decodes entries 1 to k-1; a decoded entry is kept
// and never decoded again. When entry k fails, it and every later entry raise
// that same failure, and entries before it stay usable.
//
// The entries form a singly linked chain of shared cells. Whoever holds the
// sequence holds its first cell and so every entry decoded so far; an iterator
// holds only the cell it is on. A consumer that iterates a sequence nobody else
// holds therefore keeps one entry (and the input from there on) in memory.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/BEReader.hpp"

namespace support {

template <class T>
class LazySeq {
 public:
  using CountFn = std::function<std::int64_t()>;
  // Decodes entry k (counted from 1) from the reader, leaving it after the entry.
  using DecodeFn = std::function<T(std::int64_t, BEReader&)>;

 private:
  struct Plan {
    CountFn countFn;
    DecodeFn decode;
    std::optional<std::int64_t> known;
    std::exception_ptr countError;

    std::int64_t count() {
      if (!known) {
        if (countError) std::rethrow_exception(countError);
        try {
          known = countFn();
          countFn = nullptr;
        } catch (...) {
          countError = std::current_exception();
          throw;
        }
      }
      return *known;
    }
  };

  struct Cell {
    std::shared_ptr<Plan> plan;
    std::int64_t index;
    std::optional<BEReader> start;  // while not yet decoded
    std::optional<T> value;
    std::exception_ptr error;
    std::shared_ptr<Cell> next;  // made when this cell is decoded

    Cell(std::shared_ptr<Plan> p, std::int64_t i, BEReader s)
        : plan(std::move(p)), index(i), start(std::move(s)) {}
    Cell(std::shared_ptr<Plan> p, std::int64_t i, std::exception_ptr e)
        : plan(std::move(p)), index(i), error(std::move(e)) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;
    ~Cell() {
      // Free a long chain iteratively instead of recursing once per entry.
      std::shared_ptr<Cell> n = std::move(next);
      while (n && n.use_count() == 1) {
        std::shared_ptr<Cell> after = std::move(n->next);
        n = std::move(after);
      }
    }

    bool atEnd() const { return index > plan->count(); }

    void force() {
      if (!start || atEnd()) return;  // the cell past the last entry is never decoded
      BEReader r = std::move(*start);
      start.reset();
      try {
        value.emplace(plan->decode(index, r));
        next = std::make_shared<Cell>(plan, index + 1, std::move(r));
      } catch (...) {
        error = std::current_exception();
        next = std::make_shared<Cell>(plan, index + 1, error);
      }
    }

    const T& get() {
      force();
      if (error) std::rethrow_exception(error);
      return *value;
    }

    const std::shared_ptr<Cell>& successor() {
      force();
      if (!next) next = std::make_shared<Cell>(plan, index + 1, error);
      return next;
    }
  };

 public:
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using iterator_category = std::input_iterator_tag;

    iterator() = default;
    // Decodes the entry on first use; raises its failure.
    const T& operator*() const { return cell_->get(); }
    const T* operator->() const { return &cell_->get(); }
    // Moves on; decodes the entry left behind if nobody did, but never raises:
    // a failed entry's failure belongs to its use and to every later entry.
    iterator& operator++() {
      if (!cell_->atEnd()) cell_ = cell_->successor();
      return *this;
    }
    void operator++(int) { ++*this; }
    // The end test may compute the length, and raise its failure.
    friend bool operator==(const iterator& it, std::default_sentinel_t) {
      return !it.cell_ || it.cell_->atEnd();
    }

   private:
    friend class LazySeq;
    explicit iterator(std::shared_ptr<Cell> c) : cell_(std::move(c)) {}
    std::shared_ptr<Cell> cell_;
  };

  // An empty sequence.
  LazySeq() = default;
  // A sequence of known values.
  explicit LazySeq(std::vector<T> values) {
    auto shared = std::make_shared<const std::vector<T>>(std::move(values));
    *this = LazySeq(
        [shared] { return static_cast<std::int64_t>(shared->size()); },
        [shared](std::int64_t k, BEReader&) { return (*shared)[static_cast<std::size_t>(k - 1)]; },
        BEReader());
  }
  // `count()` entries decoded by `decode` from `start` on. Nothing runs until used.
  LazySeq(CountFn count, DecodeFn decode, BEReader start)
      : head_(std::make_shared<Cell>(
            std::make_shared<Plan>(Plan{std::move(count), std::move(decode), {}, {}}), 1,
            std::move(start))) {}

  iterator begin() const { return iterator(head_); }
  std::default_sentinel_t end() const { return {}; }
  // The number of entries; decodes none of them.
  std::int64_t size() const { return head_ ? head_->plan->count() : 0; }
  bool empty() const { return size() == 0; }

  // The reader state after the last entry: decodes every entry, raising the
  // first failure.
  BEReader endState() const {
    if (!head_) return BEReader();
    std::shared_ptr<Cell> c = head_;
    while (!c->atEnd()) {
      c->get();
      c = c->successor();
    }
    // The cell past the last entry holds the state the last entry left.
    return *c->start;
  }

 private:
  std::shared_ptr<Cell> head_;
};

}  // namespace support
