// The umbrella header: every public class of zelk.
#pragma once

#include <zelk/basenode.h>
#include <zelk/connection-end.h>
#include <zelk/crash-report.h>
#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/dataproxy.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/export.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/input.h>
#include <zelk/logger.h>
#include <zelk/metrics.h>
#include <zelk/network.h>
#include <zelk/node-counters.h>
#include <zelk/node.h>
#include <zelk/nodedef.h>
#include <zelk/object.h>
#include <zelk/output-file.h>
#include <zelk/parameters.h>
#include <zelk/parker.h>
#include <zelk/queueing-dataproxy.h>
#include <zelk/registry.h>
#include <zelk/scheduler.h>
#include <zelk/source.h>
#include <zelk/stop-signals.h>
#include <zelk/tensor.h>
#include <zelk/terminal.h>
#include <zelk/tf.h>
#include <zelk/thread-annotations.h>
#include <zelk/threads.h>
#include <zelk/timepoint.h>

#include <zelk/node/AND.h>
#include <zelk/node/CollectData.h>
#include <zelk/node/Constant.h>
#include <zelk/node/Delay.h>
#include <zelk/node/Equal.h>
#include <zelk/node/Greater.h>
#include <zelk/node/GreaterEqual.h>
#include <zelk/node/IF.h>
#include <zelk/node/InputStream.h>
#include <zelk/node/IterCount.h>
#include <zelk/node/Iterate.h>
#include <zelk/node/NOP.h>
#include <zelk/node/NOT.h>
#include <zelk/node/OR.h>
#include <zelk/node/Print.h>
#include <zelk/node/PublishData.h>
#include <zelk/node/Sleep.h>
#include <zelk/node/Smaller.h>
#include <zelk/node/SmallerEqual.h>
#include <zelk/node/SubscribeData.h>

namespace zelk {
// The library's version, "MAJOR.MINOR.PATCH".
ZELK_API char const* version();
}  // namespace zelk
