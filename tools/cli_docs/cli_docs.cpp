/*
 * Turns the options and subcommands defined on a CLI11 app into a roff man page and a bash
 * completion script, so that both follow the definitions the parser itself uses. What a value is
 * can be attached to an option as a specially named check; valueHint reads it back or falls back
 * on the option's type name, and both outputs draw on the result. The man page comes from a
 * depth-first walk of the visible commands, and a missing description there is an error. The
 * completion is a set of associative arrays keyed by command path, followed by a fixed script that
 * looks words up in them. Nothing is cached, so hints and descriptions must be in place before
 * either text is made.
 */
#include "cli_docs.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace clidocs {

namespace {

// What is known about an option's value. With Choices the words are the permitted values; with Any
// they are examples that completion offers.
struct Hint {
    ValueKind kind = ValueKind::Any;
    std::vector<std::string> words;
};

// A hint travels with its option, as a check that accepts everything and whose name says what
// the value is ("clidocs:file", "clidocs:words:1-47 1-10"); it has no description, so --help and
// the type name do not show it.
const std::string kHintPrefix = "clidocs:";

// The check returns an empty string, which CLI11 takes as success, so attaching a hint never makes
// a value invalid.
CLI::Option* hint(CLI::Option* opt, const std::string& spec) {
    return opt->check(CLI::Validator([](std::string&) { return std::string(); }, "", kHintPrefix + spec));
}

// Walks the option's checks by index until one carries the prefix; CLI11 throws OptionNotFound for
// an index past the last one, and that is how the search ends without a hint. The first hint found
// wins, and h is left untouched when the result is false.
bool hintOf(const CLI::Option* opt, Hint& h) {
    // CLI11 hands out an option's checks only on a mutable option; nothing is changed here.
    CLI::Option* o = const_cast<CLI::Option*>(opt);
    for (int i = 0;; ++i) {
        const CLI::Validator* v = nullptr;
        try {
            v = o->get_validator(i);
        } catch (const CLI::OptionNotFound&) {
            return false;
        }
        const std::string& name = v->get_name();
        if (name.rfind(kHintPrefix, 0) != 0) continue;
        const std::string spec = name.substr(kHintPrefix.size());
        if (spec == "file") h.kind = ValueKind::File;
        if (spec == "device") h.kind = ValueKind::Device;
        // For "words:1-47 1-10" the words become "1-47" and "1-10" while the kind stays Any. The
        // split is on white space, so a single word cannot contain a space.
        if (spec.rfind("words:", 0) == 0) {
            std::istringstream in(spec.substr(6));
            for (std::string w; in >> w;) h.words.push_back(w);
        }
        return true;
    }
}

// An empty group is CLI11's way of keeping something out of --help, and here it keeps it out of
// the page and the completion as well. A hidden or disabled command takes everything below it
// along, since the walks do not descend into it.
bool hidden(const CLI::Option* opt) { return opt->get_group().empty(); }
bool hidden(const CLI::App* app) { return app->get_group().empty() || app->get_disabled(); }
bool isHelp(const CLI::Option* opt) {
    for (const std::string& l : opt->get_lnames())
        if (l == "help") return true;
    return false;
}

// Empty parts between two separators are kept, but a separator at the very end adds no empty part,
// and empty text gives an empty list.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

// The type name as the definition gave it, without the checks' descriptions ("INT:INT in [0 - 2]").
std::string metavar(const CLI::Option* opt) {
    // A maximum of zero means a flag, which takes no value and so has no placeholder to show.
    if (opt->get_expected_max() == 0) return "";
    const std::string full = opt->get_type_name();
    return full.substr(0, full.find(':'));
}

Hint valueHint(const CLI::Option* opt) {
    Hint h;
    // An attached hint comes before anything the type name says. An option restricted to a set
    // that also has example words is therefore treated as Any, and its man page entry gets no
    // "Values:" line.
    if (hintOf(opt, h)) return h;
    const std::string full = opt->get_type_name();
    // CLI11 puts the description of a set check after the type. In "TEXT:{a,b}" the marker is at 4
    // and the closing brace at 9, so 3 characters are taken from position 6, giving "a,b".
    const std::size_t brace = full.find(":{");
    if (brace != std::string::npos) {
        const std::size_t close = full.find('}', brace);
        h.kind = ValueKind::Choices;
        for (std::string w : split(full.substr(brace + 2, close - brace - 2), ',')) {
            // CLI11 writes maps' members as "key->value"; the key is what is typed.
            const std::size_t arrow = w.find("->");
            if (arrow != std::string::npos) w = w.substr(0, arrow);
            if (!w.empty()) h.words.push_back(w);
        }
    } else if (full.find(":FILE") != std::string::npos || full.find(":PATH(existing)") != std::string::npos) {
        h.kind = ValueKind::File;
    } else if (full.find(":DIR") != std::string::npos) {
        h.kind = ValueKind::Directory;
    }
    return h;
}

// CLI11 stores names without their dashes. The result is empty for a purely positional argument,
// which tables relies on to tell the two apart.
std::vector<std::string> optionNames(const CLI::Option* opt) {
    std::vector<std::string> names;
    for (const std::string& s : opt->get_snames()) names.push_back("-" + s);
    for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
    return names;
}

// --- roff -------------------------------------------------------------------------------------

std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Escaping in one pass keeps the added backslashes from being escaped again: the text
        // "a\b-c" becomes "a\eb\-c".
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";  // a minus, so that options copied from the page work
        else
            out += c;
    }
    return out;
}

