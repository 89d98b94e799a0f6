// Source, SourceInfo, UtteranceInfo, Time and TimeStamp: text forms, distance measures, clock
// stamps and the calendar time lines printed to standard output.
#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <zelk/error.h>
#include <zelk/source.h>
#include <zelk/timepoint.h>

#include "test_support.h"

namespace {

using zelk::Source;
using zelk::SourceInfo;
using zelk::Time;
using zelk::TimeStamp;
using zelk::UtteranceInfo;
using zelk_test::text_of;

static_assert(sizeof(Source::CompareMode) == 4, "CompareMode is stored as a 32-bit integer");
static_assert(std::is_base_of<zelk::object, Source>::value, "records are objects");
static_assert(std::is_base_of<zelk::object, TimeStamp>::value, "records are objects");

// Cuts the system clock's time since the epoch to whole microseconds, the unit the records store.
// Tests read it before and after an action and require the stamp to lie between the two readings.
std::int64_t now_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- Source: text form ---------------------------------------------------------------------

TEST(SourceWrite, DefaultSourcePrintsZerosAndTfindexMode) {
  Source s;
  EXPECT_EQ(s.compare_mode, Source::TFINDEX);
  EXPECT_EQ(text_of(s),
            "{id: 0, sub_id: 0, mic_id: 0, x: [0, 0, 0], power: 0, remaining: 0, count: 0, "
            "first_found_count: 0, last_found_count: 0, tfindex: [0, 0, 0], tfindex_max: [0, 0, "
            "0], tfindex_min: [0, 0, 0], compare_mode: TFINDEX}");
}

// The mode 7 prints as TFINDEX, so the text form neither shows the raw number nor fails on a value
// other than 0.
TEST(SourceWrite, CompareModeNamesDegOnlyForZero) {
  Source s;
  s.compare_mode = Source::DEG;
  EXPECT_EQ(static_cast<int>(s.compare_mode), 0);
  EXPECT_NE(text_of(s).find(", compare_mode: DEG}"), std::string::npos) << text_of(s);
  s.compare_mode = static_cast<Source::CompareMode>(7);
  EXPECT_NE(text_of(s).find(", compare_mode: TFINDEX}"), std::string::npos) << text_of(s);
}

// Every field has its own value, so a swapped or dropped field shows in the line.
TEST(SourceWrite, EveryFieldInItsPlace) {
  Source s;
  // The fractions used here (0.5, -1.25, 3.5, 7.75) are exact in binary, so they print without
  // rounding digits and the expected line can be compared as text.
  s.x[0] = 0.5f;
  s.x[1] = -1.25f;
  s.x[2] = 2;
  s.power = 3.5f;
  s.id = 4;
  s.sub_id = 5;
  s.mic_id = 6;
  s.remaining = 7.75f;
  s.count = 8;
  s.first_found_count = 9;
  s.last_found_count = 10;
  int const tfindex[3] = {11, 12, 13}, max[3] = {14, 15, 16}, min[3] = {-17, -18, -19};
  for (int k = 0; k < 3; ++k) {
    s.tfindex[k] = tfindex[k];
    s.tfindex_max[k] = max[k];
    s.tfindex_min[k] = min[k];
  }
  std::string const expected =
      "{id: 4, sub_id: 5, mic_id: 6, x: [0.5, -1.25, 2], power: 3.5, remaining: 7.75, count: 8, "
      "first_found_count: 9, last_found_count: 10, tfindex: [11, 12, 13], tfindex_max: [14, 15, "
      "16], tfindex_min: [-17, -18, -19], compare_mode: TFINDEX}";
  EXPECT_EQ(text_of(s), expected);
  // The copy is compared through the same full line, so a field that copying leaves out shows up
  // as well.
  Source const copy(s);
  EXPECT_EQ(text_of(copy), expected);
}

// Three significant digits turn 1.234567 into 1.23 and 9.876543 into 9.88. The record must
// therefore write its floats with the settings of the stream it is given, not with a format of its
// own.
TEST(SourceWrite, FloatFieldsFollowTheStreamPrecision) {
  Source s;
  s.x[0] = 1.234567f;
  s.power = 9.876543f;
  std::ostringstream os;
  os << std::setprecision(3) << s;
  EXPECT_NE(os.str().find("x: [1.23, 0, 0], power: 9.88,"), std::string::npos) << os.str();
}

// --- Source: transfer-function index distance ------------------------------------------------

struct TfindexCase {
  char const* what;
  int min, max;  // the same range on every axis of the measuring source
  int a[3], b[3];
  int expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter.
// Without it, the struct would be printed as raw bytes.
void PrintTo(TfindexCase const& c, std::ostream* os) {
  *os << c.what;
}

class TfindexDistance : public ::testing::TestWithParam<TfindexCase> {};

// On each axis the distance is the smaller of the direct difference and the way around, which is
// (max - min) minus the direct difference; the result is the largest of the three axes. For
// indices 1 and 71 in the range 0 to 72, the direct way is 70 and the way around is 72 - 70 = 2,
// so 2 counts.
TEST_P(TfindexDistance, LargestAxisDistanceWithWrapAround) {
  TfindexCase const& c = GetParam();
  Source a, b;
  for (int k = 0; k < 3; ++k) {
    a.tfindex[k] = c.a[k];
    a.tfindex_min[k] = c.min;
    a.tfindex_max[k] = c.max;
    b.tfindex[k] = c.b[k];
    // The other source's range must not matter.
    b.tfindex_min[k] = -1000;
    // If this range were used by mistake, the indices 1 and 71 would give 70, since the way around
    // would be 2000 - 70, and the wrap-around cases would fail.
    b.tfindex_max[k] = 1000;
  }
  EXPECT_EQ(a.tfindexDistance(b), c.expected) << c.what;
  // The overload taking a bare array of three indices must agree with the one taking a Source.
  EXPECT_EQ(a.tfindexDistance(c.b), c.expected) << c.what;
}

// The range 10 to 20 shows that the span is max - min and not max: 11 and 19 are 8 apart directly
// and 10 - 8 = 2 around. In the "largest axis wins" case the axes give 3, 7 and 1, hence 7.
INSTANTIATE_TEST_SUITE_P(
    Source, TfindexDistance,
    ::testing::Values(TfindexCase{"self", 0, 72, {5, 6, 7}, {5, 6, 7}, 0},
                      TfindexCase{"around the ends", 0, 72, {1, 4, 4}, {71, 4, 4}, 2},
                      TfindexCase{"around, reversed", 0, 72, {71, 4, 4}, {1, 4, 4}, 2},
                      TfindexCase{"direct", 0, 72, {10, 4, 4}, {20, 4, 4}, 10},
                      TfindexCase{"the two ends are neighbours", 0, 72, {0, 4, 4}, {72, 4, 4}, 0},
                      TfindexCase{"around on the second axis", 0, 72, {4, 2, 4}, {4, 70, 4}, 4},
                      TfindexCase{"largest axis wins", 0, 72, {10, 20, 30}, {13, 13, 31}, 7},
                      TfindexCase{
                          "range not starting at 0", 10, 20, {11, 15, 15}, {19, 15, 15}, 2}));

// --- Source: angle ---------------------------------------------------------------------------

float const kPi = static_cast<float>(std::acos(-1.0));

// Holds two vectors and the angle between them in radians. The vectors need not have unit length,
// since the angle must not depend on it.
struct AngleCase {
  char const* what;
  float x[3], v[3];
  float expected;
};

void PrintTo(AngleCase const& c, std::ostream* os) {
  *os << c.what;
}

class SourceAngle : public ::testing::TestWithParam<AngleCase> {};

// Both overloads, the one taking an array and the one taking a Source, must give the same angle.
// The small tolerance absorbs single-precision rounding in the lengths and the arc cosine.
TEST_P(SourceAngle, ArcCosineOfTheClampedCosine) {
  AngleCase const& c = GetParam();
  Source a, b;
  for (int k = 0; k < 3; ++k) {
    a.x[k] = c.x[k];
    b.x[k] = c.v[k];
  }
  EXPECT_NEAR(a.angle(c.v), c.expected, 1e-6f) << c.what;
  EXPECT_NEAR(a.angle(b), c.expected, 1e-6f) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Source, SourceAngle,
    ::testing::Values(AngleCase{"parallel", {1, 0, 0}, {3, 0, 0}, 0},
                      AngleCase{"parallel, other axis", {0, 0, 2}, {0, 0, 0.5f}, 0},
                      AngleCase{"opposite", {0, 2, 0}, {0, -5, 0}, kPi},
                      AngleCase{"perpendicular", {1, 0, 0}, {0, 1, 0}, kPi / 2},
                      AngleCase{"sixty degrees", {1, 0, 0}, {1, std::sqrt(3.0f), 0}, kPi / 3}));

// The cosine of {1, 1, 1} with itself rounds to just above 1 in single precision; without the
// clamp the arc cosine would be NaN.
TEST(SourceAngleClamp, CosineJustOutsideTheRangeIsClamped) {
  float const v[3] = {1, 1, 1};
  float const length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // The two divisions are made one after the other because rounding decides the outcome: the
  // single-precision root of 3 lies slightly below the true one, so dividing 3 by it twice ends
  // just above 1.
  float const cosine = (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) / length / length;
  ASSERT_GT(cosine, 1.0f) << "the case no longer exercises the clamp";

  Source s;
  for (int k = 0; k < 3; ++k)
    s.x[k] = v[k];
  // Exact equality holds because the arc cosine of a cosine clamped to 1 is exactly 0.
  EXPECT_EQ(s.angle(v), 0.0f);
  // The negated vector takes the cosine just below -1, which exercises the lower bound of the
  // clamp.
  float const opposite[3] = {-1, -1, -1};
  EXPECT_FLOAT_EQ(s.angle(opposite), kPi);
}

// A zero length makes the cosine 0 / 0, which is NaN, and the clamp must pass it on instead of
// turning it into one of its bounds. Both the measuring source and the argument are tried as the
// zero vector.
TEST(SourceAngleClamp, ZeroLengthVectorGivesNan) {
  Source zero;
  float const v[3] = {1, 2, 3};
  EXPECT_TRUE(std::isnan(zero.angle(v)));
  Source s;
  s.x[0] = 1;
  EXPECT_TRUE(std::isnan(s.angle(zero)));
}

// --- SourceInfo and UtteranceInfo ------------------------------------------------------------

template <typename Record>
void expect_stamped_now() {
  // The record is built between two clock readings. All three times may fall within the same
  // microsecond, so the comparisons below allow equality.
  std::int64_t const before = now_microseconds();
  Record const r;
  std::int64_t const after = now_microseconds();
  EXPECT_GE(r.tv_usec, 0);
  EXPECT_LT(r.tv_usec, 1000000);
  std::int64_t const stamp = r.tv_sec * 1000000 + r.tv_usec;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(InfoRecords, DefaultConstructionStampsTheCurrentTime) {
  expect_stamped_now<SourceInfo>();
  expect_stamped_now<UtteranceInfo>();
}

TEST(InfoRecords, SourceInfoWritesEveryField) {
  SourceInfo info;
  EXPECT_EQ(info.source_id, 0);
  EXPECT_EQ(info.azimuth, 0.0f);
  EXPECT_EQ(info.elevation, 0.0f);
  info.source_id = 3;
  info.azimuth = 1.5f;
  info.elevation = -0.25f;
  info.tv_sec = 1678179903;
  info.tv_usec = 42;
  std::string const expected =
      "{source_id: 3, azimuth: 1.5, elevation: -0.25, tv_sec: 1678179903, tv_usec: 42}";
  EXPECT_EQ(text_of(info), expected);
  EXPECT_EQ(text_of(SourceInfo(info)), expected);
}

// Each field gets a value of its own, so exchanged fields, such as source_id and sub_id, would
// change the line.
TEST(InfoRecords, UtteranceInfoWritesEveryField) {
  UtteranceInfo u;
  EXPECT_EQ(u.client_id, 0);
  EXPECT_EQ(u.mic_index, 0);
  u.client_id = 123456789012345;  // needs all 64 bits
  u.mic_index = 2;
  u.source_id = 3;
  u.sub_id = 4;
  u.azimuth = 0.5f;
  u.elevation = -90;
  u.tv_sec = 7;
  u.tv_usec = 999999;
  std::string const expected =
      "{client_id: 123456789012345, mic_index: 2, source_id: 3, sub_id: 4, azimuth: 0.5, "
      "elevation: -90, tv_sec: 7, tv_usec: 999999}";
  EXPECT_EQ(text_of(u), expected);
  EXPECT_EQ(text_of(UtteranceInfo(u)), expected);
}

// --- Time and TimeStamp: fields and clock ----------------------------------------------------

TEST(TimeRecords, WriteGivesObject) {
  // Neither type writes its fields to a stream; the calendar form comes from printTime alone.
  EXPECT_EQ(text_of(Time()), "object");
  EXPECT_EQ(text_of(TimeStamp(5, 6)), "object");
}

// A default TimeStamp is zero, unlike SourceInfo and UtteranceInfo, which take the current time.
// Each setter gets new numbers, so one that did nothing would leave the previous pair behind and
// fail.
TEST(TimeRecords, TimeStampSetters) {
  TimeStamp ts;
  EXPECT_EQ(ts.tv_sec, 0);
  EXPECT_EQ(ts.tv_usec, 0);
  timeval tv{};
  tv.tv_sec = 11;
  tv.tv_usec = 22;
  EXPECT_EQ(TimeStamp(tv).tv_sec, 11);
  EXPECT_EQ(TimeStamp(tv).tv_usec, 22);
  ts.setTime(tv);
  EXPECT_EQ(ts.tv_sec, 11);
  EXPECT_EQ(ts.tv_usec, 22);
  ts.setTime(33, 44);
  EXPECT_EQ(ts.tv_sec, 33);
  EXPECT_EQ(ts.tv_usec, 44);
  ts.setTime(TimeStamp(55, 66));
  EXPECT_EQ(ts.tv_sec, 55);
  EXPECT_EQ(ts.tv_usec, 66);
}

// Despite the name, the value set is the time since the epoch with no zone offset added; an offset
// of even one hour would put it outside the bounds.
TEST(TimeRecords, SetLocalTimeReadsTheSystemClock) {
  std::int64_t const before = now_microseconds();
  TimeStamp ts;
  ts.setLocalTime();
  Time t;
  t.setLocalTime();
  std::int64_t const after = now_microseconds();

  EXPECT_GE(ts.tv_usec, 0);
  EXPECT_LT(ts.tv_usec, 1000000);
  EXPECT_GE(ts.tv_sec * 1000000 + ts.tv_usec, before);
  EXPECT_LE(ts.tv_sec * 1000000 + ts.tv_usec, after);

  auto const t_us =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time.time_since_epoch()).count();
  EXPECT_GE(t_us, before);
  EXPECT_LE(t_us, after);
}

// --- printTime -------------------------------------------------------------------------------

// Every print test runs in a fixed time zone.
class PrintTime : public ::testing::Test {
 protected:
  // The time zone is state of the whole process, so it is set before each test and set again
  // afterwards, in case a test such as UsesTheLocalTimeZone has changed it.
  void SetUp() override { set_zone("UTC"); }
  void TearDown() override { set_zone("UTC"); }
  static void set_zone(char const* zone) {
    setenv("TZ", zone, 1);
    // Changing TZ alone is not enough: the reentrant localtime_r is not required to look at the
    // variable again, so the C library is told to reload it here.
    tzset();
  }
};

// Returns the text printTime sends to std::cout, with its newline, so that tests can compare whole
// lines.
std::string print_line(TimeStamp const& ts) {
  zelk_test::CaptureStream out(std::cout);
  ts.printTime();
  return out.str();
}

std::string print_line(Time const& t) {
  zelk_test::CaptureStream out(std::cout);
  t.printTime();
  return out.str();
}

struct StampCase {
  long seconds, microseconds;
  char const* expected;
};

// Microseconds are padded to at least six digits, so 42 prints as 000042. Six is no upper limit:
// 1234567 prints all seven digits and nothing is carried into the seconds.
TEST_F(PrintTime, TimeStampLines) {
  StampCase const cases[] = {
      {0, 42, "1970-Jan-01 00:00:00.000042\n"},
      {1678179903, 42, "2023-Mar-07 09:05:03.000042\n"},
      // One line per month name; zero padding of every field.
      {1009962245, 0, "2002-Jan-02 09:04:05.000000\n"},
      {1075889290, 1, "2004-Feb-04 10:08:10.000001\n"},
      {1141643535, 10, "2006-Mar-06 11:12:15.000010\n"},
      {1207656980, 100, "2008-Apr-08 12:16:20.000100\n"},
      {1273497625, 1000, "2010-May-10 13:20:25.001000\n"},
      {1339511070, 10000, "2012-Jun-12 14:24:30.010000\n"},
      {1405351715, 100000, "2014-Jul-14 15:28:35.100000\n"},
      {1471365160, 999999, "2016-Aug-16 16:32:40.999999\n"},
      {1537292205, 5, "2018-Sep-18 17:36:45.000005\n"},
      {1603219250, 50, "2020-Oct-20 18:40:50.000050\n"},
      {1669146295, 500, "2022-Nov-22 19:44:55.000500\n"},
      {1735073280, 5000, "2024-Dec-24 20:48:00.005000\n"},
      // The year is not padded.
      {-30630934311L, 0, "999-May-06 07:08:09.000000\n"},
      // Microseconds print as stored, even when out of range.
      {0, 1234567, "1970-Jan-01 00:00:00.1234567\n"},
  };
  for (StampCase const& c : cases) {
    EXPECT_EQ(print_line(TimeStamp(c.seconds, c.microseconds)), c.expected);
  }
}

TEST_F(PrintTime, TimeLines) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(print_line(Time()), "1970-Jan-01 00:00:00.000000\n");
  // Building the time point from nanoseconds compiles only where system_clock itself counts that
  // finely, because a conversion to a coarser integer duration needs an explicit cast.
  system_clock::time_point const half(nanoseconds(1678179903500000000));
  EXPECT_EQ(print_line(Time(half)), "2023-Mar-07 09:05:03.500000\n");
  // Nanoseconds below a microsecond are cut off, not rounded.
  Time t;
  // The part below the second is 42999 nanoseconds, which is cut to 42 microseconds; rounding
  // would give 43.
  system_clock::time_point const almost(nanoseconds(1678179903000042999));
  t.setTime(almost);
  EXPECT_EQ(print_line(t), "2023-Mar-07 09:05:03.000042\n");
  // Before 1970 the seconds round down and the fraction stays in range.
  EXPECT_EQ(print_line(Time(system_clock::time_point(nanoseconds(-500000000)))),
            "1969-Dec-31 23:59:59.500000\n");
  // One nanosecond before the epoch is second -1 plus 999999999 nanoseconds, cut to 999999
  // microseconds. Division that truncates towards zero would give second 0 and a negative fraction
  // instead.
  EXPECT_EQ(print_line(Time(system_clock::time_point(nanoseconds(-1)))),
            "1969-Dec-31 23:59:59.999999\n");
  // A whole number of seconds before the epoch has no fraction and must stay at -2, not be rounded
  // down to -3.
  EXPECT_EQ(print_line(Time(system_clock::time_point(nanoseconds(-2000000000)))),
            "1969-Dec-31 23:59:58.000000\n");
}

TEST_F(PrintTime, UsesTheLocalTimeZone) {
  // In POSIX zone strings the sign is reversed: -9 means nine hours east of UTC, so the epoch
  // prints as 09:00.
  set_zone("JST-9");
  EXPECT_EQ(print_line(TimeStamp(0, 0)), "1970-Jan-01 09:00:00.000000\n");
  EXPECT_EQ(print_line(Time()), "1970-Jan-01 09:00:00.000000\n");
}

TEST_F(PrintTime, TimeBeyondTheCalendarThrowsAndPrintsNothing) {
  zelk_test::CaptureStream out(std::cout);
  // The year for this many seconds does not fit the int that struct tm holds it in, so the
  // conversion to local time fails.
  TimeStamp const far(std::numeric_limits<long>::max(), 0);
  try {
    far.printTime();
    ADD_FAILURE() << "printTime did not throw";
  } catch (zelk::RuntimeError const& e) {
    EXPECT_STREQ(e.what(), "TimeStamp: cannot convert 9223372036854775807 seconds to local time");
  }
  // Empty output shows that the conversion comes before any writing, so a failure leaves no
  // partial line.
  EXPECT_EQ(out.str(), "");
}

// Records every piece handed to it (one `sputn` per insertion of a string) and every flush.
// Locked, so several threads may write through one stream.
class RecordingBuffer : public std::streambuf {
 public:
  std::vector<std::string> pieces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pieces_;
  }
  int flushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }

 protected:
  // The buffer sets up no put area, so a string reaches this method in one call and becomes one
  // piece. Returning n reports all characters as taken; a smaller number would put the stream into
  // an error state.
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_.emplace_back(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    // An end-of-file argument carries no character to store, so success is reported without
    // recording a piece.
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_.emplace_back(1, traits_type::to_char_type(c));
    return c;
  }
  // Reached when the stream is flushed; 0 means success, while -1 would set the stream's badbit.
  int sync() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++flushes_;
    return 0;
  }

 private:
  // Mutable so that the const accessors can lock it too. They return copies, which stay valid
  // while other threads go on writing.
  mutable std::mutex mutex_;  // guards pieces_ and flushes_
  std::vector<std::string> pieces_;
  int flushes_ = 0;
};

