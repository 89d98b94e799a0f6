// `data`: the type-erased, reference-counted value that travels through networks.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include <zelk/export.h>

namespace zelk {

// A small handle to a shared holder of one value of any type. Copies share the holder (one atomic
// increment); the held value is treated as read-only once built. An empty handle means "no value".
//
// Thread safety: different threads may copy, assign and destroy handles that share one holder at
// the same time; a single handle must not be modified by two threads at once. `cast<T>()` returns
// a writable reference into the shared holder: its writer must keep other readers away.
class ZELK_API data {
 public:
  // Abstract holder of one value.
  class holder {
   public:
    virtual ~holder();
    // A new holder of the same concrete type with a copy of the value; the caller owns it.
    virtual holder* clone() const = 0;
    virtual std::ostream& dump(std::ostream& os) const = 0;
    virtual std::type_index get_type_index() const = 0;
    virtual std::type_info const& get_type_info() const = 0;
  };

  template <bool IsPointer, bool IsArithmetic, typename T>
  class typed_holder_base_ptr;

  // The holder of a `T`; reports `T` itself (the declared type, not a pointee's dynamic type).
  template <typename T>
  class typed_holder_base : public holder {
   public:
    template <typename U>
    explicit typed_holder_base(U&& v) : value(std::forward<U>(v)) {}
    holder* clone() const override;
    std::type_index get_type_index() const override { return std::type_index(typeid(T)); }
    std::type_info const& get_type_info() const override { return typeid(T); }

    T value;
  };

  // Intermediate layer for numbers and `bool`.
  template <typename T>
  class typed_holder_arithmetic_base : public typed_holder_base<T> {
   public:
    using typed_holder_base<T>::typed_holder_base;
  };

  // The concrete holder chosen for a decayed value type `T`.
  template <typename T>
  using holder_for =
      typed_holder_base_ptr<std::is_pointer<T>::value, std::is_arithmetic<T>::value, T>;

  data() noexcept = default;
  data(data const& other) noexcept = default;
  data(data& other) noexcept : holder_(other.holder_) {}
  data(data&& other) noexcept = default;

  // Holds a copy (or the moved value) of `value`. A character array or `char const*` is held as a
  // `std::string`: a pointer holder would own, and later delete, a string it never allocated.
  // Any other pointer is owned by the value and deleted with its last handle.
  template <typename T, typename D = std::decay_t<T>,
            typename = std::enable_if_t<!std::is_same<D, data>::value>>
  data(T&& value) : holder_(make_holder(std::forward<T>(value))) {}  // NOLINT: implicit by design

  data& operator=(data const& other) noexcept {
    if (this != &other)
      holder_ = other.holder_;
    return *this;
  }
  data& operator=(data&& other) noexcept {
    if (this != &other)
      holder_ = std::move(other.holder_);
    return *this;
  }
  ~data() = default;

  // Releases the holder; the value is empty afterwards.
  void clear() noexcept { holder_.reset(); }
  bool is_empty() const noexcept { return !holder_; }

  // The held type. An empty value has none: this throws `std::bad_typeid`, as the conversions do.
  std::type_info const& get_type() const;

  // True exactly when the value holds a `T` (no conversion considered); false when empty.
  template <typename T>
  bool is_type() const noexcept;

  // A writable reference to the held `T`; any other held type fails (diagnostic and RuntimeError;
  // `std::bad_typeid` when empty).
  template <typename T>
  T& cast() const;

  // The value converted to `T`: the exact type is copied; for the nine arithmetic types every
  // numeric held type converts by the ordinary language rules (a held `bool` only to `bool`);
  // every other `T` (text included) needs the exact type.
  template <typename T>
  T as() const;

  // The holder itself, for code that needs the dynamic interface (may be null).
  holder const* get_holder() const noexcept { return holder_.get(); }
  // How many handles share the holder (0 when empty); for tests and diagnostics.
  long use_count() const noexcept { return holder_.use_count(); }

  // Writes "(empty)" for an empty value, otherwise the holder's `dump`. No line end. A hidden
  // friend: it is found only for `data` arguments, so other types never print by converting to
  // a `data` first.
  friend ZELK_API std::ostream& operator<<(std::ostream& os, data const& value);

