// The end of `scalectl --help`: examples with this system's device names, and where the
// installed docs are (help_footer_posix.cpp, help_footer_win32.cpp).
#ifndef SCALECTL_HELP_FOOTER_H
#define SCALECTL_HELP_FOOTER_H

#include <string>

namespace scalectl {

std::string helpFooter();

}  // namespace scalectl

#endif
