// `Matrix<T>`: the dense, run-time sized, row-major matrix of the transfer-function records.
#include <zelk/tensor.h>

#include <complex>
#include <type_traits>

namespace zelk {

// The records rely on `Matrix` being exactly Eigen's row-major dynamic matrix: no extra state,
// and moves that never throw, so containers of records move their matrices instead of copying.
using _complex_matrix = Matrix<std::complex<float>>;
static_assert(sizeof(_complex_matrix) == sizeof(_complex_matrix::Base), "Matrix adds no state");
static_assert(_complex_matrix::IsRowMajor, "Matrix stores its coefficients row by row");
static_assert(std::is_nothrow_move_constructible<_complex_matrix>::value,
              "Matrix moves never throw");
static_assert(std::is_nothrow_move_assignable<_complex_matrix>::value, "Matrix moves never throw");

}  // namespace zelk
