// Fuzzes the value conversions: for every held type (the nine arithmetic types, text, the null
// pointer, an owned stream pointer, a class type and the empty value) and every requested type,
// `as<T>`, `cast<T>` and `is_type<T>` must answer as the conversion matrix says: the exact type is
// copied, numbers convert into numbers by the ordinary rules (a held `bool` only into `bool`),
// everything else fails with its diagnostic line(s) on standard error and the RuntimeError text
// naming the raw type, and an empty value fails with the bare fragment and `std::bad_typeid`.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>

#include <zelk/data.h>
#include <zelk/error.h>

#include "fuzz_check.h"

namespace fz {

// A class type that a host might store: printed through its own insertion operator.
struct Custom {
  int id;
};

std::ostream& operator<<(std::ostream& os, Custom const& c) {
  return os << "custom#" << c.id;
}

}  // namespace fz

namespace {

using zelk::data;
using zelk_fuzz::CaptureStderr;

// The readable and raw names the diagnostics must use, written out independently of the library.
template <typename T>
struct Names;
#define ZELK_FUZZ_NAMES(type, readable_name, raw_name)     \
  template <>                                              \
  struct Names<type> {                                     \
    static constexpr char const* readable = readable_name; \
    static constexpr char const* raw = raw_name;           \
  }
ZELK_FUZZ_NAMES(bool, "bool", "b");
ZELK_FUZZ_NAMES(short, "short", "s");
ZELK_FUZZ_NAMES(unsigned short, "unsigned short", "t");
ZELK_FUZZ_NAMES(int, "int", "i");
ZELK_FUZZ_NAMES(unsigned int, "unsigned int", "j");
ZELK_FUZZ_NAMES(long, "long", "l");
ZELK_FUZZ_NAMES(unsigned long, "unsigned long", "m");
ZELK_FUZZ_NAMES(float, "float", "f");
ZELK_FUZZ_NAMES(double, "double", "d");
ZELK_FUZZ_NAMES(std::string,
                "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
ZELK_FUZZ_NAMES(std::nullptr_t, "decltype(nullptr)", "Dn");
ZELK_FUZZ_NAMES(std::istream*, "std::istream*", "PSi");
ZELK_FUZZ_NAMES(fz::Custom, "fz::Custom", "N2fz6CustomE");
#undef ZELK_FUZZ_NAMES

using Number = std::variant<bool, short, unsigned short, int, unsigned int, long, unsigned long,
                            float, double>;

enum Kind : int {
  kEmpty = 0,
  kNumberFirst = 1,  // 1..9: the alternatives of `Number`, in order
  kNumberLast = 9,
  kText = 10,
  kNull = 11,
  kStream = 12,
  kCustom = 13,
};

// One value under test, with everything the model needs to know about it.
struct Sample {
  data value;
  int kind = kEmpty;
  Number number;
  std::string text;
  fz::Custom custom{0};
  std::istream* stream = nullptr;
  std::type_info const* type = nullptr;
  std::string readable;
  std::string dump;
};

template <typename T>
void set_type(Sample& s) {
  s.type = &typeid(T);
  s.readable = Names<T>::readable;
}

template <typename T>
T raw_float(FuzzedDataProvider& in) {
  // Every bit pattern, NaNs, infinities and subnormals included.
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  Bits bits = in.ConsumeIntegral<Bits>();
  T value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

template <typename T>
std::string stream_text(T value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

Sample make_sample(FuzzedDataProvider& in) {
  Sample s;
  s.kind = in.ConsumeIntegralInRange<int>(kEmpty, kCustom);
  auto number = [&](auto value) {
    using T = decltype(value);
    s.number = value;
    s.value = data(value);
    set_type<T>(s);
    s.dump = stream_text(value);
  };
  switch (s.kind) {
    case kEmpty:
      s.dump = "(empty)";
      break;
    case 1:
      number(in.ConsumeBool());
      break;
    case 2:
      number(in.ConsumeIntegral<short>());
      break;
    case 3:
      number(in.ConsumeIntegral<unsigned short>());
      break;
    case 4:
      number(in.ConsumeIntegral<int>());
      break;
    case 5:
      number(in.ConsumeIntegral<unsigned int>());
      break;
    case 6:
      number(in.ConsumeIntegral<long>());
      break;
    case 7:
      number(in.ConsumeIntegral<unsigned long>());
      break;
    case 8:
      number(raw_float<float>(in));
      break;
    case 9:
      number(raw_float<double>(in));
      break;
    case kText: {
      s.text = in.ConsumeRandomLengthString(24);
      std::string moved = s.text;
      s.value = data(std::move(moved));
      set_type<std::string>(s);
      s.dump = s.text;
      break;
    }
    case kNull:
      s.value = data(nullptr);
      set_type<std::nullptr_t>(s);
      s.dump = "nullptr";
      break;
    case kStream:
      // The value owns the stream; ASan reports it if it is deleted twice or never.
      s.stream = new std::istringstream(in.ConsumeRandomLengthString(8));
      s.value = data(s.stream);
      set_type<std::istream*>(s);
      s.dump = "object[type=std::istream]";
      break;
    default:
      s.custom.id = in.ConsumeIntegral<int>();
      s.value = data(s.custom);
      set_type<fz::Custom>(s);
      s.dump = stream_text(s.custom);
      break;
  }
  return s;
}

bool is_number(Sample const& s) {
  return s.kind >= kNumberFirst && s.kind <= kNumberLast;
}

std::string printed(data const& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// ---- reference conversions, written from the documented rules ----------------------------

// Reduces a value given modulo 2^64 to the width of `T`, two's complement for signed targets.
template <typename T>
T wrap(std::uint64_t bits) {
  constexpr int width = std::numeric_limits<std::make_unsigned_t<T>>::digits;
  std::uint64_t const m = width == 64 ? bits : bits & ((std::uint64_t{1} << width) - 1);
  if constexpr (std::is_signed<T>::value) {
    std::uint64_t const sign = std::uint64_t{1} << (width - 1);
    if (m & sign) {
      // m - 2^width = (m - sign) - sign, computed without overflow; lies in [-2^(w-1), 0).
      std::int64_t const low = static_cast<std::int64_t>(m - sign);
      return static_cast<T>(low - static_cast<std::int64_t>(sign - 1) - 1);
    }
    return static_cast<T>(static_cast<std::int64_t>(m));
  } else {
    return static_cast<T>(m);
  }
}

template <typename From>
std::uint64_t bits_of(From v) {
  if constexpr (std::is_signed<From>::value)
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  else
    return static_cast<std::uint64_t>(v);
}

// Floating to integer: truncation toward zero when the result fits. Outside the range the
// library documents a fixed answer: NaN gives 0, a value within 64 bits is truncated and reduced
// modulo the target's width, anything larger saturates.
template <typename T>
T float_to_integer(double v) {
  if (std::isnan(v))
    return T(0);
  double const t = std::trunc(v);
  constexpr int width = std::numeric_limits<std::make_unsigned_t<T>>::digits;
  double const lo = std::is_signed<T>::value ? -std::ldexp(1.0, width - 1) : 0.0;
  double const hi = std::is_signed<T>::value ? std::ldexp(1.0, width - 1) : std::ldexp(1.0, width);
  if (t >= lo && t < hi) {
    if constexpr (std::is_signed<T>::value)
      return static_cast<T>(static_cast<std::int64_t>(t));
    else
      return static_cast<T>(static_cast<std::uint64_t>(t));
  }
  double const limit64 = std::ldexp(1.0, 63);
  if (t >= -limit64 && t < limit64)
    return wrap<T>(bits_of(static_cast<std::int64_t>(t)));
  return v < 0 ? std::numeric_limits<T>::lowest() : std::numeric_limits<T>::max();
}

template <typename T, typename From>
T reference_conversion(From v) {
  if constexpr (std::is_same<T, From>::value) {
    return v;
  } else if constexpr (std::is_same<T, bool>::value) {
    return v != 0;  // a NaN is not zero
  } else if constexpr (std::is_integral<From>::value && std::is_integral<T>::value) {
    return wrap<T>(bits_of(v));
  } else if constexpr (std::is_floating_point<From>::value && std::is_integral<T>::value) {
    return float_to_integer<T>(static_cast<double>(v));
  } else {
    return static_cast<T>(v);  // into floating: the nearest representable value
  }
}

template <typename T>
bool same_number(T a, T b) {
  if constexpr (std::is_floating_point<T>::value) {
    if (std::isnan(a) && std::isnan(b))
      return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
  } else {
    return a == b;
  }
}

template <typename T>
constexpr bool is_arithmetic_request() {
  return std::is_arithmetic<T>::value;
}

// Runs `op` with standard error captured; returns what was written and how it ended.
struct Outcome {
  enum { Ok, Runtime, BadTypeid } how = Ok;
  std::string what;
  std::string err;
};

template <typename F>
Outcome attempt(F&& op) {
  Outcome o;
  CaptureStderr capture;
  try {
    op();
  } catch (zelk::RuntimeError const& e) {
    o.how = Outcome::Runtime;
    o.what = e.what();
  } catch (std::bad_typeid const&) {
    o.how = Outcome::BadTypeid;
  } catch (std::exception const& e) {
    zelk_fuzz::mismatch(__FILE__, __LINE__, std::string("unexpected exception: ") + e.what());
  }
  o.err = capture.str();
  return o;
}

std::string context(char const* op, Sample const& s, char const* requested) {
  return std::string(op) + "<" + requested + "> of " +
         (s.kind == kEmpty ? std::string("(empty)") : s.readable + " " + s.dump);
}

void expect_failure(Outcome const& o, Sample const& s, char const* prefix, std::string const& raw,
                    std::string const& readable, bool with_data_line, std::string const& ctx) {
  if (s.kind == kEmpty) {
    ZELK_FUZZ_CHECK(o.how == Outcome::BadTypeid, ctx);
    ZELK_FUZZ_EQ(o.err, std::string(prefix) + "value-type=", ctx);
    return;
  }
  ZELK_FUZZ_CHECK(o.how == Outcome::Runtime, ctx);
  ZELK_FUZZ_EQ(o.what, "Failed to cast value to type '" + raw + "'", ctx);
  std::string line =
      std::string(prefix) + "value-type=" + s.readable + ", trying to cast to=" + readable + "\n";
  if (with_data_line)
    line += "data=" + s.dump + "\n";
  ZELK_FUZZ_EQ(o.err, line, ctx);
}

template <typename T>
void check_as(Sample const& s) {
  std::string const ctx = context("as", s, Names<T>::readable);
  T got{};
  Outcome o = attempt([&] { got = s.value.as<T>(); });

  bool succeeds = false;
  if constexpr (is_arithmetic_request<T>()) {
    if (is_number(s)) {
      bool const held_bool = std::holds_alternative<bool>(s.number);
      succeeds = !held_bool || std::is_same<T, bool>::value;
      if (succeeds) {
        ZELK_FUZZ_CHECK(o.how == Outcome::Ok, ctx + " threw " + o.what);
        ZELK_FUZZ_EQ(o.err, std::string(), ctx);
        T const want = std::visit([](auto v) { return reference_conversion<T>(v); }, s.number);
        if (!same_number(got, want))
          ZELK_FUZZ_EQ(stream_text(got), stream_text(want), ctx);
      }
    }
  } else if constexpr (std::is_same<T, std::string>::value) {
    succeeds = s.kind == kText;
    if (succeeds) {
      ZELK_FUZZ_CHECK(o.how == Outcome::Ok, ctx);
      ZELK_FUZZ_EQ(got, s.text, ctx);
      ZELK_FUZZ_EQ(o.err, std::string(), ctx);
    }
  }
  if (!succeeds)
    expect_failure(o, s, "data::as: failure: ", Names<T>::raw, Names<T>::readable, false, ctx);
  ZELK_FUZZ_EQ(printed(s.value), s.dump, ctx + " (value unchanged)");
}

// Writes a different value through the reference and checks that every copy sees it; restores.
template <typename T>
void check_write_through(Sample const& s, T& ref) {
  if constexpr (std::is_arithmetic<T>::value) {
    T const old = ref;
    T const other = std::is_same<T, bool>::value ? static_cast<T>(!old) : static_cast<T>(7);
    data copy = s.value;
    ref = other;
    ZELK_FUZZ_CHECK(same_number(copy.cast<T>(), other), "cast write-through");
    ref = old;
  } else if constexpr (std::is_same<T, std::string>::value) {
    data copy = s.value;
    ref += "!";
    ZELK_FUZZ_EQ(printed(copy), s.text + "!", "cast write-through");
    ref = s.text;
  } else if constexpr (std::is_same<T, fz::Custom>::value) {
    data copy = s.value;
    ref.id ^= 1;
    ZELK_FUZZ_EQ(copy.cast<fz::Custom>().id, s.custom.id ^ 1, "cast write-through");
    ref.id = s.custom.id;
  } else if constexpr (std::is_same<T, std::istream*>::value) {
    ZELK_FUZZ_CHECK(ref == s.stream, "cast<std::istream*> returns the owned pointer");
  }
}

template <typename T>
void check_cast(Sample const& s) {
  std::string const ctx = context("cast", s, Names<T>::readable);
  T* ref = nullptr;
  Outcome o = attempt([&] { ref = &s.value.cast<T>(); });
  bool const exact = s.kind != kEmpty && *s.type == typeid(T);
  ZELK_FUZZ_EQ(s.value.is_type<T>(), exact, ctx + " is_type");
  if (exact) {
    ZELK_FUZZ_CHECK(o.how == Outcome::Ok, ctx);
    ZELK_FUZZ_EQ(o.err, std::string(), ctx);
    ZELK_FUZZ_CHECK(ref == &s.value.cast<T>(), ctx + ": one object inside the holder");
    check_write_through(s, *ref);
  } else {
    expect_failure(o, s, "data::cast: failure: ", Names<T>::raw, Names<T>::readable, true, ctx);
  }
  ZELK_FUZZ_EQ(printed(s.value), s.dump, ctx + " (value unchanged)");
}

template <typename T>
struct Type {
  using type = T;
};

template <typename... Ts>
struct TypeList {
  static constexpr int size = sizeof...(Ts);
};

// Calls `f(Type<T>{})` for the `index`-th type of the list.
template <typename... Ts, typename F>
void with_type(TypeList<Ts...>, int index, F&& f) {
  int i = 0;
  ((i++ == index ? f(Type<Ts>{}) : void()), ...);
}

using AsRequests = TypeList<bool, short, unsigned short, int, unsigned int, long, unsigned long,
                            float, double, std::string>;
using CastRequests =
    TypeList<bool, short, unsigned short, int, unsigned int, long, unsigned long, float, double,
             std::string, std::nullptr_t, std::istream*, fz::Custom>;

// The handle itself: printing, the held type, sharing and release.
void check_handle(Sample const& s) {
  ZELK_FUZZ_EQ(printed(s.value), s.dump, "operator<<");
  ZELK_FUZZ_EQ(s.value.is_empty(), s.kind == kEmpty, "is_empty");
  if (s.kind == kEmpty) {
    ZELK_FUZZ_EQ(s.value.use_count(), 0L, "use_count of an empty value");
    return;
  }
  ZELK_FUZZ_CHECK(s.value.get_type() == *s.type, "get_type");
  ZELK_FUZZ_EQ(zelk::data_typename(s.value.get_type()), s.readable, "data_typename");
  data copy = s.value;
  ZELK_FUZZ_EQ(s.value.use_count(), 2L, "a copy shares the holder");
  data moved = std::move(copy);
  ZELK_FUZZ_CHECK(copy.is_empty(), "a moved-from value is empty");
  ZELK_FUZZ_EQ(printed(moved), s.dump, "the moved value holds the same");
  moved.clear();
  ZELK_FUZZ_EQ(s.value.use_count(), 1L, "clear releases the share");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    Sample const s = make_sample(in);
    int const ops = in.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < ops; ++i) {
      switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
          with_type(AsRequests{}, in.ConsumeIntegralInRange<int>(0, AsRequests::size - 1),
                    [&](auto t) { check_as<typename decltype(t)::type>(s); });
          break;
        case 1:
          with_type(CastRequests{}, in.ConsumeIntegralInRange<int>(0, CastRequests::size - 1),
                    [&](auto t) { check_cast<typename decltype(t)::type>(s); });
          break;
        default:
          check_handle(s);
          break;
      }
    }
  }
  return 0;
}
