#!/bin/sh
# One replayed capture through the fprint plug-in against the same capture
# by a bare C program on libfprint, in the same run: each takes COUNT
# captures of an ioctl recording (its replay answers every capture) under
# umockdev-run, ROUNDS times alternately; prints the median time per capture
# of each, their ratio, and the processor time the plug-in's process used in
# one idle second (capture off).
#   Bench/Fprint/overhead.sh BUILD_DIR [RECORDING] [COUNT] [ROUNDS]
set -eu
build=$1
recording=${2:-aes3500}
count=${3:-40}
rounds=${4:-5}
here=$(cd "$(dirname "$0")" && pwd)
dir=$here/../../Tests/Data/fprint-recordings/$recording
node=$(grep -m1 '^E: DEVNAME=' "$dir/device" | cut -d= -f2)
replay() { umockdev-run -d "$dir/device" -i "$node=$dir/capture.ioctl" -- "$@" 2>/dev/null; }
bare="" plugin="" idle=""
i=0
while [ $i -lt "$rounds" ]; do
    bare="$bare $(replay "$build/bin/olm-fprint-bare-capture" "$count" | awk '/^bare/ {print $2}')"
    out=$(replay "$build/bin/olm-fprint-plugin-capture" "$build/plugins/libOlmModuleFprint.so" "$count")
    plugin="$plugin $(echo "$out" | awk '/^plugin/ {print $2}')"
    idle="$idle $(echo "$out" | awk '/^idle-cpu/ {print $2}')"
    i=$((i + 1))
done
median() { printf '%s\n' $1 | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
b=$(median "$bare"); p=$(median "$plugin"); c=$(median "$idle")
echo "recording $recording, $count captures x $rounds rounds"
echo "bare libfprint: $b ms per capture (rounds:$bare)"
echo "fprint plug-in: $p ms per capture (rounds:$plugin)"
awk -v p="$p" -v b="$b" 'BEGIN {printf "ratio: %.3f\n", p / b}'
awk -v c="$c" 'BEGIN {printf "plug-in process while idle: %.2f%% of a core\n", c * 100}'
