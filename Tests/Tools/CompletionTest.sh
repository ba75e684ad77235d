#!/usr/bin/env bash
# Bash completion of olm-capture and olm-detect as a user's TAB runs it:
# commands, each command's options as its help lists them, brand words for
# --plugin, check names for --only, image files for olm-detect.
#
# CompletionTest.sh <folder of the programs> <bash completion file> <scratch folder> <brand words...>
set -u
programs=$(cd "$1" && pwd) completion=$2 scratch=$3
shift 3
brands=("$@")
export PATH=$programs:$PATH
# shellcheck source=/dev/null
source "$completion"
failures=0

# The completions of a command line as typed up to the cursor, one a line,
# sorted; the line is split at blanks and at "=", as bash splits it.
complete_line() {
    local line=$1 function
    local -a words
    read -ra words <<<"${line//=/ = }"
    [[ $line == *" " || $line == *"=" ]] && words+=("")
    COMP_WORDS=("${words[@]}") COMP_CWORD=$((${#words[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    function=$(complete -p "${words[0]}" | sed -E 's/.*-F ([^ ]+).*/\1/')
    "$function" "${words[0]}" "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect <line> <words...>: the completions of line are exactly these words.
expect() {
    local line=$1
    shift
    local got wanted
    got=$(complete_line "$line")
    wanted=$(printf '%s\n' "$@" | sort)
    if [[ $got != "$wanted" ]]; then
        echo "FAIL [$line<TAB>]: expected"$'\n'"$wanted"$'\n'"got"$'\n'"$got"
        failures=$((failures + 1))
    fi
}

# expect_some <line> <words...>: the completions of line include these words.
expect_some() {
    local line=$1 word got
    shift
    got=$(complete_line "$line")
    for word; do
        if ! grep -qxF -- "$word" <<<"$got"; then
            echo "FAIL [$line<TAB>]: no \"$word\" in"$'\n'"$got"
            failures=$((failures + 1))
        fi
    done
}

# The options a help text lists, as the help's option entries begin.
options_of() {
    "$@" --help | grep -E '^  -' | grep -oE -- '^  (-[A-Za-z0-9], )?--?[A-Za-z0-9-]+' | grep -oE -- '--?[A-Za-z0-9-]+'
}

commands=$(olm-capture --help | awk '/^Commands:/ { c = 1; next } c && /^$/ { exit } c { print $1 }')
# shellcheck disable=SC2086
expect "olm-capture " $commands
expect "olm-capture ca" capture
expect "olm-capture c" capture check
expect "olm-capture help c" capture check
expect "olm-capture --v" --version

# Every command's options, read from its help as the user sees it.
for command in $commands; do
    [[ $command == help || $command == detect ]] && continue
    long=$(options_of olm-capture "$command" | grep -E '^--')
    # shellcheck disable=SC2086
    expect "olm-capture $command --" $long
done
# shellcheck disable=SC2046
expect "olm-detect --" $(options_of olm-detect | grep -E '^--')
# shellcheck disable=SC2046
expect "olm-capture detect --" $(options_of olm-detect | grep -E '^--')
expect "olm-capture capture --n" --no-simulate
expect "olm-capture capture -" $(options_of olm-capture capture)

# Values: brand words (and plug-in files), check names, image files.
mkdir -p "$scratch"
cd "$scratch" || exit 1
rm -rf ./*
mkdir -p plugins frames
touch plugins/libOlmModuleX.so frames/a.png frames/b.pgm frames/notes.txt
expect "olm-capture capture --plugin " "${brands[@]}" frames plugins
expect "olm-capture capture -p s" suprema secugen
expect "olm-capture capture --plugin=n" nitgen
expect "olm-capture watch --plugin plugins/" plugins/libOlmModuleX.so
# shellcheck disable=SC2046
expect "olm-capture view --plugin f" $(printf '%s\n' "${brands[@]}" | grep '^f') frames
expect_some "olm-capture check --only mod" module module.start modules.wildcard
expect_some "olm-capture check --only module.start,rea" module.start,reader module.start,reader.added
expect "olm-detect frames/" frames/a.png frames/b.pgm
expect "olm-capture detect --json frames/" frames/a.png frames/b.pgm
expect "olm-capture detect --overlay frames/n" frames/notes.txt
expect "olm-capture plugins " frames plugins
# A value that takes no completion offers nothing, not the options.
expect "olm-capture capture --count "
expect "olm-capture capture --plugin suprema --out frames/a" frames/a.png

if ((failures > 0)); then
    echo "$failures completion(s) wrong"
    exit 1
fi
echo "all completions as expected"
