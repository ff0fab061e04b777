// The docs are named where the installed tree has them, beside the program's bin folder wherever
// the tree was installed or moved to; else under the prefix given at configuration.
#include "help_footer.h"

#include <filesystem>

#include "kxmodule.h"

#ifndef SCALECTL_DOC_DIR
#define SCALECTL_DOC_DIR "/usr/local/share/doc/xbpi_driver"
#endif
#ifndef SCALECTL_DOC_DIR_FROM_BIN
#define SCALECTL_DOC_DIR_FROM_BIN "../share/doc/xbpi_driver"
#endif

namespace scalectl {

std::string helpFooter() {
    std::string tried;
    const std::string found = kxFindModule({"@/" SCALECTL_DOC_DIR_FROM_BIN "/scalectl.md"}, tried);
    const std::string docs =
        found.empty() ? SCALECTL_DOC_DIR "/scalectl.md" : std::filesystem::path(found).lexically_normal().string();
    return "\nExamples:\n"
           "  scalectl demo                                   a tour on the simulated scale\n"
           "  scalectl --device /dev/ttyUSB0 weigh --stable   one stable weight\n"
           "  scalectl --device /dev/ttyUSB0 --json monitor   live weights as JSON lines\n"
           "  scalectl decode --file wire.trace               readable telegrams of a trace\n"
           "\nEvery command, the JSON fields and troubleshooting: man scalectl, and\n"
           "  " + docs;
}

}  // namespace scalectl
