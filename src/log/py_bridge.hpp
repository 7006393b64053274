// SPDX-License-Identifier: MIT
// The bridge that forwards the logging facade's records to Python's logging.
#pragma once

namespace tovrin::py {

// Imports `logging`, installs the bridge as the facade's one sink and sets the facade's maximum
// level to debug. Throws Panic when `logging` cannot be imported or a sink is installed already.
void install_log_bridge();

}  // namespace tovrin::py
