// What scalectl's man page says beyond its option definitions: the description, the JSON fields,
// the exit codes, the files and the environment.
#ifndef SCALECTL_MAN_PAGE_H
#define SCALECTL_MAN_PAGE_H

#include "cli_docs.h"

namespace scalectl {

clidocs::ManPage manPage();

}  // namespace scalectl

#endif
