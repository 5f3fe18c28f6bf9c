// The `broker` command: the broker alone, on the main thread.
#include "app/commands.h"
#include "desktop/broker.h"

namespace norv::broker {

void serve_cmd(config::Config config) { serve(std::move(config)); }

}  // namespace norv::broker
