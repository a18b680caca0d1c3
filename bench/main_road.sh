#!/usr/bin/env bash
# Wall time and peak memory of each step of the main road on the example data
# folder (tools/mkexample), run through the staged kzm_engine with 8 worker
# threads and with 1: pp_start, pp_end, mle, mi with 50 imputations, meta,
# pool. The thread count is written into the model configuration after
# preprocessing, before the fit creates the model. Steps whose operation is
# not built yet are reported as such.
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

for threads in 8 1; do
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
        measure "$engine" "$word" "$fields" -d "$data" >"$data/step.log" 2>&1 || status=$?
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
    done
    rm -rf "$data"
done
