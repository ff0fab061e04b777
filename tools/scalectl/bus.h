// Several scales on one line: `scan` and the `monitor` of several scale numbers. One driver per
// scale number, all on the one device; the host's shared line makes them take turns.
#ifndef SCALECTL_BUS_H
#define SCALECTL_BUS_H

#include "options.h"
#include "output.h"

namespace scalectl {

// Probes the scale numbers of `scan --range` and lists those that answer, with their serial
// numbers. Exit 1 when none answers.
int scanCommand(const CommandLine& cl, Output& out);
// monitor with several --scale numbers: one line per sample, with the scale number; --count
// counts rounds (one sample of every scale).
int busMonitorCommand(const CommandLine& cl, Output& out);

}  // namespace scalectl

#endif