// A line of running text; one that would begin with a control character is guarded.
std::string roffLine(const std::string& line) {
    std::string r = roff(line);
    // The guard "\&" prints nothing but stops roff from reading the line as a request. It has to
    // be added after the escaping, which would otherwise turn its backslash into visible text.
    if (!r.empty() && (r[0] == '.' || r[0] == '\'')) r = "\\&" + r;
    return r;
}

std::string dashes(const std::string& name) {
    std::string out;
    for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// Blank lines separate paragraphs. A paragraph whose lines all begin with two spaces is set as
// written, less those two spaces; one line without them makes the whole paragraph ordinary filled
// text.
void paragraphs(std::ostream& out, const std::string& text) {
    std::vector<std::vector<std::string>> paras(1);
    for (const std::string& line : split(text, '\n')) {
        if (line.find_first_not_of(' ') == std::string::npos) {
            // A new paragraph is opened only after one that has lines, so several blank lines
            // count as one break. Blank lines at the end can still leave an empty last paragraph,
            // which the loop below skips.
            if (!paras.back().empty()) paras.emplace_back();
        } else {
            paras.back().push_back(line);
        }
    }
    for (const auto& p : paras) {
        if (p.empty()) continue;
        bool literal = true;
        for (const std::string& l : p) literal = literal && l.rfind("  ", 0) == 0;
        out << ".PP\n";
        if (literal) {
            out << ".nf\n";
            for (const std::string& l : p) out << roffLine(l.substr(2)) << "\n";
            out << ".fi\n";
        } else {
            for (const std::string& l : p) out << roffLine(l) << "\n";
        }
    }
}

std::string where(const std::string& path) { return path.empty() ? "the program" : "'" + path + "'"; }

// Writes one tagged paragraph: roff takes the line after .TP as the tag, so all names and the
// placeholder must stay on a single line. The description is checked before any output for the
// entry.
void optionEntry(std::ostream& out, const CLI::Option* opt, const std::string& path) {
    if (opt->get_description().empty())
        throw std::logic_error("the option " + opt->get_name(true, true) + " of " + where(path) +
                               " has no description, so it would have no entry in the man page");
    out << ".TP\n";
    std::string names;
    if (opt->get_positional() && opt->get_snames().empty() && opt->get_lnames().empty()) {
        names = "\\fI" + roff(metavar(opt).empty() ? opt->get_name(true) : metavar(opt)) + "\\fR";
    } else {
        // An option -p, --port of type INT gives "\fB\-p\fR, \fB\-\-port\fR \fIINT\fR": names in
        // bold, placeholder in italics.
        for (const std::string& n : optionNames(opt)) names += (names.empty() ? "" : ", ") + ("\\fB" + dashes(n) + "\\fR");
        const std::string mv = metavar(opt);
        if (!mv.empty()) names += " \\fI" + roff(mv) + "\\fR";
    }
    out << names << "\n" << roffLine(opt->get_description()) << "\n";
    const Hint h = valueHint(opt);
    // Only a real set of choices is listed. Example words come with the kind Any and are left to
    // the completion, since other values are accepted too.
    if (h.kind == ValueKind::Choices && !h.words.empty()) {
        std::string list;
        for (const std::string& w : h.words) list += (list.empty() ? "" : ", ") + w;
        out << ".br\nValues: " << roffLine(list) << ".\n";
    }
    if (opt->get_required()) out << ".br\nRequired.\n";
}

// Writes the entries of one command level, without its subcommands. The withHelp argument is false
// for subcommands, so that --help is described once, at the top, and not again under every
// command.
void options(std::ostream& out, const CLI::App& app, const std::string& path, bool withHelp) {
    // Positionals first, then the options group by group, in the order of definition.
    for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return o->get_positional() && !hidden(o); }))
        if (opt->get_snames().empty() && opt->get_lnames().empty()) optionEntry(out, opt, path);
    // Group names are collected in the order of their first visible option, because that order
    // decides the order of the headings.
    std::vector<std::string> groups;
    for (const CLI::Option* opt : app.get_options())
        if (!hidden(opt) && std::find(groups.begin(), groups.end(), opt->get_group()) == groups.end())
            groups.push_back(opt->get_group());
    for (const std::string& group : groups) {
        bool titled = false;
        for (const CLI::Option* opt : app.get_options()) {
            if (hidden(opt) || opt->get_group() != group) continue;
            if (opt->get_snames().empty() && opt->get_lnames().empty()) continue;  // a positional, above
            if (!withHelp && isHelp(opt)) continue;
            // The heading is delayed until an entry is certain to follow, so a group holding
            // nothing but positionals or a skipped --help leaves no empty title. CLI11's default
            // group needs no heading.
            if (!titled && group != "Options" && group != "OPTIONS") {
                out << ".PP\n\\fI" << roff(group) << "\\fR\n";
                titled = true;
            }
            optionEntry(out, opt, path);
        }
    }
}

