// scalectl: a command-line host for scale driver modules.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "failure.h"
#include "interrupt.h"
#include "kxexc.h"
#include "options.h"
#include "output.h"
#include "session.h"

int main(int argc, char** argv) {
    using namespace scalectl;
    int code = kExitDone;
    std::optional<CommandLine> cl = parseCommandLine(argc, argv, code);
    if (!cl) return code;

    installInterruptHandler();
    Output out(std::cout, cl->global.json, ::isatty(STDOUT_FILENO) != 0);
    try {
        code = runCommand(*cl, out);
    } catch (const Failure& f) {
        std::cout.flush();
        std::cerr << "scalectl: " << f.what() << "\n";
        code = f.code();
    } catch (const KXException& e) {
        std::cout.flush();
        std::cerr << "scalectl: " << e.what() << "\n";
        code = kExitFailed;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "scalectl: unexpected failure: " << e.what() << "\n";
        code = kExitFailed;
    }
    if (Session::abandonedDriver()) {
        // A driver thread may still run module code: end without the static destructors.
        std::cerr << "scalectl: the driver's thread did not stop; ending without unloading the module\n";
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(code);
    }
    return code;
}
