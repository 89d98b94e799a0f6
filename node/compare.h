// The comparison shared by `Greater`, `GreaterEqual`, `Smaller`, `SmallerEqual` and `Equal`.
// Private to the builtin node units.
//
// A comparison node chooses, on the first firing of a run, how to compare from the pair of types
// its two inputs hold, and keeps that choice for the rest of the run:
//
//   Same   both the same one of the eight numeric types T: compared in T
//   FF     two different floating types: compared as double
//   SS     two different signed types: compared as long
//   UU     two different unsigned types: compared as unsigned long
//   XS     a floating or unsigned a, a signed b: range test on a, then compared as long
//   SX     a signed a, a floating or unsigned b: range test on b, then compared as long
//   FU     a floating a, an unsigned b: range test on a, then compared as unsigned long
//   UF     an unsigned a, a floating b: range test on b, then compared as unsigned long
//   Other  anything else (bool, text, empty): both read strictly as double, which fails
//
// In the mixed kinds the range test settles a floating (or large unsigned) operand that lies
// outside the integer type; a whole number inside it is converted and compared as an integer. A
// floating operand with a fractional part is ordered exactly against the integer instead of
// being truncated: x > i exactly when floor(x) >= i, and x < i exactly when floor(x) < i. A
// not-a-number operand is unordered, so every ordering with it is false. Equality in the mixed
// kinds holds only for a whole number inside the range.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <type_traits>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/nodedef.h>
#include <zelk/terminal.h>

