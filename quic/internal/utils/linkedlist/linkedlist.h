// A generic doubly linked list with an optional shared pool of elements.
//
// A default-constructed List is ready to use. Elements are owned by their list and
// freed (or returned to the pool) when removed or when the list is destroyed; after
// Remove an element must not be touched. A List is used by one task at a time; a
// Pool may be shared by lists on different threads (it locks).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quic::utils::linkedlist {

template <class T>
class List;
template <class T>
class Pool;

template <class T>
class Element {
 public:
  // The neighbours; null at the ends and once removed.
  Element* Next() const {
    Element* p = next_;
    return (list_ && p != &list_->root_) ? p : nullptr;
  }
  Element* Prev() const {
    Element* p = prev_;
    return (list_ && p != &list_->root_) ? p : nullptr;
  }
  linkedlist::List<T>* List() const { return list_; }

  T Value{};

 private:
  friend class linkedlist::List<T>;
  friend class Pool<T>;
  Element* next_ = nullptr;
  Element* prev_ = nullptr;
  linkedlist::List<T>* list_ = nullptr;
};

// A thread-safe free list of elements, shared by the lists made with NewWithPool.
template <class T>
class Pool {
 public:
  ~Pool() {
    for (Element<T>* e : free_) delete e;
  }
  Element<T>* Get() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!free_.empty()) {
        Element<T>* e = free_.back();
        free_.pop_back();
        return e;
      }
    }
    return new Element<T>();
  }
  void Put(Element<T>* e) {
    e->next_ = e->prev_ = nullptr;
    e->list_ = nullptr;
    std::lock_guard<std::mutex> lk(mu_);
    free_.push_back(e);
  }

 private:
  std::mutex mu_;
  std::vector<Element<T>*> free_;
};

template <class T>
std::shared_ptr<Pool<T>> NewPool() {
  return std::make_shared<Pool<T>>();
}

template <class T>
class List {
 public:
  using ElementT = Element<T>;

  List() = default;
  // A list whose elements come from and return to pool.
  explicit List(std::shared_ptr<Pool<T>> pool) : pool_(std::move(pool)) {}
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { Clear(); }

  // Init empties the list; its pool stays.
  List& Init() {
    Clear();
    return *this;
  }
  size_t Len() const { return len_; }
  ElementT* Front() const { return len_ == 0 ? nullptr : root_.next_; }
  ElementT* Back() const { return len_ == 0 ? nullptr : root_.prev_; }

  ElementT* PushFront(T v) { return InsertValue(std::move(v), Root()); }
  ElementT* PushBack(T v) { return InsertValue(std::move(v), Root()->prev_); }
  // Null when mark belongs to another list.
  ElementT* InsertBefore(T v, ElementT* mark) {
    if (mark->list_ != this) return nullptr;
    return InsertValue(std::move(v), mark->prev_);
  }
  ElementT* InsertAfter(T v, ElementT* mark) {
    if (mark->list_ != this) return nullptr;
    return InsertValue(std::move(v), mark);
  }

  // Unlinks e when it belongs to this list; returns its value either way.
  T Remove(ElementT* e) {
    if (e->list_ == this) {
      Unlink(e);
      T v = std::move(e->Value);
      Release(e);
      return v;
    }
    return e->Value;
  }

  void MoveToFront(ElementT* e) {
    if (e->list_ != this || root_.next_ == e) return;
    Move(e, Root());
  }
  void MoveToBack(ElementT* e) {
    if (e->list_ != this || root_.prev_ == e) return;
    Move(e, root_.prev_);
  }
  void MoveBefore(ElementT* e, ElementT* mark) {
    if (e->list_ != this || e == mark || mark->list_ != this) return;
    Move(e, mark->prev_);
  }
  void MoveAfter(ElementT* e, ElementT* mark) {
    if (e->list_ != this || e == mark || mark->list_ != this) return;
    Move(e, mark);
  }

  // Copies of other's values, in order, at the back / front. other may be this list.
  void PushBackList(const List& other) {
    size_t n = other.Len();
    for (ElementT* e = other.Front(); n > 0; --n, e = e->Next()) InsertValue(e->Value, Root()->prev_);
  }
  void PushFrontList(const List& other) {
    size_t n = other.Len();
    for (ElementT* e = other.Back(); n > 0; --n, e = e->Prev()) InsertValue(e->Value, Root());
  }

 private:
  friend class Element<T>;
  ElementT* Root() {
    if (root_.next_ == nullptr) {  // lazy init of a zero-valued list
      root_.next_ = root_.prev_ = &root_;
    }
    return &root_;
  }
  ElementT* InsertValue(T v, ElementT* at) {
    ElementT* e = pool_ ? pool_->Get() : new ElementT();
    e->Value = std::move(v);
    ElementT* n = at->next_;
    at->next_ = e;
    e->prev_ = at;
    e->next_ = n;
    n->prev_ = e;
    e->list_ = this;
    ++len_;
    return e;
  }
  void Unlink(ElementT* e) {
    e->prev_->next_ = e->next_;
    e->next_->prev_ = e->prev_;
    e->next_ = e->prev_ = nullptr;
    e->list_ = nullptr;
    --len_;
  }
  void Move(ElementT* e, ElementT* at) {
    if (e == at) return;
    e->prev_->next_ = e->next_;
    e->next_->prev_ = e->prev_;
    ElementT* n = at->next_;
    at->next_ = e;
    e->prev_ = at;
    e->next_ = n;
    n->prev_ = e;
  }
  void Release(ElementT* e) {
    if (pool_) {
      pool_->Put(e);  // the value stays until the element is reused
    } else {
      delete e;
    }
  }
  void Clear() {
    if (root_.next_ == nullptr) return;
    ElementT* e = root_.next_;
    while (e != &root_) {
      ElementT* n = e->next_;
      e->list_ = nullptr;
      Release(e);
      e = n;
    }
    root_.next_ = root_.prev_ = &root_;
    len_ = 0;
  }

  ElementT root_;
  size_t len_ = 0;
  std::shared_ptr<Pool<T>> pool_;
};

// A list whose elements come from and return to pool.
template <class T>
List<T> NewWithPool(std::shared_ptr<Pool<T>> pool) {
  return List<T>(std::move(pool));
}

}  // namespace quic::utils::linkedlist
