// Windows numbers no handles after the standard ones: a port or a file opened while standard
// output is missing never takes its place, and output to a missing standard handle goes nowhere.
// So there is nothing to fill in.
#include "kxos.h"
#include "kxstdfds.h"

void kxEnsureStandardDescriptors() {}
