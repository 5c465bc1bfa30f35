// An allocator for objects made and dropped at a steady rhythm (one per read,
// one per window): a block given back is kept on a list of the thread's own,
// up to kKept of each type, and handed out again, so that such objects cost no
// trip to the heap once the first few are made. Blocks given back on another
// thread than the one that made them join that thread's list.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace Quarnel::support {

#if defined(__SANITIZE_ADDRESS__)
#define QUARNEL_RECYCLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARNEL_RECYCLE 0
#endif
#endif
#ifndef QUARNEL_RECYCLE
#define QUARNEL_RECYCLE 1
#endif

template <class T>
class Recycler {
 public:
  using value_type = T;
  // None under AddressSanitizer, which then sees every block's use after it is freed.
  static constexpr std::size_t kKept = QUARNEL_RECYCLE ? 64 : 0;

  Recycler() = default;
  template <class U>
  Recycler(const Recycler<U>&) {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (n == 1 && !gone()) {
      List& l = list();
      if (Node* b = l.top) {
        l.top = b->next;
        --l.size;
        return reinterpret_cast<T*>(b);
      }
      return reinterpret_cast<T*>(::operator new(sizeof(Node)));
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) return ::operator delete(p);
    if (!gone()) {
      List& l = list();
      if (l.size < kKept) {
        Node* b = reinterpret_cast<Node*>(p);
        b->next = l.top;
        l.top = b;
        ++l.size;
        return;
      }
    }
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const Recycler<U>&) const {
    return true;
  }

 private:
  union Node {
    Node* next;
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  struct List {
    Node* top = nullptr;
    std::size_t size = 0;
    ~List() {
      while (top) ::operator delete(std::exchange(top, top->next));
      gone() = true;
    }
  };
  // The thread's list, made on first use; once it is destroyed (the thread
  // ending), blocks go straight to the heap.
  static List& list() {
    thread_local List l;
    return l;
  }
  static bool& gone() {
    thread_local bool g = false;
    return g;
  }
};

}  // namespace Quarnel::support
