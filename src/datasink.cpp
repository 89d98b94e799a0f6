// `DataSink`: the consuming end of a connection, and `FunctionalDataSink`.
#include <zelk/datasink.h>

#include <sstream>

#include <zelk/datasource.h>
#include <zelk/error.h>

namespace zelk {

// Assigned in the body because the two fields belong to a base that a proxy's source part shares;
// a constructor can initialise only its own members in its list.
DataSink::DataSink(BaseNode* node, std::string const& name) {
  node_ = node;
  name_ = name;
}

DataSink::~DataSink() = default;

// A sink has at most one source. The test comes before the assignment, so a refused call leaves
// the existing connection as it was.
void DataSink::connect_from(DataSource* source) {
  if (source_ != nullptr) {
    std::ostringstream message;
    message << "DataSink " << name_ << " is already connected from DataSource " << source_->name()
            << ".";
    throw RuntimeError(message.str());
  }
  source_ = source;
}

bool DataSink::is_running() const {
  return running_;
}

void DataSink::set_running(bool running) {
  running_ = running;
}

FunctionalDataSink::FunctionalDataSink(std::function<void(data const&)>&& callback)
    : DataSink(nullptr, std::string()), callback_(std::move(callback)) {}

FunctionalDataSink::~FunctionalDataSink() = default;

void FunctionalDataSink::clear() {}

void FunctionalDataSink::set_look_window(long, long) {}

std::pair<long, long> FunctionalDataSink::get_look_window() const {
  return {0, 0};
}

void FunctionalDataSink::set_delay(std::size_t) {}

bool FunctionalDataSink::is_sink_ready() const {
  return true;
}

// `close` does nothing, so a push after it still reaches the callback.
bool FunctionalDataSink::is_sink_closed() const {
  return false;
}

// The callback runs on the pushing thread before `push` returns, and what it throws reaches the
// producer.
void FunctionalDataSink::push(data const& value) {
  callback_(value);
}

void FunctionalDataSink::close() {}

void FunctionalDataSink::request_quit() {}

void FunctionalDataSink::notify_receive_data() {}

void operator<<(DataSink& sink, DataSource& source) {
  // Kept outside the `try`: if the source already has this sink, it throws here, and the handler's
  // `disconnect_to` would remove the earlier, valid connection.
  source.connect_to(&sink);
  try {
    sink.connect_from(&source);
  } catch (...) {
    // The sink refused (it already has a source): a half-made connection would still deliver
    // values, so the source forgets the sink again.
    source.disconnect_to(&sink);
    throw;
  }
}

}  // namespace zelk
