// Config, Position, Neighbor, TransferFunction and Matrix: text forms, the formatting boundary
// between scalar fields and composed lists and maps, and Matrix as a thin Eigen type.
#include <complex>
#include <iomanip>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <zelk/tensor.h>
#include <zelk/tf.h>

#include "test_support.h"

namespace {

using zelk::Config;
using zelk::Neighbor;
using zelk::Position;
using zelk::TransferFunction;
using CMatrix = zelk::Matrix<std::complex<float>>;
using zelk_test::text_of;

// These checks run at compile time, so a changed enum size or base class stops the build instead
// of failing a test.
static_assert(sizeof(Position::CoordinateSystem) == 4, "stored as a 32-bit integer");
static_assert(sizeof(Neighbor::NeighborAlgorithm) == 4, "stored as a 32-bit integer");
static_assert(std::is_base_of<Eigen::Matrix<std::complex<float>, Eigen::Dynamic, Eigen::Dynamic,
                                            Eigen::RowMajor>,
                              CMatrix>::value,
              "Matrix is Eigen's row-major dynamic matrix");
static_assert(std::is_base_of<zelk::object, TransferFunction>::value, "records are objects");

bool contains(std::string const& haystack, std::string const& needle) {
  return haystack.find(needle) != std::string::npos;
}

// One row whose entries differ in printed width, "(1,2)" with 5 characters and "(10,-1)" with 7,
// so that Eigen's padding becomes visible in the texts below. The comma initializer fills row by
// row and needs exactly as many values as the matrix has entries.
CMatrix row_1_2() {
  CMatrix m(1, 2);
  m << std::complex<float>(1, 2), std::complex<float>(10, -1);
  return m;
}

// Also used as the nested part of the `TransferFunction` text, so a new or renamed field has to be
// changed here just once. Empty strings leave nothing between the colon's space and the comma.
std::string const kDefaultConfig =
    "{comment: , synchronousAverage: 0, TSPpath: , TSPoffset: 0, TSPLength: 0, peakSearchFrom: 0, "
    "peakSearchTo: 0, nfft: 0, samplingRate: 0, signalMax: 0}";
// The empty `data` matrix prints as nothing, just like the empty `path`.
std::string const kDefaultPosition =
    "{id: 0, sys: Polar, coord: [0, 0, 0], path: , data: , channelsUse: 0, channels: []}";

// --- Matrix ----------------------------------------------------------------------------------

TEST(Matrix, PrintsInEigensFormat) {
  // Every entry is padded to the widest one: "(1,2)" gets two leading spaces to reach 7
  // characters, then one space separates the columns.
  EXPECT_EQ(text_of(row_1_2()), "  (1,2) (10,-1)");
  EXPECT_EQ(text_of(CMatrix()), "");

  CMatrix two(2, 2);
  two << std::complex<float>(1, 0), std::complex<float>(-2.5f, 3), std::complex<float>(0, 0),
      std::complex<float>(4, 4);
  // The width is shared by all columns. "(-2.5,3)" has 8 characters, so each 5-character entry
  // gets three spaces, plus the separator in the second column. No line end follows the last row.
  EXPECT_EQ(text_of(two), "   (1,0) (-2.5,3)\n   (0,0)    (4,4)");
}

TEST(Matrix, StoresRowsAndTakesEigenExpressions) {
  zelk::Matrix<float> m(2, 3);
  m << 1, 2, 3, 4, 5, 6;
  // With column-major storage, index 1 would hold 4, the first entry of the second row. Row by
  // row, that entry sits at index 3, after the three values of row 0.
  EXPECT_EQ(m.data()[1], 2.0f);  // row by row
  EXPECT_EQ(m.data()[3], 4.0f);

  zelk::Matrix<float> const built = m * 2.0f;  // constructed from an expression
  // The last entry of `m` is 6, doubled to 12.
  EXPECT_EQ(built(1, 2), 12.0f);
  zelk::Matrix<float> assigned;
  // The target starts out empty and takes its size, 3 by 2, from the expression.
  assigned = m.transpose();  // assigned from an expression
  // Fatal, because the entry read next lies outside a matrix of any smaller row count.
  ASSERT_EQ(assigned.rows(), 3);
  EXPECT_EQ(assigned(2, 1), 6.0f);
  EXPECT_EQ(zelk::Matrix<float>::Identity(2, 2)(1, 1), 1.0f);
}

// --- Config ----------------------------------------------------------------------------------

TEST(ConfigWrite, DefaultAndFilled) {
  EXPECT_EQ(text_of(Config()), kDefaultConfig);

  Config c;
  c.comment = "room A";
  c.synchronousAverage = 1;
  c.TSPpath = "/tsp/16384.wav";
  c.TSPoffset = 2;
  c.TSPLength = 16384;
  c.peakSearchFrom = 3;
  c.peakSearchTo = 4;
  c.nfft = 512;
  c.samplingRate = 16000;
  c.signalMax = 32768;
  // Each number set above is different, so two swapped fields cannot cancel out in the text.
  EXPECT_EQ(text_of(c),
            "{comment: room A, synchronousAverage: 1, TSPpath: /tsp/16384.wav, TSPoffset: 2, "
            "TSPLength: 16384, peakSearchFrom: 3, peakSearchTo: 4, nfft: 512, samplingRate: 16000, "
            "signalMax: 32768}");
}

// --- Position --------------------------------------------------------------------------------

TEST(PositionWrite, DefaultAndFilled) {
  EXPECT_EQ(text_of(Position()), kDefaultPosition);

  Position p;
  p.id = 3;
  p.sys = Position::Cartesian;
  p.coord[0] = 1;
  p.coord[1] = -2.5f;
  p.coord[2] = 0.25f;
  p.path = "/tf/3.dat";
  p.data = row_1_2();
  p.channelsUse = 2;
  p.channels = {0, 4};
  // The matrix keeps its padding when written inside a record: the space after "data:" and the two
  // from Eigen make three.
  EXPECT_EQ(text_of(p),
            "{id: 3, sys: Cartesian, coord: [1, -2.5, 0.25], path: /tf/3.dat, data:   (1,2) "
            "(10,-1), channelsUse: 2, channels: [0, 4]}");
}

TEST(PositionWrite, CoordinateSystemNames) {
  struct Case {
    int sys;
    char const* expected;
  };
  // 7 is no named enumerator. It prints like 1, so only 0 gives "Polar", and an unexpected value
  // still yields a name. The comma in the expected text makes sure the name ends there.
  for (Case const& c :
       {Case{0, "sys: Polar,"}, Case{1, "sys: Cartesian,"}, Case{7, "sys: Cartesian,"}}) {
    Position p;
    p.sys = static_cast<Position::CoordinateSystem>(c.sys);
    EXPECT_TRUE(contains(text_of(p), c.expected)) << c.sys << ": " << text_of(p);
  }
}

// --- Neighbor --------------------------------------------------------------------------------

TEST(NeighborWrite, ListsOfListsAndPositions) {
  EXPECT_EQ(text_of(Neighbor()), "{ids: [], neighbors: [], poses: [], alg: Undefined}");

  Neighbor n;
  n.ids = {1, 2, 3};
  // The empty list in the middle must stay visible as "[]", since its place ties it to the second
  // id.
  n.neighbors = {{1, 2}, {}, {3}};
  Position p;
  p.id = 9;
  n.poses = {{p, Position()}, {}};
  n.alg = Neighbor::NearestNeighbor;
  std::string const p9 =
      "{id: 9, sys: Polar, coord: [0, 0, 0], path: , data: , channelsUse: 0, channels: []}";
  EXPECT_EQ(text_of(n), "{ids: [1, 2, 3], neighbors: [[1, 2], [], [3]], poses: [[" + p9 + ", " +
                            kDefaultPosition + "], []], alg: NearestNeighbor}");
}

TEST(NeighborWrite, AlgorithmNames) {
  struct Case {
    int alg;
    char const* expected;
  };
  // As with the coordinate system, anything but 0 prints the second name. The closing brace in the
  // expected text also pins `alg` as the last field.
  for (Case const& c : {Case{0, "alg: Undefined}"}, Case{1, "alg: NearestNeighbor}"},
                        Case{7, "alg: NearestNeighbor}"}}) {
    Neighbor n;
    n.alg = static_cast<Neighbor::NeighborAlgorithm>(c.alg);
    EXPECT_TRUE(contains(text_of(n), c.expected)) << c.alg << ": " << text_of(n);
  }
}

// --- TransferFunction ------------------------------------------------------------------------

TEST(TransferFunctionWrite, DefaultPrintsEmptyPartsAndNestedRecords) {
  TransferFunction tf;
  EXPECT_FALSE(tf.is_valid);
  // Empty lists print as "[]" and empty maps as "{}", which keeps the two kinds apart even without
  // content.
  EXPECT_EQ(text_of(tf),
            "{is_valid: 0, m_WhatIsThis: , m_Sources: [], m_Neighbors: {ids: [], neighbors: [], "
            "poses: [], alg: Undefined}, m_Microphones: [], m_Config: " +
                kDefaultConfig + ", m_Localization: {}, m_Separation: {}}");
}

TEST(TransferFunctionWrite, FilledInFieldOrderWithMapsByKey) {
  TransferFunction tf;
  tf.is_valid = true;
  tf.m_WhatIsThis = "TF of array A";
  Position source;
  source.id = 1;
  tf.m_Sources = {source, Position()};
  tf.m_Neighbors.ids = {1};
  Position mic;
  mic.id = 2;
  tf.m_Microphones = {mic};
  tf.m_Config.nfft = 512;
  CMatrix column(2, 1);
  column << std::complex<float>(1, 1), std::complex<float>(-1, 0);
  // Key 5 is inserted before key 2 so that the output order shows sorting by key, not insertion.
  tf.m_Localization[5] = row_1_2();
  tf.m_Localization[2] = column;
  // An empty matrix prints nothing, but its key must still appear, as "7: ".
  tf.m_Separation[7] = CMatrix();

  std::string const out = text_of(tf);
  EXPECT_TRUE(contains(out, "{is_valid: 1, m_WhatIsThis: TF of array A, m_Sources: [{id: 1, "))
      << out;
  // Covers the seam between the two sources, joined by a comma and a space, and the end of that
  // list.
  EXPECT_TRUE(contains(out, "channels: []}, " + kDefaultPosition + "], m_Neighbors: {ids: [1], "))
      << out;
  EXPECT_TRUE(contains(out, "alg: Undefined}, m_Microphones: [{id: 2, sys: Polar,")) << out;
  EXPECT_TRUE(contains(out, "channels: []}], m_Config: {comment: , ")) << out;
  EXPECT_TRUE(contains(out, "nfft: 512, ")) << out;
  // Key 2 first; a matrix of two rows brings its line end with it.
  EXPECT_TRUE(contains(out,
                       "signalMax: 0}, m_Localization: {2:  (1,1)\n(-1,0), 5:   (1,2) "
                       "(10,-1)}, m_Separation: {7: }}"))
      << out;
  EXPECT_EQ(out.back(), '}');
}

// Scalar fields follow the caller's stream; lists and maps are composed with default formatting.
TEST(TransferFunctionWrite, StreamFormattingReachesScalarsOnly) {
  // The values are chosen to look different under each format: 1.23456789 gives 1.23 at precision
  // 3 and 1.23457 at the default 6, while 255 is "ff" in hex.
  Position p;
  p.coord[0] = 1.23456789f;
  p.data = CMatrix::Constant(1, 1, std::complex<float>(1.23456789f, 0));
  p.channelsUse = 255;
  p.channels = {10, 255};

  std::ostringstream direct;
  direct << std::setprecision(3) << std::hex << p;
  // `coord` is printed in brackets but still follows the caller's precision, unlike the `channels`
  // list, which would read "[a, ff]" if hex reached it.
  EXPECT_TRUE(contains(direct.str(), "coord: [1.23, 0, 0]")) << direct.str();
  EXPECT_TRUE(contains(direct.str(), "data: (1.23,0), channelsUse: ff, channels: [10, 255]}"))
      << direct.str();

  // The same position now sits inside lists, where its scalars must lose the caller's settings
  // that they followed when it was written directly.
  TransferFunction tf;
  tf.is_valid = true;
  tf.m_Sources = {p};
  tf.m_Neighbors.ids = {255};
  tf.m_Neighbors.poses = {{p}};
  tf.m_Config.nfft = 255;
  tf.m_Localization[255] = p.data;

  std::ostringstream os;
  os << std::setprecision(3) << std::boolalpha << std::hex << tf;
  std::string const out = os.str();
  // Scalars of the record and of the records written in place.
  EXPECT_TRUE(contains(out, "{is_valid: true, ")) << out;
  // `m_Config` is a single nested record, not a list element, so hex still reaches its fields.
  EXPECT_TRUE(contains(out, "nfft: ff, ")) << out;
  // Inside lists and maps the defaults hold, for nested records too.
  std::string const p_default =
      "{id: 0, sys: Polar, coord: [1.23457, 0, 0], path: , data: (1.23457,0), channelsUse: 255, "
      "channels: [10, 255]}";
  EXPECT_TRUE(contains(out, "m_Sources: [" + p_default + "], ")) << out;
  EXPECT_TRUE(contains(out, "m_Neighbors: {ids: [255], neighbors: [], poses: [[" + p_default +
                                "]], alg: Undefined}"))
      << out;
  // The key is covered as well: 255 stays decimal although the stream is set to hex.
  EXPECT_TRUE(contains(out, "m_Localization: {255: (1.23457,0)}")) << out;
  // The caller's stream keeps its settings.
  EXPECT_EQ(os.precision(), 3);
  EXPECT_TRUE(os.flags() & std::ios_base::boolalpha);
}

TEST(TransferFunctionRecords, CopiesOwnTheirMatrices) {
  TransferFunction tf;
  tf.m_Localization[1] = row_1_2();
  tf.m_Sources.push_back(Position());
  tf.m_Sources[0].data = row_1_2();
  TransferFunction copy(tf);
  // Zeroes one entry in a map value and one in a list element of the copy; if storage were shared,
  // the original would read 0 below.
  copy.m_Localization[1](0, 0) = 0;
  copy.m_Sources[0].data(0, 1) = 0;
  EXPECT_EQ(tf.m_Localization[1](0, 0), std::complex<float>(1, 2));
  EXPECT_EQ(tf.m_Sources[0].data(0, 1), std::complex<float>(10, -1));
  TransferFunction moved(std::move(copy));
  // Reads column 1, which was not zeroed in the copy, so the value shows that the matrix arrived
  // through the move. `copy` is not read again after it.
  EXPECT_EQ(moved.m_Localization[1](0, 1), std::complex<float>(10, -1));
}

}  // namespace
