// Values between Python and `zelk::data`: the mappings of the module, in one place.
//
//   Python                      data
//   None                        an empty value
//   bool                        bool
//   int                         long (any integral type comes back as int)
//   float                       double (float comes back as float too)
//   str                         std::string
//   numpy float32, 1-D          std::vector<float>      (in: copied; out: a read-only view)
//   numpy float32, 2-D          zelk::Matrix<float>     (in: copied; out: a read-only view)
//   zelk.Frame                  zelk::audio::Frame      (when zelk-audio is built)
//   zelk.Value                  anything else, as an opaque handle passed on untouched
//
// Every function here runs with the GIL held.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include <zelk/data.h>

namespace zelk_python {

namespace py = pybind11;

// An opaque handle: a value with no Python mapping, kept as it is so it can be passed on.
struct Value {
  zelk::data value;
};

// The Python value of `value` (see the table above).
py::object to_python(zelk::data const& value);
// The value of a Python object; TypeError (or ValueError for an array's shape) when it has no
// mapping.
zelk::data from_python(py::handle object);

// A read-only numpy view of `count` floats at `samples` inside `owner`'s holder, shaped
// `rows` x `columns` (or 1-D when `rows` is negative). The view keeps a handle of `owner`, so
// the samples live as long as the array does.
py::array float_view(zelk::data const& owner, float const* samples, long rows, long columns);

void bind_values(py::module_& module);

}  // namespace zelk_python
