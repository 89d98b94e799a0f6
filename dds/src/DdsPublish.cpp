// `dds::DdsPublish`.
#include <zelk/dds/DdsPublish.h>

#include <utility>

#include <zelk/dataproxy-map.h>
#include <zelk/datasource.h>
#include <zelk/error.h>
#include <zelk/terminal.h>

#include "endpoint.h"

namespace zelk {
namespace dds {

struct DdsPublish::Live {
  std::string label;
  detail::EndpointSettings settings;
  detail::Endpoint endpoint;
  detail::Entity writer;
  Sample sample;

  Live(std::string label_, detail::EndpointSettings settings_)
      : label(std::move(label_)),
        settings(std::move(settings_)),
        endpoint(settings, label),
        sample(*settings.codec) {
    dds_entity_t const handle = dds_create_writer(endpoint.participant->handle(),
                                                  endpoint.topic.get(), endpoint.qos, nullptr);
    if (handle < 0)
      detail::fail_dds(label + ": cannot write topic '" + settings.topic + "'", handle);
    writer.reset(handle);
  }
  ~Live() {
    // The writer goes before its topic.
    writer.reset();
  }
};

DdsPublish::DdsPublish() : NodeDef("DdsPublish") {
  *this << Terminal::in("INPUT", "the values to write");
  detail::declare_endpoint_settings(*this);
}

DdsPublish::~DdsPublish() = default;

bool DdsPublish::operator()(std::size_t, DataSourceMap& in, DataSinkMap&) {
  DataSource& input = in["INPUT"];
  if (!live_) {
    std::string label = detail::node_label(name(), input);
    detail::EndpointSettings settings = detail::read_endpoint_settings(in, label);
    live_ = std::make_unique<Live>(std::move(label), std::move(settings));
  }
  Live& live = *live_;
  data const value = input.last();
  live.sample.clear();
  try {
    live.settings.codec->encode(value, live.sample.get(), live.settings.topic);
  } catch (RuntimeError const& e) {
    throw RuntimeError(live.label + ": " + e.what());
  }
  dds_return_t const rc = dds_write(live.writer.get(), live.sample.get());
  if (rc == DDS_RETCODE_TIMEOUT)
    throw RuntimeError(live.label + ": no room on topic '" + live.settings.topic +
                       "' within MAX_BLOCKING (" + std::to_string(live.settings.max_blocking) +
                       " s): the readers do not keep up");
  if (rc < 0)
    detail::fail_dds(live.label + ": cannot write on topic '" + live.settings.topic + "'", rc);
  return true;
}

void DdsPublish::reset() {
  live_.reset();
}

void DdsPublish::run_ended() {
  live_.reset();
}

}  // namespace dds
}  // namespace zelk
