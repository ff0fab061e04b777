// How scalectl ends: exit codes, the failures that carry them, and the text of the scale's
// refusals.
#ifndef SCALECTL_FAILURE_H
#define SCALECTL_FAILURE_H

#include <stdexcept>
#include <string>

namespace scalectl {

enum ExitCode {
    kExitDone = 0,
    kExitFailed = 1,        // the scale, the line, the module or the run failed
    kExitUsage = 2,         // the command line is wrong
    kExitInterrupted = 130  // Ctrl-C before a result (the shell's convention for SIGINT)
};

// Ends the command: main prints what() as one line on standard error and exits with code().
class Failure : public std::runtime_error {
public:
    Failure(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

inline Failure usageError(const std::string& what) { return Failure(kExitUsage, what); }
inline Failure runFailure(const std::string& what) { return Failure(kExitFailed, what); }

// The text of an error code with which the scale refused a command, e.g. "value underflow/overflow".
std::string scaleErrorText(int code);

}  // namespace scalectl

#endif
