// The codecs between zelk values and the generated DDS types.
#include <zelk/dds/codec.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <typeindex>

#include <dds/dds.h>

#include <zelk/dds/naming.h>
#include <zelk/error.h>
#include <zelk/source.h>
#include <zelk/tensor.h>

#include "ros_types.h"
#include "zelk_msgs.h"

#ifdef ZELK_DDS_WITH_AUDIO
#include <zelk/audio/frame.h>
#endif

namespace zelk {
namespace dds {

// Converts zelk values to and from generated DDS samples, one codec for each ROS type in a fixed
// table. To send, a codec looked up by ROS name checks the held type in encode and then fills the
// C struct owned by a Sample; to receive, decode builds a new value from such a struct. Strings
// and sequences inside a sample come from Cyclone's allocator, so that Sample can release them
// through the type's descriptor. Filling overwrites pointers without freeing them, so a sample
// that is used again has to be cleared first. Codecs are shared, const and never destroyed.
Codec::Codec(char const* ros_type, dds_topic_descriptor const* descriptor)
    : ros_type_(ros_type), dds_type_(ros_type_to_dds(ros_type)), descriptor_(descriptor) {}

Codec::~Codec() = default;

std::size_t Codec::sample_size() const {
  return descriptor_->m_size;
}

// The one gate before fill: the codecs cast the value to a concrete type without checking it
// again, so they rely on accepts() having passed here. Emptiness is tested first, so that the held
// type is only asked for when there is a value.
void Codec::encode(data const& value, void* sample, std::string const& topic) const {
  if (value.is_empty() || !accepts(value.get_type())) {
    std::string const type = value.is_empty() ? "(empty)" : readable_typename(value.get_type());
    throw RuntimeError("cannot send a value of type '" + type + "' on topic '" + topic + "' as " +
                       ros_type_);
  }
  fill(value, sample);
}

// The zeroing matters as much as the allocation: null pointers and zero lengths let the destructor
// free a sample that was never filled, or one whose filling stopped at an exception.
Sample::Sample(Codec const& codec) : codec_(codec), buffer_(dds_alloc(codec.sample_size())) {
  std::memset(buffer_, 0, codec.sample_size());
}

// Frees the strings and sequences inside the sample and then the sample's own memory, guided by
// the descriptor.
Sample::~Sample() {
  dds_sample_free(buffer_, codec_.descriptor(), DDS_FREE_ALL);
}

// Frees what the sample points to but keeps its own buffer for the next use. The buffer is zeroed
// again because the old pointers now dangle, and the next clear or the destructor would free them
// a second time.
void Sample::clear() {
  dds_sample_free(buffer_, codec_.descriptor(), DDS_FREE_CONTENTS);
  std::memset(buffer_, 0, codec_.sample_size());
}

namespace {

// An exact match with no conversions: a held short is not an int here.
template <typename T>
bool is(std::type_info const& type) {
  return type == typeid(T);
}

// The three char types are distinct in C++, so each is listed. bool is left out, which makes the
// integer and float codecs refuse it.
bool is_integral(std::type_info const& type) {
  return is<short>(type) || is<unsigned short>(type) || is<int>(type) || is<unsigned>(type) ||
         is<long>(type) || is<unsigned long>(type) || is<long long>(type) ||
         is<unsigned long long>(type) || is<signed char>(type) || is<unsigned char>(type) ||
         is<char>(type);
}

// The integral value of a held integral type.
std::int64_t integral_of(data const& value) {
  std::type_info const& type = value.get_type();
  if (is<long long>(type))
    return value.cast<long long>();
  if (is<unsigned long long>(type))
    return static_cast<std::int64_t>(value.cast<unsigned long long>());
  if (is<signed char>(type))
    return value.cast<signed char>();
  if (is<unsigned char>(type))
    return value.cast<unsigned char>();
  if (is<char>(type))
    return value.cast<char>();
  // What remains of the types is_integral admits: short, int and long, signed or unsigned. The
  // wider and the char types were taken out above with exact casts.
  return value.as<long>();
}

// A text of Cyclone's allocator.
char* dup(std::string const& text) {
  // Copies up to the first NUL, since the length comes from the C string. The sample that receives
  // the pointer owns it.
  return dds_string_dup(text.c_str());
}

// `n` floats of Cyclone's allocator into `seq`.
void fill_floats(dds_sequence_float& seq, float const* values, std::size_t n) {
  seq._maximum = seq._length = static_cast<std::uint32_t>(n);
  // An empty sequence gets a null buffer, so nothing is allocated and the copy below is skipped.
  seq._buffer = n != 0 ? static_cast<float*>(dds_alloc(n * sizeof(float))) : nullptr;
  // Marks the buffer as owned by the sequence, so that freeing the sample's contents frees it too.
  seq._release = true;
  if (n != 0)
    std::memcpy(seq._buffer, values, n * sizeof(float));
}

// The sample type `S` of a codec and its value type.
template <typename S>
class TypedCodec : public Codec {
 public:
  using Codec::Codec;

