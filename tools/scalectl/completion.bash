# bash completion for scalectl
_scalectl() {
    local cur prev words cword
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="weigh monitor zero tare clear-tare tare-values serial reset error-reset keys calibrate decode ports demo scan"
    local global="--device --trace --scale --rs485 --module --config --log --log-levels --json --timeout --sim --sleep-scale --help --version"

    case $prev in
        --device)
            local devices
            devices=$(compgen -G '/dev/serial/by-id/*'; compgen -G '/dev/ttyUSB*'; compgen -G '/dev/ttyACM*'; compgen -G '/dev/ttyS*')
            COMPREPLY=($(compgen -W "$devices" -- "$cur")); compopt -o filenames 2>/dev/null
            return ;;
        --trace|--config|--log|--file|--module)
            COMPREPLY=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null
            return ;;
        --scale|--timeout|--sim|--sleep-scale|--log-levels|--count|--interval|--weight|--mode)
            return ;;
    esac

    local command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case " $commands " in *" ${COMP_WORDS[i]} "*) command=${COMP_WORDS[i]}; break ;; esac
    done

    local options
    case $command in
        "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
        weigh) options="--stable" ;;
        monitor) options="--count --interval --format --timestamps" ;;
        scan) options="--range" ;;
        keys) options="on off" ;;
        calibrate) options="--mode --weight --adjust --no-adjust" ;;
        decode) options="--file" ;;
        *) options="" ;;
    esac
    COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
}
complete -F _scalectl scalectl