 private:
  template <typename T>
  static constexpr bool is_convertible_number() {
    return std::is_same<T, bool>::value || std::is_same<T, short>::value ||
           std::is_same<T, unsigned short>::value || std::is_same<T, int>::value ||
           std::is_same<T, unsigned int>::value || std::is_same<T, long>::value ||
           std::is_same<T, unsigned long>::value || std::is_same<T, float>::value ||
           std::is_same<T, double>::value;
  }

  // Tests the held type against `Held` and, on a match, stores the converted value in `out`.
  template <typename T, typename Held>
  static bool convert_from(holder const& h, T& out);

  template <typename T>
  static std::shared_ptr<holder> make_holder(T&& value);

  // The holder is owned by the shared pointer from the moment it exists, so a failing allocation
  // of the sharing count destroys it again.
  template <typename D, typename T>
  static std::shared_ptr<holder> make_shared_holder(T&& value);

  // Write the conversion diagnostics and throw (a `ConversionError` that keeps `value`);
  // compiled once in the library.
  [[noreturn]] static void fail_as(data const& value, std::type_info const& requested);
  [[noreturn]] static void fail_cast(data const& value, std::type_info const& requested);

  std::shared_ptr<holder> holder_;
};

// The readable (demangled) name of a type, e.g. "int" or "std::istream". Throws
// `std::logic_error` when the platform demangler cannot decode the name.
ZELK_API std::string data_typename(std::type_info const& type);

// The name of a type as a person writes it, for the texts of messages: the demangled name with
// the standard library's inline namespaces (`__cxx11`) left out, the standard strings by their
// aliases and the standard templates without the arguments they take by default (allocators,
// comparators, hashes, traits, deleters): "std::string", "std::vector<float>",
// "std::map<std::string, int>", "std::unique_ptr<int>". A name the demangler cannot decode is
// given raw; never throws but `std::bad_alloc`. Thread-safe.
ZELK_API std::string readable_typename(std::type_info const& type);

namespace detail {
// Writes "object[type=", the readable name of `pointee`, "]".
ZELK_API std::ostream& dump_pointer_type(std::ostream& os, std::type_info const& pointee);
[[noreturn]] ZELK_API void throw_clone_of_owning_pointer();
// The text of a C string; a null pointer fails with the standard logic error "basic_string:
// construction from null is not valid" (building a `std::string` from null is undefined).
ZELK_API std::string text_of(char const* text);

// Stream insertions for the holders, compiled in the library so that this header needs no
// <ostream>. `dump_number` exists for every standard arithmetic type.
template <typename T>
ZELK_API std::ostream& dump_number(std::ostream& os, T value);
ZELK_API std::ostream& dump_text(std::ostream& os, std::string const& text);
ZELK_API std::ostream& dump_nullptr(std::ostream& os);

// Whether `os << value` is well-formed for a `T`.
template <typename T, typename = void>
struct is_streamable : std::false_type {};
template <typename T>
struct is_streamable<
    T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<T const&>())>>
    : std::true_type {};

// The ordinary value conversion between arithmetic types, except that a floating value outside
// the range of an integer target (which the language leaves undefined) gives a fixed answer
// instead: NaN gives 0, a value within 64 bits is truncated and then reduced modulo the target's
// width like an integer, anything larger saturates.
template <typename T, typename From>
T convert_number(From value) noexcept {
  if constexpr (std::is_floating_point<From>::value && std::is_integral<T>::value &&
                !std::is_same<T, bool>::value) {
    // 2 to the power of the target's value bits, exact in every floating type.
    constexpr double limit = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    constexpr double lowest = std::is_signed<T>::value ? -limit : -1.0;
    constexpr double limit64 = 9223372036854775808.0;
    double const v = static_cast<double>(value);
    if (v > lowest && v < limit)
      return static_cast<T>(value);
    if (v != v)
      return T(0);
    if (v >= -limit64 && v < limit64)
      return static_cast<T>(static_cast<long long>(v));
    return v < 0 ? std::numeric_limits<T>::lowest() : std::numeric_limits<T>::max();
  } else {
    return static_cast<T>(value);
  }
}
}  // namespace detail

// Arithmetic values: inserted with the stream's own formatting for that type.
template <typename T>
class data::typed_holder_base_ptr<false, true, T> final
    : public data::typed_holder_arithmetic_base<T> {
 public:
  using data::typed_holder_arithmetic_base<T>::typed_holder_arithmetic_base;
  std::ostream& dump(std::ostream& os) const override {
    return detail::dump_number(os, this->value);
  }
};

