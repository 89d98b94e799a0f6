// Transfer-function records: the measurement configuration, source and microphone positions with
// their measured data, the neighbourhood of positions, and the transfer function that holds them.
#include <zelk/tf.h>

#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace zelk {

// Containers of records grow by moving them; make sure moving never falls back to copying.
static_assert(std::is_nothrow_move_constructible<Position>::value, "Position moves never throw");
static_assert(std::is_nothrow_move_constructible<TransferFunction>::value,
              "TransferFunction moves never throw");

namespace {

// Writes the elements of `items` as "[a, b, c]", each through `put(os, item)`.
template <typename Items, typename Put>
void _write_list(std::ostream& os, Items const& items, Put put) {
  os << '[';
  char const* separator = "";
  for (auto const& item : items) {
    os << separator;
    put(os, item);
    separator = ", ";
  }
  os << ']';
}

void _write_element(std::ostream& os, int value) {
  os << value;
}

void _write_element(std::ostream& os, Position const& value) {
  value.write(os);
}

template <typename T>
void _write_element(std::ostream& os, std::vector<T> const& inner) {
  _write_list(os, inner, [](std::ostream& s, T const& item) { _write_element(s, item); });
}

// A list (or a list of lists) composed with default formatting, ready to be written in one piece.
template <typename T>
std::string _list_text(std::vector<T> const& items) {
  std::ostringstream text;
  _write_element(text, items);
  return text.str();
}

// "{key: matrix, ...}" in ascending key order, composed with default formatting.
std::string _map_text(std::map<int, Matrix<std::complex<float>>> const& entries) {
  std::ostringstream text;
  text << '{';
  char const* separator = "";
  for (auto const& entry : entries) {
    text << separator << entry.first << ": " << entry.second;
    separator = ", ";
  }
  text << '}';
  return text.str();
}

}  // namespace

// --- Config ----------------------------------------------------------------------------------

Config::~Config() = default;

std::ostream& Config::write(std::ostream& os) const {
  return os << "{comment: " << comment << ", synchronousAverage: " << synchronousAverage
            << ", TSPpath: " << TSPpath << ", TSPoffset: " << TSPoffset
            << ", TSPLength: " << TSPLength << ", peakSearchFrom: " << peakSearchFrom
            << ", peakSearchTo: " << peakSearchTo << ", nfft: " << nfft
            << ", samplingRate: " << samplingRate << ", signalMax: " << signalMax << '}';
}

// --- Position --------------------------------------------------------------------------------

Position::~Position() = default;

std::ostream& Position::write(std::ostream& os) const {
  // The coordinates and the matrix are fields of this record, not lists: they are written
  // straight to `os` and follow its floating-point formatting like every scalar field.
  os << "{id: " << id << ", sys: " << (sys == Polar ? "Polar" : "Cartesian") << ", coord: ["
     << coord[0] << ", " << coord[1] << ", " << coord[2] << "], path: " << path
     << ", data: " << data << ", channelsUse: " << channelsUse
     << ", channels: " << _list_text(channels);
  return os << '}';
}

// --- Neighbor --------------------------------------------------------------------------------

Neighbor::~Neighbor() = default;

std::ostream& Neighbor::write(std::ostream& os) const {
  return os << "{ids: " << _list_text(ids) << ", neighbors: " << _list_text(neighbors)
            << ", poses: " << _list_text(poses)
            << ", alg: " << (alg == Undefined ? "Undefined" : "NearestNeighbor") << '}';
}

// --- TransferFunction ------------------------------------------------------------------------

TransferFunction::~TransferFunction() = default;

std::ostream& TransferFunction::write(std::ostream& os) const {
  os << "{is_valid: " << is_valid << ", m_WhatIsThis: " << m_WhatIsThis
     << ", m_Sources: " << _list_text(m_Sources) << ", m_Neighbors: ";
  m_Neighbors.write(os);
  os << ", m_Microphones: " << _list_text(m_Microphones) << ", m_Config: ";
  m_Config.write(os);
  return os << ", m_Localization: " << _map_text(m_Localization)
            << ", m_Separation: " << _map_text(m_Separation) << '}';
}

}  // namespace zelk
