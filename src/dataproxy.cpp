// `DataProxy`: the common base of the proxies that sit at node inputs, outputs and network
// boundaries; both ends of a connection at once.
#include <zelk/dataproxy.h>

namespace zelk {

DataProxy::DataProxy(BaseNode* node, std::string const& name)
    : DataSink(node, name), DataSource(node, name) {}

DataProxy::~DataProxy() = default;

bool DataProxy::is_running() const {
  return running_;
}

void DataProxy::set_running(bool running) {
  running_ = running;
}

}  // namespace zelk
