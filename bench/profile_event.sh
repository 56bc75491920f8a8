#!/usr/bin/env bash
# User-space instructions per tervin_event, counted by callgrind for both
# event shapes of bench/data: event_loop runs N and 2N events, and the
# difference of the two totals divided by N leaves out everything that runs
# once (loading, start-up, the first spool file). Then the functions that
# take the instructions of the 2 KB event in the 2N run, with and without
# what they call. With strace at hand, the system calls per event are
# counted the same way (HOME set, as event_loop sets it).
#
#   bench/profile_event.sh [BUILD_DIR] [N]     (defaults: build/bench, 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
n=${2:-1000}
loop="$build/bench/event_loop"
[ -x "$loop" ] || { echo "no $loop: build the bench preset first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

total() {  # the instruction total of a callgrind output file
  awk '/^(summary|totals):/ { print $2; exit }' "$1"
}

echo "user-space instructions per tervin_event (callgrind, ($((2 * n)) events - $n events) / $n):"
for shape in event_small event_2k; do
  for count in "$n" "$((2 * n))"; do
    valgrind --tool=callgrind --callgrind-out-file="$work/$shape.$count" \
      "$loop" "bench/data/$shape.json" "$count" >/dev/null 2>&1
  done
  short=$(total "$work/$shape.$n")
  long=$(total "$work/$shape.$((2 * n))")
  printf '%-12s %8d\n' "$shape" $(((long - short) / n))
done

if command -v strace >/dev/null; then
  echo
  echo "system calls per tervin_event (strace -c, ($((2 * n)) events - $n events) / $n):"
  for shape in event_small event_2k; do
    for count in "$n" "$((2 * n))"; do
      strace -f -c -o "$work/$shape.strace.$count" "$loop" "bench/data/$shape.json" "$count" >/dev/null 2>&1
    done
    # Each syscall's calls in the longer run less those in the shorter, per event.
    per_event=$(awk -v n="$n" '
      FNR == 1 { run++ }
      $NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" { calls[run, $NF] = $4; names[$NF] = 1 }
      END {
        for (name in names) {
          d = (calls[2, name] - calls[1, name]) / n
          if (d >= 0.05) { list = list sprintf(" %s %.2f", name, d); total += d }
        }
        printf "%.2f  (%s )", total, list
      }' "$work/$shape.strace.$n" "$work/$shape.strace.$((2 * n))")
    printf '%-12s %s\n' "$shape" "$per_event"
  done
fi

for inclusive in yes no; do
  echo
  echo "event_2k, $((2 * n)) events: the functions with the most instructions (inclusive=$inclusive)"
  callgrind_annotate --inclusive=$inclusive "$work/event_2k.$((2 * n))" 2>/dev/null |
    awk '/^ *[0-9,]+ / && shown++ < 30'
done
