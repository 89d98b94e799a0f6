// The Boolean nodes (AND, OR, NOT) and the pass-through nodes (IF, NOP, Constant), each run in a
// real node.
#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include <zelk/zelk-lib.h>

#include "nodes_harness.h"
#include "test_support.h"

namespace {

using nodes_test::Harness;
using nodes_test::held;
using zelk::data;
using zelk::RuntimeError;

std::string input_name(int i) {
  return "INPUT" + std::to_string(i);
}

template <typename Def>
void expect_logic_terminals(bool identity) {
  Def def;
  auto const& inputs = def.input_terminals();
  ASSERT_EQ(inputs.size(), 16u);
  for (int i = 1; i <= 16; ++i) {
    SCOPED_TRACE(input_name(i));
    auto const it = inputs.find(input_name(i));
    ASSERT_NE(it, inputs.end());
    zelk::Terminal const& terminal = it->second;
    EXPECT_TRUE(terminal.description().empty());
    EXPECT_TRUE(terminal.is_synchronous());
    if (i <= 2) {
      EXPECT_FALSE(terminal.has_default_value());
    } else {
      ASSERT_TRUE(terminal.default_value().is_type<bool>());
      EXPECT_EQ(terminal.default_value().cast<bool>(), identity);
    }
  }
  ASSERT_EQ(def.output_terminals().size(), 1u);
  EXPECT_EQ(def.output_terminals().count("OUTPUT"), 1u);
}

TEST(BooleanNodes, DeclareSixteenInputsWhoseDefaultsAreTheIdentity) {
  EXPECT_EQ(zelk::node::AND().name(), "AND");
  EXPECT_EQ(zelk::node::OR().name(), "OR");
  EXPECT_EQ(zelk::node::NOT().name(), "NOT");
  expect_logic_terminals<zelk::node::AND>(true);
  expect_logic_terminals<zelk::node::OR>(false);
}

// Two wired inputs and everything else at its default compute the two-input function, for
// every pair of Boolean values.
TEST(BooleanNodes, TwoWiredInputsComputeTheTwoInputFunction) {
  for (bool a : {false, true}) {
    for (bool b : {false, true}) {
      SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
      Harness with_and(new zelk::node::AND);
      Harness with_or(new zelk::node::OR);
      for (Harness* h : {&with_and, &with_or}) {
        h->collect("OUTPUT");
        h->start();
        h->push("INPUT1", data(a));
        h->push("INPUT2", data(b));
        ASSERT_TRUE(h->fire());
      }
      EXPECT_EQ(held<bool>(with_and.values("OUTPUT")), std::vector<bool>{a && b});
      EXPECT_EQ(held<bool>(with_or.values("OUTPUT")), std::vector<bool>{a || b});
    }
  }
}

TEST(BooleanNodes, AnyDefaultInputOverridesTheResult) {
  Harness with_and(new zelk::node::AND);
  with_and.bind("INPUT16", data(false));
  auto& and_out = with_and.collect("OUTPUT");
  Harness with_or(new zelk::node::OR);
  with_or.bind("INPUT9", data(true));
  auto& or_out = with_or.collect("OUTPUT");
  with_and.start();
  with_or.start();
  with_and.push("INPUT1", data(true));
  with_and.push("INPUT2", data(true));
  with_or.push("INPUT1", data(false));
  with_or.push("INPUT2", data(false));
  ASSERT_TRUE(with_and.fire());
  ASSERT_TRUE(with_or.fire());
  EXPECT_EQ(held<bool>(and_out), std::vector<bool>{false});
  EXPECT_EQ(held<bool>(or_out), std::vector<bool>{true});
}

// Numbers count as true when not zero; the result is always a `bool`.
TEST(BooleanNodes, MixedNumericInputsConvertAndTheResultIsBool) {
  Harness h(new zelk::node::AND);
  auto& out = h.collect("OUTPUT");
  h.start();
  h.push("INPUT1", data(3));
  h.push("INPUT2", data(0.5));
  ASSERT_TRUE(h.fire());
  h.push("INPUT1", data(std::numeric_limits<unsigned long>::max()));
  h.push("INPUT2", data(0.0f));
  ASSERT_TRUE(h.fire());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].is_type<bool>());
  EXPECT_EQ(held<bool>(out), (std::vector<bool>{true, false}));

  Harness n(new zelk::node::NOT);
  auto& negated = n.collect("OUTPUT");
  n.start();
  for (data v : {data(0), data(2.5), data(short(-1)), data(true)}) {
    n.push("INPUT", v);
    ASSERT_TRUE(n.fire());
  }
  EXPECT_EQ(held<bool>(negated), (std::vector<bool>{true, false, false, false}));
}

