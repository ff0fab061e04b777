# What a CLI11 --help lists, read from its text on standard input (sourced by the checks here).

# The option names: "  -h,--help  ...", "  --pace,--no-pace{false} ...", in the option column of
# every group.
options_of() {
    sed -n '/^Options:/,/^Subcommands:/p; /^[A-Z][A-Za-z ]*:$/,/^$/p' | grep -E '^  -' |
        sed -E 's/^  ([^ ]+).*/\1/' | tr ',' '\n' | sed -E 's/\{[^}]*\}//' | grep -E '^-' | sort -u
}

# The commands listed under "Subcommands:".
commands_of() {
    sed -n '/^Subcommands:/,/^$/p' | grep -E '^  [a-z]' | awk '{print $1}'
}
