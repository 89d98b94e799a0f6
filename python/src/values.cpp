/*
 * Converts values in both directions between `zelk::data` and Python objects, and registers the
 * Python classes that carry what has no plain Python type. `to_python` tests the held C++ type
 * case by case and falls back to the opaque `Value`; `from_python` tests the Python type and
 * raises when nothing fits. Arrays coming in are checked by `float_array` and copied, while sample
 * buffers going out pass through `float_view`, which shares the memory and ties its life to a
 * handle of the owner. The audio frame class uses the same helpers, so its samples follow the same
 * rules.
 */
#include "values.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <zelk/tensor.h>

#ifdef ZELK_PYTHON_AUDIO
#include <zelk/audio/frame.h>
#endif

namespace zelk_python {

namespace {

// Writes `out` only on a match, so `to_python` can chain one call per type with `||` and stop at
// the first that fits.
template <typename T>
bool take_integer(zelk::data const& value, py::object& out) {
  if (!value.is_type<T>())
    return false;
  out = py::int_(value.cast<T>());
  return true;
}

// A float32 array of one or two dimensions, C-contiguous (a copy only when it is not already).
py::array_t<float, py::array::c_style> float_array(py::handle object) {
  auto array = py::reinterpret_borrow<py::array>(object);
  // Tested ahead of `ensure`, which could itself convert some other dtypes, int16 for instance, to
  // float without a word.
  if (!array.dtype().is(py::dtype::of<float>()))
    throw py::type_error("zelk takes numpy arrays of dtype float32, not " +
                         py::str(array.dtype()).cast<std::string>());
  // Refuses 0-d arrays too, so `shape(0)` can be read by the callers, and `shape(1)` whenever the
  // array is not 1-D.
  if (array.ndim() != 1 && array.ndim() != 2)
    throw py::value_error("zelk takes numpy arrays of 1 or 2 dimensions, not " +
                          std::to_string(array.ndim()));
  // A transposed array or a stepped slice is packed into a new row-major buffer here; `matrix_of`
  // and the vector copy in `from_python` read the samples as one unbroken run.
  return py::array_t<float, py::array::c_style>::ensure(object);
}

// A 1-D array becomes a single row: shape (480,) gives a 1 x 480 matrix, while shape (2, 480)
// gives 2 x 480 and copies 960 floats.
zelk::Matrix<float> matrix_of(py::array_t<float, py::array::c_style> const& array) {
  long const rows = array.ndim() == 2 ? static_cast<long>(array.shape(0)) : 1;
  long const columns = static_cast<long>(array.ndim() == 2 ? array.shape(1) : array.shape(0));
  zelk::Matrix<float> matrix(rows, columns);
  std::copy(array.data(), array.data() + rows * columns, matrix.data());
  return matrix;
}

}  // namespace

#ifdef ZELK_PYTHON_AUDIO
// `zelk.Frame`: an audio frame record inside its handle.
struct Frame {
  // Must hold a `zelk::audio::Frame`: `to_python` checks the type before wrapping, and the Python
  // constructor builds one. The reference from `frame()` points into this value, so it must not
  // outlive the last handle.
  zelk::data value;
  zelk::audio::Frame const& frame() const { return value.cast<zelk::audio::Frame>(); }
};
#endif

py::array float_view(zelk::data const& owner, float const* samples, long rows, long columns) {
  // The capsule owns a heap copy of the handle and becomes the array's base. Given a base,
  // pybind11 wraps the memory instead of copying it, and the handle is deleted once the last array
  // relying on the capsule is gone.
  py::capsule keep(new zelk::data(owner),
                   [](void* handle) { delete static_cast<zelk::data*>(handle); });
  // With 480 columns, `rows` of -1 gives shape (480,), whereas 1 gives (1, 480). Empty strides ask
  // for packed C order.
  py::array view = rows < 0 ? py::array(py::dtype::of<float>(), {columns}, {}, samples, keep)
                            : py::array(py::dtype::of<float>(), {rows, columns}, {}, samples, keep);
  // The value is shared with every other consumer of its output: never written.
  py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return view;
}

py::object to_python(zelk::data const& value) {
  if (value.is_empty())
    return py::none();
  if (value.is_type<bool>())
    return py::bool_(value.cast<bool>());
  py::object out;
  // C++ keeps `long`, `int` and `long long` as distinct types even where their sizes agree, so
  // each has to be named.
  if (take_integer<long>(value, out) || take_integer<int>(value, out) ||
      take_integer<unsigned long>(value, out) || take_integer<unsigned int>(value, out) ||
      take_integer<short>(value, out) || take_integer<unsigned short>(value, out) ||
      take_integer<long long>(value, out) || take_integer<unsigned long long>(value, out))
    return out;
  if (value.is_type<double>())
    return py::float_(value.cast<double>());
  if (value.is_type<float>())
    return py::float_(value.cast<float>());
  if (value.is_type<std::string>())
    return py::str(value.cast<std::string>());
  if (value.is_type<std::vector<float>>()) {
    auto const& samples = value.cast<std::vector<float>>();
    // The -1 asks for a 1-D array, so a vector does not come back as a one-row matrix.
    return float_view(value, samples.data(), -1, static_cast<long>(samples.size()));
  }
  if (value.is_type<zelk::Matrix<float>>()) {
    auto const& matrix = value.cast<zelk::Matrix<float>>();
    // Row-major, as numpy's default order: the coefficients are shown as they lie.
    return float_view(value, matrix.data(), static_cast<long>(matrix.rows()),
                      static_cast<long>(matrix.cols()));
  }
#ifdef ZELK_PYTHON_AUDIO
  if (value.is_type<zelk::audio::Frame>())
    return py::cast(Frame{value});
#endif
  // The fallback keeps the handle whole; `from_python` unwraps it again, so such a value can
  // travel through a script.
  return py::cast(Value{value});
}

zelk::data from_python(py::handle object) {
  if (object.is_none())
    return zelk::data();
  if (py::isinstance<Value>(object))
    return object.cast<Value const&>().value;
#ifdef ZELK_PYTHON_AUDIO
  if (py::isinstance<Frame>(object))
    return object.cast<Frame const&>().value;
#endif
  // Must precede the int test: Python's bool is a subclass of int, and True would otherwise arrive
  // as the long 1.
  if (py::isinstance<py::bool_>(object))
    return zelk::data(object.cast<bool>());
  if (py::isinstance<py::int_>(object)) {
    long const number = PyLong_AsLong(object.ptr());
    // -1 is both a valid result and the error mark, so only a pending Python error tells them
    // apart. That error is cleared before the ValueError replaces it.
    if (number == -1 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      throw py::value_error("a Python int beyond 64 bits has no zelk value");
    }
    return zelk::data(number);
  }
  if (py::isinstance<py::float_>(object))
    return zelk::data(object.cast<double>());
  if (py::isinstance<py::str>(object))
    return zelk::data(object.cast<std::string>());
  if (py::isinstance<py::array>(object)) {
    auto const array = float_array(object);
    if (array.ndim() == 1)
      return zelk::data(std::vector<float>(array.data(), array.data() + array.shape(0)));
    return zelk::data(matrix_of(array));
  }
  // numpy's scalars (what a reduction of an array gives: `samples.mean()`, `argmax()`) as the
  // Python scalars they stand for; float64 and str_ are Python's own types already.
  if (py::isinstance(object, py::module_::import("numpy").attr("generic")))
    return from_python(object.attr("item")());
  throw py::type_error("no zelk value maps a Python " +
                       py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>());
}

void bind_values(py::module_& module) {
  // Bound without an `init`, so a script cannot construct one itself.
  py::class_<Value>(module, "Value",
                    "A value with no Python mapping (a record of a C++ node kind), kept as it is "
                    "so that it can be pushed on.")
      .def_property_readonly(
          "type_name", [](Value const& v) { return zelk::readable_typename(v.value.get_type()); },
          "The readable C++ name of the held type.")
      .def("__str__",
           [](Value const& v) {
             std::ostringstream text;
             text << v.value;
             return text.str();
           })
      .def("__repr__", [](Value const& v) {
        return "<zelk.Value of " + zelk::readable_typename(v.value.get_type()) + ">";
      });

#ifdef ZELK_PYTHON_AUDIO
  py::class_<Frame>(module, "Frame",
                    "An audio frame record (zelk::audio::Frame): a channels x samples float32 "
                    "matrix, the sample rate, the frame's number in its stream and the time of "
                    "its first sample.")
      .def(py::init(
               [](py::handle samples, int sample_rate, std::uint64_t sequence, py::object time) {
                 zelk::audio::Frame frame;
                 frame.samples = matrix_of(float_array(samples));
                 frame.sample_rate = sample_rate;
                 frame.sequence = sequence;
                 if (!time.is_none()) {
                   double const seconds = time.cast<double>();
                   // The cast cuts toward zero and the remainder goes to microseconds: 12.25 gives
                   // 12 and 250000. With None the record keeps its default time.
                   auto const whole = static_cast<std::int64_t>(seconds);
                   frame.time.tv_sec = whole;
                   frame.time.tv_usec = static_cast<std::int64_t>((seconds - whole) * 1e6);
                 }
                 return Frame{zelk::data(std::move(frame))};
               }),
           py::arg("samples"), py::arg("sample_rate"), py::arg("sequence") = 0,
           py::arg("time") = py::none(),
           "`samples`: float32, 2-D (channels x samples) or 1-D (one channel); copied.")
      .def_property_readonly(
          "samples",
          [](Frame const& f) {
            auto const& m = f.frame().samples;
            // The view holds its own handle of the record, so the array stays usable after the
            // Python Frame object is gone.
            return float_view(f.value, m.data(), static_cast<long>(m.rows()),
                              static_cast<long>(m.cols()));
          },
          "A read-only view of the samples, channels x samples (no copy).")
      .def_property_readonly("sample_rate", [](Frame const& f) { return f.frame().sample_rate; })
      .def_property_readonly("sequence", [](Frame const& f) { return f.frame().sequence; })
      .def_property_readonly("channels", [](Frame const& f) { return f.frame().channels(); })
      .def_property_readonly("length", [](Frame const& f) { return f.frame().length(); })
      .def_property_readonly("time",
                             [](Frame const& f) {
                               auto const& t = f.frame().time;
                               // Joins the two parts again: 12 and 250000 read back as 12.25.
                               return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6;
                             })
      .def("__repr__", [](Frame const& f) {
        std::ostringstream text;
        text << f.value;
        return "<zelk.Frame " + text.str() + ">";
      });
#endif
}

}  // namespace zelk_python
