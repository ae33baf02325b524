// SPDX-License-Identifier: Apache-2.0
// A counted, indexed list of values.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace plovex {

// A thin layer over a std::vector, which owns the items and sets the rules. Indexing is unchecked,
// so an index must be below size(). Adding or reserving may move the items, after which earlier
// references and iterators are no longer valid.
template <typename T>
class Vector {
 public:
  Vector() = default;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](size_t index) const { return items_[index]; }
  T& operator[](size_t index) { return items_[index]; }
  const T& itemAt(size_t index) const { return items_[index]; }

  void add(const T& item) { items_.push_back(item); }
  void add(T&& item) { items_.push_back(std::move(item)); }
  void clear() { items_.clear(); }
  void reserve(size_t count) { items_.reserve(count); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  std::vector<T> items_;
};

}  // namespace plovex
