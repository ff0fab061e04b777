#!/bin/bash
# completion_offers.sh PROGRAM SCRIPT [CASES]: drives bash's completion of PROGRAM with the
# script the build made, through `complete -p` and the function it names, as bash does on TAB.
#  - every option that PROGRAM's --help lists (for each command too) is offered after "-";
#  - every command is offered after its parent;
#  - each line of CASES: "words of the command line|an offer that must be there|..." (the last
#    word is the one being completed; "<empty>" stands for an empty word; an offer "!X": X must
#    not be there).
set -u
# shellcheck source=help_text.sh
source "$(dirname "$0")/help_text.sh"
program=$1 script=$2 cases=${3:-}
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# shellcheck disable=SC1090
source "$script" || { echo "FAIL: cannot source $script"; exit 1; }
name=$(basename "$program")
spec=$(complete -p "$name" 2>/dev/null) || { echo "FAIL: no completion registered for $name"; exit 1; }
function=$(sed -E 's/.*-F ([^ ]+).*/\1/' <<<"$spec")

# The offers for a command line whose last word is being completed.
offers() {
    COMP_WORDS=("$name" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "$name" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>&1
    printf '%s\n' "${COMPREPLY[@]}"
}

has() {
    local want=$1
    shift
    grep -qxF -- "$want" <<<"$(offers "$@")"
}


check() {
    local path=$1
    local -a words=()
    [[ -n $path ]] && read -r -a words <<<"$path"
    local help opt sub
    help=$("$program" "${words[@]}" --help 2>&1)
    for opt in $(options_of <<<"$help"); do
        has "$opt" "${words[@]}" "-" || fail "'$name $path -<TAB>' does not offer $opt"
    done
    for sub in $(commands_of <<<"$help"); do
        has "$sub" "${words[@]}" "" || fail "'$name $path <TAB>' does not offer the command $sub"
        check "${path:+$path }$sub"
    done
}
check ""

if [[ -n $cases ]]; then
    while IFS='|' read -r line rest; do
        [[ -z $line || $line == \#* ]] && continue
        read -r -a words <<<"$line"
        for ((i = 0; i < ${#words[@]}; i++)); do [[ ${words[i]} == "<empty>" ]] && words[i]=""; done
        got=$(offers "${words[@]}")
        IFS='|' read -r -a wants <<<"$rest"
        for want in "${wants[@]}"; do
            if [[ $want == !* ]]; then
                grep -qxF -- "${want#!}" <<<"$got" && fail "'$name $line' offers ${want#!}: $(tr '\n' ' ' <<<"$got")"
            else
                grep -qxF -- "$want" <<<"$got" || fail "'$name $line' does not offer $want: $(tr '\n' ' ' <<<"$got")"
            fi
        done
    done <"$cases"
fi

if ((failures)); then
    echo "$failures failures"
    exit 1
fi
echo "the completion of $name offers what it should"
