#!/usr/bin/env bash
# Wall time and peak memory of each step of the main road on the example data
# folder (tools/mkexample), run through the staged kzm_engine with 8 worker
# threads and with 1: pp_start, pp_end, mle, mi with 50 imputations, meta,
# pool. The thread count is written into the model configuration after
# preprocessing, before the fit creates the model. Preprocessing runs on the
# machine's thread count, so the one-thread pass runs every step on one core
# (taskset) where taskset is present. Ends with a table of both passes, the
# speed-up of each step and of the whole road.
#
#     bench/main_road.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
engine=$PWD/stage/bin/linux/kzm_engine
generator=$build/tools/mkexample/mkexample
model=MyModel
steps=(
    "pp_start 0,gray_matter,1,20,gray_matter,2"
    "pp_end 0,gray_matter"
    "mle $model,,,,,1,0,0,0,0,"
    "mi $model,50"
    "meta $model"
    "pool $model"
)

for program in "$engine" "$generator"; do
    [ -x "$program" ] || { echo "$program is missing: build first." >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kzm_main_road.XXXXXX")
trap 'rm -rf "$work"' EXIT

# measure: "<wall seconds> <peak resident KB>" of one run into $work/usage.
source bench/measure.sh

"$generator" "$PWD/stage/share" "$work/example" >/dev/null
echo "Main road on the example data folder; $(nproc) hardware threads"
printf '%-8s %-9s %9s %9s\n' threads step wall_s peak_MB

declare -A wall_of peak_of
one_core=()
command -v taskset >/dev/null && one_core=(taskset -c 0)

for threads in 8 1; do
    pin=()
    [ "$threads" = 1 ] && pin=("${one_core[@]}")
    data=$work/run$threads
    cp -r "$work/example" "$data"
    log=$data/kzm_engine.log
    not_built=""
    for step in "${steps[@]}"; do
        word=${step%% *}
        fields=${step#* }
        if [ -n "$not_built" ]; then
            printf '%-8s %-9s %s\n' "$threads" "$word" "not run (needs $not_built)"
            continue
        fi
        if [ "$word" = mle ] && [ -f "$data/kzmqov_params.xml" ]; then
            sed -i "s|<nThreads>[0-9-]*</nThreads>|<nThreads>$threads</nThreads>|g" "$data/kzmqov_params.xml"
        fi
        status=0
        measure "${pin[@]}" "$engine" "$word" "$fields" -d "$data" >"$data/step.log" 2>&1 || status=$?
        cat "$data/step.log" >>"$log"
        if grep -qx "wUnknown command '$word'" "$data/step.log"; then
            printf '%-8s %-9s %s\n' "$threads" "$word" "not built yet"
            not_built=$word
            continue
        fi
        if [ "$status" -ne 0 ]; then
            echo "kzm_engine $word stopped with status $status:" >&2
            tail -n 20 "$data/step.log" >&2
            exit 1
        fi
        read -r wall kb <"$work/usage"
        printf '%-8s %-9s %9s %9d\n' "$threads" "$word" "$wall" $(((kb + 512) / 1024))
        wall_of[$threads.$word]=$wall
        peak_of[$threads.$word]=$(((kb + 512) / 1024))
    done
    rm -rf "$data"
done

echo
printf '%-9s %9s %9s %8s %9s %9s\n' step 1thr_s 8thr_s speedup 1thr_MB 8thr_MB
for step in "${steps[@]}"; do
    word=${step%% *}
    [ -n "${wall_of[8.$word]:-}" ] && [ -n "${wall_of[1.$word]:-}" ] || continue
    awk -v w="$word" -v a="${wall_of[1.$word]}" -v b="${wall_of[8.$word]}" \
        -v pa="${peak_of[1.$word]}" -v pb="${peak_of[8.$word]}" \
        'BEGIN { printf "%-9s %9.2f %9.2f %8s %9d %9d\n", w, a, b, (b > 0 ? sprintf("%.1fx", a / b) : "-"), pa, pb }'
    total1=$(awk -v t="${total1:-0}" -v a="${wall_of[1.$word]}" 'BEGIN { print t + a }')
    total8=$(awk -v t="${total8:-0}" -v b="${wall_of[8.$word]}" 'BEGIN { print t + b }')
done
awk -v a="${total1:-0}" -v b="${total8:-0}" \
    'BEGIN { printf "%-9s %9.2f %9.2f %8s\n", "road", a, b, (b > 0 ? sprintf("%.1fx", a / b) : "-") }'
