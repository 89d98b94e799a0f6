// The comparison nodes, as a table over the kinds of type pairs (Same, FF, SS, UU, XS, SX, FU,
// UF, Other) and their boundary values: the integer limits 2^63 and 2^64, not-a-number,
// infinities and fractions. Every case runs through a real node.
#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <zelk/zelk-lib.h>

#include "nodes_harness.h"
#include "test_support.h"

namespace {

using nodes_test::Harness;
using zelk::data;

enum class Op { Greater, GreaterEqual, Smaller, SmallerEqual, Equal };
// True and False are both successful firings. Fails means the RuntimeError of a refused cast,
// FailsEmpty the std::bad_typeid that an operand without a value causes.
enum class Outcome { False, True, Fails, FailsEmpty };

// These texts serve in failure messages and test names, and the declaration test compares them
// with the names of the definitions, so they must match those exactly.
char const* op_name(Op op) {
  switch (op) {
    case Op::Greater:
      return "Greater";
    case Op::GreaterEqual:
      return "GreaterEqual";
    case Op::Smaller:
      return "Smaller";
    case Op::SmallerEqual:
      return "SmallerEqual";
    case Op::Equal:
      return "Equal";
  }
  // Reached just for a value outside the enumerators.
  return "?";
}

// Makes a new definition at each call. The table test hands it to a Harness; the declaration test
// has no node to pass it to and holds it in a unique_ptr.
zelk::NodeDef* make_comparison(Op op) {
  switch (op) {
    case Op::Greater:
      return new zelk::node::Greater;
    case Op::GreaterEqual:
      return new zelk::node::GreaterEqual;
    case Op::Smaller:
      return new zelk::node::Smaller;
    case Op::SmallerEqual:
      return new zelk::node::SmallerEqual;
    case Op::Equal:
      return new zelk::node::Equal;
  }
  return nullptr;
}

struct Case {
  // A label for names and messages. The test does not ask the node which kind it chose; it judges
  // the result alone.
  char const* kind;
  char const* note;  // unique per kind and operation
  Op op;
  data a;  // INPUT1
  data b;  // INPUT2
  Outcome expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter of a
// failing case, for example as XS Greater(3.5, 3).
void PrintTo(Case const& c, std::ostream* os) {
  *os << c.kind << " " << op_name(c.op) << "(" << c.a << ", " << c.b << ")";
}

// Exact as a double, unlike the largest long, 2^63 - 1, which rounds up to this same value when
// converted. That is why the rows at this bound are delicate: as doubles the two sides would look
// equal.
constexpr double kTwo63 = 9223372036854775808.0;
// The same holds one power higher: the largest unsigned long, 2^64 - 1, becomes this value as a
// double.
constexpr double kTwo64 = 18446744073709551616.0;
// This limit is -2^63, a power of two and so exact as a double; the low_bound rows can therefore
// expect equality. The table relies on a long of 64 bits.
constexpr long kLongMin = std::numeric_limits<long>::min();
constexpr long kLongMax = std::numeric_limits<long>::max();
constexpr unsigned long kULongMax = std::numeric_limits<unsigned long>::max();
double const kNaN = std::numeric_limits<double>::quiet_NaN();
// Lets the FF rows start from a float; widening it to double keeps it not-a-number.
float const kNaNf = std::numeric_limits<float>::quiet_NaN();
double const kInf = std::numeric_limits<double>::infinity();

// Short names for the operations and results keep a table row on one line.
constexpr Op G = Op::Greater;
constexpr Op GE = Op::GreaterEqual;
constexpr Op S = Op::Smaller;
constexpr Op SE = Op::SmallerEqual;
constexpr Op E = Op::Equal;
constexpr Outcome T = Outcome::True;
constexpr Outcome F = Outcome::False;

// Builds the table in two parts, the written rows and then the not-a-number rows. For mixed kinds
// the expected result follows the true values of the operands, not the usual C++ conversions. Take
// the largest unsigned long against -1: converted to unsigned long, -1 would become that same
// number and Equal would hold, but the rows want Greater true and Equal false.
std::vector<Case> cases() {
  // Some rows look odd until worked out. The float 0.1f widens to about 0.1000000015, slightly
  // more than the double 0.1, so Smaller is true and Equal false. With -2.5 against -2, cutting
  // off the fraction would give -2 and a tie, but Smaller must be true. Half of the largest
  // unsigned long, rounded down, is 2^63 - 1, which is the largest long, so that pair is equal
  // although its neighbour 2^63 is greater.
  std::vector<Case> list = {
      // Same: compared in the held type.
      {"Same", "int_3_2", G, data(3), data(2), T},
      {"Same", "int_2_2", G, data(2), data(2), F},
      {"Same", "int_2_2", GE, data(2), data(2), T},
      {"Same", "int_2_2", S, data(2), data(2), F},
      {"Same", "int_2_2", SE, data(2), data(2), T},
      {"Same", "int_2_2", E, data(2), data(2), T},
      {"Same", "short_negative", S, data(short(-1)), data(short(1)), T},
      {"Same", "ushort_top", G, data((unsigned short)65535), data((unsigned short)1), T},
      {"Same", "uint_top", G, data(4294967295u), data(0u), T},
      {"Same", "long_extremes", S, data(kLongMin), data(kLongMax), T},
      {"Same", "ulong_extremes", G, data(kULongMax), data(0ul), T},
      {"Same", "float_equal", E, data(1.5f), data(1.5f), T},
      {"Same", "double_tenths", S, data(0.1), data(0.2), T},
      // FF: compared as double.
      {"FF", "float_1p5_double_2", S, data(1.5f), data(2.0), T},
      {"FF", "whole", E, data(2.0f), data(2.0), T},
      {"FF", "double_tenth_float_tenth", E, data(0.1), data(0.1f), F},
      {"FF", "double_tenth_float_tenth", S, data(0.1), data(0.1f), T},
      {"FF", "float_nan", G, data(kNaNf), data(1.0), F},
      {"FF", "float_nan", SE, data(kNaNf), data(1.0), F},
      // SS: compared as long, no truncation to the smaller type.
      {"SS", "short_long", S, data(short(-3)), data(-2l), T},
      {"SS", "int_top_long", S, data(2147483647), data(2147483648l), T},
      {"SS", "long_min_int", SE, data(kLongMin), data(0), T},
      {"SS", "long_short", G, data(5l), data(short(-5)), T},
      {"SS", "short_long", E, data(short(5)), data(5l), T},
      // UU: compared as unsigned long.
      {"UU", "ushort_ulong", E, data((unsigned short)7), data(7ul), T},
      {"UU", "uint_top_ulong", S, data(4294967295u), data(4294967296ul), T},
      {"UU", "ulong_top_uint", G, data(kULongMax), data(1u), T},
      {"UU", "uint_ushort", GE, data(1u), data((unsigned short)2), F},
      // XS: a floating or unsigned, b signed; the range test reads a.
      {"XS", "ulong_top_minus1", G, data(kULongMax), data(-1l), T},
      {"XS", "ulong_top_minus1", SE, data(kULongMax), data(-1l), F},
      {"XS", "ulong_top_minus1", E, data(kULongMax), data(-1l), F},
      {"XS", "uint_short", G, data(5u), data(short(-5)), T},
      {"XS", "double_3_int_3", E, data(3.0), data(3), T},
      {"XS", "double_3p5_int_3", E, data(3.5), data(3), F},
      {"XS", "double_3p5_int_3", G, data(3.5), data(3), T},
      {"XS", "double_3p5_int_3", GE, data(3.5), data(3), T},
      {"XS", "double_3p5_int_3", S, data(3.5), data(3), F},
      {"XS", "double_3p5_int_3", SE, data(3.5), data(3), F},
      {"XS", "double_2p5_int_2", G, data(2.5), data(2), T},
      {"XS", "double_2p5_int_3", S, data(2.5), data(3), T},
      {"XS", "double_2p5_int_3", SE, data(2.5), data(3), T},
      {"XS", "double_2p5_int_3", GE, data(2.5), data(3), F},
      {"XS", "double_minus2p5_int_minus2", S, data(-2.5), data(-2), T},
      {"XS", "double_minus2p5_int_minus2", G, data(-2.5), data(-2), F},
      {"XS", "double_minus2p5_int_minus3", G, data(-2.5), data(-3), T},
      {"XS", "double_minus2p5_int_minus3", SE, data(-2.5), data(-3), F},
      {"XS", "float_half_long_0", G, data(0.5f), data(0l), T},
      {"XS", "float_half_long_0", E, data(0.5f), data(0l), F},
      {"XS", "low_bound", G, data(-kTwo63), data(kLongMin), F},
      {"XS", "low_bound", GE, data(-kTwo63), data(kLongMin), T},
      {"XS", "low_bound", S, data(-kTwo63), data(kLongMin), F},
      {"XS", "low_bound", SE, data(-kTwo63), data(kLongMin), T},
      {"XS", "low_bound", E, data(-kTwo63), data(kLongMin), T},
      {"XS", "below_range", GE, data(-1e19), data(kLongMin), F},
      {"XS", "below_range", S, data(-1e19), data(kLongMin), T},
      {"XS", "below_range", E, data(-1e19), data(kLongMin), F},
      {"XS", "high_bound", GE, data(kTwo63), data(kLongMax), T},
      {"XS", "high_bound", S, data(kTwo63), data(kLongMax), F},
      {"XS", "above_range", G, data(1e19), data(kLongMax), T},
      {"XS", "above_range", SE, data(1e19), data(kLongMax), F},
      {"XS", "above_range", E, data(1e19), data(kLongMax), F},
      {"XS", "infinity", G, data(kInf), data(kLongMax), T},
      {"XS", "minus_infinity", S, data(-kInf), data(kLongMin), T},
      // SX: a signed, b floating or unsigned; the range test reads b.
      {"SX", "long_minus5_uint_3", S, data(-5l), data(3u), T},
      {"SX", "long_5_double_5p5", S, data(5l), data(5.5), T},
      {"SX", "long_5_double_5p5", SE, data(5l), data(5.5), T},
      {"SX", "long_5_double_5p5", G, data(5l), data(5.5), F},
      {"SX", "long_5_double_5p5", GE, data(5l), data(5.5), F},
      {"SX", "long_5_double_5p5", E, data(5l), data(5.5), F},
      {"SX", "int_6_double_5p5", G, data(6), data(5.5), T},
      {"SX", "int_6_double_5p5", GE, data(6), data(5.5), T},
      {"SX", "int_minus3_double_minus2p5", S, data(-3), data(-2.5), T},
      {"SX", "int_minus2_double_minus2p5", G, data(-2), data(-2.5), T},
      {"SX", "long_minus1_double_minus1", E, data(-1l), data(-1.0), T},
      {"SX", "below_range", G, data(kLongMin), data(-1e19), T},
      {"SX", "below_range", GE, data(kLongMin), data(-1e19), T},
      {"SX", "below_range", S, data(kLongMin), data(-1e19), F},
      {"SX", "below_range", E, data(kLongMin), data(-1e19), F},
      {"SX", "low_bound", G, data(kLongMin), data(-kTwo63), F},
      {"SX", "low_bound", GE, data(kLongMin), data(-kTwo63), T},
      {"SX", "low_bound", S, data(kLongMin), data(-kTwo63), F},
      {"SX", "low_bound", SE, data(kLongMin), data(-kTwo63), T},
      {"SX", "high_bound", G, data(kLongMax), data(kTwo63), F},
      {"SX", "high_bound", SE, data(kLongMax), data(kTwo63), T},
      {"SX", "above_range", S, data(kLongMax), data(1e19), T},
      {"SX", "long_0_ulong_top", S, data(0l), data(kULongMax), T},
      {"SX", "long_0_ulong_top", G, data(0l), data(kULongMax), F},
      {"SX", "long_0_ulong_top", E, data(0l), data(kULongMax), F},
      // FU: a floating, b unsigned; the range test reads a.
      {"FU", "float_minus1_uint_1", E, data(-1.0f), data(1u), F},
      {"FU", "float_minus1_uint_1", S, data(-1.0f), data(1u), T},
      {"FU", "float_minus1_uint_1", G, data(-1.0f), data(1u), F},
      {"FU", "zero", G, data(0.0), data(0ul), F},
      {"FU", "zero", GE, data(0.0), data(0ul), T},
      {"FU", "zero", SE, data(0.0), data(0ul), T},
      {"FU", "zero", E, data(0.0), data(0ul), T},
      {"FU", "minus_half_0", GE, data(-0.5), data(0ul), F},
      {"FU", "minus_half_0", SE, data(-0.5), data(0ul), T},
      {"FU", "double_3p5_uint_3", G, data(3.5), data(3u), T},
      {"FU", "double_3p5_uint_3", E, data(3.5), data(3u), F},
      {"FU", "double_2p5_uint_3", S, data(2.5), data(3u), T},
      {"FU", "double_2p5_uint_3", SE, data(2.5), data(3u), T},
      {"FU", "double_2p5_uint_3", GE, data(2.5), data(3u), F},
      {"FU", "double_3_uint_3", E, data(3.0), data(3u), T},
      {"FU", "top_bound", GE, data(kTwo64), data(kULongMax), T},
      {"FU", "top_bound", S, data(kTwo64), data(kULongMax), F},
      {"FU", "above_range", G, data(1e20), data(kULongMax), T},
      {"FU", "above_range", SE, data(1e20), data(kULongMax), F},
      {"FU", "above_range", E, data(1e20), data(kULongMax), F},
      // UF: a unsigned, b floating; the range test reads b.
      {"UF", "uint_3_double_3p5", S, data(3u), data(3.5), T},
      {"UF", "uint_3_double_3p5", SE, data(3u), data(3.5), T},
      {"UF", "uint_3_double_3p5", GE, data(3u), data(3.5), F},
      {"UF", "uint_4_double_3p5", G, data(4u), data(3.5), T},
      {"UF", "uint_0_minus_half", G, data(0u), data(-0.5), T},
      {"UF", "uint_0_minus_half", SE, data(0u), data(-0.5), F},
      {"UF", "zero", GE, data(0ul), data(0.0), T},
      {"UF", "zero", S, data(0ul), data(0.0), F},
      {"UF", "uint_1_float_1", E, data(1u), data(1.0f), T},
      {"UF", "top_bound", G, data(kULongMax), data(kTwo64), F},
      {"UF", "top_bound", SE, data(kULongMax), data(kTwo64), T},
      {"UF", "above_range", S, data(kULongMax), data(1e20), T},
      {"UF", "above_range", E, data(kULongMax), data(1e20), F},
      // Exactly at 2^63 and 2^64 the double of the range lines cannot tell the operand from the
      // integers just below, which pass the lines; they still order as the true values.
      {"XS", "ulong_2p63_vs_0", G, data(1ul << 63), data(0l), T},
      {"XS", "ulong_2p63_vs_0", SE, data(1ul << 63), data(0l), F},
      {"XS", "ulong_2p63_vs_0", E, data(1ul << 63), data(0l), F},
      {"XS", "ulong_just_below_2p63", G, data(kULongMax / 2), data(kLongMax), F},
      {"XS", "ulong_just_below_2p63", E, data(kULongMax / 2), data(kLongMax), T},
      {"XS", "double_2p63_vs_long_max", G, data(kTwo63), data(kLongMax), T},
      {"XS", "double_2p63_vs_long_max", E, data(kTwo63), data(kLongMax), F},
      {"SX", "long_max_vs_ulong_2p63", GE, data(kLongMax), data(1ul << 63), F},
      {"SX", "long_max_vs_ulong_2p63", S, data(kLongMax), data(1ul << 63), T},
      {"SX", "long_max_vs_double_2p63", S, data(kLongMax), data(kTwo63), T},
      {"FU", "double_2p64_vs_ulong_max", G, data(kTwo64), data(kULongMax), T},
      {"FU", "double_2p64_vs_ulong_max", SE, data(kTwo64), data(kULongMax), F},
      {"FU", "double_2p64_vs_ulong_max", E, data(kTwo64), data(kULongMax), F},
      {"UF", "ulong_max_vs_double_2p64", S, data(kULongMax), data(kTwo64), T},
      {"UF", "ulong_max_vs_double_2p64", GE, data(kULongMax), data(kTwo64), F},
      // Other: both operands read strictly as double, which fails.
      {"Other", "two_bools", G, data(true), data(false), Outcome::Fails},
      {"Other", "two_texts", E, data("a"), data("a"), Outcome::Fails},
      {"Other", "int_bool", S, data(1), data(true), Outcome::Fails},
      {"Other", "double_text", GE, data(1.0), data("1"), Outcome::Fails},
      {"Other", "empty_int", E, data(), data(1), Outcome::FailsEmpty},
  };
  // A not-a-number operand is unordered in every kind: each comparison with it is false.
  struct NaNPair {
    // Has the fields of Case that vary by pair; the operation and the note are filled in by the
    // loop below.
    char const* kind;
    data a;
    data b;
  };
  // Five pairs with five operations add 25 rows. The pairs put the not-a-number on either side,
  // and in Same on both, where even Equal must be false. The integer kinds SS and UU cannot hold
  // one, and FF has its own rows above.
  for (NaNPair const& pair :
       {NaNPair{"Same", data(kNaN), data(kNaN)}, NaNPair{"XS", data(kNaN), data(0)},
        NaNPair{"SX", data(0), data(kNaN)}, NaNPair{"FU", data(kNaN), data(1u)},
        NaNPair{"UF", data(1u), data(kNaN)}}) {
    // SmallerEqual is the telling case: computed as the negation of Greater it would come out true
    // here. The note can repeat because kind and operation already make these test names distinct.
    for (Op op : {G, GE, S, SE, E})
      list.push_back({pair.kind, "nan", op, pair.a, pair.b, F});
  }
  return list;
}

class ComparisonTable : public testing::TestWithParam<Case> {};

TEST_P(ComparisonTable, PushesTheResultOrFails) {
  Case const& c = GetParam();
  // A fresh harness and definition for each row means that a kind chosen for one row cannot carry
  // over to the next.
  Harness h(make_comparison(c.op));
  // A reference to the harness's own list, so values pushed by later firings show up in it without
  // asking again.
  auto& out = h.collect("OUTPUT");
  h.start();
  h.push("INPUT1", c.a);
  h.push("INPUT2", c.b);
  switch (c.expected) {
    // A false comparison is still a firing that succeeds and pushes one value, so both results
    // share this path and differ in the last check.
    case Outcome::True:
    case Outcome::False:
      ASSERT_TRUE(h.fire());
      // Stops the test before out[0] could read past the end of an empty list.
      ASSERT_EQ(out.size(), 1u);
      // The held type is checked apart from the value, so a node that pushed the integer 1 in
      // place of true would not pass.
      ASSERT_TRUE(out[0].is_type<bool>());
      EXPECT_EQ(out[0].cast<bool>(), c.expected == Outcome::True);
      break;
    case Outcome::Fails: {
      // Captures std::cerr until the end of this block. The braces around the case are needed
      // because a switch may not jump past the initialisation of a local object.
      zelk_test::CaptureStream errors(std::cerr);
      try {
        h.fire();
        // Reached if no exception came. Without this line a firing that quietly succeeded would
        // skip the handler, and the message would go unchecked.
        ADD_FAILURE() << "the firing did not fail";
      } catch (zelk::RuntimeError const& e) {
        // The d is how the Itanium C++ ABI spells double in a type name, which shows that the
        // operand was being read as a double. Another ABI would give a different text.
        EXPECT_EQ(std::string(e.what()), "Failed to cast value to type 'd'");
      }
      // A failed comparison must leave the output untouched, not push a default result.
      EXPECT_TRUE(out.empty());
      break;
    }
    case Outcome::FailsEmpty: {
      zelk_test::CaptureStream errors(std::cerr);
      // An empty operand fails with a different exception than a refused cast, so it has its own
      // outcome and no message to compare.
      EXPECT_THROW(h.fire(), std::bad_typeid);
      EXPECT_TRUE(out.empty());
      break;
    }
  }
}

// Joins kind, note and operation into names such as XS_low_bound_GreaterEqual. GoogleTest requires
// them to be unique and limited to letters, digits and underscores, which is why the notes write
// 3.5 as 3p5 and a minus sign as a word.
INSTANTIATE_TEST_SUITE_P(Kinds, ComparisonTable, testing::ValuesIn(cases()),
                         [](testing::TestParamInfo<Case> const& info) {
                           // The first part is made a std::string because two plain character
                           // pointers cannot be joined with a plus sign.
                           return std::string(info.param.kind) + "_" + info.param.note + "_" +
                                  op_name(info.param.op);
                         });

TEST(ComparisonNodes, DeclareTwoInputsAndOneOutput) {
  for (Op op : {G, GE, S, SE, E}) {
    std::unique_ptr<zelk::NodeDef> def(make_comparison(op));
    EXPECT_EQ(def->name(), op_name(op));
    // Together with the two lookups below this fixes the inputs completely: two entries, and both
    // names present.
    ASSERT_EQ(def->input_terminals().size(), 2u);
    for (char const* name : {"INPUT1", "INPUT2"}) {
      auto const it = def->input_terminals().find(name);
      ASSERT_NE(it, def->input_terminals().end());
      // A default would make the input static and ready at once, and the node could then fire
      // before that operand had arrived.
      EXPECT_FALSE(it->second.has_default_value());
    }
    EXPECT_EQ(def->output_terminals().count("OUTPUT"), 1u);
  }
}

// The kind is chosen on the first firing of a run and kept: later values of other types are
// read through the conversions of that kind. A new run chooses again.
TEST(ComparisonNodes, ChooseTheKindOncePerRun) {
  // One definition object goes through both runs, so the second choice of kind must come from the
  // restart and not from a new object.
  Harness h(new zelk::node::Greater);
  auto& out = h.collect("OUTPUT");
  h.start();
  h.push("INPUT1", data(3));
  h.push("INPUT2", data(2));
  // Two ints select Same with int as the held type, and 3 > 2 gives the first true.
  ASSERT_TRUE(h.fire());
  // Same (int) stays chosen: 2.9 is read as the int 2, and 2 > 2 is false.
  h.push("INPUT1", data(2.9));
  h.push("INPUT2", data(2));
  ASSERT_TRUE(h.fire());
  // Ends the run and with it the chosen kind. The list in out is kept, so the results of both runs
  // are compared together at the end.
  h.finish();

  h.start();
  // XS now: the fraction is ordered exactly, 2.9 > 2.
  h.push("INPUT1", data(2.9));
  h.push("INPUT2", data(2));
  ASSERT_TRUE(h.fire());
  // Three firings must have pushed three values, one each.
  ASSERT_EQ(out.size(), 3u);
  // The second and third results come from the same operands, 2.9 and 2, and differ just because
  // the kind does: false when read as ints, true when the fraction counts.
  EXPECT_EQ(nodes_test::held<bool>(out), (std::vector<bool>{true, false, true}));
}

TEST(ComparisonNodes, MixedIntegerPairsSeeTheWholeValue) {
  // An unsigned int past the int range against a short: 3000000000 > 5 (kind XS, as long).
  Harness h(new zelk::node::Greater);
  auto& out = h.collect("OUTPUT");
  h.start();
  // Read as a 32-bit int this would wrap to 3000000000 - 4294967296 = -1294967296, which is below
  // 5 and would turn the answer to false. A long holds it unchanged.
  h.push("INPUT1", data(3000000000u));
  h.push("INPUT2", data(short(5)));
  ASSERT_TRUE(h.fire());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].cast<bool>());
}

}  // namespace
