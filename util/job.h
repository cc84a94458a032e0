// Job: the callable that executors, serial queues, the blocking pool and timers run.
//
// A move-only `void()` callable that keeps small captures (up to kInlineSize bytes:
// a few pointers, a shared_ptr and an integer) inside the object, so posting such a
// lambda allocates nothing; larger or throwing-move callables go to the heap. Unlike
// std::function it accepts move-only captures (unique_ptr, Buffer). A Job may be
// invoked any number of times; invoking an empty Job is a programming error. A Job is
// not thread-safe; hand it over by moving it.
//
// JobTarget is what a job can be posted to: an Executor or a SerialQueue.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace vantle::util {

class Job {
 public:
  static constexpr std::size_t kInlineSize = 48;

  Job() noexcept = default;
  Job(std::nullptr_t) noexcept {}
  template <class F, class D = std::decay_t<F>>
    requires(!std::is_same_v<D, Job> && std::is_invocable_r_v<void, D&>)
  Job(F&& f) {  // NOLINT: implicit like std::function
    if constexpr (kFits<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }
  Job(Job&& o) noexcept { MoveFrom(o); }
  Job& operator=(Job&& o) noexcept {
    if (this != &o) {
      Reset();
      MoveFrom(o);
    }
    return *this;
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { Reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() { ops_->invoke(buf_); }
  // Destroys the callable (and what it captured) now.
  void Reset() noexcept {
    if (ops_) {
      ops_->destroy(buf_);
      ops_ = nullptr;
    }
  }

 private:
  struct Ops {
    void (*invoke)(void*);
    void (*move)(void* dst, void* src) noexcept;  // also destroys src
    void (*destroy)(void*) noexcept;
  };
  template <class D>
  static constexpr bool kFits = sizeof(D) <= kInlineSize &&
                                alignof(D) <= alignof(std::max_align_t) &&
                                std::is_nothrow_move_constructible_v<D>;
  template <class D>
  static constexpr Ops kInlineOps = {
      [](void* p) { (*static_cast<D*>(p))(); },
      [](void* dst, void* src) noexcept {
        ::new (dst) D(std::move(*static_cast<D*>(src)));
        static_cast<D*>(src)->~D();
      },
      [](void* p) noexcept { static_cast<D*>(p)->~D(); }};
  template <class D>
  static constexpr Ops kHeapOps = {
      [](void* p) { (**static_cast<D**>(p))(); },
      [](void* dst, void* src) noexcept { *static_cast<D**>(dst) = *static_cast<D**>(src); },
      [](void* p) noexcept { delete *static_cast<D**>(p); }};

  void MoveFrom(Job& o) noexcept {
    if (o.ops_) {
      o.ops_->move(buf_, o.buf_);
      ops_ = o.ops_;
      o.ops_ = nullptr;
    }
  }

  alignas(std::max_align_t) unsigned char buf_[kInlineSize];
  const Ops* ops_ = nullptr;
};

class JobTarget {
 public:
  // Queues `job` to run later on another thread. False when the target no longer runs
  // jobs (shut down); the job is then destroyed without running.
  virtual bool Post(Job job) = 0;

 protected:
  ~JobTarget() = default;
};

}  // namespace vantle::util
