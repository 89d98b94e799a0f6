// `Matrix<T>`: the dense, run-time sized, row-major matrix of the transfer-function records.
#pragma once

#include <Eigen/Core>

namespace zelk {

// Eigen's dynamic-size matrix stored row by row. It adds no state and no operations: it only
// inherits Eigen's constructors and assignments, so any Eigen expression can build or be assigned
// to it, and `os << matrix` prints it in Eigen's text format. A plain value: copies own their
// coefficients.
template <typename T>
class Matrix : public Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> {
 public:
  using Base = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  using Base::Base;
  using Base::operator=;

  // Empty (0 x 0).
  Matrix() = default;
};

}  // namespace zelk