// Texts, the null-pointer type and class types: inserted with their own insertion operator.
template <typename T>
class data::typed_holder_base_ptr<false, false, T> final : public data::typed_holder_base<T> {
 public:
  using data::typed_holder_base<T>::typed_holder_base;
  std::ostream& dump(std::ostream& os) const override {
    if constexpr (std::is_same<T, std::nullptr_t>::value) {
      return detail::dump_nullptr(os);
    } else if constexpr (std::is_same<T, std::string>::value) {
      return detail::dump_text(os, this->value);
    } else if constexpr (detail::is_streamable<T>::value) {
      return os << this->value;
    } else {
      // A type without a stream insertion (a host's frame of samples, say) prints its type.
      return detail::dump_pointer_type(os, typeid(T));
    }
  }
};

// Pointers: the holder owns the pointed-to object and deletes it when the last handle goes away.
// Cloning would make two holders own one object, so `clone()` refuses with a RuntimeError.
template <typename T>
class data::typed_holder_base_ptr<true, false, T> final : public data::typed_holder_base<T> {
  static_assert(!std::is_void<std::remove_pointer_t<T>>::value,
                "a data value cannot own a void pointer");

 public:
  using data::typed_holder_base<T>::typed_holder_base;
  typed_holder_base_ptr(typed_holder_base_ptr const&) = delete;
  typed_holder_base_ptr& operator=(typed_holder_base_ptr const&) = delete;
  // The pointer is held as the plain `T` that `cast<T>()` hands out as a writable `T&` (a writer
  // may put another object in its place), so it cannot be a `std::unique_ptr`; deleted here.
  ~typed_holder_base_ptr() override { delete this->value; }
  std::ostream& dump(std::ostream& os) const override {
    return detail::dump_pointer_type(os, typeid(std::remove_pointer_t<T>));
  }
};

template <typename T>
data::holder* data::typed_holder_base<T>::clone() const {
  if constexpr (std::is_pointer<T>::value) {
    detail::throw_clone_of_owning_pointer();
  } else {
    return new holder_for<T>(value);
  }
}

// The member templates of `data` are defined here, where every concrete holder is complete.

template <typename T>
bool data::is_type() const noexcept {
  holder const* h = holder_.get();
  return h != nullptr && typeid(*h) == typeid(holder_for<T>);
}

template <typename T>
T& data::cast() const {
  if (is_type<T>())
    return static_cast<holder_for<T>*>(holder_.get())->value;
  fail_cast(*this, typeid(T));
}

template <typename T, typename Held>
bool data::convert_from(holder const& h, T& out) {
  // The exact type has been tested already.
  if constexpr (std::is_same<T, Held>::value) {
    return false;
  } else {
    if (typeid(h) != typeid(holder_for<Held>))
      return false;
    out = detail::convert_number<T>(static_cast<holder_for<Held> const&>(h).value);
    return true;
  }
}

template <typename T>
T data::as() const {
  if (is_type<T>())
    return static_cast<holder_for<T>*>(holder_.get())->value;
  if constexpr (is_convertible_number<T>()) {
    if (holder const* h = holder_.get()) {
      T out{};
      if (convert_from<T, int>(*h, out) || convert_from<T, float>(*h, out) ||
          convert_from<T, double>(*h, out) || convert_from<T, unsigned int>(*h, out) ||
          convert_from<T, short>(*h, out) || convert_from<T, unsigned short>(*h, out) ||
          convert_from<T, long>(*h, out) || convert_from<T, unsigned long>(*h, out)) {
        return out;
      }
    }
  }
  fail_as(*this, typeid(T));
}

template <typename T>
std::shared_ptr<data::holder> data::make_holder(T&& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same<D, char const*>::value || std::is_same<D, char*>::value) {
    return make_shared_holder<std::string>(detail::text_of(value));
  } else {
    static_assert(!std::is_array<std::remove_reference_t<T>>::value,
                  "a data value cannot hold an array: it would own and delete its first element");
    return make_shared_holder<D>(std::forward<T>(value));
  }
}

template <typename D, typename T>
std::shared_ptr<data::holder> data::make_shared_holder(T&& value) {
  return std::shared_ptr<holder>(new holder_for<D>(std::forward<T>(value)));
}

}  // namespace zelk
