# bash completion for xbpisim
_xbpisim() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --link) COMPREPLY=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null; return ;;
        --unit) COMPREPLY=($(compgen -W "g kg lb oz ct t mg" -- "$cur")); return ;;
        --address|--latency|--seed|--serial|--decimals|--load|--noise|--settle|--inter-byte) return ;;
    esac
    COMPREPLY=($(compgen -W "--link --address --pace --no-pace --pace-received --no-pace-received --echo --latency --seed --serial --unit --decimals --load --noise --settle --inter-byte --trace --stay --help --version" -- "$cur"))
}
complete -F _xbpisim xbpisim
