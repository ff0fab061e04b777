// The commands: each makes its request through the driver interface and waits for the result
// through the host's query, as a host framework would.
#ifndef SCALECTL_COMMANDS_H
#define SCALECTL_COMMANDS_H

#include "kxscale.h"
#include "options.h"
#include "output.h"

namespace scalectl {

// Runs the command of `cl`; returns the exit code, or throws Failure.
int runCommand(const CommandLine& cl, Output& out);

// The driver's latest weight with the tare in force and the error state.
Reading readingOf(KXScaleDriver& driver, const KXWeighSample& sample);

}  // namespace scalectl

#endif
