// The man page, the completion and the usage line made from CLI11 definitions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cli_docs.h"

namespace {

// Holds the parts of a man page that cannot be read from the CLI11 definitions. The section goes
// in with a mixed-case title and indented lines; the page test expects it back as .SH EXIT STATUS
// with the leading blanks gone and the two lines kept apart between .nf and .fi.
clidocs::ManPage page() {
    clidocs::ManPage p;
    p.name = "tool";
    p.summary = "a tool";
    p.version = "1.0";
    p.sections = {{"Exit status", "  0  done\n  1  failed"}};
    return p;
}

// A program of the shape of the real ones: global options, commands, a nested command.
struct Tool {
    CLI::App app{"tool - does things", "tool"};
    // CLI11 keeps references to these variables and writes parsed values into them, so they have
    // to live as long as app does. That is why they are members and not locals of the constructor.
    std::string format, file, device, range;
    std::vector<std::string> preset;
    Tool() {
        // Has to come before the add_subcommand calls: a CLI11 subcommand takes over its parent's
        // formatter when it is created, and the usage test reads the help of tare, not of the top
        // command.
        app.formatter(std::make_shared<clidocs::Formatter>());
        clidocs::deviceValue(app.add_option("--device", device, "the device")->type_name("PATH"));
        auto* show = app.add_subcommand("show", "show something");
        // The member list feeds two outputs: "Values: text, json." in the page and 'words:text
        // json' in the completion table.
        show->add_option("--format", format, "how")->check(CLI::IsMember({"text", "json"}));
        show->add_option("--file", file, "from where")->check(CLI::ExistingFile);
        auto* tare = app.add_subcommand("tare", "tare");
        // One or two words are accepted, so CLI11 treats this as a multi-value positional. The
        // usage test requires the type name in its place, without a repeat count such as (1x).
        tare->add_option("preset", preset, "a preset")->type_name("VALUE UNIT")->expected(1, 2);
        auto* records = app.add_subcommand("records", "the records");
        auto* list = records->add_subcommand("list", "list them");
        clidocs::exampleValues(list->add_option("--range", range, "which")->type_name("FROM-TO"), {"1-10"});
    }
};

TEST(CliDocs, ManPageHasEveryCommandAndOption) {
    Tool t;
    const std::string man = clidocs::manPage(t.app, page());
    // The fragments are roff source: a hyphen is written \-, \fB starts bold, \fI italic and \fR
    // returns to roman. Each backslash is doubled once more for the C++ literal.
    for (const char* part : {".TH TOOL 1", ".SH NAME\ntool \\- a tool", ".SH OPTIONS", "\\fB\\-\\-device\\fR \\fIPATH\\fR\nthe device",
                             ".SS \"show [OPTIONS]\"", "\\fB\\-\\-format\\fR \\fITEXT\\fR\nhow", "Values: text, json.",
                             ".SS \"tare [VALUE UNIT]\"", ".SS \"records list [OPTIONS]\"", "\\fB\\-\\-range\\fR",
                             ".SH EXIT STATUS", ".nf\n0  done\n1  failed\n.fi"})
        EXPECT_NE(man.find(part), std::string::npos) << part << "\n" << man;
    // A command's --help is not repeated under every command.
    EXPECT_EQ(man.find("\\-\\-help", man.find(".SH COMMANDS")), std::string::npos) << man;
}

TEST(CliDocs, AnOptionWithoutItsDescriptionHasNoEntryAndIsRefused) {
    Tool t;
    std::string x;
    // Added two levels down so that the message has to name the whole command path, 'records
    // list', and not just the last word.
    t.app.get_subcommand("records")->get_subcommand("list")->add_option("--limit", x);
    try {
        clidocs::manPage(t.app, page());
        FAIL() << "a page without an entry for --limit was made";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("--limit of 'records list' has no description"), std::string::npos)
            << e.what();
    }
    // A fresh Tool is needed, because t still holds the undescribed --limit and would throw for
    // that reason whatever mute does.
    Tool u;
    u.app.add_subcommand("mute", "");
    EXPECT_THROW(clidocs::manPage(u.app, page()), std::logic_error);
}

TEST(CliDocs, CompletionTablesComeFromTheDefinitions) {
    Tool t;
    const std::string bash = clidocs::bashCompletion(t.app);
    // A key is '@', the command path, and for an option '|' with its name. The path is empty for
    // global options, hence '@|--device', and '@records list|--range' for a nested command.
    for (const char* part : {"_tool_value['@|--device']='device'", "_tool_value['@show|--format']='words:text json'",
                             "_tool_value['@show|--file']='file'", "_tool_value['@records list|--range']='words:1-10'",
                             "_tool_subs['@']='show tare records'", "_tool_subs['@records']='list'",
                             "complete -F _tool tool"})
        EXPECT_NE(bash.find(part), std::string::npos) << part << "\n" << bash;
}

TEST(CliDocs, UsageShowsAPositionalOfTwoWordsByItsTypeName) {
    Tool t;
    const std::string help = t.app.get_subcommand("tare")->help();
    EXPECT_NE(help.find("Usage: tare [OPTIONS] [VALUE UNIT]"), std::string::npos) << help;
    EXPECT_EQ(help.find("(1x)"), std::string::npos) << help;
}

// The hidden options print their text before the command line's requirements are checked.
TEST(CliDocs, DocOptionsPrintAndEndTheParse) {
    Tool t;
    std::string needed;
    // This option is never given on the command lines below. If requirements were checked first,
    // parse would throw a different CLI11 error than Success and the test would fail.
    t.app.add_option("--needed", needed, "needed")->required();
    clidocs::addDocOptions(t.app, page);
    for (const char* option : {"--man-page", "--bash-completion"}) {
        testing::internal::CaptureStdout();
        const char* argv[] = {"tool", option};
        try {
            t.app.parse(2, const_cast<char**>(argv));
            ADD_FAILURE() << option << " did not end the parse";
        } catch (const CLI::Success&) {
        }
        const std::string out = testing::internal::GetCapturedStdout();
        // The std::string makes this a comparison of text; two char pointers would be compared by
        // address.
        EXPECT_NE(out.find(option == std::string("--man-page") ? ".TH TOOL" : "complete -F _tool"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("man\\-page"), std::string::npos) << "the hidden options have no entry";
    }
}

}  // namespace