// Each part begins with a space so that the result can be appended straight to a command's name,
// as in "add [OPTIONS] FILE". Hidden options and --help do not count towards [OPTIONS].
std::string usageOf(const CLI::App& app) {
    std::string u;
    bool anyOption = false;
    for (const CLI::Option* opt : app.get_options())
        if (!hidden(opt) && !isHelp(opt) && !(opt->get_snames().empty() && opt->get_lnames().empty())) anyOption = true;
    if (anyOption) u += " [OPTIONS]";
    for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return o->get_positional() && !hidden(o); })) {
        if (!(opt->get_snames().empty() && opt->get_lnames().empty())) continue;
        const std::string mv = metavar(opt).empty() ? opt->get_name(true) : metavar(opt);
        u += opt->get_required() ? " " + mv : " [" + mv + "]";
    }
    if (!app.get_subcommands([](const CLI::App* s) { return !hidden(s); }).empty()) u += " COMMAND";
    return u;
}

// Recurses depth first, carrying the full path along: "add" below "remote" gets a subsection
// headed "remote add" at the same heading level as "remote" itself, directly after its parent's
// options.
void commands(std::ostream& out, const CLI::App& app, const std::string& path) {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !hidden(s); })) {
        const std::string name = path.empty() ? sub->get_name() : path + " " + sub->get_name();
        if (sub->get_description().empty())
            throw std::logic_error("the command '" + name + "' has no description, so it would have no entry in the man page");
        out << ".SS \"" << roff(name + usageOf(*sub)) << "\"\n";
        paragraphs(out, sub->get_description());
        options(out, *sub, name, false);
        commands(out, *sub, name);
    }
}

