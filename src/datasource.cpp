// `DataSource`: the producing end of a connection.
#include <zelk/datasource.h>

#include <algorithm>
#include <sstream>

#include <zelk/datasink.h>
#include <zelk/error.h>

namespace zelk {

DataSource::DataSource(BaseNode* node, std::string const& name) {
  // Inside a proxy the sink part has filled the shared end already, with the same values.
  node_ = node;
  name_ = name;
}

DataSource::~DataSource() = default;

bool DataSource::is_running() const {
  return running_;
}

void DataSource::set_running(bool running) {
  running_ = running;
}

void DataSource::connect_to(DataSink* sink) {
  if (std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end()) {
    std::ostringstream message;
    message << "DataSource " << name_ << " is already connected to DataSink " << sink->name()
            << ".";
    throw RuntimeError(message.str());
  }
  sinks_.push_back(sink);
}

void DataSource::disconnect_to(DataSink* sink) {
  auto it = std::find(sinks_.begin(), sinks_.end(), sink);
  if (it != sinks_.end())
    sinks_.erase(it);
}

}  // namespace zelk
