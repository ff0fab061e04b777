// Documentation made from a program's own CLI11 definitions: the usage line of --help, the man
// page and the bash completion. Whatever the program accepts is what they describe, so an option
// or a subcommand added to the definitions is in all three without a second list to keep.
//
// Each program adds two hidden options (addDocOptions): `--man-page` prints the page in roff,
// `--bash-completion` the completion script; the build writes both and installs them.
//
// Values that completion offers come from the definitions too: the members of a CLI::IsMember
// check, files for a CLI::ExistingFile check; where the check says nothing (a free text that names
// a file, a device, a range) the program says what the value is with the hint functions.
#ifndef XBPI_CLI_DOCS_H
#define XBPI_CLI_DOCS_H

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace clidocs {

// --help's formatter: a positional of several words shows its type name in the usage line
// ("[VALUE UNIT]"), not CLI11's "[preset(1x)]".
class Formatter : public CLI::Formatter {
public:
    std::string make_option_usage(const CLI::Option* opt) const override;
};

// One section of the man page beyond NAME, SYNOPSIS, DESCRIPTION, the options and the commands.
// `text`: paragraphs separated by blank lines; a paragraph whose lines begin with two blanks is
// shown as it stands (an example, a table).
struct Section {
    std::string title;
    std::string text;
};

struct ManPage {
    std::string name;      // "scalectl"
    int section = 1;
    std::string summary;   // one line for NAME
    std::string synopsis;  // e.g. "[OPTIONS] COMMAND [COMMAND OPTIONS]"
    std::string version;   // for the page's footer
    std::string description;          // the DESCRIPTION section; the app's own when empty
    std::vector<Section> sections;    // after the options and commands, in this order
};

// What a value is, where the definition does not say.
enum class ValueKind { Any, File, Directory, Device, Choices };

// The value of `opt` is a file (offered paths), a device (paths and the serial devices of this
// machine, and the network line forms), or one of `examples` (offered, not enforced).
CLI::Option* fileValue(CLI::Option* opt);
CLI::Option* deviceValue(CLI::Option* opt);
CLI::Option* exampleValues(CLI::Option* opt, std::vector<std::string> examples);

// The page in roff (man(7)). Throws std::logic_error naming an option or a command that has no
// description: it would have no entry.
std::string manPage(const CLI::App& app, const ManPage& page);
// A bash completion script for `app` (complete -F).
std::string bashCompletion(const CLI::App& app);

// Adds the hidden --man-page and --bash-completion to `app`: each prints its text and ends the
// parse with CLI::Success (exit code 0), before any requirement of the command line is checked.
void addDocOptions(CLI::App& app, std::function<ManPage()> page);

}  // namespace clidocs

#endif
