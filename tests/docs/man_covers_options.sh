#!/bin/bash
# man_covers_options.sh PROGRAM PAGE: every option and command that PROGRAM accepts, as its own
# --help lists them (for each command too), has its entry in PAGE (roff): the option's name in the
# section of its command, followed by a description.
set -u
# shellcheck source=help_text.sh
source "$(dirname "$0")/help_text.sh"
program=$1 page=$2
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
[[ -s $page ]] || { echo "FAIL: no man page at $page"; exit 1; }

# The roff text of one command's section: from its .SS line to the next .SS or .SH; the program's
# own options: the OPTIONS section.
section() {
    if [[ -z $1 ]]; then
        awk '/^\.SH OPTIONS/{on=1; next} /^\.S[HS] /{on=0} on' "$page"
    else
        local title=${1//-/\\-}
        awk -v head=".SS \"$title" 'index($0, head) == 1 && (length($0) == length(head) || substr($0, length(head) + 1, 1) ~ /[ "]/) {on=1; next} /^\.S[HS] /{on=0} on' "$page"
    fi
}

# The options of --help: "  -h,--help  ...", "  --pace,--no-pace{false} ...", in the option column.

check() {
    local path=$1
    local -a words=()
    [[ -n $path ]] && read -r -a words <<<"$path"
    local help
    help=$("$program" "${words[@]}" --help 2>&1) || { fail "'$program $path --help' failed"; return; }
    local text
    text=$(section "$path")
    [[ -n $text ]] || { fail "no section for '${path:-the program}' in $page"; return; }
    local opt roff
    for opt in $(options_of <<<"$help"); do
        # A command's own --help is described once, with the program's.
        [[ -n $path && ( $opt == --help || $opt == -h ) ]] && continue
        roff=${opt//-/\\-}
        # The entry: .TP, the names line holding the option, then a line of description.
        if ! awk -v o="\\\\fB$roff\\\\fR" 'prev_tp && index($0, o) {found=1; getline d; if (d != "" && d !~ /^\./) ok=1}
                 {prev_tp = ($0 == ".TP")} END {exit !(found && ok)}' <<<"$text"; then
            fail "$opt of '${path:-$program}' has no entry with a description in $page"
        fi
    done
    # Commands, as --help lists them under "Subcommands:".
    local sub
    for sub in $(commands_of <<<"$help"); do
        check "${path:+$path }$sub"
    done
}

check ""
if ((failures)); then
    echo "$failures missing entries"
    exit 1
fi
echo "every option of $program has its entry in $page"
