// Row tables: a two-dimensional array stored row-major in one block, indexed
// [row][column]. Every matrix of the system (values, presence flags, centres,
// counts) is one of these; a row is handed around as a pointer or a span.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace qorvex {

template <class T>
class RowTable {
 public:
  RowTable() = default;
  RowTable(int rows, int cols, T fill = T{})
      : rows_(rows < 0 ? 0 : rows), cols_(cols < 0 ? 0 : cols),
        data_(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_), fill) {}

  // Takes over `data`, which holds rows * cols entries in row-major order.
  RowTable(int rows, int cols, std::vector<T> data) : rows_(rows), cols_(cols), data_(std::move(data)) {}

  int rows() const { return rows_; }
  int cols() const { return cols_; }

  T* operator[](int r) { return data_.data() + static_cast<std::size_t>(r) * cols_; }
  const T* operator[](int r) const { return data_.data() + static_cast<std::size_t>(r) * cols_; }

  std::span<T> row(int r) { return {(*this)[r], static_cast<std::size_t>(cols_)}; }
  std::span<const T> row(int r) const { return {(*this)[r], static_cast<std::size_t>(cols_)}; }

  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }

  void fill(T value) { std::fill(data_.begin(), data_.end(), value); }

  // Reshape, discarding the contents; storage is reused where it suffices.
  void reset(int rows, int cols, T fill = T{}) {
    rows_ = rows < 0 ? 0 : rows;
    cols_ = cols < 0 ? 0 : cols;
    data_.assign(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_), fill);
  }

  bool operator==(const RowTable&) const = default;

 private:
  int rows_ = 0;
  int cols_ = 0;
  std::vector<T> data_;
};

using ValueTable = RowTable<double>;  // doubles
using FlagTable = RowTable<int>;      // presence flags: nonzero = present

}  // namespace qorvex
