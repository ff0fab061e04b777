// Windows has no man pages and no fixed install folder: the docs are named where they lie in the
// installed tree, relative to the program (bin\scalectl.exe beside share\doc\...).
#include "help_footer.h"

#include <filesystem>

#include "system_text_win32.h"

#ifndef SCALECTL_DOC_DIR_FROM_BIN
#define SCALECTL_DOC_DIR_FROM_BIN "../share/doc/xbpi_driver"
#endif

namespace scalectl {

std::string helpFooter() {
    const std::filesystem::path program = std::filesystem::u8path(kxwin32::modulePath(nullptr));
    const std::filesystem::path docs =
        (program.parent_path() / std::filesystem::u8path(SCALECTL_DOC_DIR_FROM_BIN) / "scalectl.md")
            .lexically_normal()
            .make_preferred();
    return "\nExamples:\n"
           "  scalectl ports                           the COM ports and their USB adapters\n"
           "  scalectl --device COM3 weigh --stable    one stable weight\n"
           "  scalectl --device COM3 --json monitor    live weights as JSON lines\n"
           "  scalectl decode --file wire.trace        readable telegrams of a trace\n"
           "\nEvery command, the JSON fields and troubleshooting:\n"
           "  " +
           docs.u8string();
}

}  // namespace scalectl
