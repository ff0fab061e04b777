#include "help_footer.h"

#ifndef SCALECTL_DOC_DIR
#define SCALECTL_DOC_DIR "/usr/local/share/doc/xbpi_driver"
#endif

namespace scalectl {

std::string helpFooter() {
    return "\nExamples:\n"
           "  scalectl demo                                   a tour on the simulated scale\n"
           "  scalectl --device /dev/ttyUSB0 weigh --stable   one stable weight\n"
           "  scalectl --device /dev/ttyUSB0 --json monitor   live weights as JSON lines\n"
           "  scalectl decode --file wire.trace               readable telegrams of a trace\n"
           "\nEvery command, the JSON fields and troubleshooting: man scalectl, and\n"
           "  " SCALECTL_DOC_DIR "/scalectl.md";
}

}  // namespace scalectl
