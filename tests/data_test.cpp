// The value handle: sharing, ownership of pointers, text forms, type names and conversions.
#include <zelk/data.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zelk/error.h>
#include <zelk/object.h>

#include "test_support.h"

namespace {

using zelk::data;
using zelk_test::CaptureStream;
using zelk_test::LifeCounter;

// Prints into a fresh stream, so the result has default formatting whatever a test did to another
// stream: data(true) gives "1", not "true".
std::string text_of(data const& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// An input stream that counts how often it is deleted.
struct CountedStream : std::istringstream {
  static std::atomic<int>& deleted() {
    static std::atomic<int> n{0};
    return n;
  }
  // Runs for a CountedStream deleted through a std::istream*, because the stream classes have a
  // virtual destructor; the stream pointer test counts on that.
  ~CountedStream() override { ++deleted(); }
};

// A type_info with a chosen name, to reach the name handling that real types rarely exercise.
// (The protected name constructor is the platform runtime's, not a standard interface.)
struct NamedType : std::type_info {
  // The runtime keeps the pointer and does not copy the characters, so the name must outlive the
  // object; the tests pass string literals.
  explicit NamedType(char const* name) : std::type_info(name) {}
};

// A library class without its own text form.
struct Plain : zelk::object {};

// ---------------------------------------------------------------------------------------------
// Handles and holders

TEST(Data, DefaultValueIsEmpty) {
  data value;
  EXPECT_TRUE(value.is_empty());
  // An empty value has no holder at all, hence a count of 0 and not 1.
  EXPECT_EQ(value.use_count(), 0);
  EXPECT_EQ(text_of(value), "(empty)");
  // Asking an empty value whether it is some type answers false, while get_type on it throws
  // std::bad_typeid (see HeldTypeOfAValue).
  EXPECT_FALSE(value.is_type<long>());

  data copy(value);
  EXPECT_TRUE(copy.is_empty());
  copy.clear();  // clearing an empty value does nothing
  EXPECT_TRUE(copy.is_empty());
}

TEST(Data, NullptrIsAValue) {
  // A held nullptr is different from no value: there is a holder, and its type is std::nullptr_t.
  data value(nullptr);
  EXPECT_FALSE(value.is_empty());
  EXPECT_TRUE(value.is_type<std::nullptr_t>());
  EXPECT_EQ(text_of(value), "nullptr");
}

TEST(Data, CopiesShareOneHolder) {
  data a(42);
  data const& ca = a;
  data b(ca);  // from a const lvalue
  // The non-const case matters because a constructor template that takes any value could be the
  // better match for `data&` and wrap the handle in a second value. Equal holder addresses show
  // that this does not happen.
  data c(a);   // from a non-const lvalue
  EXPECT_EQ(a.use_count(), 3);
  EXPECT_EQ(b.get_holder(), a.get_holder());
  EXPECT_EQ(c.get_holder(), a.get_holder());

  b.clear();
  EXPECT_TRUE(b.is_empty());
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_EQ(text_of(c), "42");

  data d(7);
  d = a;  // releases d's own holder, shares a's
  EXPECT_EQ(d.get_holder(), a.get_holder());
  // The three are a, c and d; b gave up its share above.
  EXPECT_EQ(a.use_count(), 3);
}

TEST(Data, MoveTakesOverTheHolder) {
  data a(std::string("moved"));
  // Taken before the move, since `a` has no holder afterwards. It is used for comparing addresses
  // and is not dereferenced.
  auto const* holder = a.get_holder();

  data b(std::move(a));
  EXPECT_TRUE(a.is_empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(b.get_holder(), holder);
  // Still 1: a move hands over the reference it had and does not add one.
  EXPECT_EQ(b.use_count(), 1);

  data c(1);
  c = std::move(b);
  EXPECT_TRUE(b.is_empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.get_holder(), holder);
  EXPECT_EQ(c.use_count(), 1);
  EXPECT_EQ(text_of(c), "moved");
}

TEST(Data, SelfAssignmentChangesNothing) {
  data a(5);
  // The second handle keeps the holder alive, so an assignment that dropped its reference too
  // early would show up as a count other than 2 and not as a read of freed memory.
  data keep(a);
  data& alias = a;

  a = alias;
  EXPECT_EQ(a.get_holder(), keep.get_holder());
  EXPECT_EQ(a.use_count(), 2);

  // Moving a value onto itself must not leave it empty, although a move empties its source in the
  // ordinary case.
  a = std::move(alias);
  EXPECT_EQ(a.get_holder(), keep.get_holder());
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_EQ(text_of(a), "5");
}

TEST(Data, NumbersPrintWithTheStreamsFormatting) {
  EXPECT_EQ(text_of(data(true)), "1");
  EXPECT_EQ(text_of(data(false)), "0");
  EXPECT_EQ(text_of(data(-3)), "-3");
  // This is 2^64 - 1, the largest unsigned long on a 64-bit platform, so it would print wrongly if
  // it passed through a signed type or a double.
  EXPECT_EQ(text_of(data(18446744073709551615UL)), "18446744073709551615");
  EXPECT_EQ(text_of(data(2.5)), "2.5");
  EXPECT_EQ(text_of(data(0.25f)), "0.25");

  std::ostringstream os;
  // Manipulators stay set on the stream and must reach the held value: boolalpha turns 1 into
  // "true", fixed with precision 2 turns 1 into "1.00".
  os << std::boolalpha << data(true) << ' ' << std::fixed << std::setprecision(2) << data(1.0);
  EXPECT_EQ(os.str(), "true 1.00");
}

TEST(Data, RvalueStringIsMovedAndPrintsUnquoted) {
  std::string source = "a text long enough to live outside the small-string buffer";
  data value(std::move(source));
  // An empty source is the evidence of a move, since a copy would have left the text in place. The
  // lvalue below must be copied and keep its text.
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): a held text is moved in
  EXPECT_EQ(text_of(value), "a text long enough to live outside the small-string buffer");

  std::string kept = "kept";
  data copy(kept);
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(copy.as<std::string>(), "kept");
}

TEST(Data, CharacterTextsAreHeldAsStrings) {
  data literal("literal");
  EXPECT_TRUE(literal.is_type<std::string>());
  EXPECT_EQ(literal.as<std::string>(), "literal");

  char buffer[] = "buffer";
  char* pointer = buffer;
  data from_pointer(pointer);
  buffer[0] = 'X';  // the value holds its own copy
  EXPECT_TRUE(from_pointer.is_type<std::string>());
  EXPECT_EQ(text_of(from_pointer), "buffer");

  // A null C string is refused with the standard logic error, not turned into a string.
  char const* null_text = nullptr;
  // Caught by hand because EXPECT_THROW would check the type but not the text, which is the
  // standard library's own.
  try {
    data refused(null_text);
    ADD_FAILURE() << "a value was made from a null text";
  } catch (std::logic_error const& error) {
    EXPECT_STREQ(error.what(), "basic_string: construction from null is not valid");
  }
}

TEST(Data, ClassTypePrintsThroughItsInsertion) {
  // Plain does not override `write`, so the text comes from the base class.
  EXPECT_EQ(text_of(data(Plain())), "object");
}

// A value type without a stream insertion still prints (its type), and a library object held by
// value prints through its own `write`; neither prints by turning itself into a `data` again.
struct NoInsertion {
  int x = 0;
};
struct Record : zelk::object {
  std::ostream& write(std::ostream& os) const override { return os << "{record}"; }
};

TEST(Data, ValuesWithoutInsertionPrintTheirType) {
  std::ostringstream os;
  os << zelk::data(std::vector<float>(3)) << "|" << zelk::data(NoInsertion{}) << "|"
     << zelk::data(Record{});
  // The vector is printed with its allocator spelled out, the long form that data_typename gives,
  // not the short one of readable_typename.
  EXPECT_EQ(os.str(),
            "object[type=std::vector<float, std::allocator<float> >]|object[type=(anonymous "
            "namespace)::NoInsertion]|{record}");
}

TEST(Data, PointerHolderDeletesItsObjectOnceWithTheLastCopy) {
  // The counters run for the whole process and other tests use them too, so the checks compare
  // against the values at the start.
  int const destroyed_before = LifeCounter::destroyed();
  int const live_before = LifeCounter::live();
  {
    data a(new LifeCounter);
    data b(a);
    data c;
    c = b;
    EXPECT_EQ(LifeCounter::live(), live_before + 1);
    // The text names the pointee's type without a star, although the held type is LifeCounter*.
    EXPECT_EQ(text_of(a), "object[type=zelk_test::LifeCounter]");

    // Two ways to let go, clear and assigning another value, take the count from 3 to 1; the
    // object must survive both and be deleted by the clear of `c`.
    a.clear();
    b = data(1);
    EXPECT_EQ(LifeCounter::destroyed(), destroyed_before);  // c still holds it
    c.clear();
    EXPECT_EQ(LifeCounter::destroyed(), destroyed_before + 1);
  }
  // Checked again after the scope: destroying the handles, already emptied or reassigned, must not
  // delete the object a second time.
  EXPECT_EQ(LifeCounter::destroyed(), destroyed_before + 1);
  EXPECT_EQ(LifeCounter::live(), live_before);

  // A null pointer is still a value with a type. Its text comes from the declared type, so nothing
  // is dereferenced.
  data null_pointer(static_cast<LifeCounter*>(nullptr));  // nothing to delete
  EXPECT_EQ(text_of(null_pointer), "object[type=zelk_test::LifeCounter]");
}

TEST(Data, StreamPointerPrintsItsDeclaredTypeAndIsDeletedOnce) {
  int const before = CountedStream::deleted();
  {
    // The static_cast decides the held type: without it the value would hold a CountedStream* and
    // print another type.
    data value(static_cast<std::istream*>(new CountedStream));
    data copy = value;
    EXPECT_EQ(text_of(value), "object[type=std::istream]");
    EXPECT_TRUE(value.get_type() == typeid(std::istream*));  // the declared type, not the pointee's
    value.clear();
    EXPECT_EQ(CountedStream::deleted(), before);
  }
  EXPECT_EQ(CountedStream::deleted(), before + 1);
}

TEST(Data, HeldTypeOfAValue) {
  data value(3L);
  EXPECT_TRUE(value.get_type() == typeid(long));
  EXPECT_EQ(value.get_holder()->get_type_index(), std::type_index(typeid(long)));
  EXPECT_TRUE(value.get_holder()->get_type_info() == typeid(long));
  EXPECT_THROW(data().get_type(), std::bad_typeid);
}

TEST(Data, CloneCopiesValuesButRefusesOwnedPointers) {
  data original(3.5);
  // clone returns a raw pointer that the caller owns, hence the unique_ptr.
  std::unique_ptr<data::holder> clone(original.get_holder()->clone());
  ASSERT_NE(clone.get(), original.get_holder());
  data::holder const& copied = *clone;
  data::holder const& source = *original.get_holder();
  // On references to a polymorphic class, typeid gives the type of the actual object, so this
  // compares the concrete holder classes and not just their common base.
  EXPECT_TRUE(typeid(copied) == typeid(source));
  // Writes into the original holder in place; a clone that shared storage would now print 9.
  original.cast<double>() = 9.0;
  std::ostringstream os;
  clone->dump(os);
  EXPECT_EQ(os.str(), "3.5");  // the clone has its own copy

  data text(std::string("text"));
  std::unique_ptr<data::holder> text_clone(text.get_holder()->clone());
  std::ostringstream text_os;
  text_clone->dump(text_os);
  EXPECT_EQ(text_os.str(), "text");

  int const destroyed_before = LifeCounter::destroyed();
  data owner(new LifeCounter);
  // A cloned pointer holder would give two owners of one object and delete it twice, which is why
  // clone throws. The delete is reached only if clone returns after all.
  try {
    delete owner.get_holder()->clone();
    FAIL() << "cloning a pointer holder must fail";
  } catch (zelk::RuntimeError const& e) {
    EXPECT_STREQ(e.what(), "data::holder::clone: a value that owns a pointer cannot be cloned");
  }
  // The refused clone must not have disturbed ownership: the object is still deleted exactly once.
  owner.clear();
  EXPECT_EQ(LifeCounter::destroyed(), destroyed_before + 1);
}

// ---------------------------------------------------------------------------------------------
// Type names

TEST(DataTypename, ReadableNames) {
  struct Case {
    std::type_info const& type;
    char const* readable;
    char const* raw;
  };
  // The last column holds the raw names of the platform's C++ ABI. The readable column is the
  // demangled form with default template arguments left in, as for std::string.
  Case const cases[] = {
      {typeid(bool), "bool", "b"},
      {typeid(short), "short", "s"},
      {typeid(unsigned short), "unsigned short", "t"},
      {typeid(int), "int", "i"},
      {typeid(unsigned int), "unsigned int", "j"},
      {typeid(long), "long", "l"},
      {typeid(unsigned long), "unsigned long", "m"},
      {typeid(float), "float", "f"},
      {typeid(double), "double", "d"},
      {typeid(std::string),
       "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
       "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"},
      {typeid(std::nullptr_t), "decltype(nullptr)", "Dn"},
      {typeid(std::istream), "std::istream", "Si"},
      {typeid(std::istream*), "std::istream*", "PSi"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(zelk::data_typename(c.type), c.readable) << c.raw;
    EXPECT_STREQ(c.type.name(), c.raw);
  }
}

TEST(DataTypename, LeadingStarIsSkipped) {
  // name() of the runtime drops one star of its own; the second one reaches data_typename.
  NamedType const starred("**i");
  ASSERT_STREQ(starred.name(), "*i");
  EXPECT_EQ(zelk::data_typename(starred), "int");
  // With a single star, name() already removes it and data_typename receives the plain name, so
  // the result must equal that of the real std::string.
  NamedType const starred_class("*NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
  EXPECT_EQ(zelk::data_typename(starred_class), zelk::data_typename(typeid(std::string)));
}

TEST(DataTypename, UndecodableNameThrowsLogicError) {
  NamedType const garbage("?not a mangled name");
  EXPECT_THROW(zelk::data_typename(garbage), std::logic_error);
}

// An allocator of the test's own: not a default argument, so names keep it.
template <typename T>
struct OwnAllocator : std::allocator<T> {};

// The names that messages print: the standard library's spelling of its own types as a person
// writes them, nested, behind pointers and inside parameter lists; other names as demangled.
TEST(ReadableTypename, NamesAsPeopleWriteThem) {
  struct Case {
    std::type_info const& type;
    char const* readable;
  };
  // Default arguments such as allocators, char_traits and std::less vanish from the names, also
  // when nested. Arguments that differ from the default stay: std::greater<int> and the test's
  // OwnAllocator are still printed.
  Case const cases[] = {
      {typeid(int), "int"},
      {typeid(unsigned long), "unsigned long"},
      {typeid(std::nullptr_t), "decltype(nullptr)"},
      {typeid(std::string), "std::string"},
      {typeid(std::wstring), "std::wstring"},
      {typeid(std::string const*), "std::string const*"},
      {typeid(std::istream), "std::istream"},
      {typeid(std::vector<float>), "std::vector<float>"},
      {typeid(std::vector<std::vector<std::string>>), "std::vector<std::vector<std::string>>"},
      {typeid(std::map<std::string, data>), "std::map<std::string, zelk::data>"},
      {typeid(std::unordered_map<std::string, int>), "std::unordered_map<std::string, int>"},
      {typeid(std::set<int, std::greater<int>>), "std::set<int, std::greater<int>>"},
      {typeid(std::list<std::string>), "std::list<std::string>"},
      {typeid(std::unique_ptr<int>), "std::unique_ptr<int>"},
      {typeid(std::shared_ptr<std::string>), "std::shared_ptr<std::string>"},
      {typeid(std::pair<std::string, float>), "std::pair<std::string, float>"},
      {typeid(std::vector<int, OwnAllocator<int>>),
       "std::vector<int, (anonymous namespace)::OwnAllocator<int>>"},
      {typeid(void (*)(std::vector<int>, std::string)), "void (*)(std::vector<int>, std::string)"},
      {typeid(std::string[3]), "std::string [3]"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(zelk::readable_typename(c.type), c.readable) << zelk::data_typename(c.type);
}

TEST(ReadableTypename, AnUndecodableNameIsGivenRaw) {
  // The same name makes data_typename throw std::logic_error; readable_typename hands it back
  // unchanged, so a message can still be built around it.
  NamedType const garbage("?not a mangled name");
  EXPECT_EQ(zelk::readable_typename(garbage), "?not a mangled name");
  NamedType const starred("**i");
  EXPECT_EQ(zelk::readable_typename(starred), "int");
}

// ---------------------------------------------------------------------------------------------
// Conversions

// The held value every row of the matrix uses: 7 for the numbers, "text" for the string.
template <typename T>
bool holds_expected(T const& v) {
  // The branch must be `if constexpr`: a static_cast of 7 to std::string does not compile. For
  // bool the cast of 7 gives true, so the same comparison works there.
  if constexpr (std::is_same<T, std::string>::value) {
    return v == "text";
  } else {
    return v == static_cast<T>(7);
  }
}

// 'c' when the exact type is copied, 'v' when converted, 'x' when every access fails; '?' when
// is_type, cast and as disagree or a result is wrong.
template <typename T>
char probe(data const& value) {
  // Failing accesses write diagnostics to std::cerr; capturing them keeps the many expected
  // failures of the matrix out of the test output.
  CaptureStream err(std::cerr);
  bool const exact = value.is_type<T>();
  bool cast_ok = true;
  try {
    if (!holds_expected(value.cast<T>()))
      return '?';
  } catch (zelk::RuntimeError const&) {
    cast_ok = false;
  }
  // cast works only for the exact held type, so its success must agree with is_type. For data(7)
  // probed as long both say no, and the walk goes on to as.
  if (cast_ok != exact)
    return '?';
  // as also converts: data(7) read as long gives 7 and ends as 'v', read as std::string it throws
  // and ends as 'x'. A throw for the exact type is a contradiction, hence '?'.
  try {
    if (!holds_expected(value.as<T>()))
      return '?';
  } catch (zelk::RuntimeError const&) {
    return exact ? '?' : 'x';
  }
  return exact ? 'c' : 'v';
}

template <typename... T>
std::string probe_all(data const& value) {
  // The braces build the string from a list of characters, one for each type, and evaluate the
  // probes left to right, so the characters stand in the order of the template arguments.
  return std::string{probe<T>(value)...};
}

// Columns: bool short ushort int uint long ulong float double string.
std::string probe_row(data const& value) {
  // This order fixes the meaning of each character in the matrix rows; changing it means rewriting
  // the expected strings.
  return probe_all<bool, short, unsigned short, int, unsigned int, long, unsigned long, float,
                   double, std::string>(value);
}

TEST(DataConversion, Matrix) {
  struct Row {
    char const* held;
    data value;
    char const* expected;
  };
  // The 'c' runs down the diagonal. Conversion is not symmetric: numbers convert to bool, but a
  // held bool converts to nothing else. A held long long is refused by the ten columns, even by
  // long.
  Row const rows[] = {
      //                                                      b s t i j l m f d str
      {"bool", data(true), /*                              */ "cxxxxxxxxx"},
      {"short", data(static_cast<short>(7)), /*            */ "vcvvvvvvvx"},
      {"unsigned short", data(static_cast<unsigned short>(7)), "vvcvvvvvvx"},
      {"int", data(7), /*                                  */ "vvvcvvvvvx"},
      {"unsigned int", data(7U), /*                        */ "vvvvcvvvvx"},
      {"long", data(7L), /*                                */ "vvvvvcvvvx"},
      {"unsigned long", data(7UL), /*                      */ "vvvvvvcvvx"},
      {"float", data(7.0f), /*                             */ "vvvvvvvcvx"},
      {"double", data(7.0), /*                             */ "vvvvvvvvcx"},
      {"std::string", data(std::string("text")), /*        */ "xxxxxxxxxc"},
      {"std::nullptr_t", data(nullptr), /*                 */ "xxxxxxxxxx"},
      {"std::istream*", data(static_cast<std::istream*>(new std::istringstream)), "xxxxxxxxxx"},
      {"long long", data(7LL), /*                          */ "xxxxxxxxxx"},
      {"object", data(Plain()), /*                         */ "xxxxxxxxxx"},
  };
  for (Row const& row : rows) {
    EXPECT_EQ(probe_row(row.value), row.expected) << "held " << row.held;
  }
}

TEST(DataConversion, OrdinaryValueConversions) {
  EXPECT_FALSE(data(0).as<bool>());
  EXPECT_TRUE(data(-3).as<bool>());
  EXPECT_FALSE(data(0.0).as<bool>());
  // NaN compares unequal to zero, so it converts to true.
  EXPECT_TRUE(data(std::numeric_limits<float>::quiet_NaN()).as<bool>());

  // The fraction is cut off toward zero, so -2.9 becomes -2 and not -3.
  EXPECT_EQ(data(2.9).as<int>(), 2);
  EXPECT_EQ(data(-2.9).as<int>(), -2);
  EXPECT_EQ(data(-2.9f).as<long>(), -2L);

  // Integers that do not fit wrap round: -1 becomes 2^64 - 1, 70000 becomes 70000 - 65536 = 4464
  // as a 16-bit short, and 65536 + 5 becomes 5.
  EXPECT_EQ(data(-1).as<unsigned long>(), 18446744073709551615UL);
  EXPECT_EQ(data(70000).as<short>(), 4464);
  EXPECT_EQ(data(65536UL + 5).as<unsigned short>(), 5);

  EXPECT_EQ(data(3UL).as<double>(), 3.0);
  EXPECT_EQ(data(0.1).as<float>(), 0.1f);
  EXPECT_EQ(data(0.1f).as<double>(), static_cast<double>(0.1f));
  // 16777217 is 2^24 + 1 and needs 25 significant bits where a float has 24; the tie goes to the
  // even neighbour, 2^24.
  EXPECT_EQ(data(16777217).as<float>(), 16777216.0f);  // nearest float
}

TEST(DataConversion, FloatingOutsideTheIntegerRangeNeitherFailsNorStops) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const inf = std::numeric_limits<double>::infinity();
  // C++ leaves the result undefined when a floating value does not fit the integer type, so these
  // lines check only that no exception comes and expect no particular number.
  EXPECT_NO_THROW(data(1e300).as<int>());
  EXPECT_NO_THROW(data(-1e300).as<long>());
  EXPECT_NO_THROW(data(nan).as<unsigned long>());
  EXPECT_NO_THROW(data(inf).as<short>());
  EXPECT_NO_THROW(data(-5.5).as<unsigned int>());
  EXPECT_NO_THROW(data(-1e30f).as<unsigned long>());
  EXPECT_NO_THROW(data(4e9f).as<int>());
  // Values just inside the range still convert exactly.
  EXPECT_EQ(data(18446744073709549568.0).as<unsigned long>(), 18446744073709549568UL);
  // The limits themselves must still be exact: 2^64 - 2048 above is the largest double below 2^64,
  // and -2^31 is the smallest int.
  EXPECT_EQ(data(-2147483648.0).as<int>(), std::numeric_limits<int>::min());
  // A negative value is in range for an unsigned type if its integer part is 0; -0.5 qualifies,
  // while the -5.5 above does not.
  EXPECT_EQ(data(-0.5).as<unsigned int>(), 0U);
}

TEST(DataConversion, CastGivesAWritableReferenceSeenByEveryCopy) {
  data value(3L);
  data copy(value);
  // The const belongs to the handle, not to the held value: cast on a const handle still gives a
  // writable reference, and the write is seen through `value` and `copy`.
  data const frozen = value;
  frozen.cast<long>() = 7;
  EXPECT_EQ(text_of(value), "7");
  EXPECT_EQ(text_of(copy), "7");
  EXPECT_EQ(&value.cast<long>(), &copy.cast<long>());
}

TEST(DataConversion, IsTypeIsExact) {
  EXPECT_FALSE(data(1L).is_type<int>());
  EXPECT_TRUE(data(1L).is_type<long>());
  EXPECT_FALSE(data().is_type<long>());
}

struct FailureCase {
  char const* name;
  std::function<data()> make;
  // Performs the one access that must fail; the result is dropped, since only the diagnostic and
  // the exception count.
  std::function<void(data const&)> access;
  char const* diagnostic;
  char const* message;
};

TEST(DataConversion, FailuresWriteADiagnosticAndThrow) {
  char const* const string_name =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  // The composed diagnostics are named variables because the cases store only their c_str()
  // pointers, which would dangle if the strings were temporaries.
  std::string const as_text_diagnostic =
      std::string("data::as: failure: value-type=int, trying to cast to=") + string_name + "\n";
  std::string const text_as_long_diagnostic =
      std::string("data::as: failure: value-type=") + string_name + ", trying to cast to=long\n";
  // The two accesses report differently: a failed as writes one line, a failed cast adds "data="
  // with the value's text. The diagnostic has readable type names, the exception the raw one.
  FailureCase const cases[] = {
      {"as<int> of bool", [] { return data(true); }, [](data const& d) { d.as<int>(); },
       "data::as: failure: value-type=bool, trying to cast to=int\n",
       "Failed to cast value to type 'i'"},
      {"as<string> of int", [] { return data(5); }, [](data const& d) { d.as<std::string>(); },
       as_text_diagnostic.c_str(),
       "Failed to cast value to type 'NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE'"},
      {"as<long> of string", [] { return data(std::string("12")); },
       [](data const& d) { d.as<long>(); }, text_as_long_diagnostic.c_str(),
       "Failed to cast value to type 'l'"},
      {"as<bool> of nullptr", [] { return data(nullptr); }, [](data const& d) { d.as<bool>(); },
       "data::as: failure: value-type=decltype(nullptr), trying to cast to=bool\n",
       "Failed to cast value to type 'b'"},
      {"cast<double> of int", [] { return data(5); }, [](data const& d) { d.cast<double>(); },
       "data::cast: failure: value-type=int, trying to cast to=double\ndata=5\n",
       "Failed to cast value to type 'd'"},
      {"cast<bool> of float", [] { return data(0.5f); }, [](data const& d) { d.cast<bool>(); },
       "data::cast: failure: value-type=float, trying to cast to=bool\ndata=0.5\n",
       "Failed to cast value to type 'b'"},
      {"cast<int> of stream pointer",
       [] { return data(static_cast<std::istream*>(new std::istringstream)); },
       [](data const& d) { d.cast<int>(); },
       "data::cast: failure: value-type=std::istream*, trying to cast to=int\n"
       "data=object[type=std::istream]\n",
       "Failed to cast value to type 'i'"},
  };
  for (FailureCase const& c : cases) {
    SCOPED_TRACE(c.name);
    data const value = c.make();
    // Text and holder are recorded before the access, so the checks at the end can show that a
    // failure leaves the value as it was.
    std::string const before = text_of(value);
    auto const* holder = value.get_holder();
    // A new capture for each case, so the text compared below holds that case's diagnostic alone.
    CaptureStream err(std::cerr);
    try {
      c.access(value);
      ADD_FAILURE() << "no failure";
    } catch (zelk::RuntimeError const& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(err.str(), c.diagnostic);
    EXPECT_EQ(value.get_holder(), holder);
    EXPECT_EQ(text_of(value), before);
  }
}

// The diagnostic is written piece by piece: "value-type=" is already out when the empty value is
// asked for its type and throws. The line therefore breaks off there, and the caller gets
// std::bad_typeid instead of the library's error.
TEST(DataConversion, EmptyValueThrowsBadTypeidAfterTheFragment) {
  struct Case {
    char const* name;
    std::function<void(data const&)> access;
    char const* fragment;
  };
  Case const cases[] = {
      {"as<int>", [](data const& d) { d.as<int>(); }, "data::as: failure: value-type="},
      {"as<string>", [](data const& d) { d.as<std::string>(); }, "data::as: failure: value-type="},
      {"cast<long>", [](data const& d) { d.cast<long>(); }, "data::cast: failure: value-type="},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    data const empty;
    CaptureStream err(std::cerr);
    EXPECT_THROW(c.access(empty), std::bad_typeid);
    EXPECT_EQ(err.str(), c.fragment);
    EXPECT_TRUE(empty.is_empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Concurrency: handles sharing one holder are copied, assigned, read and dropped on several
// threads at once; the holder and its object go away exactly once, with the last handle.

TEST(DataConcurrency, SharedHolderAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  int const destroyed_before = LifeCounter::destroyed();

  std::mutex start_mutex;  // guards `go`
  std::condition_variable start;
  // A plain bool is enough, as it is read and written only with start_mutex held.
  bool go = false;
  std::atomic<int> typed_reads{0};  // counted by every thread

  std::vector<std::thread> threads;
  {
    data shared(new LifeCounter);
    for (int t = 0; t < kThreads; ++t) {
      // `own = shared` copies the handle on the host's thread, so each closure has its reference
      // before its thread starts. The other captures are references to locals, which must live
      // until the joins.
      threads.emplace_back([own = shared, &start_mutex, &start, &go, &typed_reads]() mutable {
        {
          std::unique_lock<std::mutex> lock(start_mutex);
          // The predicate covers spurious wake-ups and a thread that arrives after `go` is set,
          // which then does not wait at all.
          start.wait(lock, [&] { return go; });
        }
        for (int i = 0; i < kRounds; ++i) {
          // One round uses each handle operation: the copy adds a reference, the move passes it
          // on, the assignment adds another. Both are dropped by the end of the round, so the
          // thread is back to `own` alone.
          data copy(own);
          data moved(std::move(copy));
          data assigned;
          assigned = moved;
          if (assigned.is_type<LifeCounter*>() && assigned.get_type() == typeid(LifeCounter*)) {
            ++typed_reads;
          }
          moved.clear();
        }
        // `own`, the last reference of this thread, is released when the closure is destroyed.
      });
    }
    // The count can be checked exactly because the threads are still held back by `go`: four
    // closures plus `shared` make 5.
    EXPECT_EQ(shared.use_count(), kThreads + 1);
    {
      // Setting the flag under the mutex keeps a thread from missing the wake-up between testing
      // `go` and going to sleep.
      std::lock_guard<std::mutex> lock(start_mutex);
      go = true;
    }
    start.notify_all();
  }  // the host's handle goes away while the threads still share the holder
  // Joining also waits for the closures to be destroyed, so each `own` is gone before the
  // destroyed count is read.
  for (std::thread& t : threads)
    t.join();

  // 4 threads times 5000 rounds make 20000; a smaller total means a handle lost its value or its
  // type in some round.
  EXPECT_EQ(typed_reads, kThreads * kRounds);
  EXPECT_EQ(LifeCounter::destroyed(), destroyed_before + 1);
}

}  // namespace
