// `dds::DdsPublish`.
#include <zelk/dds/DdsPublish.h>

#include <cstdint>
#include <string>
#include <utility>

#include <zelk/dataproxy-map.h>
#include <zelk/datasource.h>
#include <zelk/error.h>
#include <zelk/terminal.h>

#include "endpoint.h"

namespace zelk {
namespace dds {

// Turns each firing's INPUT value into one DDS sample and writes it. The first firing reads the
// settings and builds `Live`, which owns the writer and a single reusable sample; later firings go
// straight to encoding and writing, so a setting changed during a run has no effect until `reset`
// or `run_ended` has dropped `Live`.
struct DdsPublish::Live {
  detail::EndpointSettings settings;
  detail::Endpoint endpoint;
  detail::Entity writer;
  Sample sample;

  // `endpoint` and `sample` are built from the member `settings`, so it must stay declared before
  // them. A throw in this body skips `~Live`, but members are destroyed in reverse order, so
  // `writer` still goes before `endpoint`.
  Live(detail::EndpointSettings settings_, std::int64_t wait_readers, double wait_seconds)
      : settings(std::move(settings_)), endpoint(settings), sample(*settings.codec) {
    dds_entity_t const handle = dds_create_writer(endpoint.participant->handle(),
                                                  endpoint.topic.get(), endpoint.qos, nullptr);
    if (handle < 0)
      detail::fail_dds("cannot write topic '" + settings.topic + "'", handle);
    writer.reset(handle);
    if (wait_readers > 0)
      wait_for_readers(wait_readers, wait_seconds);
  }
  // Waits on a waitset of the writer's status condition until `readers` readers match it, for
  // up to `seconds`; fails the run when they do not.
  void wait_for_readers(std::int64_t readers, double seconds) {
    std::string const what =
        "waiting for " + std::to_string(readers) + " reader(s) of topic '" + settings.topic + "'";
    dds_return_t rc = dds_set_status_mask(writer.get(), DDS_PUBLICATION_MATCHED_STATUS);
    if (rc < 0)
      detail::fail_dds(what, rc);
    detail::Entity waitset;
    dds_entity_t const ws = dds_create_waitset(endpoint.participant->handle());
    if (ws < 0)
      detail::fail_dds(what, ws);
    waitset.reset(ws);
    rc = dds_waitset_attach(ws, writer.get(), writer.get());
    if (rc < 0)
      detail::fail_dds(what, rc);
    // An absolute deadline, so wake-ups do not extend the wait: with 10 seconds and a first reader
    // matching after 4, the second has 6 left.
    dds_time_t const deadline = dds_time() + static_cast<dds_duration_t>(seconds * 1e9);
    for (;;) {
      // Read before the first wait, so readers that matched already count. Reading also resets the
      // status, which lets the next wait block until the matching changes again.
      dds_publication_matched_status_t status;
      rc = dds_get_publication_matched_status(writer.get(), &status);
      if (rc < 0)
        detail::fail_dds(what, rc);
      if (status.current_count >= readers)
        return;
      rc = dds_waitset_wait_until(ws, nullptr, 0, deadline);
      if (rc < 0)
        detail::fail_dds(what, rc);
      if (rc == 0 && dds_time() >= deadline)
        throw RuntimeError(what + ": " + std::to_string(status.current_count) +
                           " came within WAIT_SECONDS (" + std::to_string(seconds) + " s)");
    }
  }
  ~Live() {
    // The writer goes before its topic.
    writer.reset();
  }
};

DdsPublish::DdsPublish() : NodeDef("DdsPublish") {
  *this << Terminal::in("INPUT", "the values to write");
  detail::declare_endpoint_settings(*this);
  *this << Terminal::in("WAIT_READERS", "readers to wait for before the first write").def(data(0))
        << Terminal::in("WAIT_SECONDS", "seconds to wait for them").def(data(10.0));
}

DdsPublish::~DdsPublish() = default;

bool DdsPublish::operator()(std::size_t, DataSourceMap& in, DataSinkMap&) {
  DataSource& input = in["INPUT"];
  if (!live_) {
    detail::EndpointSettings settings = detail::read_endpoint_settings(in);
    std::int64_t const readers =
        detail::integer_setting(in["WAIT_READERS"].last(), "WAIT_READERS", 0, 1 << 20);
    double const seconds = detail::seconds_setting(in["WAIT_SECONDS"].last(), "WAIT_SECONDS");
    // If the construction throws, `live_` stays empty and no half-made writer is kept.
    live_ = std::make_unique<Live>(std::move(settings), readers, seconds);
  }
  Live& live = *live_;
  data const value = input.last();
  // `encode` needs a zeroed sample; clearing here also frees what the previous value left, even
  // when its write threw.
  live.sample.clear();
  live.settings.codec->encode(value, live.sample.get(), live.settings.topic);
  dds_return_t const rc = dds_write(live.writer.get(), live.sample.get());
  // Tested before the general check because this code is negative too.
  if (rc == DDS_RETCODE_TIMEOUT)
    throw RuntimeError("no room on topic '" + live.settings.topic + "' within MAX_BLOCKING (" +
                       std::to_string(live.settings.max_blocking) +
                       " s): the readers do not keep up");
  if (rc < 0)
    detail::fail_dds("cannot write on topic '" + live.settings.topic + "'", rc);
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