// Redirects std::cout into a RecordingBuffer for the lifetime of the object.
class RecordCout {
 public:
  RecordCout() : old_(std::cout.rdbuf(&buffer_)) {}
  // The old buffer is put back before the members are destroyed, so std::cout never points at a
  // dead buffer_.
  ~RecordCout() { std::cout.rdbuf(old_); }
  RecordingBuffer const& buffer() const { return buffer_; }

 private:
  RecordingBuffer buffer_;
  std::streambuf* old_;
};

// A line put together by several insertions would show up as several pieces. The flush count is a
// lower bound, so extra flushes are allowed.
TEST_F(PrintTime, WholeLineInOneInsertionThenFlush) {
  RecordCout out;
  TimeStamp(1678179903, 42).printTime();
  Time().printTime();
  EXPECT_EQ(out.buffer().pieces(), (std::vector<std::string>{"2023-Mar-07 09:05:03.000042\n",
                                                             "1970-Jan-01 00:00:00.000000\n"}));
  EXPECT_GE(out.buffer().flushes(), 2);
}

TEST_F(PrintTime, ThreadsPrintingAtOnceNeverMixTheirLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Each thread prints its own time, from a different month, as a stamp and as a time point.
  std::set<std::string> expected;
  std::vector<TimeStamp> stamps;
  for (int i = 0; i < kThreads; ++i) {
    // The step is 31 days, which takes the eight stamps from January to August 2002, one in each
    // month.
    long const seconds = 1009962245L + i * 2678400L;  // about a month apart
    stamps.emplace_back(seconds, 100000 + i);
  }
  {
    // Printing from a single thread first gives the reference lines. The block ends this recording
    // before the threaded one starts.
    RecordCout probe;
    for (TimeStamp const& ts : stamps)
      ts.printTime();
    for (std::string const& line : probe.buffer().pieces())
      expected.insert(line);
  }
  // The set drops duplicates, so this proves that the eight lines differ and a piece can be traced
  // to one thread.
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kThreads));

  RecordCout out;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. The stamps are shared
    // by reference, which holds because nothing modifies them and the threads are joined before
    // they go away.
    threads.emplace_back([&stamps, i] {
      using std::chrono::microseconds;
      std::chrono::system_clock::time_point const tp(
          microseconds(stamps[i].tv_sec * 1000000 + stamps[i].tv_usec));
      Time const t(tp);
      for (int n = 0; n < kLines; ++n) {
        // Alternating the two types lets a TimeStamp line meet a Time line from another thread.
        // Both print the same text for the same moment, so one expected set serves both.
        if (n % 2 == 0) {
          stamps[i].printTime();
        } else {
          t.printTime();
        }
      }
    });
  }
  for (std::thread& th : threads)
    th.join();

  std::vector<std::string> const pieces = out.buffer().pieces();
  // 8 threads with 200 lines each make 1600 pieces; a line written in parts would raise the count.
  // The buffer's lock covers single calls only, so it cannot hide such a split.
  ASSERT_EQ(pieces.size(), static_cast<std::size_t>(kThreads * kLines));
  for (std::string const& piece : pieces) {
    ASSERT_EQ(expected.count(piece), 1u) << "mixed or partial line: " << piece;
  }
}

}  // namespace
