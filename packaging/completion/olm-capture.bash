# bash completion for olm-capture and olm-detect.
#
# The commands and options are read from the program's own help when a word
# is completed (the help lists each option as "  -x, --name VALUE  what"), so
# the completion knows every one that the program being completed has.

# The options an option list of a help text holds, one a line; with "=" after
# those that take a value.
_olm_options_of() {
    "$@" --help 2>/dev/null | awk '/^  -/ {
        for (i = 1; i <= NF; i++) {
            word = $i; sub(/,$/, "", word)
            if (word ~ /^-/) { names[++n] = word; continue }
            value = (word ~ /^[A-Z][A-Z0-9_.]*$/)
            break
        }
        for (j = 1; j <= n; j++) print names[j] (value ? "=" : "")
        n = 0 }'
}

# The commands of olm-capture's help, one a line.
_olm_commands_of() {
    "$1" --help 2>/dev/null | awk '/^Commands:/ { listed = 1; next }
        listed && /^$/ { exit }
        listed && /^  [a-z]/ { print $1 }'
}

# Sets COMPREPLY to the words of $2 (one a line) that begin with $1.
_olm_reply() {
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$2" -- "$1"))
}

# Completes the value of option $1 (of the program $2...) from the word $cur.
_olm_value() {
    local option=$1 cur=$2
    shift 2
    case $option in
    -p | --plugin)
        # A brand word, or a plug-in's file.
        _olm_reply "$cur" "suprema"$'\n'"futronic"$'\n'"nitgen"$'\n'"secugen"
        local IFS=$'\n'
        COMPREPLY+=($(compgen -f -X '!*.so' -- "$cur") $(compgen -f -X '!*.dll' -- "$cur") \
            $(compgen -d -- "$cur"))
        compopt -o filenames 2>/dev/null
        ;;
    -o | --out | --overlay | --place)
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
        ;;
    --plugins | --sysfs)
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -- "$cur"))
        compopt -o filenames 2>/dev/null
        ;;
    --only)
        # A list separated by commas: the last name is completed.
        local done="" last=$cur
        if [[ $cur == *,* ]]; then
            done=${cur%,*},
            last=${cur##*,}
        fi
        local names
        names=$("$1" check --list 2>/dev/null | awk '{ print $1; split($1, part, "."); print part[1] }' | sort -u)
        _olm_reply "$last" "$names"
        COMPREPLY=("${COMPREPLY[@]/#/$done}")
        compopt -o nospace 2>/dev/null
        ;;
    *)
        COMPREPLY=()
        ;;
    esac
}

# Completes word $cword of words[], the words from $first on being the
# arguments of the program or command "$@".
_olm_arguments() {
    local first=$1
    shift
    local cur=${words[cword]} prev=${words[cword - 1]}
    # "--option=value": bash splits the word at "=".
    if [[ $cur == = ]]; then
        prev=${words[cword - 1]} cur=
    elif [[ $prev == = ]] && ((cword - 2 >= first)); then
        prev=${words[cword - 2]}
    fi
    local options
    options=$(_olm_options_of "$@")
    if ((cword - 1 >= first)) && [[ $prev == -* ]] && grep -qx -- "$prev=" <<<"$options"; then
        _olm_value "$prev" "$cur" "$@"
        return
    fi
    if [[ $cur == -* ]]; then
        _olm_reply "$cur" "$(sed 's/=$//' <<<"$options")"
        return
    fi
    COMPREPLY=()
}

# Sets COMPREPLY to the image files (PGM, PNG) and folders beginning with $1.
_olm_images() {
    local IFS=$'\n' pattern
    COMPREPLY=($(compgen -d -- "$1"))
    for pattern in '*.pgm' '*.png' '*.PGM' '*.PNG'; do
        COMPREPLY+=($(compgen -f -X "!$pattern" -- "$1"))
    done
    compopt -o filenames 2>/dev/null
}

_olm_detect() {
    local words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
    _olm_arguments 1 "${words[0]}"
    if [[ ${#COMPREPLY[@]} -eq 0 && ${words[cword]} != -* ]]; then
        _olm_images "${words[cword]}"
    fi
}

_olm_capture() {
    local words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
    local program=${words[0]}
    if ((cword == 1)); then
        if [[ ${words[1]} == -* ]]; then
            _olm_reply "${words[1]}" "--help"$'\n'"--version"
        else
            _olm_reply "${words[1]}" "$(_olm_commands_of "$program")"
        fi
        return
    fi
    local command=${words[1]}
    case $command in
    help)
        if ((cword == 2)); then
            _olm_reply "${words[2]}" "$(_olm_commands_of "$program")"
        else
            COMPREPLY=()
        fi
        ;;
    detect)
        # What follows is olm-detect's command line.
        _olm_arguments 2 "$program" detect
        if [[ ${#COMPREPLY[@]} -eq 0 && ${words[cword]} != -* ]]; then
            _olm_images "${words[cword]}"
        fi
        ;;
    *)
        _olm_arguments 2 "$program" "$command"
        # plugins takes a folder.
        if [[ $command == plugins && ${#COMPREPLY[@]} -eq 0 && ${words[cword]} != -* ]]; then
            local IFS=$'\n'
            COMPREPLY=($(compgen -d -- "${words[cword]}"))
            compopt -o filenames 2>/dev/null
        fi
        ;;
    esac
}

complete -F _olm_capture olm-capture
complete -F _olm_detect olm-detect
