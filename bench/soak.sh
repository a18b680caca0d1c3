#!/usr/bin/env bash
# A soak of one data folder shared by several commands at once: workers draw
# random commands against the folder for a given time, some of them killed,
# and the invariants of a shared data folder are checked after every command
# and, with every worker quiet, after every round. Not run by CI or ctest: it
# runs for minutes and its interleavings differ from run to run.
#
#     bench/soak.sh [build folder] [setting=value ...]
#     bench/soak.sh build minutes=30 workers=4 kills=0.1 seed=1
#
# Settings (default): minutes=<run time> (30), workers=<commands at once> (4),
# kills=<probability that a kill is drawn for a command> (0.1; it lands when
# the command still runs after its random delay), seed=<s> (1: the draws
# of the commands, the kills and the data folder), studies=<k> (8, half t maps
# and half peak studies, so that the fits impute), mm=2|4|6|8 (8: a command
# takes 0.1 to 3 s), work=<folder> (a new temporary folder; the run writes
# only there), keep=0|1 (0: the run's folder is removed at the end when no
# violation was found). Relative folders are taken from the top of the
# source tree.
#
# The data folder: tools/mknull writes the studies (a moderator "mod" of
# noise, an effect at the left insula so that thresholds keep clusters), pp
# at <mm>, one thread per command, then M = mi_lm , 1, 3 (the mean),
# M2 = mi_lm mod, 0+1, 2 (the moderator), perm 5, M and perm 4, M2.
#
# Each round every worker runs one to three commands, a short random pause
# before each, drawn from: refits of M and M2 with a random number of
# imputations, fits of the new models M3 and M4, the lone steps meta and
# pool, perm n, threshold of the TFCE- or voxel-corrected maps at a random p,
# mask, extract, funnel (Egger), mapmath making the signed maps of multi or
# a report of a z map's clusters (from the data folder, from its parent and
# from another folder), multi,
# and fwemaps on a model's z map and table (from the parent and from
# another folder). Every command runs in a session of its own; with the
# probability "kills" it gets SIGKILL (the whole session) or SIGTERM (the
# command alone, as a user sends it) after a random delay within the time
# that the last command of its kind took. Once every worker ended,
# kzm_engine get_ncol runs (every command undoes what a killed run left),
# then the quiet checks.
#
# What is checked (bench/soak_check.py; a violation is recorded with the
# command or the round, its exit status and output):
# - after every command, under the folder's shared lock (no set is put in
#   place meanwhile): no exit status 0 after a `c` line; a threshold that
#   exits 0 holds maps and masks of one fit identity and the z values of
#   that fit; the permutation set in place after a perm that exits 0 is
#   whole (corrected maps of one fit, fractions of the table's rows); an
#   extraction that exits 0 has the rows of one whole fit. The checker
#   keeps every z map and whole permutation set it sees, and an extraction
#   of the study mask of every whole fit, to compare with;
# - after every command: none of the processes it started runs on once it
#   ended (an orphan);
# - with every worker quiet, after the recovering command: the two sides of
#   each threshold of the round come from one permutation set (judged when
#   the checker saw every set that the round put in place for the model);
#   no staging folder is left and no lock file was made outside a data
#   folder; every model that a fit registered (exit 0) is still in the
#   settings; each model's permutation count equals its table's rows (0
#   without table), its corrected maps fractions of that count; the fit in
#   place is whole: its pooled maps carry one identity and a meta and pool
#   of its imputations (on a copy of the folder) give its z map again. A fit
#   that is not whole (a fit killed on its way, two fits at once) must be
#   refused by its readers: perm and extract are run on a copy, and an exit
#   status 0 is a violation unless the fit is whole after them (they put a
#   whole fit back first). Beside a whole fit no result of the round carries
#   another fit (a result put in place after the setting aside), and no
#   result of the fit in place is in earlier_fit/.
# Not seen: a threshold that read a killed run's half-moved set (the checker
# never sees that set whole), an exit status 0 after SIGTERM without its line
# (the signal may come as the command ends), and what fwemaps read.
#
# At the end it prints the commands run, the kills (commands ended by the
# signal sent, or that said it came while they put results in place), the
# overlaps (commands that ran while another ran), the waits seen (`i` lines
# "waiting for it", also those for the checker's short reads), the checks
# that could not be made and the violations by kind (distinct states, and how
# often seen). Exit status 1 when a violation was found; the run's folder
# then stays, with each command's line and output in out/, the commands in
# commands.tsv and each violation in violations/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build
if [ $# -gt 0 ] && [[ $1 != *=* ]]; then
    build=$1
    shift
fi
declare -A cfg=([minutes]=30 [workers]=4 [kills]=0.1 [seed]=1 [studies]=8 [mm]=8 [work]= [keep]=0)
declare -A valid=(
    [minutes]='^[0-9]+(\.[0-9]+)?$' [workers]='^[1-9][0-9]*$' [kills]='^(0(\.[0-9]+)?|1(\.0*)?)$'
    [seed]='^[0-9]+$' [studies]='^([4-9]|[1-9][0-9]+)$' [mm]='^[2468]$' [work]='.' [keep]='^[01]$'
)
for word in "$@"; do
    key=${word%%=*} value=${word#*=}
    if [[ $word != *=* || -z ${valid[$key]+x} ]]; then
        echo "Unknown setting '$word' (settings: ${!valid[*]})" >&2
        exit 1
    fi
    [[ $value =~ ${valid[$key]} ]] || { echo "Setting '$word': '$value' does not match ${valid[$key]}" >&2; exit 1; }
    cfg[$key]=$value
done

# Programs are staged beside the share folder: in stage/ of the source tree,
# or inside the build folder for the sanitizer build.
stage=$root/stage
[ -x "$build/stage/bin/linux/kzm_shell" ] && stage=$(cd "$build/stage" && pwd)
bin=$stage/bin/linux
mknull=$build/tools/mknull/mknull
for program in "$bin/kzm_shell" "$bin/kzm_engine" "$bin/mapmath" "$bin/fwemaps" "$mknull"; do
    [ -x "$program" ] || { echo "$program is missing: build first (make build)." >&2; exit 1; }
done
# The interpreter itself, not a wrapper that finds it at every start.
python=$(python3 -c 'import sys; print(sys.executable)') || { echo "python3 is missing." >&2; exit 1; }
mknull=$(cd "$(dirname "$mknull")" && pwd)/mknull
checker=$root/bench/soak_check.py

if [ -n "${cfg[work]}" ]; then
    mkdir -p "${cfg[work]}"
    run=$(mktemp -d "$(cd "${cfg[work]}" && pwd)/soak.XXXXXX")
else
    run=$(mktemp -d "${TMPDIR:-/tmp}/kzm_soak.XXXXXX")
fi
data=$run/data
elsewhere=$run/elsewhere
mkdir -p "$run/bin" "$run/out" "$run/durations" "$elsewhere"
# Reports open with the desktop's opener: not here. (The programs keep their
# per-user settings file, ~/.libkzm/kzm.conf, as every run does.)
printf '#!/bin/sh\nexit 0\n' >"$run/bin/xdg-open"
chmod +x "$run/bin/xdg-open"
export PATH=$run/bin:$PATH KZM_STAGE=$stage
kill_permille=$(awk -v p="${cfg[kills]}" 'BEGIN { printf "%d", p * 1000 + 0.5 }')

# The workers, and the commands that still run, end with the soak.
stop() {
    kill $(jobs -p) 2>/dev/null || true
    for file in "$run"/out/*.pid; do
        if [ -e "$file" ]; then kill -KILL -- -"$(cat "$file")" 2>/dev/null || true; fi
    done
    echo "Stopped; the run is in $run" >&2
    exit 130
}
trap stop INT TERM

# Whether a process of the session <pid> (not a zombie) still runs.
session_runs() { ps -o stat= --sid "$1" 2>/dev/null | grep -qv '^Z'; }

# run_command <id> <round> <worker> <kind> <model> <check argument> <1: may
# be killed> <folder> <program> <arguments...>: runs one command in its own
# session from <folder>, kills it at random (within the time that the last
# command of its kind took that was not killed), records it in
# commands.tsv ("id worker round kind model start end status kill folder
# argument"; the kill "-", "(SIGNAL after s)" when the command ended first,
# or "SIGNAL after s"), and checks it.
run_command() {
    local id=$1 round=$2 worker=$3 kind=$4 model=$5 argument=$6 killable=$7 folder=$8
    shift 8
    local out=$run/out/$id status=0 killer= signal= delay= planned=-
    printf '(in %s) %s\n' "${folder#$run/}" "$*" >"$out.cmd"
    if [ "$killable" = 1 ] && ((RANDOM % 1000 < kill_permille)); then
        signal=KILL
        ((RANDOM % 2)) && signal=TERM
        local draw=$RANDOM limit=1
        [ -s "$run/durations/$kind" ] && limit=$(cat "$run/durations/$kind")
        delay=$(awk -v r="$draw" -v l="$limit" 'BEGIN { printf "%.3f", r / 32768 * l }')
        planned="($signal after $delay s)"
    fi
    local start=$EPOCHREALTIME
    (cd "$folder" && exec setsid "$@") >"$out.txt" 2>&1 </dev/null &
    local pid=$!
    echo "$pid" >"$out.pid"
    if [ -n "$signal" ]; then
        (
            sleep "$delay"
            if [ "$signal" = KILL ]; then kill -KILL -- -"$pid"; else kill -TERM "$pid"; fi 2>/dev/null &&
                : >"$out.sent"
        ) &
        killer=$!
    fi
    wait "$pid" || status=$?
    local end=$EPOCHREALTIME
    if [ -n "$killer" ]; then
        kill "$killer" 2>/dev/null || true
        wait "$killer" 2>/dev/null || true
        # Sent: the signal reached the command before it ended.
        [ -e "$out.sent" ] && planned="$signal after $delay s"
        rm -f "$out.sent"
    fi
    # The command's own processes end with it (kzm_shell waits for its
    # kzm_engine, kzm_engine for its mapmath runs).
    if session_runs "$pid"; then
        local tries=0
        while session_runs "$pid" && ((tries < 50)); do
            sleep 0.1
            tries=$((tries + 1))
        done
        if session_runs "$pid"; then
            "$python" "$checker" orphan "$run" "$id" "$status" "$(ps -o pid=,args= --sid "$pid" | head -3)"
            kill -KILL -- -"$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$out.pid"
    if [ "$planned" = - ] || [ "${planned:0:1}" = "(" ]; then
        awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' >"$run/durations/$kind.$id"
        mv "$run/durations/$kind.$id" "$run/durations/$kind"
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$id" "$worker" "$round" "$kind" "$model" "$start" \
        "$end" "$status" "$planned" "${folder#$run}" "$argument" >>"$run/commands.tsv"
    if [ "$kind" = fit ] && [ "$status" = 0 ]; then echo "$model" >>"$run/registered"; fi
    flock -s "$data/.kzm.lock" "$python" "$checker" after "$run" "$id" "$kind" "$model" "$status" "$argument" ||
        echo "The check of $id failed (status $?)" >&2
    return 0
}

# picked: a random element of the arguments (drawn in this shell, so that the
# seed gives the same draws).
pick() {
    local -a all=("$@")
    picked=${all[RANDOM % ${#all[@]}]}
}

# One random command: sets kind, model, argument, folder and line (the
# program and its arguments).
draw() {
    pick M M M2
    model=$picked
    local a=analysis_$model r=$((RANDOM % 100)) shell=$bin/kzm_shell
    argument= folder=$data
    if ((r < 10)); then
        kind=fit
        local k=$((2 + RANDOM % 3))
        if [ "$model" = M ]; then line=("$shell" "M = mi_lm , 1, $k"); else line=("$shell" "M2 = mi_lm mod, 0+1, $k"); fi
    elif ((r < 12)); then
        pick M3 M4
        kind=fit model=$picked
        line=("$shell" "$model = mi_lm , 1, $((2 + RANDOM % 2))")
    elif ((r < 17)); then
        kind=step
        pick meta pool
        line=("$shell" "$picked $model")
    elif ((r < 35)); then
        kind=perm argument=$((3 + RANDOM % 10))
        line=("$shell" "perm $argument, $model")
    elif ((r < 49)); then
        kind=threshold
        local base p
        pick corrp_tfce corrp_voxel
        base=$picked
        pick 0.5 0.7 0.8 0.9 0.95
        p=$picked
        argument=$(awk -v m="${model}_z" -v p="$p" 'BEGIN { printf "%s_p_%.5f_1:%.6f", m, p, 1 - p }')
        line=("$shell" "threshold $a/$base, $a/${model}_z, $p, 1, quiet")
    elif ((r < 55)); then
        kind=mask
        line=("$shell" "roi = mask $model, label, 0")
    elif ((r < 65)); then
        kind=extract argument=roi
        line=("$shell" "extract $model, roi")
    elif ((r < 69)); then
        kind=funnel
        line=("$shell" "funnel $model, roi")
    elif ((r < 81)); then
        # The signed maps of multi, or a report of the z map, from the data
        # folder, from its parent or from another folder.
        kind=mapmath
        local in out
        pick data parent elsewhere
        case $picked in
            data) in=$a out=. ;;
            parent) in=data/$a out=data folder=$run ;;
            elsewhere) in=$data/$a out=$data folder=$elsewhere ;;
        esac
        case $((RANDOM % 3)) in
            0) line=("$bin/mapmath" "$in/corrp_tfce" -sub "$in/corrp_tfce_neg" "$out/${model}_tfce_p") ;;
            1) line=("$bin/mapmath" "$in/corrp_voxel" -add "$in/corrp_voxel_neg" "$out/${model}_voxel_p") ;;
            # A report of the z map's clusters with its region masks: a set
            # put in place under the data folder's lock.
            2) line=("$bin/mapmath" "$in/${model}_z" -atlas "$out/${model}_atlas") ;;
        esac
    elif ((r < 86)); then
        kind=multi
        pick tfce voxel
        line=("$shell" "multi M_$picked, M2_$picked, 0.5, 0.5, 1, 1, 0, 0.5")
    else
        kind=fwemaps
        local in
        if ((RANDOM % 2)); then folder=$run in=data/$a; else folder=$elsewhere in=../data/$a; fi
        line=("$bin/fwemaps" "$in/${model}_z.nii.gz" "$in/fwe/maxsMinsZ.asc" 3 4 "$elsewhere/fw_p"
              "$elsewhere/fw_p_neg" 1 2 0.5 6)
    fi
}

# worker_round <worker> <round>: one to three commands, each after a pause.
worker_round() {
    local worker=$1 round=$2 n count
    RANDOM=$((cfg[seed] * 7919 + round * 131 + worker))
    count=$((1 + RANDOM % 3))
    for n in $(seq 1 "$count"); do
        sleep "0.$(printf '%03d' $((RANDOM % 300)))"
        draw
        run_command "r${round}w${worker}c$n" "$round" "$worker" "$kind" "$model" "$argument" 1 "$folder" \
            "${line[@]}"
    done
}

# setup <line>: one command of the making of the folder, which must succeed.
setup_number=0
setup() {
    setup_number=$((setup_number + 1))
    if ! "$bin/kzm_shell" -d "$data" "$1" >"$run/out/setup$setup_number.txt" 2>&1; then
        echo "Making the data folder: '$1' failed:" >&2
        tail -n 20 "$run/out/setup$setup_number.txt" >&2
        exit 1
    fi
}

echo "Soak of one data folder: ${cfg[minutes]} minutes, ${cfg[workers]} workers, kills ${cfg[kills]}," \
    "seed ${cfg[seed]}, in $run" >&2
echo "Load before: $(uptime)" >&2
"$mknull" "$stage/share" "$data" -k "${cfg[studies]}" -kind mix -mod noise -effect 0.8,-36,16,2,10 \
    -seed "${cfg[seed]}" >"$run/out/setup0.txt" 2>&1 || { cat "$run/out/setup0.txt" >&2; exit 1; }
setup "pp gray_matter, 1, 20, gray_matter, ${cfg[mm]}"
sed -i "s|<nThreads>[0-9-]*</nThreads>|<nThreads>1</nThreads>|g" "$data/kzmqov_params.xml"
setup "M = mi_lm , 1, 3"
setup "M2 = mi_lm mod, 0+1, 2"
setup "perm 5, M"
setup "perm 4, M2"
printf 'M\nM2\n' >"$run/registered"
"$python" "$checker" quiet "$run" 0

end=$(awk -v now="$EPOCHREALTIME" -v m="${cfg[minutes]}" 'BEGIN { printf "%d", now + m * 60 }')
round=0
shown=$SECONDS
while (($(printf '%.0f' "$EPOCHREALTIME") < end)); do
    round=$((round + 1))
    for worker in $(seq 1 "${cfg[workers]}"); do
        # The shell's notices of killed commands go to a log of their own.
        worker_round "$worker" "$round" 2>>"$run/workers.log" &
    done
    wait
    # Every command undoes what a killed run left before it reads.
    run_command "r${round}recover" "$round" 0 recover - "" 0 "$data" "$bin/kzm_engine" get_ncol "" -d "$data"
    "$python" "$checker" quiet "$run" "$round" || echo "The quiet check of round $round failed" >&2
    if ((SECONDS - shown >= 60)); then
        shown=$SECONDS
        echo "Round $round: $(wc -l <"$run/commands.tsv") commands," \
            "$(cut -f1 "$run/violations.tsv" 2>/dev/null | wc -l) violations seen" >&2
    fi
done
echo "Load after: $(uptime)" >&2
status=0
"$python" "$checker" summary "$run" || status=1
if [ "$status" = 0 ] && [ "${cfg[keep]}" = 0 ]; then
    rm -rf "$run"
else
    echo "The run is in $run" >&2
fi
exit $status