std::string upper(std::string s) {
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// --- bash -------------------------------------------------------------------------------------

std::string words(const std::vector<std::string>& list) {
    std::string s;
    for (const std::string& w : list) s += (s.empty() ? "" : " ") + w;
    return s;
}

std::string bashQuote(const std::string& s) {
    std::string q = "'";
    // A single-quoted bash string cannot contain its own quote, so the string is closed, an
    // escaped quote added and the string reopened: "it's" becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// These strings are the patterns that the script's _values function matches, so a new kind needs a
// branch in both places. "any" falls through to its default branch, which offers nothing.
std::string valueSpec(const Hint& h) {
    switch (h.kind) {
    case ValueKind::File: return "file";
    case ValueKind::Directory: return "dir";
    case ValueKind::Device: return "device";
    case ValueKind::Choices: return "words:" + words(h.words);
    case ValueKind::Any: break;
    }
    return h.words.empty() ? "any" : "words:" + words(h.words);
}

// Makes a name usable in bash function and variable names: "my-tool" becomes "my_tool". The caller
// puts an underscore in front, so a leading digit does no harm.
std::string identifier(const std::string& name) {
    std::string id;
    for (char c : name) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return id;
}

// Writes the array entries for one command level and recurses into its subcommands. For "add"
// below "remote", the option list is stored under "@remote add" and the value kind of --name under
// "@remote add|--name". The script builds the same keys, so their form must change in both places.
void tables(std::ostream& out, const std::string& id, const CLI::App& app, const std::string& path) {
    std::vector<std::string> opts, subs;
    for (const CLI::Option* opt : app.get_options()) {
        if (hidden(opt)) continue;
        const std::vector<std::string> names = optionNames(opt);
        if (names.empty()) {  // a positional
            const Hint h = valueHint(opt);
            // A positional with nothing to suggest gets no entry; the script tests whether the key
            // is set and otherwise offers just the subcommands.
            if (h.kind != ValueKind::Any || !h.words.empty())
                out << id << "_pos[" << bashQuote("@" + path) << "]=" << bashQuote(valueSpec(h)) << "\n";
            continue;
        }
        // Keys begin with "@": bash refuses an empty key, and the program's own level is "".
        for (const std::string& n : names) {
            opts.push_back(n);
            // The presence of the key tells the script that the next word is a value rather than a
            // command, so an entry is written even when the kind is "any". Flags must have none.
            if (opt->get_expected_max() > 0)
                out << id << "_value[" << bashQuote("@" + path + "|" + n) << "]=" << bashQuote(valueSpec(valueHint(opt)))
                    << "\n";
        }
    }
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !hidden(s); })) {
        subs.push_back(sub->get_name());
        tables(out, id, *sub, path.empty() ? sub->get_name() : path + " " + sub->get_name());
    }
    out << id << "_opts[" << bashQuote("@" + path) << "]=" << bashQuote(words(opts)) << "\n";
    out << id << "_subs[" << bashQuote("@" + path) << "]=" << bashQuote(words(subs)) << "\n";
}

}  // namespace

std::string Formatter::make_option_usage(const CLI::Option* opt) const {
    const std::string mv = metavar(opt);
    // Covers an option taking a bounded number of values above one, whose type name already shows
    // its whole form, so the placeholder is printed once. Single and unlimited values keep CLI11's
    // own usage text.
    if (opt->get_expected_max() > 1 && opt->get_expected_max() < CLI::detail::expected_max_vector_size && !mv.empty())
        return opt->get_required() ? mv : "[" + mv + "]";
    return CLI::Formatter::make_option_usage(opt);
}

CLI::Option* fileValue(CLI::Option* opt) { return hint(opt, "file"); }
CLI::Option* deviceValue(CLI::Option* opt) { return hint(opt, "device"); }
// The examples are joined with spaces and split again when read back, so none may contain white
// space. Values outside the list are still accepted by the parser.
CLI::Option* exampleValues(CLI::Option* opt, std::vector<std::string> examples) {
    return hint(opt, "words:" + words(examples));
}

// Explicit synopsis and description texts take precedence over those derived from the app. The
// COMMANDS heading appears only if there is a visible subcommand, and the caller's extra sections
// follow in the given order. An option or command without a description makes this throw
// std::logic_error.
std::string manPage(const CLI::App& app, const ManPage& page) {
    std::ostringstream out;
    out << ".\\\" Made from the program's own option definitions (" << page.name << " --man-page).\n";
    out << ".TH " << upper(page.name) << " " << page.section << " \"\" \"" << roff(page.name + " " + page.version)
        << "\" \"" << (page.section == 8 ? "System Administration" : "User Commands") << "\"\n";
    out << ".SH NAME\n" << roff(page.name) << " \\- " << roffLine(page.summary) << "\n";
    out << ".SH SYNOPSIS\n.B " << roff(page.name) << "\n"
        << roffLine(page.synopsis.empty() ? usageOf(app).substr(1) : page.synopsis) << "\n";
    out << ".SH DESCRIPTION\n";
    paragraphs(out, page.description.empty() ? app.get_description() : page.description);
    out << ".SH OPTIONS\n";
    options(out, app, "", true);
    if (!app.get_subcommands([](const CLI::App* s) { return !hidden(s); }).empty()) {
        out << ".SH COMMANDS\n";
        commands(out, app, "");
    }
    for (const Section& s : page.sections) {
        out << ".SH " << roffLine(upper(s.title)) << "\n";
        paragraphs(out, s.text);
    }
    return out.str();
}

