#!/usr/bin/env bash
# The permutation test of the example data folder (tools/mkexample: 25
# studies, 20 imputations, 2 mm grid), 100 permutations with 8 worker
# threads and with 1, through the staged kzm_engine. The folder is made
# first by the main road (pp_start, pp_end, mle, mi, meta, pool) for the
# overall mean (mode "mean", the default) or for the moderator age (mode
# "lm": hypothesis 0, 1 on var1 age, the Freedman-Lane test). Prints per
# thread count the whole run's wall time and peak memory beside ramgauge's
# estimate of that memory, the time of the loading of the imputations and of
# the null distributions, and the seconds per permutation of the null
# distributions; then the speed-up of 8 threads over 1. The machine's load is
# printed before and after, since other work on it changes the figures.
#
#     bench/perm.sh [build folder] [permutations] [mean|lm]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
permutations=${2:-100}
mode=${3:-mean}
engine=$PWD/stage/bin/linux/kzm_engine
ramgauge=$PWD/stage/bin/linux/ramgauge
generator=$build/tools/mkexample/mkexample
model=MyModel
case $mode in
    mean) fit="mle $model,,,,,1,0,0,0,0," ;;
    lm) fit="mle $model,age,,,,0,1,0,0,0," ;;
    *) echo "Unknown mode '$mode': mean or lm" >&2; exit 1 ;;
esac
road=(
    "pp_start 0,gray_matter,1,20,gray_matter,2"
    "pp_end 0,gray_matter"
    "$fit"
    "mi $model,20"
    "meta $model"
    "pool $model"
)

for program in "$engine" "$ramgauge" "$generator"; do
    [ -x "$program" ] || { echo "$program is missing: build first." >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kzm_perm.XXXXXX")
trap 'rm -rf "$work"' EXIT
source bench/measure.sh

echo "Load before: $(uptime)"
"$generator" "$PWD/stage/share" "$work/example" >/dev/null
for step in "${road[@]}"; do
    if ! "$engine" ${step%% *} "${step#* }" -d "$work/example" >"$work/road.log" 2>&1; then
        echo "kzm_engine $step failed:" >&2
        tail -n 20 "$work/road.log" >&2
        exit 1
    fi
done

# Each status line of the test, after the time it arrived.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
# Seconds between the arrival of the lines $2 and $3 of the log $1; "-" when
# the test has no such stage.
between() {
    awk -v a="$2" -v b="$3" '
        index($0, " " a) == length($1) + 1 { t0 = $1 }
        index($0, " " b) == length($1) + 1 { t1 = $1 }
        END { if (t0 == "" || t1 == "") print "-"; else printf "%.2f", t1 - t0 }' "$1"
}

echo "Permutation test of the example data folder ($mode), $permutations permutations; $(nproc) hardware threads"
printf '%-8s %8s %9s %11s %11s %11s %8s\n' threads wall_s peak_MB estimate_MB loading_s \
    null_dist_s s/perm
declare -A null
for threads in 8 1; do
    data=$work/run$threads
    cp -r "$work/example" "$data"
    sed -i "s|<nThreads>[0-9-]*</nThreads>|<nThreads>$threads</nThreads>|g" "$data/kzmqov_params.xml"
    log=$data/perm.log
    estimate=$(cd "$data" && "$ramgauge" "$model" "$permutations" "$threads" |
        sed -n 's/^Mem required: \([0-9]*\) .*/\1/p')
    if ! measure "$engine" perm "$permutations,$model" -d "$data" 2>&1 | stamp >"$log"; then
        echo "kzm_engine perm stopped:" >&2
        tail -n 20 "$log" >&2
        exit 1
    fi
    read -r wall kb <"$work/usage"
    loading=$(between "$log" "aLoading imputations" "oLoading imputations")
    null[$threads]=$(between "$log" "aGetting Null distributions" "oGetting Null distributions")
    per=$(awk -v s="${null[$threads]}" -v n="$permutations" 'BEGIN { printf "%.3f", s / n }')
    printf '%-8s %8s %9d %11d %11s %11s %8s\n' "$threads" "$wall" $(((kb + 512) / 1024)) \
        $(((estimate + 524288) / 1048576)) "$loading" "${null[$threads]}" "$per"
    rm -rf "$data"
done
awk -v a="${null[1]}" -v b="${null[8]}" 'BEGIN { printf "Null distributions: 8 threads %.1f times faster than 1\n", a / b }'
echo "Load after: $(uptime)"
