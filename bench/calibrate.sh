#!/usr/bin/env bash
# Calibration of the permutation test on simulated data: for each cell of
# settings, makes N data folders with tools/mknull (null studies, or studies
# with an injected effect for power), runs each through the staged kzm_shell,
#
#     kzm_shell -d <folder> pp gray_matter, 1, 20, gray_matter, <mm>
#     kzm_shell -d <folder> M = mi_lm , 1, <m>
#     kzm_shell -d <folder> perm <perms>, M
#
# with the model's thread count set to 1 after pp (jobs folders run side by
# side; with a moderator the model is "M = mi_lm mod, 0+1, <m>", the
# Freedman-Lane test of the moderator), reads the largest value of the four corrected maps with
# tools/fwerates and prints one markdown row per cell: per map the rate of
# folders whose corrected 1-p reaches 0.95 anywhere with its 95 %
# Clopper-Pearson interval, the mean largest 1-p with its standard error and
# a verdict (5 % inside the interval, the mean within 0.5 +- 2 SE); the rates
# of either side; the mean seconds per folder of pp, mi_lm and perm.
#
#     bench/calibrate.sh [build folder] [setting=value ...] [-- setting=value ...] ...
#
# Settings (default): kind=image|peak|mix (image), k=<studies> (20),
# fwhm=<mm> (12), design=one|two (one), tau=<g> (0, between-study SD of
# smooth true effects), effect=none|g,x,y,z,sigma (none; a Gaussian blob in
# g at MNI x, y, z mm of width sigma mm: the rates are then detections),
# mod=none|noise|binary (none: the test of the overall mean; noise: a
# moderator column of normal noise, binary: two halves of the studies, and the
# test of the moderator, whose rates are false positives also with an effect),
# slope=<g> (0; with mod and effect the blob's g changes by slope per unit of
# the moderator: the moderator's rates are then detections), cov=<g> (0 for
# none; with mod, a covariate column "cov" before the moderator, a real effect
# that changes a smooth effect map by g per unit, the nuisance of the test:
# the model is then "M = mi_lm cov + mod, 0+0+1, <m>", and a noise moderator
# correlates 0.5 with the covariate), peaks=dense|sparse (dense: a peak study
# lists every extremum; sparse: at most 10 of each sign, 8 mm apart, as
# analysis packages report them),
# folders=<N> (30), perms=<P> (1000), seed=<s> (1: folder i gets seed s+i-1),
# mm=2|4|6|8 (4), m=<imputations>|auto (auto: 2 for image studies only, 5
# with peak studies), test=perm|reference (perm; reference: the reference
# test of the moderator below in place of perm), quantiles=<file> (the
# reference's per-folder lines are appended to it; <cell folder>/quantiles.tsv),
# jobs=<folders at once> (the machine's thread count),
# keep=0|1 (0: a folder is deleted once read), work=<folder>
# (<build folder>/calibrate). Each "--" ends a cell; the next cell starts from
# the settings of the one before. Every run writes into a new folder of the
# work folder: per cell each folder's log (logs/), the results (results.txt)
# and the table (table.md). Progress goes to standard error, the table to
# standard output. Exit status 1 when a folder failed (its log says where).
# Relative folders are taken from the top of the source tree.
#
#     bench/calibrate.sh build fwhm=6 -- fwhm=12 -- fwhm=18 -- fwhm=24
#     bench/calibrate.sh build kind=peak perms=200 folders=40 fwhm=12 -- fwhm=24
#
# The reference test (test=reference, a moderator without covariate): a test
# of the moderator that is exact by construction, the yardstick of the
# permutation test's moderator route, slow and not for users. For each of
# <perms> orders of the moderator column, the observed order first and then
# random reorderings of its values among the studies, it analyses the data
# folder again from the start on a copy made after pp (mle, mi, meta and pool:
# "M = mi_lm mod, 0+1, <m>" with the reordered table) and keeps the largest z
# and -z of the pooled z map and the largest TFCE of z and of -z, computed as
# the permutation test computes them (tools/fwerates zmaxima). Why it is
# exact: the studies' data never move, and nothing is imputed from a
# residual; only the moderator's values change places. Under the null the
# moderator (here noise drawn apart from the studies) is independent of the
# studies, and with the intercept as the only nuisance every order of its
# values is as likely as the observed one, whatever the model does with them:
# each analysis is a function of the data and of one order, so the observed
# row is exchangeable with the others. The random fields of mi stay those of
# each study (mi draws them from a fixed start in study order, which the
# reordering does not touch), so each study keeps its own draws in every
# analysis; that keeps the exchangeability, since the fields go with the
# studies, not with the moderator. The observed row's corrected 1-p of each
# map is the share of the rows whose maximum lies below the observed one, as
# perm counts it; fwerates row reads them as it reads perm's maps. Per folder
# it appends to the quantiles file, for the comparison with perm's own null,
# the lines "seed map q50 q90 q95 observed_max corrected_1-p" for the maps
# zpos, zneg, tfcepos and tfceneg (quantiles over all rows of the folder's
# table, linear between order statistics; the table is kept in the cell
# folder as tables/<folder>.asc, in the columns of perm's fwe/maxsMinsZ.asc).
# The perm column of the table then gives the seconds of the whole reference
# per folder. Each order costs one whole analysis: at 4 mm a folder of 20 peak
# studies takes about a minute per order on one thread.
#
#     bench/calibrate.sh build kind=peak mod=noise test=reference perms=100 folders=10 jobs=3 \
#         quantiles=/work/cal39/ref/quantiles.tsv
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build
if [ $# -gt 0 ] && [[ $1 != *=* && $1 != -- ]]; then
    build=$1
    shift
fi
# Programs are staged beside the share folder: in stage/ of the source tree,
# or inside the build folder for the sanitizer build.
stage=$root/stage
[ -x "$build/stage/bin/linux/kzm_shell" ] && stage=$(cd "$build/stage" && pwd)
shell=$stage/bin/linux/kzm_shell
mknull=$build/tools/mknull/mknull
fwerates=$build/tools/fwerates/fwerates
for program in "$shell" "$mknull" "$fwerates"; do
    [ -x "$program" ] || { echo "$program is missing: build first (make calibrate builds it)." >&2; exit 1; }
done
mknull=$(cd "$(dirname "$mknull")" && pwd)/mknull
fwerates=$(cd "$(dirname "$fwerates")" && pwd)/fwerates

# The settings of the cell being read or run, from their defaults.
declare -A cfg
defaults() {
    cfg=([kind]=image [k]=20 [fwhm]=12 [design]=one [tau]=0 [effect]=none [mod]=none [slope]=0
         [cov]=0 [peaks]=dense [test]=perm [quantiles]=
         [folders]=30 [perms]=1000 [seed]=1 [mm]=4 [m]=auto [jobs]=$(nproc) [keep]=0
         [work]=$build/calibrate)
}
# The pattern that each setting's value must match.
declare -A valid=(
    [kind]='^(image|peak|mix)$' [k]='^[0-9]+$' [fwhm]='^[0-9]+(\.[0-9]+)?$' [design]='^(one|two)$'
    [tau]='^[0-9]+(\.[0-9]+)?$' [folders]='^[1-9][0-9]*$' [perms]='^[1-9][0-9]*$' [seed]='^[0-9]+$'
    [mm]='^[2468]$' [m]='^([1-9][0-9]*|auto)$' [jobs]='^[1-9][0-9]*$' [keep]='^[01]$' [work]='.'
    [effect]='^(none|-?[0-9.]+,-?[0-9.]+,-?[0-9.]+,-?[0-9.]+,[0-9.]+)$'
    [mod]='^(none|noise|binary)$' [slope]='^-?[0-9]+(\.[0-9]+)?$'
    [cov]='^-?[0-9]+(\.[0-9]+)?$' [peaks]='^(dense|sparse)$' [test]='^(perm|reference)$' [quantiles]='.'
)

apply() {
    local key=${1%%=*} value=${1#*=}
    if [[ $1 != *=* || -z ${valid[$key]+x} ]]; then
        echo "Unknown setting '$1' (settings: ${!valid[*]})" >&2
        exit 1
    fi
    if ! [[ $value =~ ${valid[$key]} ]]; then
        echo "Setting '$1': '$value' does not match ${valid[$key]}" >&2
        exit 1
    fi
    cfg[$key]=$value
}

# Settings that make sense only together, checked per cell.
check_cell() {
    if [ "${cfg[cov]}" != 0 ] && [ "${cfg[mod]}" = none ]; then
        echo "Cell $cells: cov=${cfg[cov]} needs a moderator (mod=noise or mod=binary): the covariate is its nuisance" >&2
        exit 1
    fi
    if [ "${cfg[test]}" = reference ] && { [ "${cfg[mod]}" = none ] || [ "${cfg[cov]}" != 0 ]; }; then
        echo "Cell $cells: test=reference needs a moderator (mod=noise or mod=binary) and no covariate (cov=0):" \
            "only the intercept as nuisance makes every order of the moderator exchangeable" >&2
        exit 1
    fi
}

# Check every setting before anything runs; the work folder is the last one given.
defaults
cells=1
for word in "$@"; do
    if [ "$word" = -- ]; then
        check_cell
        cells=$((cells + 1))
    else
        apply "$word"
    fi
done
check_cell

mkdir -p "${cfg[work]}"
run=$(cd "${cfg[work]}" && pwd)/run-$(date +%Y%m%d-%H%M%S)-$$
mkdir -p "$run/bin"
# Preprocessing opens its report with the desktop's opener: not here.
printf '#!/bin/sh\nexit 0\n' >"$run/bin/xdg-open"
chmod +x "$run/bin/xdg-open"
export PATH=$run/bin:$PATH

# Background folders run in their own process groups (job control), so that an
# interruption can stop each with the programs it started.
set -m
folder_jobs=()
stop() {
    for pid in "${folder_jobs[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
    echo "Stopped; logs in $run" >&2
    exit 130
}
trap stop INT TERM

now() { printf '%s' "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'; }

# reorder <table> <column> <seed> <order>: the values of the column reordered
# at random among the table's rows (the minimal standard generator, seeded
# by seed and order, drives a Fisher-Yates shuffle: the same order every run).
reorder() {
    awk -v column="$2" -v seed="$3" -v order="$4" '
        BEGIN { FS = OFS = "\t"; modulus = 2147483647; x = (seed * 1000003 + order * 7919 + 1) % modulus }
        function uniform() { x = (x * 16807) % modulus; return x / modulus }
        NR == 1 { for (c = 1; c <= NF; c++) if ($c == column) at = c; header = $0; next }
        { row[NR - 1] = $0; value[NR - 1] = $at; rows = NR - 1 }
        END {
            if (!at) { print "no column " column > "/dev/stderr"; exit 1 }
            for (i = rows; i > 1; i--) { j = 1 + int(uniform() * i); t = value[i]; value[i] = value[j]; value[j] = t }
            print header
            for (i = 1; i <= rows; i++) { $0 = row[i]; $at = value[i]; print }
        }' "$1" >"$1.reordered" && mv "$1.reordered" "$1"
}

# reference_test <cell folder> <data folder> <copy after pp> <seed> <log>:
# the rows of the reference test after the observed analysis (see the top);
# prints the four corrected 1-p values.
reference_test() {
    local cell=$1 folder=$2 pristine=$3 seed=$4 log=$5
    local table=$cell/tables/$(basename "$folder").asc work=$folder.order order
    "$fwerates" zmaxima "$folder/analysis_M/M_z.nii.gz" "$folder/kzm_mask.nii.gz" >"$table" 2>>"$log" || return 1
    for order in $(seq 1 $((cfg[perms] - 1))); do
        rm -rf "$work"
        cp -a "$pristine" "$work"
        reorder "$work/kzm_table.txt" mod "$seed" "$order" 2>>"$log" || return 1
        echo "== order $order" >>"$log"
        "$shell" -d "$work" M = mi_lm "${model[@]}" "$m" >>"$log" 2>&1 || return 1
        "$fwerates" zmaxima "$work/analysis_M/M_z.nii.gz" "$work/kzm_mask.nii.gz" >>"$table" 2>>"$log" || return 1
    done
    rm -rf "$work"
    local lines
    lines=$("$fwerates" reference "$table" "$seed" 2>>"$log") || return 1
    # One writer at a time: folders of several runs may share the file.
    {
        flock 9
        [ -s "$quantiles" ] || printf 'seed\tmap\tq50\tq90\tq95\tobserved_max\tcorrected_1-p\n' >>"$quantiles"
        printf '%s\n' "$lines" >>"$quantiles"
    } 9>>"$quantiles.lock"
    printf '%s\n' "$lines" | awk '{ printf "%s%s", (NR > 1 ? " " : ""), $7 } END { print "" }'
}

# run_folder <cell folder> <index>: one data folder from generation to the
# largest corrected values; writes results/<name> or failed/<name>.
run_folder() {
    local cell=$1 i=$2
    local name seed folder log t pp mi perm
    name=$(printf 'f%03d' "$i")
    seed=$((cfg[seed] + i - 1))
    folder=$cell/$name
    log=$cell/logs/$name.log
    fail() {
        echo "FAILED: $1" >>"$log"
        echo "$name: $1 failed (see $log)" >"$cell/failed/$name"
        echo "  $name (seed $seed): $1 failed, see $log" >&2
        [ "${cfg[keep]}" = 1 ] || rm -rf "$folder"
        rm -rf "$folder.pp" "$folder.order"
        return 0
    }
    echo "== mknull seed $seed" >"$log"
    "$mknull" "$stage/share" "$folder" "${generate[@]}" -seed "$seed" >>"$log" 2>&1 || { fail mknull; return 0; }
    echo "== pp" >>"$log"
    t=$(now)
    "$shell" -d "$folder" pp gray_matter, 1, 20, gray_matter, "${cfg[mm]}" >>"$log" 2>&1 || { fail pp; return 0; }
    pp=$(since "$t")
    sed -i "s|<nThreads>[0-9-]*</nThreads>|<nThreads>1</nThreads>|g" "$folder/kzmqov_params.xml" ||
        { fail "setting the thread count"; return 0; }
    if [ "${cfg[test]}" = reference ]; then
        cp -a "$folder" "$folder.pp" || { fail "copying the folder"; return 0; }
    fi
    echo "== mi_lm" >>"$log"
    t=$(now)
    "$shell" -d "$folder" M = mi_lm "${model[@]}" "$m" >>"$log" 2>&1 || { fail mi_lm; return 0; }
    mi=$(since "$t")
    local largest
    if [ "${cfg[test]}" = reference ]; then
        echo "== reference test" >>"$log"
        t=$(now)
        largest=$(reference_test "$cell" "$folder" "$folder.pp" "$seed" "$log") || { fail "reference test"; return 0; }
        perm=$(since "$t")
        rm -rf "$folder.pp"
    else
        echo "== perm" >>"$log"
        t=$(now)
        "$shell" -d "$folder" perm "${cfg[perms]}", M >>"$log" 2>&1 || { fail perm; return 0; }
        perm=$(since "$t")
        largest=$("$fwerates" maxima "$folder/analysis_M" 2>>"$log") || { fail "reading the corrected maps"; return 0; }
    fi
    echo "== largest corrected 1-p (voxel, voxel_neg, tfce, tfce_neg): $largest" >>"$log"
    echo "$name $largest $pp $mi $perm" >"$cell/results/$name"
    echo "  $name (seed $seed): $largest; pp ${pp} s, mi_lm ${mi} s, perm ${perm} s" >&2
    [ "${cfg[keep]}" = 1 ] || rm -rf "$folder"
    return 0
}

"$fwerates" header | tee "$run/table.md"
status=0
cell_number=0
run_cell() {
    cell_number=$((cell_number + 1))
    local kind=${cfg[kind]} label name cell
    m=${cfg[m]}
    if [ "$m" = auto ]; then
        if [ "$kind" = image ]; then m=2; else m=5; fi
    fi
    generate=(-k "${cfg[k]}" -kind "$kind" -fwhm "${cfg[fwhm]}" -tau "${cfg[tau]}" -peaks "${cfg[peaks]}")
    [ "${cfg[design]}" = two ] && generate+=(-two)
    # The overall mean, or the moderator's slope.
    model=(, 1,)
    [ "${cfg[mod]}" = none ] || model=(mod, 0+1,)
    label="$kind, k=${cfg[k]}, ${cfg[fwhm]} mm, ${cfg[design]}-sample"
    name="cell$cell_number-$kind-k${cfg[k]}-${cfg[fwhm]}mm-${cfg[design]}"
    if [ "$kind" != image ] && [ "${cfg[peaks]}" = sparse ]; then
        label+=", sparse peak lists"
        name+="-sparse"
    fi
    if [ "${cfg[tau]}" != 0 ]; then
        label+=", tau ${cfg[tau]}"
        name+="-tau${cfg[tau]}"
    fi
    local kind_of_cell=null
    if [ "${cfg[effect]}" != none ]; then
        generate+=(-effect "${cfg[effect]}")
        label+=", effect g,x,y,z,sigma ${cfg[effect]}"
        name+="-effect"
        # An effect of the mean is what the moderator test meets, not what it tests.
        [ "${cfg[mod]}" = none ] && kind_of_cell=effect
    fi
    if [ "${cfg[mod]}" != none ]; then
        generate+=(-mod "${cfg[mod]}")
        label+=", moderator ${cfg[mod]}"
        name+="-mod${cfg[mod]}"
        if [ "${cfg[slope]}" != 0 ]; then
            generate+=(-slope "${cfg[slope]}")
            label+=" with slope ${cfg[slope]}"
            name+="-slope${cfg[slope]}"
            kind_of_cell=effect
        fi
        if [ "${cfg[cov]}" != 0 ]; then
            generate+=(-cov "${cfg[cov]}")
            model=(cov + mod, 0+0+1,)
            label+=" beside a covariate of g ${cfg[cov]}"
            name+="-cov${cfg[cov]}"
        fi
    fi
    label+="; ${cfg[perms]} perms, m=$m, ${cfg[mm]} mm"
    if [ "${cfg[test]}" = reference ]; then
        label+=", reference test"
        name+="-reference"
    fi
    cell=$run/$name
    mkdir -p "$cell/logs" "$cell/results" "$cell/failed" "$cell/tables"
    quantiles=${cfg[quantiles]:-$cell/quantiles.tsv}
    mkdir -p "$(dirname "$quantiles")"
    quantiles=$(cd "$(dirname "$quantiles")" && pwd)/$(basename "$quantiles")
    echo "Cell $cell_number of $cells: $label; ${cfg[folders]} folders, ${cfg[jobs]} at once, in $cell" >&2
    echo "Load before: $(uptime)" >&2
    folder_jobs=()
    for i in $(seq 1 "${cfg[folders]}"); do
        while [ "$(jobs -rp | wc -l)" -ge "${cfg[jobs]}" ]; do wait -n || true; done
        run_folder "$cell" "$i" &
        folder_jobs+=($!)
    done
    wait || true
    echo "Load after: $(uptime)" >&2
    cat /dev/null "$cell"/results/* >"$cell/results.txt" 2>/dev/null || true
    local failed
    failed=$(find "$cell/failed" -type f | wc -l)
    [ "$failed" -eq 0 ] || status=1
    "$fwerates" row "$label" "$cell/results.txt" "$failed" "$kind_of_cell" | tee -a "$run/table.md"
}

# Second pass: the settings again from the defaults, each cell run at its "--".
defaults
for word in "$@"; do
    if [ "$word" = -- ]; then run_cell; else apply "$word"; fi
done
run_cell
echo "Table and logs in $run" >&2
exit $status
