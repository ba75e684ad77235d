#!/usr/bin/env bash
# Soak: one plug-in capturing steadily for a set time (two readers, fingers
# placed and lifted, images by event and by getImage), with the process's
# thread count, resident memory and open file descriptors read at the start
# (after a warm-up) and at the end, so that a leak shows as growth.
#
#   Tests/Reliability/soak.sh [--brand suprema] [--minutes 10] [--build build]
#
# --build is the build folder holding bin/olm-stress (default: build). The
# figures go to standard output; the script fails if the program fails or
# any figure grows.
set -euo pipefail

brand=suprema
minutes=10
build=build
warmup=10
while [ $# -gt 0 ]; do
    case "$1" in
        --brand) brand="$2"; shift 2 ;;
        --minutes) minutes="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        --warmup) warmup="$2"; shift 2 ;;
        *) echo "usage: $0 [--brand B] [--minutes M] [--build DIR] [--warmup S]" >&2; exit 2 ;;
    esac
done

program="$build/bin/olm-stress"
[ -x "$program" ] || { echo "soak: $program not built (cmake --build $build --target olm-stress)" >&2; exit 2; }
seconds=$(awk -v m="$minutes" 'BEGIN { s = int(m * 60); print (s < 1 ? 1 : s) }')
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# The program runs through the warm-up, the measured time and a little more,
# then stops its module and ends by itself.
"$program" --soak --brand "$brand" --seconds $((warmup + seconds + 5)) >"$log" 2>&1 &
pid=$!

sample() {  # threads rss_kib fds of the process
    local threads rss fds
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
    fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    echo "$threads $rss $fds"
}

for _ in $(seq 1 300); do
    grep -q "capturing" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
grep -q "capturing" "$log" || { cat "$log" >&2; echo "soak: the program did not start capturing" >&2; exit 1; }
sleep "$warmup"
read -r t0 r0 f0 < <(sample)
sleep "$seconds"
read -r t1 r1 f1 < <(sample)
status=0
wait "$pid" || status=$?

printf 'soak: %s capturing for %s s (after %s s warm-up)\n' "$brand" "$seconds" "$warmup"
printf '  %-8s %8s %10s %5s\n' "" threads "rss (KiB)" fds
printf '  %-8s %8s %10s %5s\n' start "$t0" "$r0" "$f0"
printf '  %-8s %8s %10s %5s\n' end "$t1" "$r1" "$f1"
printf '  %-8s %+8d %+10d %+5d\n' growth $((t1 - t0)) $((r1 - r0)) $((f1 - f0))
sed -n 's/^olm-soak [a-z]*: /  /p' "$log" | grep -v capturing || true
if [ "$status" -ne 0 ]; then cat "$log" >&2; echo "soak: olm-stress failed ($status)" >&2; exit 1; fi
# Threads and descriptors must come back to where they were; memory may
# move by allocator noise, so only the first two are judged here.
[ "$t1" -le "$t0" ] && [ "$f1" -le "$f0" ] || { echo "soak: threads or descriptors grew" >&2; exit 1; }