 protected:
  // Bridges the untyped interface to the typed one. The cast holds because each codec pairs S with
  // the descriptor of the same generated type, and Sample sizes its buffer from that descriptor.
  void fill(data const& value, void* sample) const override {
    fill_sample(value, *static_cast<S*>(sample));
  }
  data decode(void const* sample) const override {
    return decode_sample(*static_cast<S const*>(sample));
  }
  virtual void fill_sample(data const& value, S& sample) const = 0;
  virtual data decode_sample(S const& sample) const = 0;
};

class BoolCodec : public TypedCodec<std_msgs_msg_dds__Bool_> {
 public:
  BoolCodec() : TypedCodec("std_msgs/msg/Bool", &std_msgs_msg_dds__Bool__desc) {}
  bool accepts(std::type_info const& type) const override { return is<bool>(type); }
  void fill_sample(data const& value, std_msgs_msg_dds__Bool_& s) const override {
    s.data = value.cast<bool>();
  }
  data decode_sample(std_msgs_msg_dds__Bool_ const& s) const override { return data(s.data); }
};

class Int64Codec : public TypedCodec<std_msgs_msg_dds__Int64_> {
 public:
  Int64Codec() : TypedCodec("std_msgs/msg/Int64", &std_msgs_msg_dds__Int64__desc) {}
  bool accepts(std::type_info const& type) const override { return is_integral(type); }
  void fill_sample(data const& value, std_msgs_msg_dds__Int64_& s) const override {
    s.data = integral_of(value);
  }
  data decode_sample(std_msgs_msg_dds__Int64_ const& s) const override {
    // Whatever integral type was sent, the receiver gets a long.
    return data(static_cast<long>(s.data));
  }
};

class Float64Codec : public TypedCodec<std_msgs_msg_dds__Float64_> {
 public:
  Float64Codec() : TypedCodec("std_msgs/msg/Float64", &std_msgs_msg_dds__Float64__desc) {}
  bool accepts(std::type_info const& type) const override {
    return is<float>(type) || is<double>(type) || is_integral(type);
  }
  void fill_sample(data const& value, std_msgs_msg_dds__Float64_& s) const override {
    std::type_info const& type = value.get_type();
    // Integers pass through integral_of, and those beyond 2^53 in magnitude may be rounded by the
    // double. A float is widened, so it comes back as a double.
    s.data = is<float>(type) || is<double>(type) ? value.as<double>()
                                                 : static_cast<double>(integral_of(value));
  }
  data decode_sample(std_msgs_msg_dds__Float64_ const& s) const override { return data(s.data); }
};

class StringCodec : public TypedCodec<std_msgs_msg_dds__String_> {
 public:
  StringCodec() : TypedCodec("std_msgs/msg/String", &std_msgs_msg_dds__String__desc) {}
  bool accepts(std::type_info const& type) const override { return is<std::string>(type); }
  void fill_sample(data const& value, std_msgs_msg_dds__String_& s) const override {
    s.data = dup(value.cast<std::string>());
  }
  data decode_sample(std_msgs_msg_dds__String_ const& s) const override {
    // A null string pointer, as in a zeroed sample, reads as an empty text.
    return data(std::string(s.data != nullptr ? s.data : ""));
  }
};

class Float32MultiArrayCodec : public TypedCodec<std_msgs_msg_dds__Float32MultiArray_> {
 public:
  Float32MultiArrayCodec()
      : TypedCodec("std_msgs/msg/Float32MultiArray", &std_msgs_msg_dds__Float32MultiArray__desc) {}
  bool accepts(std::type_info const& type) const override {
    return is<std::vector<float>>(type) || is<Matrix<float>>(type);
  }
  void fill_sample(data const& value, std_msgs_msg_dds__Float32MultiArray_& s) const override {
    if (value.is_type<std::vector<float>>()) {
      std::vector<float> const& v = value.cast<std::vector<float>>();
      auto const n = static_cast<std::uint32_t>(v.size());
      // A flat vector is described by one dimension: 5 values give size 5 and stride 5. Decoding
      // tells it from a matrix by that count of dimensions, not by the labels.
      set_layout(s, {{"data", n, n}});
      fill_floats(s.data, v.data(), v.size());
    } else {
      Matrix<float> const& m = value.cast<Matrix<float>>();
      auto const rows = static_cast<std::uint32_t>(m.rows());
      auto const cols = static_cast<std::uint32_t>(m.cols());
      // Each stride counts the values spanned by that dimension and those inside it: a 2 x 3
      // matrix gives rows a stride of 6 and cols a stride of 3.
      set_layout(s, {{"rows", rows, rows * cols}, {"cols", cols, cols}});
      // Copies the matrix's storage as it lies, which has to be row by row to agree with the
      // layout above and with decode_sample.
      fill_floats(s.data, m.data(), static_cast<std::size_t>(m.size()));
    }
  }
  data decode_sample(std_msgs_msg_dds__Float32MultiArray_ const& s) const override {
    auto const& dims = s.layout.dim;
    std::size_t const offset = s.layout.data_offset;
    std::size_t const length = s.data._length;
    // Skips data_offset leading values, clamped to the length: offset 2 of 8 values leaves 6, and
    // an offset at or past the end leaves none, with the pointer still within the buffer.
    float const* const first = s.data._buffer + (offset < length ? offset : length);
    std::size_t const n = offset < length ? length - offset : 0;
    if (dims._length == 2) {
      std::size_t const rows = dims._buffer[0].size;
      std::size_t const cols = dims._buffer[1].size;
      if (rows * cols > n)
        throw RuntimeError("a std_msgs/msg/Float32MultiArray of " + std::to_string(rows) + " x " +
                           std::to_string(cols) + " holds only " + std::to_string(n) + " values");
      // Rows follow each other at the stride of the second dimension (its size when 0).
      std::size_t const step = dims._buffer[1].stride != 0 ? dims._buffer[1].stride : cols;
      // The last row needs only cols values, not a full stride. With 2 rows, 3 columns and stride
      // 4 the data must hold 1 * 4 + 3 = 7 values, so 6 pass the check above but fail here. A
      // stride below cols would make rows overlap. Zero rows are let through first, since rows - 1
      // would wrap.
      if (step < cols || (rows != 0 && (rows - 1) * step + cols > n))
        throw RuntimeError("a std_msgs/msg/Float32MultiArray's layout exceeds its data");
      // Copied one element at a time because padded rows are not contiguous: with stride 4, row 1
      // starts at first[4].
      Matrix<float> m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
          m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = first[r * step + c];
      return data(std::move(m));
    }
    // Any number of dimensions other than two, none included, gives the values after the offset as
    // a flat vector.
    return data(std::vector<float>(first, first + n));
  }