// All sixteen inputs are converted before the result is formed: a text fails the firing even
// when another input already decides it, and nothing is pushed.
TEST(BooleanNodes, AValueThatDoesNotConvertFailsTheFiringAndPushesNothing) {
  Harness h(new zelk::node::OR);
  auto& out = h.collect("OUTPUT");
  h.start();
  h.push("INPUT1", data(true));
  h.push("INPUT2", data("text"));
  zelk_test::CaptureStream errors(std::cerr);
  EXPECT_THROW(h.fire(), RuntimeError);
  EXPECT_TRUE(out.empty());

  Harness n(new zelk::node::NOT);
  auto& negated = n.collect("OUTPUT");
  n.start();
  n.push("INPUT", data());
  EXPECT_THROW(n.fire(), std::bad_typeid);
  EXPECT_TRUE(negated.empty());
}

TEST(IfNode, PassesTheChosenValueUnchangedTypeIncluded) {
  zelk::node::IF def_view;
  EXPECT_EQ(def_view.name(), "IF");
  EXPECT_EQ(def_view.input_terminals().size(), 3u);

  Harness h(new zelk::node::IF);
  auto& out = h.collect("OUTPUT");
  h.start();
  data const then_value(std::string("then"));
  data const else_value(7u);
  h.push("COND", data(true));
  h.push("THEN", then_value);
  h.push("ELSE", else_value);
  ASSERT_TRUE(h.fire());
  // A numeric condition: 0 is false.
  h.push("COND", data(0));
  h.push("THEN", then_value);
  h.push("ELSE", else_value);
  ASSERT_TRUE(h.fire());
  ASSERT_EQ(out.size(), 2u);
  // The very same shared value, not a copy of what it holds.
  EXPECT_EQ(out[0].get_holder(), then_value.get_holder());
  EXPECT_EQ(out[1].get_holder(), else_value.get_holder());
  EXPECT_TRUE(out[1].is_type<unsigned int>());
}

// Each firing reads the values of its own iteration: both sides are consumed after every firing,
// whichever was chosen.
TEST(IfNode, ReadsOnlyTheChosenInputButConsumesBoth) {
  Harness h(new zelk::node::IF);
  auto& out = h.collect("OUTPUT");
  h.start();
  for (int i = 0; i < 3; ++i) {
    h.push("COND", data(i % 2 == 0));
    h.push("THEN", data(i));
    h.push("ELSE", data(-i));
    ASSERT_TRUE(h.fire());
  }
  EXPECT_EQ(held<int>(out), (std::vector<int>{0, -1, 2}));
}

TEST(NopNode, PassesValuesAndEmptyValuesOnUnchanged) {
  Harness h(new zelk::node::NOP);
  auto& out = h.collect("OUTPUT");
  h.start();
  data const value(2.5);
  h.push("INPUT", value);
  ASSERT_TRUE(h.fire());
  h.push("INPUT", data());
  ASSERT_TRUE(h.fire());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].get_holder(), value.get_holder());
  EXPECT_TRUE(out[1].is_empty());
  // Nothing queued: the node does not fire.
  EXPECT_FALSE(h.fire());
}

TEST(ConstantNode, PushesItsLiteralOnEveryFiring) {
  Harness h(new zelk::node::Constant);
  h.bind("VALUE", data(7));
  auto& out = h.collect("OUTPUT");
  h.start();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(h.fire());
  EXPECT_EQ(held<int>(out), (std::vector<int>{7, 7, 7}));
  // Copies of the one literal: they share what it holds.
  EXPECT_EQ(out[0].get_holder(), out[2].get_holder());

  Harness text(new zelk::node::Constant);
  text.bind("VALUE", "hello");
  auto& texts = text.collect("OUTPUT");
  text.start();
  ASSERT_TRUE(text.fire());
  EXPECT_EQ(held<std::string>(texts), std::vector<std::string>{"hello"});
}

}  // namespace