namespace zelk {
namespace node {
namespace detail {

using Comparison = std::function<bool(data const&, data const&)>;

// -2^63, 2^63 and 2^64, exact as double.
constexpr double kLow = -9223372036854775808.0;
constexpr double kHigh = 9223372036854775808.0;
constexpr double kMax = 18446744073709551616.0;

// What a line of a range test decides: nothing (go on to the integer comparison), false or true.
enum class Verdict { None, False, True };

enum class Kind { Same, FF, SS, UU, XS, SX, FU, UF, Other };

// The numeric type a value holds, or Other.
enum class Held { Short, UShort, Int, UInt, Long, ULong, Float, Double, Other };

inline Held held_type(data const& v) {
  if (v.is_type<short>())
    return Held::Short;
  if (v.is_type<unsigned short>())
    return Held::UShort;
  if (v.is_type<int>())
    return Held::Int;
  if (v.is_type<unsigned int>())
    return Held::UInt;
  if (v.is_type<long>())
    return Held::Long;
  if (v.is_type<unsigned long>())
    return Held::ULong;
  if (v.is_type<float>())
    return Held::Float;
  if (v.is_type<double>())
    return Held::Double;
  return Held::Other;
}

enum class Family { F, S, U, Other };

inline Family family_of(Held t) {
  switch (t) {
    case Held::Short:
    case Held::Int:
    case Held::Long:
      return Family::S;
    case Held::UShort:
    case Held::UInt:
    case Held::ULong:
      return Family::U;
    case Held::Float:
    case Held::Double:
      return Family::F;
    case Held::Other:
      break;
  }
  return Family::Other;
}

// The kind of comparison for a pair of held types.
inline Kind comparison_kind(Held a, Held b) {
  Family const fa = family_of(a);
  Family const fb = family_of(b);
  if (fa == Family::Other || fb == Family::Other)
    return Kind::Other;
  if (a == b)
    return Kind::Same;
  if (fa == fb)
    return fa == Family::F ? Kind::FF : fa == Family::S ? Kind::SS : Kind::UU;
  if (fb == Family::S)
    return Kind::XS;
  if (fa == Family::S)
    return Kind::SX;
  return fa == Family::F ? Kind::FU : Kind::UF;
}

// The four orderings. `xs`, `sx`, `fu` and `uf` are the range lines of the mixed kinds, x being
// the tested operand as double (a for XS and FU, b for SX and UF); the first line that matches
// decides. `greater` tells how a fractional operand orders: for > and >= the result is the same
// (x is never equal to an integer), and likewise for < and <=.

struct GreaterOp {
  static constexpr bool is_equal = false;
  static constexpr bool greater = true;
  template <typename T>
  static bool apply(T a, T b) {
    return a > b;
  }
  static Verdict xs(double x) {
    if (x <= kLow)
      return Verdict::False;
    if (x > kHigh)
      return Verdict::True;
    return Verdict::None;
  }
  static Verdict sx(double x) {
    if (x < kLow)
      return Verdict::True;
    if (x >= kHigh)
      return Verdict::False;
    return Verdict::None;
  }
  static Verdict fu(double x) {
    if (x <= 0)
      return Verdict::False;
    if (x > kMax)
      return Verdict::True;
    return Verdict::None;
  }
  static Verdict uf(double x) {
    if (x < 0)
      return Verdict::True;
    if (x >= kMax)
      return Verdict::False;
    return Verdict::None;
  }
};

struct GreaterEqualOp {
  static constexpr bool is_equal = false;
  static constexpr bool greater = true;
  template <typename T>
  static bool apply(T a, T b) {
    return a >= b;
  }
  static Verdict xs(double x) {
    if (x < kLow)
      return Verdict::False;
    if (x >= kHigh)
      return Verdict::True;
    return Verdict::None;
  }
  static Verdict sx(double x) {
    if (x <= kLow)
      return Verdict::True;
    if (x > kHigh)
      return Verdict::False;
    return Verdict::None;
  }
  static Verdict fu(double x) {
    if (x < 0)
      return Verdict::False;
    if (x >= kMax)
      return Verdict::True;
    return Verdict::None;
  }
  static Verdict uf(double x) {
    if (x <= 0)
      return Verdict::True;
    if (x > kMax)
      return Verdict::False;
    return Verdict::None;
  }
};

struct SmallerOp {
  static constexpr bool is_equal = false;
  static constexpr bool greater = false;
  template <typename T>
  static bool apply(T a, T b) {
    return a < b;
  }
  static Verdict xs(double x) {
    if (x < kLow)
      return Verdict::True;
    if (x >= kHigh)
      return Verdict::False;
    return Verdict::None;
  }
  static Verdict sx(double x) {
    if (x <= kLow)
      return Verdict::False;
    if (x > kHigh)
      return Verdict::True;
    return Verdict::None;
  }
  static Verdict fu(double x) {
    if (x < 0)
      return Verdict::True;
    if (x >= kMax)
      return Verdict::False;
    return Verdict::None;
  }
  static Verdict uf(double x) {
    if (x <= 0)
      return Verdict::False;
    if (x > kMax)
      return Verdict::True;
    return Verdict::None;
  }
};

struct SmallerEqualOp {
  static constexpr bool is_equal = false;
  static constexpr bool greater = false;
  template <typename T>
  static bool apply(T a, T b) {
    return a <= b;
  }
  static Verdict xs(double x) {
    if (x <= kLow)
      return Verdict::True;
    if (x > kHigh)
      return Verdict::False;
    return Verdict::None;
  }
  static Verdict sx(double x) {
    if (x < kLow)
      return Verdict::False;
    if (x >= kHigh)
      return Verdict::True;
    return Verdict::None;
  }
  static Verdict fu(double x) {
    if (x <= 0)
      return Verdict::True;
    if (x > kMax)
      return Verdict::False;
    return Verdict::None;
  }
  static Verdict uf(double x) {
    if (x < 0)
      return Verdict::False;
    if (x >= kMax)
      return Verdict::True;
    return Verdict::None;
  }
};

struct EqualOp {
  static constexpr bool is_equal = true;
  template <typename T>
  static bool apply(T a, T b) {
    return a == b;
  }
};

// Both operands converted to T, then a OP b. Floating comparisons are the ordered ones of the
// language: anything with a not-a-number operand is false.
template <typename Op, typename T>
bool compare_as(data const& a, data const& b) {
  return Op::apply(a.as<T>(), b.as<T>());
}

template <typename Op>
bool compare_other(data const& a, data const& b) {
  double const x = a.cast<double>();
  double const y = b.cast<double>();
  return Op::apply(x, y);
}

// A not-a-number or a value with a fractional part.
inline bool is_fractional(double x) {
  return x != std::trunc(x);
}

// The mixed kinds for an ordering. `TestedLeft` says which operand the range test reads (a for
// XS and FU, b for SX and UF); I is long (XS, SX) or unsigned long (FU, UF); `Range` is the
// kind's range lines. A fractional operand reaching the exact ordering has passed the range test,
// so it lies well inside I (a double with a fraction is below 2^52 in magnitude) and, for the
// unsigned kinds, above 0 (the range lines settle every negative operand).
// Whether the tested operand of a mixed kind, a whole number that passed the range lines, lies
// above every value of I. The range lines read the operand as double, and a double cannot tell
// 2^63 (or 2^64) from the integers just below it: a double of exactly 2^63 (2^64), or an unsigned
// long above 2^63 - 1 whose double rounded down to 2^63, passes them although I cannot hold it.
template <typename I>
bool exceeds_range(data const& tested, double x) {
  if (std::is_signed<I>::value) {
    if (held_type(tested) == Held::UShort || held_type(tested) == Held::UInt ||
        held_type(tested) == Held::ULong) {
      return tested.as<unsigned long>() >
             static_cast<unsigned long>(std::numeric_limits<long>::max());
    }
    return x >= kHigh;
  }
  return x >= kMax;
}

template <typename Op, typename I, bool TestedLeft, Verdict (*Range)(double)>
bool compare_mixed(data const& a, data const& b) {
  data const& tested = TestedLeft ? a : b;
  double const x = tested.as<double>();
  Verdict const verdict = Range(x);
  if (verdict != Verdict::None)
    return verdict == Verdict::True;
  // Above every I: the tested operand is the greater one.
  if (!std::isnan(x) && exceeds_range<I>(tested, x))
    return TestedLeft == Op::greater;
  if (is_fractional(x)) {
    if (std::isnan(x))
      return false;
    I const floor_x = static_cast<I>(std::floor(x));
    if (TestedLeft) {
      I const i = b.as<I>();
      return Op::greater ? floor_x >= i : floor_x < i;
    }
    I const i = a.as<I>();
    return Op::greater ? i > floor_x : i <= floor_x;
  }
  return Op::apply(a.as<I>(), b.as<I>());
}

// Equality in the mixed kinds: the tested operand must be a whole number inside the range of I
// (for a signed I between -2^63 and 2^63, for an unsigned one between 0 and 2^64), then the two
// are compared as I.
template <typename I, bool TestedLeft>
bool equal_mixed(data const& a, data const& b) {
  data const& tested = TestedLeft ? a : b;
  double const x = tested.as<double>();
  bool const outside = std::is_signed<I>::value ? (x < kLow || x > kHigh) : (x < 0 || x > kMax);
  if (outside || exceeds_range<I>(tested, x))
    return false;
  if (x - static_cast<double>(tested.as<I>()) != 0)
    return false;
  return a.as<I>() == b.as<I>();
}

template <typename Op>
Comparison same_comparison(Held t) {
  switch (t) {
    case Held::Short:
      return compare_as<Op, short>;
    case Held::UShort:
      return compare_as<Op, unsigned short>;
    case Held::Int:
      return compare_as<Op, int>;
    case Held::UInt:
      return compare_as<Op, unsigned int>;
    case Held::Long:
      return compare_as<Op, long>;
    case Held::ULong:
      return compare_as<Op, unsigned long>;
    case Held::Float:
      return compare_as<Op, float>;
    case Held::Double:
      return compare_as<Op, double>;
    case Held::Other:
      break;
  }
  return compare_other<Op>;
}

// The comparison for the operands `a` (INPUT1) and `b` (INPUT2).
template <typename Op>
Comparison select_comparison(data const& a, data const& b) {
  Held const ta = held_type(a);
  Held const tb = held_type(b);
  switch (comparison_kind(ta, tb)) {
    case Kind::Same:
      return same_comparison<Op>(ta);
    case Kind::FF:
      return compare_as<Op, double>;
    case Kind::SS:
      return compare_as<Op, long>;
    case Kind::UU:
      return compare_as<Op, unsigned long>;
    case Kind::Other:
      return compare_other<Op>;
    default:
      break;
  }
  if constexpr (Op::is_equal) {
    switch (comparison_kind(ta, tb)) {
      case Kind::XS:
        return equal_mixed<long, true>;
      case Kind::SX:
        return equal_mixed<long, false>;
      case Kind::FU:
        return equal_mixed<unsigned long, true>;
      default:
        return equal_mixed<unsigned long, false>;
    }
  } else {
    switch (comparison_kind(ta, tb)) {
      case Kind::XS:
        return compare_mixed<Op, long, true, Op::xs>;
      case Kind::SX:
        return compare_mixed<Op, long, false, Op::sx>;
      case Kind::FU:
        return compare_mixed<Op, unsigned long, true, Op::fu>;
      default:
        return compare_mixed<Op, unsigned long, false, Op::uf>;
    }
  }
}

// "INPUT1", "INPUT2" and "OUTPUT", in this order.
inline void declare_comparison_terminals(NodeDef& def) {
  def << Terminal::in("INPUT1", "");
  def << Terminal::in("INPUT2", "");
  def >> Terminal::out("OUTPUT", "");
}

// One firing of a comparison node: the operands of this iteration, the selection on the first
// firing of a run (through the definition's `initialize`), one `bool` pushed.
template <typename Def>
bool comparison_firing(Def& def, Comparison const& comparison, std::size_t count, DataSourceMap& in,
                       DataSinkMap& out) {
  data const a = in["INPUT1"].at(count);
  data const b = in["INPUT2"].at(count);
  if (count == 0)
    def.initialize(in);
  DataSink& output = out["OUTPUT"];
  output.push(data(comparison(a, b)));
  return true;
}

// The selection of `initialize`, from the current values of the two inputs.
template <typename Op>
Comparison select_comparison(DataSourceMap& in) {
  data const a = in["INPUT1"].last();
  data const b = in["INPUT2"].last();
  return select_comparison<Op>(a, b);
}

}  // namespace detail
}  // namespace node
}  // namespace zelk
