// The live monitor of one scale or of several on one line: a sample every interval, a fresh
// weight or, the moment the driver has dropped the weight, why there is none; it goes on until
// --count or Ctrl-C, or with --exit-on-loss ends once no fresh weight has come for that long.
#ifndef SCALECTL_MONITOR_H
#define SCALECTL_MONITOR_H

#include <string>
#include <vector>

#include "kxscale.h"
#include "options.h"
#include "output.h"

namespace scalectl {

struct MonitoredScale {
    KXScaleDriver* driver = nullptr;
    int scale = 0;  // shown in front of each sample; 0: a lone scale, not shown
    int port = 0;   // the driver's port number, as the shared line counts its exchanges
};

// `device`: the line's text as the ports were given it. `staleSeconds`: a weight that stays in the
// status without a fresh one for this long counts as lost too.
void monitorScales(const std::vector<MonitoredScale>& scales, const std::string& device, const CommandOptions& o,
                   double staleSeconds, Output& out);

}  // namespace scalectl

#endif
