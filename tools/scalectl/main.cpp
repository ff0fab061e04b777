// scalectl: a command-line host for scale driver modules.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "failure.h"
#include "interrupt.h"
#include "kxexc.h"
#include "kxos.h"
#include "kxtext.h"
#include "options.h"
#include "output.h"
#include "platform.h"
#include "session.h"

int main(int argc, char** argv) {
    using namespace scalectl;
    kxEnsureStandardDescriptors();
    int code = kExitDone;
    std::optional<CommandLine> cl = parseCommandLine(argc, argv, code);
    if (!cl) return code;

    installInterruptHandler();
    // A write to a closed pipe fails with EPIPE and ends the program with a message, as a full
    // disk does, instead of killing it silently half-way through a line.
    ignoreBrokenPipes();
    Output out(std::cout, cl->global.json, stdoutIsTerminal());
    std::string failure;
    try {
        code = runCommand(*cl, out);
        out.flush();
    } catch (const Failure& f) {
        failure = f.what();
        code = f.code();
    } catch (const KXException& e) {
        failure = e.what();
        code = kExitFailed;
    } catch (const std::exception& e) {
        failure = std::string("unexpected failure: ") + e.what();
        code = kExitFailed;
    }
    if (!failure.empty()) {
        std::cout.flush();
        std::cerr << "scalectl: " << kxEscapeControls(failure) << "\n";
    }
    return code;
}
