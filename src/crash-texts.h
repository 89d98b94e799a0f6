// The crash report's texts, made before a run (private to the library).
#pragma once

namespace zelk {

class Network;

namespace detail {

// Makes the crash report's text for every node of `network` (its path, its kind and the kind's
// origin) and hands each dispatcher the texts of its nodes; nothing while the report is not
// installed. Called on the host thread before the dispatcher threads start.
void prepare_crash_texts(Network const& network);

}  // namespace detail
}  // namespace zelk
