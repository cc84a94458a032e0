/*
 * Builds small lists, changes them through the element pointers that the inserts return, and
 * compares whole contents afterwards. Two helpers copy a list into a vector, one along the Next
 * links and one along the Prev links. The cases also cover elements owned by another list, a list
 * pushed onto itself and an element reused through a shared pool.
 */
#include "quic/internal/utils/linkedlist/linkedlist.h"

#include <gtest/gtest.h>

namespace quic::utils::linkedlist {
namespace {

template <class T>
std::vector<T> Values(const List<T>& l) {
  std::vector<T> v;
  for (auto* e = l.Front(); e; e = e->Next()) v.push_back(e->Value);
  return v;
}

// Inserting at the front undoes the backward walk, so the result equals Values(l) exactly when the
// Prev links mirror the Next links.
template <class T>
std::vector<T> ValuesBackwards(const List<T>& l) {
  std::vector<T> v;
  for (auto* e = l.Back(); e; e = e->Prev()) v.insert(v.begin(), e->Value);
  return v;
}

TEST(List, ZeroValueInsertMoveRemove) {
  List<int> l;  // no Init needed
  EXPECT_EQ(l.Front(), nullptr);
  auto* a = l.PushBack(1);
  auto* c = l.PushBack(3);
  auto* b = l.InsertBefore(2, c);
  l.PushFront(0);
  EXPECT_EQ(Values(l), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(ValuesBackwards(l), Values(l));
  l.MoveToFront(c);
  EXPECT_EQ(Values(l), (std::vector<int>{3, 0, 1, 2}));
  // This restores 0, 1, 2, 3, so moving 1 behind 2 gives 0, 2, 1, 3.
  l.MoveToBack(c);
  l.MoveAfter(a, b);
  EXPECT_EQ(Values(l), (std::vector<int>{0, 2, 1, 3}));
  l.MoveBefore(a, a);  // same element: nothing
  EXPECT_EQ(l.Remove(b), 2);
  EXPECT_EQ(Values(l), (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(l.Len(), 3u);
  EXPECT_EQ(l.Front()->List(), &l);
}

TEST(List, ForeignElementsAreLeftAlone) {
  List<int> l1, l2;
  auto* e1 = l1.PushBack(1);
  auto* e2 = l2.PushBack(2);
  EXPECT_EQ(l1.Remove(e2), 2);  // not ours: still returns the value
  EXPECT_EQ(l2.Len(), 1u);
  EXPECT_EQ(l1.InsertAfter(5, e2), nullptr);
  EXPECT_EQ(l1.Len(), 1u);
  l1.MoveAfter(e1, e2);
  EXPECT_EQ(Values(l1), (std::vector<int>{1}));
  EXPECT_EQ(Values(l2), (std::vector<int>{2}));
}

TEST(List, PushListOntoItself) {
  List<int> l;
  l.PushBack(1);
  l.PushBack(2);
  // Source and target are one list, so the copy has to stop after the two original elements
  // instead of following the ones it appends.
  l.PushBackList(l);
  EXPECT_EQ(Values(l), (std::vector<int>{1, 2, 1, 2}));
  List<int> m;
  m.PushBack(9);
  m.PushFrontList(l);
  EXPECT_EQ(Values(m), (std::vector<int>{1, 2, 1, 2, 9}));
  m.Init();
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Front(), nullptr);
}

TEST(List, PoolRecyclesElements) {
  auto pool = NewPool<int>();
  List<int> a = NewWithPool(pool);
  auto* e = a.PushBack(1);
  a.Remove(e);
  List<int> b = NewWithPool(pool);
  auto* f = b.PushBack(2);
  EXPECT_EQ(f, e);  // the same element came back from the pool
  EXPECT_EQ(Values(b), (std::vector<int>{2}));
}

}  // namespace
}  // namespace quic::utils::linkedlist