 private:
  struct Dim {
    char const* label;
    std::uint32_t size;
    std::uint32_t stride;
  };
  static void set_layout(std_msgs_msg_dds__Float32MultiArray_& s, std::initializer_list<Dim> dims) {
    auto& seq = s.layout.dim;
    seq._maximum = seq._length = static_cast<std::uint32_t>(dims.size());
    seq._buffer = static_cast<std_msgs_msg_dds__MultiArrayDimension_*>(
        dds_alloc(dims.size() * sizeof(std_msgs_msg_dds__MultiArrayDimension_)));
    seq._release = true;
    std::size_t i = 0;
    for (Dim const& d : dims) {
      // The label is duplicated because freeing the sample frees it, and the literals passed in
      // must not be freed.
      seq._buffer[i].label = dds_string_dup(d.label);
      seq._buffer[i].size = d.size;
      seq._buffer[i].stride = d.stride;
      ++i;
    }
    s.layout.data_offset = 0;
  }
};

#ifdef ZELK_DDS_WITH_AUDIO
class FrameCodec : public TypedCodec<zelk_msgs_msg_dds__Frame_> {
 public:
  FrameCodec() : TypedCodec("zelk_msgs/msg/Frame", &zelk_msgs_msg_dds__Frame__desc) {}
  bool accepts(std::type_info const& type) const override { return is<audio::Frame>(type); }
  void fill_sample(data const& value, zelk_msgs_msg_dds__Frame_& s) const override {
    audio::Frame const& frame = value.cast<audio::Frame>();
    s.stamp.sec = static_cast<std::int32_t>(frame.time.tv_sec);
    // Microseconds become nanoseconds, 250000 to 250000000. Decoding divides by 1000 again, which
    // drops what lies below a microsecond in stamps from other senders.
    s.stamp.nanosec = static_cast<std::uint32_t>(frame.time.tv_usec * 1000);
    s.channels = static_cast<std::uint32_t>(frame.channels());
    s.samples = static_cast<std::uint32_t>(frame.length());
    s.sample_rate = static_cast<std::uint32_t>(frame.sample_rate);
    s.sequence_number = frame.sequence;
    // The matrix is row-major with one row per channel: channel-major already.
    fill_floats(s.data, frame.samples.data(), static_cast<std::size_t>(frame.samples.size()));
  }
  data decode_sample(zelk_msgs_msg_dds__Frame_ const& s) const override {
    // One factor is widened before multiplying, so the product is not cut to 32 bits. The counts
    // must match the data exactly, as n sets both the size of the frame and the length of the
    // copy: 2 channels of 480 samples need 960 values.
    std::size_t const n = static_cast<std::size_t>(s.channels) * s.samples;
    if (n != s.data._length)
      throw RuntimeError("a zelk_msgs/msg/Frame of " + std::to_string(s.channels) + " x " +
                         std::to_string(s.samples) + " samples holds " +
                         std::to_string(s.data._length) + " values");
    audio::Frame frame(static_cast<int>(s.channels), static_cast<int>(s.samples),
                       static_cast<int>(s.sample_rate), s.sequence_number);
    if (n != 0)
      std::memcpy(frame.samples.data(), s.data._buffer, n * sizeof(float));
    frame.time.setTime(static_cast<long>(s.stamp.sec), static_cast<long>(s.stamp.nanosec / 1000));
    return data(std::move(frame));
  }
};
#endif

class SourceInfoCodec : public TypedCodec<zelk_msgs_msg_dds__SourceInfo_> {
 public:
  SourceInfoCodec()
      : TypedCodec("zelk_msgs/msg/SourceInfo", &zelk_msgs_msg_dds__SourceInfo__desc) {}
  bool accepts(std::type_info const& type) const override { return is<SourceInfo>(type); }
  // Plain field copies with nothing allocated. A field added to the message has to be copied here
  // and in decode_sample, or it is silently lost.
  void fill_sample(data const& value, zelk_msgs_msg_dds__SourceInfo_& s) const override {
    SourceInfo const& info = value.cast<SourceInfo>();
    s.source_id = info.source_id;
    s.azimuth = info.azimuth;
    s.elevation = info.elevation;
    s.tv_sec = info.tv_sec;
    s.tv_usec = info.tv_usec;
  }
  data decode_sample(zelk_msgs_msg_dds__SourceInfo_ const& s) const override {
    SourceInfo info;
    info.source_id = s.source_id;
    info.azimuth = s.azimuth;
    info.elevation = s.elevation;
    info.tv_sec = s.tv_sec;
    info.tv_usec = s.tv_usec;
    return data(info);
  }
};

class UtteranceInfoCodec : public TypedCodec<zelk_msgs_msg_dds__UtteranceInfo_> {
 public:
  UtteranceInfoCodec()
      : TypedCodec("zelk_msgs/msg/UtteranceInfo", &zelk_msgs_msg_dds__UtteranceInfo__desc) {}
  bool accepts(std::type_info const& type) const override { return is<UtteranceInfo>(type); }
  // Copies field by field as for SourceInfo, so both directions must be kept in step.
  void fill_sample(data const& value, zelk_msgs_msg_dds__UtteranceInfo_& s) const override {
    UtteranceInfo const& info = value.cast<UtteranceInfo>();
    s.client_id = info.client_id;
    s.mic_index = info.mic_index;
    s.source_id = info.source_id;
    s.sub_id = info.sub_id;
    s.azimuth = info.azimuth;
    s.elevation = info.elevation;
    s.tv_sec = info.tv_sec;
    s.tv_usec = info.tv_usec;
  }
  data decode_sample(zelk_msgs_msg_dds__UtteranceInfo_ const& s) const override {
    UtteranceInfo info;
    info.client_id = s.client_id;
    info.mic_index = s.mic_index;
    info.source_id = s.source_id;
    info.sub_id = s.sub_id;
    info.azimuth = s.azimuth;
    info.elevation = s.elevation;
    info.tv_sec = s.tv_sec;
    info.tv_usec = s.tv_usec;
    return data(info);
  }
};

// Every codec, in the order of the table of codec.h. Built on first use and never destroyed:
// nodes may use them from static destructors.
std::vector<Codec const*> const& codecs() {
  // Initialization of a local static runs once even when threads race to the first call. Without
  // audio support the Frame codec is absent, and looking up its name fails like that of an unknown
  // type.
  static std::vector<Codec const*> const* const all =
      new std::vector<Codec const*>{new BoolCodec,
                                    new Int64Codec,
                                    new Float64Codec,
                                    new StringCodec,
                                    new Float32MultiArrayCodec,
#ifdef ZELK_DDS_WITH_AUDIO
                                    new FrameCodec,
#endif
                                    new SourceInfoCodec,
                                    new UtteranceInfoCodec};
  return *all;
}

}  // namespace

// Matches the full ROS name exactly. The reference stays valid for the life of the process, since
// the codecs are never deleted.
Codec const& codec_for(std::string const& ros_type) {
  std::string known;
  for (Codec const* codec : codecs()) {
    if (codec->ros_type() == ros_type)
      return *codec;
    // Gathers the names passed over, as in "std_msgs/msg/Bool, std_msgs/msg/Int64", so the list is
    // complete by the time the loop ends without a match.
    known += (known.empty() ? "" : ", ") + codec->ros_type();
  }
  throw RuntimeError("no codec for ROS type '" + ros_type + "' (known: " + known + ")");
}

// The names that codec_for accepts in this build, in table order.
std::vector<std::string> codec_types() {
  std::vector<std::string> names;
  for (Codec const* codec : codecs())
    names.push_back(codec->ros_type());
  return names;
}

}  // namespace dds
}  // namespace zelk