std::string bashCompletion(const CLI::App& app) {
    const std::string name = app.get_name();
    const std::string id = "_" + identifier(name);
    std::ostringstream out;
    out << "# bash completion for " << name << ", made from its option definitions (" << name
        << " --bash-completion).\n"
        << "declare -gA " << id << "_opts " << id << "_subs " << id << "_value " << id << "_pos\n";
    // The arrays must be declared associative before these assignments, or bash would evaluate the
    // keys as arithmetic. The -g above keeps them global even if the script is sourced from within
    // a function.
    tables(out, id, app, "");
    // The main function replays the words before the cursor, extending the path at each known
    // subcommand and skipping the word after an option that takes a value. Option lookup climbs
    // towards the root: at "remote add" it tries "@remote add|--x", then "@remote|--x", then
    // "@|--x", so options of outer commands are recognised too.
    std::string script = R"BASH(
# The value of an option, or of a positional: $1 the kind, $2 the word so far.
@ID@_values() {
    local kind=$1 cur=$2 p
    case $kind in
    file) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    dir) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
    device)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        # This machine's serial devices, and the forms of a network line.
        for p in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/serial/by-id/* tcp:// rfc2217://; do
            [[ ( -e $p || $p == *:// ) && $p == "$cur"* ]] || continue
            [[ " ${COMPREPLY[*]} " == *" $p "* ]] || COMPREPLY+=("$p")
        done ;;
    words:*) mapfile -t COMPREPLY < <(compgen -W "${kind#words:}" -- "$cur") ;;
    *) COMPREPLY=() ;;
    esac
}

# The kind of value that option $2 takes at command path $1 (or at a path above it), or nothing.
@ID@_kind() {
    local path=$1 opt=$2
    while :; do
        if [[ -n ${@ID@_value["@$path|$opt"]+set} ]]; then
            printf '%s' "${@ID@_value["@$path|$opt"]}"
            return 0
        fi
        [[ -z $path ]] && return 1
        [[ $path == *" "* ]] && path=${path% *} || path=""
    done
}

@ID@() {
    local cur=${COMP_WORDS[COMP_CWORD]} path="" expect="" i w kind
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ -n $expect ]]; then
            expect=""
            continue
        fi
        case $w in
        --*=*) ;;
        -*) @ID@_kind "$path" "$w" >/dev/null && expect=$w ;;
        *) [[ " ${@ID@_subs["@$path"]} " == *" $w "* ]] && path=${path:+$path }$w ;;
        esac
    done
    if [[ -n $expect ]]; then
        kind=$(@ID@_kind "$path" "$expect")
        @ID@_values "$kind" "$cur"
        return 0
    fi
    if [[ $cur == -* ]]; then
        local all="" p=$path
        while :; do
            all+=" ${@ID@_opts["@$p"]}"
            [[ -z $p ]] && break
            [[ $p == *" "* ]] && p=${p% *} || p=""
        done
        mapfile -t COMPREPLY < <(compgen -W "$all" -- "$cur")
        return 0
    fi
    COMPREPLY=()
    if [[ -n ${@ID@_pos["@$path"]+set} ]]; then
        @ID@_values "${@ID@_pos["@$path"]}" "$cur"
    fi
    local subs
    mapfile -t subs < <(compgen -W "${@ID@_subs["@$path"]}" -- "$cur")
    COMPREPLY+=("${subs[@]}")
}
complete -F @ID@ @NAME@
)BASH";
    // Each search starts again at the beginning of the script, so the replacement must not contain
    // the mark, or the loop would not end.
    const auto fill = [&script](const std::string& mark, const std::string& with) {
        for (std::size_t at; (at = script.find(mark)) != std::string::npos;) script.replace(at, mark.size(), with);
    };
    fill("@ID@", id);
    fill("@NAME@", name);
    // The tables are joined on after the marks are filled, so option texts in them are not subject
    // to replacement.
    return out.str() + script;
}

// The app is captured by address and must stay alive and in place until parsing is done. The page
// function is copied and is called only when --man-page is given. Throwing CLI::Success leaves the
// parse once the text is printed, and the caller's usual handling of CLI11's parse errors sees
// exit code 0. The empty group keeps both flags out of --help and out of the generated texts.
void addDocOptions(CLI::App& app, std::function<ManPage()> page) {
    CLI::App* a = &app;
    app.add_flag_callback(
           "--man-page",
           [a, page] {
               std::cout << manPage(*a, page());
               throw CLI::Success();
           },
           "print the man page, made from these option definitions")
        ->group("");
    app.add_flag_callback(
           "--bash-completion",
           [a] {
               std::cout << bashCompletion(*a);
               throw CLI::Success();
           },
           "print the bash completion, made from these option definitions")
        ->group("");
}

}  // namespace clidocs
