#!/usr/bin/env zsh
# The zsh completion of olm-capture and olm-detect, run with zsh's completion
# functions stood in for by ones that print what they are given: the option
# descriptions it builds from the programs' help must name every option, with the value
# completion for --plugin, --out and --only, and the commands with their help.
#
# ZshCompletionTest.zsh <folder of the programs> <_olm-capture file> <brand words as the help lists them>
emulate -L zsh
path=($1 $path)
completion=$2
brand_words=$3
failures=0

_arguments() { print -rl -- "$@" }
_describe() { print -rl -- "${(@P)4}" }

# The output of the completion function for the words, the last being the one
# under the cursor.
completing() {
  local service=${1}
  local -a words=("$@")
  local CURRENT=$#words
  source $completion
}

expect() {  # <what> <output> <line>
  if [[ ${(F)${(f)2}} != *"$3"* ]]; then
    print -r -- "FAIL $1: no line \"$3\" in"$'\n'"$2"
    (( failures++ ))
  fi
}

out=$(completing olm-capture "")
expect commands "$out" "capture:wait for a reader, capture fingerprint images, write them"
expect commands "$out" "detect:the finger-presence analysis on image files (as olm-detect)"

out=$(completing olm-capture capture --pl)
expect capture "$out" "--plugin[a path, or $brand_words]:P:_olm_plugins"
expect capture "$out" "]:P:_olm_plugins"
expect capture "$out" "-o[the image file (default fingerprint.png), PNG when PATH ends]:PATH:_files"
expect capture "$out" "--no-simulate[do not drive the simulated reader; wait for a real one"
for option in ${(f)"$(olm-capture capture --help | grep -oE -- '^  (-[A-Za-z0-9], )?--?[A-Za-z0-9-]+' | grep -oE -- '--?[A-Za-z0-9-]+')"}; do
  expect "capture $option" "$out" "${option}["
done

out=$(completing olm-capture check --only "")
expect check "$out" "--only[report only these checks or groups, separated by commas]:NAMES:_olm_checks"
# The check names come from the program being completed (the helpers are
# defined once the file has been read in this shell).
completing olm-capture "" >/dev/null
_values() { print -rl -- "$@" }
words=(check --only "") program=olm-capture
out=$(_olm_checks)
expect "check names" "$out" "module.start"
expect "check names" "$out" "modules"

out=$(completing olm-detect "")
expect olm-detect "$out" "--tsv[print a header line and one tab-separated row per file,]"
expect olm-detect "$out" "*:image file:_olm_images"

out=$(completing olm-capture plugins "")
expect plugins "$out" "::plug-in folder:_directories"

if (( failures )); then
  print "$failures completion(s) wrong"
  exit 1
fi
print "all completions as expected"
