// scalectl: a command-line host for scale driver modules.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "failure.h"
#include "interrupt.h"
#include "kxexc.h"
#include "kxos.h"
#include "kxstdfds.h"
#include "kxtext.h"
#include "options.h"
#include "output.h"
#include "platform.h"
#include "records_commands.h"
#include "session.h"

namespace {

std::string moduleOption;  // --module as given, for --version

// The version, and the software identification of this program and of the module it would load.
std::string versionWithIdentification() {
    std::string module;
    try {
        module = scalectl::resolveModulePath(moduleOption);
    } catch (const scalectl::Failure&) {
    }
    std::string text = scalectl::versionText(module);
    if (!text.empty() && text.back() == '\n') text.pop_back();  // the option parser ends the line
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace scalectl;
    kxEnsureStandardDescriptors();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--module" && i + 1 < argc) moduleOption = argv[i + 1];
        if (arg.rfind("--module=", 0) == 0) moduleOption = arg.substr(9);
    }
    setVersionText(&versionWithIdentification);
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
