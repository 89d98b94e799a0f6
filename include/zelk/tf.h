// Transfer-function records: the measurement configuration, source and microphone positions with
// their measured data, the neighbourhood of positions, and the transfer function that holds them.
#pragma once

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include <zelk/export.h>
#include <zelk/object.h>
#include <zelk/tensor.h>

namespace zelk {

// Text forms shared by the records below: each prints as one brace-enclosed list of "key: value"
// pairs separated by ", ", with no line end (a matrix of several rows brings its own line ends).
// Scalar fields, the fixed three coordinates of a position and a position's matrix are written
// straight to the caller's stream, so its formatting (precision, Boolean format) applies to them.
// Lists ("[a, b]"), lists of lists and maps ("{key: matrix, ...}") are composed in a fresh string
// stream with default formatting and written in one piece, so the caller's formatting never
// reaches inside them. Matrices print in Eigen's own format.
//
// All records are plain values without locks: copies own everything they hold; one object may be
// read by several threads at once but must not be written while anyone reads it. A default
// record holds zero numbers, empty texts, lists, maps and matrices, and enumerations at 0.

// How a transfer function was measured.
class ZELK_API Config : public object {
 public:
  Config() = default;
  Config(Config const& other) = default;
  Config(Config&& other) = default;
  Config& operator=(Config const& other) = default;
  Config& operator=(Config&& other) = default;
  ~Config() override;

  // "{comment: ..., synchronousAverage: 0, TSPpath: ..., TSPoffset: 0, TSPLength: 0,
  // peakSearchFrom: 0, peakSearchTo: 0, nfft: 0, samplingRate: 0, signalMax: 0}".
  std::ostream& write(std::ostream& os) const override;

  std::string comment;
  int synchronousAverage = 0;
  std::string TSPpath;
  int TSPoffset = 0;
  int TSPLength = 0;
  int peakSearchFrom = 0;
  int peakSearchTo = 0;
  int nfft = 0;
  int samplingRate = 0;
  int signalMax = 0;
};

// A source or microphone position with the data measured there.
class ZELK_API Position : public object {
 public:
  // Stored as a 32-bit integer; any value other than `Polar` prints as "Cartesian".
  enum CoordinateSystem : std::int32_t { Polar = 0, Cartesian = 1 };

  Position() = default;
  Position(Position const& other) = default;
  Position(Position&& other) = default;
  Position& operator=(Position const& other) = default;
  Position& operator=(Position&& other) = default;
  ~Position() override;

  // "{id: 0, sys: Polar, coord: [0, 0, 0], path: , data: , channelsUse: 0, channels: []}".
  std::ostream& write(std::ostream& os) const override;

  int id = 0;
  CoordinateSystem sys = Polar;
  float coord[3] = {0, 0, 0};
  std::string path;
  Matrix<std::complex<float>> data;
  int channelsUse = 0;
  std::vector<int> channels;
};

// Which positions neighbour which.
class ZELK_API Neighbor : public object {
 public:
  // Stored as a 32-bit integer; any value other than `Undefined` prints as "NearestNeighbor".
  enum NeighborAlgorithm : std::int32_t { Undefined = 0, NearestNeighbor = 1 };

  Neighbor() = default;
  Neighbor(Neighbor const& other) = default;
  Neighbor(Neighbor&& other) = default;
  Neighbor& operator=(Neighbor const& other) = default;
  Neighbor& operator=(Neighbor&& other) = default;
  ~Neighbor() override;

  // "{ids: [1, 2], neighbors: [[2], [1]], poses: [[{...}], []], alg: Undefined}".
  std::ostream& write(std::ostream& os) const override;

  std::vector<int> ids;
  // One list of neighbour indices per entry.
  std::vector<std::vector<int>> neighbors;
  std::vector<std::vector<Position>> poses;
  NeighborAlgorithm alg = Undefined;
};

// A transfer function: sources, microphones, their neighbourhood, the measurement configuration,
// and the localisation and separation matrices keyed by index.
class ZELK_API TransferFunction : public object {
 public:
  TransferFunction() = default;
  TransferFunction(TransferFunction const& other) = default;
  TransferFunction(TransferFunction&& other) = default;
  TransferFunction& operator=(TransferFunction const& other) = default;
  TransferFunction& operator=(TransferFunction&& other) = default;
  ~TransferFunction() override;

  // "{is_valid: 0, m_WhatIsThis: , m_Sources: [], m_Neighbors: {...}, m_Microphones: [],
  // m_Config: {...}, m_Localization: {}, m_Separation: {}}"; the nested records print through
  // their own `write`, the maps in ascending key order.
  std::ostream& write(std::ostream& os) const override;

  bool is_valid = false;
  std::string m_WhatIsThis;
  std::vector<Position> m_Sources;
  Neighbor m_Neighbors;
  std::vector<Position> m_Microphones;
  Config m_Config;
  std::map<int, Matrix<std::complex<float>>> m_Localization;
  std::map<int, Matrix<std::complex<float>>> m_Separation;
};

}  // namespace zelk
