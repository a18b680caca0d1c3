#!/usr/bin/env bash
# A soak of one data folder shared by several commands at once, with a data
# folder nested in it and an analysis folder that lies elsewhere behind a
# link: workers draw random commands against the folders for a given time,
# some of them killed, and the invariants of a shared data folder are
# checked after every command and, with every worker quiet, after every
# round. Not run by CI or ctest: it runs for minutes and its interleavings
# differ from run to run.
#
#     bench/soak.sh [build folder] [setting=value ...]
#     bench/soak.sh build minutes=30 workers=4 kills=0.1 seed=1
#
# Settings (default): minutes=<run time> (30), workers=<commands at once> (4),
# kills=<probability that a kill is drawn for a command> (0.1; it lands when
# the command still runs after its random delay), seed=<s> (1: the draws
# of the commands, the kills and the data folders), studies=<k> (8, half t
# maps and half peak studies, so that the fits impute), mm=2|4|6|8 (8: a
# command takes 0.1 to 3 s), work=<folder> (a new temporary folder; the run
# writes only there and in the linked folder), keep=0|1 (0: the run's folder
# and the linked folder are removed at the end when no violation was found),
# links=0|1 (1: M2's analysis folder lies elsewhere, a link to it in the data
# folder), linkdir=<folder> (where the linked folder is made: by default a
# new folder in /dev/shm, another file system, when it may be written there,
# else in the run's folder), nested=0|1 (1: the nested data folder and its
# commands), widen=<s> (1: strace holds each of mapmath's arithmetic runs
# for that long before it opens its second map, so that a refit lands
# between its reads; 0, or no strace that may trace here: not held),
# bind=auto|0|1 (auto: M's analysis folder lives in bound/ of the run's
# folder, bind-mounted in its place in the data folder, when the soak runs as
# root and mount --bind works, else not, with a line saying why; 1: that or
# stop), stops=<probability that a command putting a set in place is stopped
# by SIGTERM at one of its renames> (0.1; 0, or no strace that may inject a
# signal here: none), copies=0|1 (1: copies of whole fits and their
# commands).
# Relative folders are taken from the top of the source tree. The programs
# are those staged by the build (stage/, or the build folder's own stage/),
# or those of the stage folder that KZM_STAGE names (another build's, e.g.
# KZM_STAGE=/path/to/other/stage bench/soak.sh build: the build folder gives
# tools/mknull alone).
#
# The data folder: tools/mknull writes the studies (a moderator "mod" of
# noise, an effect at the left insula so that thresholds keep clusters), pp
# at <mm>, one thread per command, then M = mi_lm , 1, 3 (the mean),
# M2 = mi_lm mod, 0+1, 2 (the moderator), perm 5, M, perm 4, M2 and a
# threshold of each at p 0.5. The nested data folder data/sub: studies of
# its own (another seed), its pp at <mm> run from the outer folder (-d sub)
# while the soak holds the outer folder's lock, N = mi_lm , 1, 3, perm 4, N
# and a threshold; then, when strace is there, a perm of N that strace kills
# in the middle of its moves (a set of the nested folder half in place), a
# mask of M in the outer folder (its first take of the outer folder's lock
# must leave that set alone) and the nested folder's recovery. Last, with
# links=1, analysis_M2 moves to the linked folder and a symbolic link to it
# takes its place, with a second link "ext" to the linked folder (the folder
# that holds it); with the bind mount, analysis_M moves to bound/analysis_M
# of the run's folder and is mounted in its place (mount --bind: the two
# sides have one device number, a rename across them fails) for the whole
# run, unmounted at its end whatever happens (a trap). Every three rounds,
# between rounds, a copy (cp -a) of M's analysis folder, or M2's every other
# time, is made in copies/r<round>/ when the checker found its fit whole: a
# folder outside the data folder whose record names another folder.
#
# Each round every worker runs one to three commands, a short random pause
# before each. About a quarter of them are of the nested folder's model N (fits,
# the lone steps, perm, threshold, mask, extract, funnel, mapmath, fwemaps),
# run at once with the outer folder's. They are drawn from: refits of M, M2
# and N with a random number of imputations, fits of the new models M3 and
# M4, the lone steps meta and pool, perm n, threshold of the TFCE- or
# voxel-corrected maps at a random p, mask, extract, funnel (Egger), mapmath
# making the signed maps of multi, a report of a z map's clusters or a
# report of a threshold's clusters (-blobs, its region masks beside the fit;
# mapmath from the data folder, from its parent, from another folder or from
# the model's analysis folder by relative paths), mapmath's arithmetic of
# two of a model's pooled maps beside its refits (g -div var, z -sub g, g
# -mas z, from the same places, into a map of the data folder that only the
# worker writes, held by strace between its reads: see widen), multi, and
# fwemaps on a model's z map and table (from the parent, from another
# folder or from the analysis folder). Some name an analysis folder as a
# folder of its own, mostly M2's through the link: kzm_shell -d given the
# analysis folder (absolute, from the data folder "-d analysis_M2", from the
# run's folder "-d data/analysis_M2", from another folder "-d
# ../data/analysis_M2") runs a threshold whose maps are named from there
# (corrp_tfce, M2_z), or perm, extract, funnel or mask, which must refuse
# (the settings are in the data folder). And some run inside the linked
# analysis folder or its mi/, entered through the link, with no PWD (env -u
# PWD) or a PWD that names another folder (the data folder, the run's
# folder, another one, the link's target itself): kzm_shell threshold,
# kzm_engine threshold, mapmath -div and fwemaps, which find the data folder
# by the analysis folder's record and work as they do in place; and
# kzm_shell or kzm_engine threshold (at p 0.66, which no other command
# uses) given a relative -d, "-d .." or "-d ../..", which leads on from the
# link's target by its own place and must refuse at its start. The kzm_shell commands of
# the outer folder run in it,
# or in analysis_M or pp with -d ..; those of N in data/sub, from the run's
# folder with -d data/sub, from the outer folder with -d sub, or from
# data/sub/analysis_N (-d ..). A command of M2 reaches its files through
# the link; inside analysis_M2 (entered through the link, which the working
# folder's logical name $PWD keeps) ".." is the linked folder, not the data
# folder: mapmath names the data folder whole there, and kzm_shell -d ..
# runs there only as a refused command (above). Every
# command runs in a session of its own; with the probability
# "kills" it gets SIGKILL (the whole session) or SIGTERM (the command alone,
# as a user sends it) after a random delay within the time that the last
# command of its kind took. Once every worker ended, kzm_engine get_ncol
# runs in the outer folder, then in the nested one (every command undoes
# what a killed run left), then the quiet checks.
#
# Other ways in (about one command in twenty, with links=1): M2's maps named
# from the data folder through the second link (ext/analysis_M2/...), by
# ".." after the link (analysis_M2/../analysis_M2/..., which the system
# takes from the link's target) or by the target's own path: a threshold,
# mapmath's arithmetic (g / var into the worker's map) or fwemaps, each
# checked as any other of its kind (they take the same model lock, read the
# same marker and find the data folder by the walk or the record). And about
# as many in the latest copy of a whole fit (from it or its mi/): mapmath's
# arithmetic into the copy, fwemaps (or, in a copy of a fit without perm,
# mapmath's report of the z map's clusters), which read it under its own
# locks, and kzm_shell or kzm_engine threshold (at p 0.66), which must refuse
# there.
#
# Stops during commits: with the probability "stops", a perm, threshold,
# fit or mapmath report (one that the soak starts itself, not through env or
# a tracer) runs under strace, which sends it SIGTERM as its main thread
# enters its n-th rename: n drawn from two before the first rename of the
# first commit to three past the last rename that the last whole run of its
# kind and model (and imputations) made; the first of each runs traced to its
# end to count them. A quarter of the stops fail that rename too (EIO), so
# that the commit fails and puts the earlier results back. Such a command
# gets no other signal; its kill column is "STOP at rename <n>" ("... <n>
# failing").
#
# What is checked (bench/soak_check.py; a violation is recorded with the
# command or the round, its exit status and output), in each data folder
# alike:
# - after every command, under its data folder's shared lock (no set is put
#   in place meanwhile): no exit status 0 after a `c` line; a threshold that
#   exits 0 holds maps and masks of one fit identity and the z values of
#   that fit; the permutation set in place after a perm that exits 0 is
#   whole (corrected maps of one fit, fractions of the table's rows); an
#   extraction that exits 0 has the rows of one whole fit; a reader of a
#   model (threshold, fwemaps, perm, extract, funnel, mask) that exits 0 did
#   not read a fit that had begun and not ended (the marker of one fit there
#   just before it started and still after it ended); a command that no
#   signal reached never fails to put its results in place; a command waits
#   only for its own data folder's lock and undoes only sets of its own data
#   folder (an `i` line of a set undone names its folder: a command of the
#   outer folder never undoes one in data/sub, nor the other way round). The
#   checker keeps every z map and whole permutation set it sees, and an
#   extraction of the study mask of every whole fit, to compare with;
# - mapmath's arithmetic: one that exits 0 put in place a map whose header
#   carries one fit identity F (that of its first map) and whose values are
#   the operation on F's two maps, voxel by voxel to single precision (a NaN
#   where both give one: 0/0, a NaN read; an infinity the same); when they
#   are not, the fit whose second map they hold is named (a join of two
#   fits). The checker keeps every pooled g, var and z map that it sees, by
#   the identity in its header; an output of a fit whose maps it did not see
#   is a check not made. One that refuses because a map it read was replaced
#   leaves the map that was there before it ran (its worker's last command
#   of that map left it); any other failure with no signal is a violation;
# - a command given the analysis folder as -d that reads the settings
#   (perm, extract, funnel, mask) refuses: exit status 1, the line `wCouldn't
#   load configuration file kzmqov_params.xml: this folder is the analysis
#   folder of model '<m>' in the data folder '<data>', which holds it; ...`
#   naming the model and its data folder, then `c`; a threshold given it
#   is checked as any other;
# - kzm_shell or kzm_engine given a relative -d inside the linked analysis
#   folder with its way lost exits 1 with the line `The folder '<the link's
#   target>' is an analysis folder, and its data folder cannot be found
#   (...)` (a `w` line then `c`), and makes none of its files (the
#   threshold's result at p 0.66); after it, and after a command given the
#   analysis folder as -d, no lock file but the model's lies in the analysis
#   folder, and none anywhere else in the folder that holds the link's
#   target;
# - a command that SIGTERM ended (143), sent by the soak or by strace: the
#   line of a stop during a commit (`iSIGTERM came while the results were put
#   in place: they are in place` or `...: they were not put in place, and the
#   earlier ones are kept`; mapmath run alone prints it as a plain last line)
#   at most once, the stop lines `wThe command was stopped by SIGTERM` and
#   `c` of kzm_shell and kzm_engine last and once (after that line), and no
#   success after the first of them (`d`, `OK`, "Done!"); one stopped by
#   strace at a rename of a set (a move between its staging folder or annex
#   and the folder, or a trial rename or a setting aside that opens or ends
#   one) says what became of its results, and says "in place" exactly when
#   its trace shows no earlier file of that set put back (and one new file
#   at least), "kept" when it shows no new one in place; the
#   files that the trace shows in place are, on the disk, written while it
#   ran ("in place"), not older (unless replaced since); a perm stopped so
#   leaves a whole set in place, a threshold that says "in place" a result
#   checked as one that exits 0 (below);
# - a reader that exits 0 on a fit that began and did not end is a
#   violation for mapmath too (its reports and its arithmetic, any way in);
# - in a copy of a whole fit: mapmath and fwemaps exit 0; kzm_shell or
#   kzm_engine exits 1 with the line `The folder '<the copy>' is an analysis
#   folder, and its data folder cannot be found (...)` (a `w` line then
#   `c`), none of its files made;
# - after every command: none of the processes it started runs on once it
#   ended (an orphan);
# - with every worker quiet, after the recovering commands: the two sides of
#   each threshold of the round come from one permutation set (judged when
#   the checker saw every set that the round put in place for the model);
#   no staging folder or annex is left, no folder's lock file lies anywhere
#   but in a data folder or a copy of an analysis folder (a folder of its
#   own) and no model's lock file anywhere but in an analysis folder (in the
#   run's folder and in the linked folder); the link is still the link to the
#   linked folder, the bind mount still mounted; every model
#   that a fit registered (exit 0) is still in its folder's settings; each
#   model's permutation count equals its table's rows (0 without table), its
#   corrected maps fractions of that count; the fit in place is whole: no
#   fit of it began and did not end, its pooled maps carry one identity and
#   a meta and pool of its imputations (on a copy of the folder) give its z
#   map again. A fit that is not whole (a fit killed on its way, two fits at
#   once, a lone meta) must be refused by its readers: perm and extract, and
#   threshold and fwemaps when a fit began and did not end, are run on a
#   copy (the linked folder copied too and reached through a link), and an
#   exit status 0 is a violation unless the fit is whole after them (they
#   put a whole fit back first). Beside a whole fit no result of the round
#   carries another fit (a result that a threshold, a perm or a blob report
#   put in place after the setting aside: a blob report's region masks
#   carry the fit of the result it read), and no result of the fit in place
#   is in earlier_fit/. The refits of the bind-mounted M go through annexes
#   and must end whole as any other (a set not put in place is a violation).
# Not seen: a threshold that read a killed run's half-moved set (the checker
# never sees that set whole), an exit status 0 after SIGTERM without its line
# (the signal may come as the command ends), what fwemaps read, an
# arithmetic of a fit replaced before any check kept its maps (a check not
# made), whether a refusal of mapmath's arithmetic kept the earlier map when
# its worker's command before it was killed (the set it left may be finished
# or undone by another command meanwhile), a refusal of a killed command
# (only its files and lock files are looked for), a stop during the commit
# of multi (in the kzm_engine that kzm_shell starts) or of a pipeline's
# mapmath (strace stops the main thread's renames only), a stop during the
# undo of a set that a killed run left (counted, not judged), whether a file
# that the trace shows kept was the earlier one when another command wrote it
# meanwhile, and the claim of a stop that the soak's own SIGTERM landed in a
# commit (no trace). A rename that strace fails (EIO) may be a trial rename
# of a folder, which the commit takes as one that reaches: that set is put
# in place all the same.
#
# At the end it prints the commands run, the kills (commands ended by the
# signal sent, or that said it came while they put results in place), the
# overlaps (commands that ran while another ran), the stops during commits
# drawn and how they ended, by kind (run to count the renames, ended before
# the rename drawn, stopped outside a commit, stopped in a commit: in place
# or the earlier kept), the waits seen (`i` lines
# "waiting for it", also those for the checker's short reads), the checks
# that could not be made, the checks of mapmath's arithmetic and of the
# refusals made and held ("Checked:") and the violations by kind (distinct
# states, and how often seen). Exit status 1 when a violation was found; the run's folder
# then stays, with each command's line and output in out/ (the setup's
# checked commands as setup-*), the commands in commands.tsv and each
# violation in violations/, and so does the linked folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build
if [ $# -gt 0 ] && [[ $1 != *=* ]]; then
    build=$1
    shift
fi
declare -A cfg=([minutes]=30 [workers]=4 [kills]=0.1 [seed]=1 [studies]=8 [mm]=8 [work]= [keep]=0 [links]=1
                [linkdir]= [nested]=1 [widen]=1 [bind]=auto [stops]=0.1 [copies]=1)
declare -A valid=(
    [minutes]='^[0-9]+(\.[0-9]+)?$' [workers]='^[1-9][0-9]*$' [kills]='^(0(\.[0-9]+)?|1(\.0*)?)$'
    [seed]='^[0-9]+$' [studies]='^([4-9]|[1-9][0-9]+)$' [mm]='^[2468]$' [work]='.' [keep]='^[01]$'
    [links]='^[01]$' [linkdir]='.' [nested]='^[01]$' [widen]='^[0-9]+(\.[0-9]+)?$' [bind]='^(auto|0|1)$'
    [stops]='^(0(\.[0-9]+)?|1(\.0*)?)$' [copies]='^[01]$'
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
# or inside the build folder for the sanitizer build, or in the folder that
# KZM_STAGE names (another build's programs; the build folder's mknull makes
# the studies all the same).
stage=$root/stage
[ -x "$build/stage/bin/linux/kzm_shell" ] && stage=$(cd "$build/stage" && pwd)
if [ -n "${KZM_STAGE:-}" ]; then
    [ -x "$KZM_STAGE/bin/linux/kzm_shell" ] || { echo "KZM_STAGE=$KZM_STAGE holds no bin/linux/kzm_shell." >&2; exit 1; }
    stage=$(cd "$KZM_STAGE" && pwd)
fi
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
sub=$data/sub
elsewhere=$run/elsewhere
mkdir -p "$run/bin" "$run/out" "$run/durations" "$elsewhere"
# Where the linked analysis folder lives: a folder of its own in linkdir, by
# default on the tmpfs /dev/shm (another file system) when it may be
# written there, else in the run's folder.
linked=
if [ "${cfg[links]}" = 1 ]; then
    if [ -n "${cfg[linkdir]}" ]; then
        mkdir -p "${cfg[linkdir]}"
        linked=$(mktemp -d "$(cd "${cfg[linkdir]}" && pwd)/kzm_soak_link.XXXXXX")
    elif [ -d /dev/shm ] && [ -w /dev/shm ]; then
        linked=$(mktemp -d /dev/shm/kzm_soak_link.XXXXXX)
    else
        linked=$run/linked
        mkdir -p "$linked"
    fi
fi
# Reports open with the desktop's opener: not here. (The programs keep their
# per-user settings file, ~/.libkzm/kzm.conf, as every run does.)
printf '#!/bin/sh\nexit 0\n' >"$run/bin/xdg-open"
chmod +x "$run/bin/xdg-open"
export PATH=$run/bin:$PATH KZM_STAGE=$stage
kill_permille=$(awk -v p="${cfg[kills]}" 'BEGIN { printf "%d", p * 1000 + 0.5 }')
# The hold of mapmath's arithmetic before its second map, in microseconds:
# by strace, where it may trace a program.
widen_us=$(awk -v s="${cfg[widen]}" 'BEGIN { printf "%d", s * 1000000 + 0.5 }')
strace=$(command -v strace || true)
if ((widen_us > 0)) && ! { [ -n "$strace" ] && "$strace" --quiet=all -o /dev/null -e trace=openat true 2>/dev/null; }; then
    echo "strace cannot trace a program here: mapmath's arithmetic is not held between its reads" >>"$run/notes.txt"
    widen_us=0
fi

# The bind mount, as root where mount --bind works: M's analysis folder
# lives in bound/ of the run's folder and is mounted in its place in the data
# folder for the whole run, unmounted at the end whatever happens.
bound=
if [ "${cfg[bind]}" != 0 ]; then
    why=
    if [ "$(id -u)" != 0 ]; then
        why="the soak does not run as root"
    else
        mkdir -p "$run/bindtest/a" "$run/bindtest/b"
        if mount --bind "$run/bindtest/a" "$run/bindtest/b" 2>"$run/bindtest/error"; then
            umount "$run/bindtest/b" || why="a trial bind mount could not be unmounted"
        else
            why="mount --bind fails here ($(head -n 1 "$run/bindtest/error"))"
        fi
    fi
    if [ -z "$why" ]; then
        bound=$run/bound/analysis_M
        rm -rf "$run/bindtest"
    elif [ "${cfg[bind]}" = 1 ]; then
        echo "bind=1, but no bind mount can be made: $why" >&2
        exit 1
    else
        echo "No bind mount: $why" >&2
    fi
fi
unbind() {
    if [ -n "$bound" ] && mountpoint -q "$data/analysis_M"; then
        umount "$data/analysis_M" 2>/dev/null || umount -l "$data/analysis_M" ||
            echo "$data/analysis_M could not be unmounted" >&2
    fi
}
trap unbind EXIT
# A stop during a commit: the share of the commands that put a set in place
# (perm, threshold, fit, mapmath's reports) run by strace, which sends
# SIGTERM at a rename drawn within those the command makes.
stop_permille=$(awk -v p="${cfg[stops]}" 'BEGIN { printf "%d", p * 1000 + 0.5 }')
if ((stop_permille > 0)) && ! { [ -n "$strace" ] &&
    "$strace" -qq -o /dev/null -e trace=rename -e inject=rename:signal=TERM:when=1 true 2>/dev/null; }; then
    echo "strace cannot inject a signal here: no stop during a commit is drawn" >>"$run/notes.txt"
    stop_permille=0
fi
mkdir -p "$run/renames"
counting_run=65535

# The workers, and the commands that still run, end with the soak.
stop() {
    kill $(jobs -p) 2>/dev/null || true
    for file in "$run"/out/*.pid; do
        if [ -e "$file" ]; then kill -KILL -- -"$(cat "$file")" 2>/dev/null || true; fi
    done
    echo "Stopped; the run is in $run${linked:+, its linked analysis folder in $linked}" >&2
    exit 130
}
trap stop INT TERM

# Whether a process of the session <pid> (not a zombie) still runs.
session_runs() { ps -o stat= --sid "$1" 2>/dev/null | grep -qv '^Z'; }

# run_command <id> <round> <worker> <kind> <model> <check argument> <1: may
# be killed> <folder> <program> <arguments...>: runs one command of the data
# folder $dfolder in its own session from <folder>, kills it at random
# (within the time that the last command of its kind took that was not
# killed), records it in commands.tsv ("id worker round kind model start end
# status kill folder argument"; the kill "-", "(SIGNAL after s)" when the
# command ended first, or "SIGNAL after s"), and checks it under the shared
# lock of its data folder. Beside its output: its data folder, working
# folder and the analysis folder it reads (out/<id>.where; that folder is
# $adir when set, else the model's in its data folder), and the marker of the
# model's fit as it was just before the command started (out/<id>.marker,
# when there was one). A command that strace stops in its renames ($stop_n
# set: its trace in out/<id>.trace) gets no other signal; its kill column
# reads "STOP at rename <n>".
run_command() {
    local id=$1 round=$2 worker=$3 kind=$4 model=$5 argument=$6 killable=$7 folder=$8
    shift 8
    local out=$run/out/$id status=0 killer= signal= delay= planned=- analysis=${adir:-$dfolder/analysis_$model}
    printf '(in %s) %s\n' "${folder#$run/}" "$*" >"$out.cmd"
    printf '%s\n%s\n%s\n' "${dfolder#$run/}" "${folder#$run/}" "${analysis#$run/}" >"$out.where"
    cp "$analysis/mi/.fit_incomplete" "$out.marker" 2>/dev/null || true
    if [ -n "${stop_n:-}" ]; then
        planned="STOP at rename $stop_n"
    elif [ "$killable" = 1 ] && ((RANDOM % 1000 < kill_permille)); then
        signal=KILL
        ((RANDOM % 2)) && [ "${term_ok:-1}" = 1 ] && signal=TERM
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
        # Sent: the signal reached the command before it ended (by its mark,
        # or by the status it ended with when the killer was stopped between
        # the kill and its mark).
        if [ -e "$out.sent" ] || [ "$status" = $((128 + $(kill -l "$signal"))) ]; then
            planned="$signal after $delay s"
        fi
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
    # A command that the stop did not reach ran all its renames: their
    # count bounds the draws of the next stops of its kind.
    # (Their count, and the place of the first trial rename of a staging
    # folder's "." that opens a commit.)
    if [ -n "${stop_n:-}" ] && [ "$status" = 0 ] && [ -s "$out.trace" ]; then
        local key=$kind.${stop_key:-$model}
        awk '/^rename/ { n++; if (!first && index($0, "//.\", ")) first = n }
             END { printf "%d %d\n", n, first ? first : 1 }' "$out.trace" >"$run/renames/$key.$id" &&
            mv "$run/renames/$key.$id" "$run/renames/$key"
    fi
    if [ "$planned" = - ] || [ "${planned:0:1}" = "(" ]; then
        awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' >"$run/durations/$kind.$id"
        mv "$run/durations/$kind.$id" "$run/durations/$kind"
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$id" "$worker" "$round" "$kind" "$model" "$start" \
        "$end" "$status" "$planned" "${folder#$run}" "$argument" >>"$run/commands.tsv"
    if [ "$kind" = fit ] && [ "$status" = 0 ]; then echo "$model" >>"$run/registered"; fi
    flock -s "$dfolder/.kzm.lock" "$python" "$checker" after "$run" "$id" "$kind" "$model" "$status" "$argument" ||
        echo "The check of $id failed (status $?)" >&2
    return 0
}

# picked: a random element of the arguments (drawn in this shell, so that the
# seed gives the same draws).
pick() {
    local -a all=("$@")
    picked=${all[RANDOM % ${#all[@]}]}
}

# shell_place: the folder that a kzm_shell command of $model runs in, and the
# arguments that name its data folder (dargs): the outer folder's commands
# mostly in the data folder itself, some in a folder in it with -d ..; those
# of the nested folder's model N from it, from the run's folder (-d
# data/sub), from the outer data folder (-d sub) or from its analysis folder
# (-d ..).
shell_place() {
    if [ "$model" = N ]; then
        case $((RANDOM % 4)) in
            0) folder=$sub dargs=() ;;
            1) folder=$run dargs=(-d data/sub) ;;
            2) folder=$data dargs=(-d sub) ;;
            3) folder=$sub/analysis_N dargs=(-d ..) ;;
        esac
    else
        case $((RANDOM % 6)) in
            0) folder=$data/analysis_M dargs=(-d ..) ;;
            1) folder=$data/pp dargs=(-d ..) ;;
            *) folder=$data dargs=() ;;
        esac
    fi
}

# mapmath_place: where a mapmath command of $model runs (folder), and how it
# names the model's analysis folder (in) and its data folder (out): from the
# data folder, from its parent, from another folder or from the analysis
# folder (by relative paths; through the link for a linked one, whose ".."
# is not the data folder: from there the data folder is named whole).
mapmath_place() {
    pick data parent elsewhere inside
    case $picked in
        data) folder=$D in=$a out=. ;;
        parent) folder=$run in=$drel/$a out=$drel ;;
        elsewhere) folder=$elsewhere in=$D/$a out=$D ;;
        inside)
            folder=$D/$a in=. out=..
            [ -L "$D/$a" ] && out=$D
            ;;
    esac
}

# One random command: sets kind, model, argument, folder, dfolder (its data
# folder), line (the program and its arguments) and term_ok (0: a kill
# drawn for it is a SIGKILL of its session, for a command that a tracer
# runs). $id names the command.
draw() {
    local r=$((RANDOM % 132))
    adir=
    # The other ways into M2's linked analysis folder (r 120 to 125), and the
    # copies of whole fits (126 to 131); another command where there is none.
    if ((r >= 120)); then
        if ((r < 126)); then draw_way_in && return; else draw_copy && return; fi
        r=$((RANDOM % 120))
    fi
    if [ "${cfg[nested]}" = 1 ]; then pick M M M2 N; else pick M M M2; fi
    model=$picked
    # multi is the outer folder's (its signed maps are those of M and M2).
    if ((r >= 81 && r < 86)); then model=M; fi
    # The commands given an analysis folder as -d go mostly through the
    # link (M2's); those run inside the linked folder with its way lost
    # exist only with it (else one given an analysis folder is drawn).
    if ((r >= 108)) && [ -n "$linked" ]; then
        if ((r >= 116)); then model=M2; else pick M2 M2 M2 "$model"; model=$picked; fi
    elif ((r >= 116)); then
        r=$((108 + RANDOM % 8))
    fi
    local D=$data drel=data
    if [ "$model" = N ]; then D=$sub drel=data/sub; fi
    local a=analysis_$model shell=$bin/kzm_shell
    argument= dfolder=$D term_ok=1 stop_key=
    shell_place
    if ((r < 10)); then
        kind=fit
        local k=$((2 + RANDOM % 3)) hypothesis
        if [ "$model" = M2 ]; then hypothesis="mod, 0+1"; else hypothesis=", 1"; fi
        line=("$shell" "${dargs[@]}" "$model = mi_lm $hypothesis, $k")
        stop_key=$model.k$k
    elif ((r < 12)); then
        kind=fit
        # The new models M3 and M4 of the outer folder; N is fitted again.
        if [ "$model" != N ]; then
            pick M3 M4
            model=$picked
        fi
        local k=$((2 + RANDOM % 2))
        line=("$shell" "${dargs[@]}" "$model = mi_lm , 1, $k")
        stop_key=$model.k$k
    elif ((r < 17)); then
        kind=step
        pick meta pool
        line=("$shell" "${dargs[@]}" "$picked $model")
    elif ((r < 35)); then
        kind=perm argument=$((3 + RANDOM % 10))
        line=("$shell" "${dargs[@]}" "perm $argument, $model")
    elif ((r < 49)); then
        kind=threshold
        local base p
        threshold_draw
        line=("$shell" "${dargs[@]}" "threshold $a/$base, $a/${model}_z, $p, 1, quiet")
    elif ((r < 55)); then
        kind=mask
        line=("$shell" "${dargs[@]}" "roi = mask $model, label, 0")
    elif ((r < 65)); then
        kind=extract argument=roi
        line=("$shell" "${dargs[@]}" "extract $model, roi")
    elif ((r < 69)); then
        kind=funnel
        line=("$shell" "${dargs[@]}" "funnel $model, roi")
    elif ((r < 81)); then
        # The signed maps of multi, a report of the z map's clusters, or a
        # report of the clusters of a threshold's result (-blobs) with its
        # region masks beside the fit.
        kind=mapmath
        local in out
        mapmath_place
        case $((RANDOM % 4)) in
            0) line=("$bin/mapmath" "$in/corrp_tfce" -sub "$in/corrp_tfce_neg" "$out/${model}_tfce_p") ;;
            1) line=("$bin/mapmath" "$in/corrp_voxel" -add "$in/corrp_voxel_neg" "$out/${model}_voxel_p") ;;
            # A report of the z map's clusters with its region masks: a set
            # put in place under the data folder's lock.
            2) line=("$bin/mapmath" "$in/${model}_z" -atlas "$out/${model}_atlas") ;;
            # The blobs of a threshold's result, their region masks beside
            # the fit (the argument: the report's name, which starts theirs).
            3)
                pick 0.50000 0.50000 0.70000 0.90000
                argument=blobs_${model}_p$picked
                line=("$bin/mapmath" "$in/${model}_z_p_${picked}_1" -blobs "$in/$argument")
                ;;
        esac
    elif ((r < 86)); then
        kind=multi
        pick tfce voxel
        line=("$shell" "${dargs[@]}" "multi M_$picked, M2_$picked, 0.5, 0.5, 1, 1, 0, 0.5")
    elif ((r < 100)); then
        # From the run's folder, from another folder, or from the analysis
        # folder by relative paths.
        kind=fwemaps
        local in
        case $((RANDOM % 3)) in
            0) folder=$run in=$drel/$a ;;
            1) folder=$elsewhere in=../$drel/$a ;;
            2) folder=$D/$a in=. ;;
        esac
        line=("$bin/fwemaps" "$in/${model}_z.nii.gz" "$in/fwe/maxsMinsZ.asc" 3 4 "$elsewhere/fw_p"
              "$elsewhere/fw_p_neg" 1 2 0.5 6)
    elif ((r < 108)); then
        # Arithmetic of two of the model's pooled maps, run while its refits
        # run: g / var, z - g, or g masked by z, into a map of the data folder
        # that only this worker writes (so that the map in place after it is
        # its own, and one it refused leaves the earlier). The argument:
        # "<operation>|<first map>|<second map>|<output in the run's folder>".
        kind=arith
        local in out op first second name
        mapmath_place
        case $((RANDOM % 3)) in
            0) op=div first=${model}_g second=${model}_var ;;
            1) op=sub first=${model}_z second=${model}_g ;;
            2) op=mas first=${model}_g second=${model}_z ;;
        esac
        name=${model}_${op}_w$worker
        argument="$op|$first|$second|$drel/$name"
        line=("$bin/mapmath" "$in/$first" "-$op" "$in/$second" "$out/$name")
        # The tracer holds it before it opens its second map, so that a refit
        # lands between its two reads (as a slow disk would make it).
        if ((widen_us > 0)); then
            line=("$strace" --quiet=all -o /dev/null -e trace=openat -P "$in/$second.nii.gz"
                  -e "inject=openat:delay_enter=$widen_us:when=1" "${line[@]}")
            term_ok=0
        fi
    elif ((r < 113)); then
        # A threshold given the analysis folder itself as -d (absolute, or
        # relative from the data folder, the run's folder or another folder;
        # through the link for M2), its maps named from there.
        kind=threshold
        local base p way
        analysis_place
        threshold_draw
        line=("$shell" -d "$way" "threshold $base, ${model}_z, $p, 1, quiet")
    elif ((r < 116)); then
        # A command that reads the settings given the analysis folder as -d:
        # it must refuse, naming the data folder that holds it.
        kind=notdata
        local way
        analysis_place
        pick perm extract funnel mask
        argument=$picked
        case $picked in
            perm) line=("$shell" -d "$way" "perm 3, $model") ;;
            extract) line=("$shell" -d "$way" "extract $model, roi") ;;
            funnel) line=("$shell" -d "$way" "funnel $model, roi") ;;
            mask) line=("$shell" -d "$way" "roi = mask $model, label, 0") ;;
        esac
    else
        # Inside the linked analysis folder (or a folder in it), entered
        # through the link, with no PWD or with a PWD that names another
        # folder (the data folder, the run's folder, another one, or the
        # link's target itself): no walk leads to the data folder, the
        # folder's record does, and every program works as it does in place
        # (a threshold, fwemaps or mapmath's arithmetic, checked as any
        # other). A relative -d leads on from the link's target by its own
        # place (its ".." is the target's folder, not the data folder): the
        # command must refuse at its start, changing nothing. The argument of
        # such a refusal: "<program>|<pattern of a file it must not make>|...".
        local q=. up=.. result=M2_z_p_0.66000_1
        folder=$D/$a
        if ((RANDOM % 3 == 0)); then folder=$D/$a/mi q=.. up=../..; fi
        local -a env=(env -u PWD)
        pick none "$data" "$run" "$elsewhere" "$linked/$a"
        [ "$picked" != none ] && env=(env "PWD=$picked")
        case $((RANDOM % 6)) in
            0|1)
                kind=threshold
                local base p
                threshold_draw
                if ((RANDOM % 2)); then
                    line=("${env[@]}" "$shell" "threshold $q/$base, $q/M2_z, $p, 1, quiet")
                else
                    line=("${env[@]}" "$bin/kzm_engine" threshold "$q/$base,$q/M2_z,$p,1,1")
                fi
                ;;
            2)
                kind=arith
                local name=M2_div_w$worker
                argument="div|M2_g|M2_var|$drel/$name"
                line=("${env[@]}" "$bin/mapmath" "$q/M2_g" -div "$q/M2_var" "$D/$name")
                ;;
            3)
                kind=fwemaps
                line=("${env[@]}" "$bin/fwemaps" "$q/M2_z.nii.gz" "$q/fwe/maxsMinsZ.asc" 3 4 "$elsewhere/fw_p"
                      "$elsewhere/fw_p_neg" 1 2 0.5 6)
                ;;
            4)
                kind=lostway
                argument="kzm_shell|$D/$a/$result*|$D/$a/masks/mask_$result*"
                line=("${env[@]}" "$shell" -d "$up" "threshold $a/corrp_tfce, $a/M2_z, 0.66, 1, quiet")
                ;;
            5)
                kind=lostway
                argument="kzm_engine|$D/$a/$result*|$D/$a/masks/mask_$result*"
                line=("${env[@]}" "$bin/kzm_engine" threshold "$a/corrp_tfce,$a/M2_z,0.66,1,1" -d "$up")
                ;;
        esac
    fi
}

# draw_way_in: a command of the data folder that names M2's maps by another
# way into its linked analysis folder: through the second link ext (to the
# folder that holds it: ext/analysis_M2/...), by ".." after the link
# (analysis_M2/../analysis_M2/..., which the system takes from the link's
# target) or by the target's own path. Each finds the same model lock and
# marker, and the data folder by the analysis folder's record where no walk
# leads to it: a threshold, mapmath's arithmetic or fwemaps, checked as any
# other of its kind. Status 1 without the links.
draw_way_in() {
    [ -n "$linked" ] || return 1
    local a=analysis_M2 P name
    model=M2 argument= dfolder=$data folder=$data term_ok=1
    pick ext dotdot target
    case $picked in
        ext) P=ext/$a ;;
        dotdot) P=$a/../$a ;;
        target) P=$linked/$a ;;
    esac
    case $((RANDOM % 3)) in
        0)
            kind=threshold
            local base p
            threshold_draw
            line=("$bin/kzm_shell" "threshold $P/$base, $P/M2_z, $p, 1, quiet")
            ;;
        1)
            kind=arith name=M2_div_w$worker
            argument="div|M2_g|M2_var|data/$name"
            line=("$bin/mapmath" "$P/M2_g" -div "$P/M2_var" "$name")
            ;;
        2)
            kind=fwemaps
            line=("$bin/fwemaps" "$P/M2_z.nii.gz" "$P/fwe/maxsMinsZ.asc" 3 4 "$elsewhere/fw_p" "$elsewhere/fw_p_neg"
                  1 2 0.5 6)
            ;;
    esac
}

# draw_copy: a command in the latest copy of M's or M2's analysis folder
# (copies/r<round>/analysis_<m>, made by cp -a of a whole fit between rounds:
# no data folder above it, a record that names another folder), from it or
# its mi/: mapmath's arithmetic into the copy and fwemaps read it under its
# own locks and must exit 0 (copyarith, copyread: fwemaps, or mapmath's
# report of the z map's clusters where the copy has no permutation table, as
# after a fit without perm); kzm_shell and kzm_engine
# need the data folder and must refuse with the line that names the copy
# (copyrefuse; its argument "<program>|<the copy>|<pattern of a file it must
# not make>"). Status 1 while there is no copy.
draw_copy() {
    pick M M2
    local copy q=. name
    copy=$(cat "$run/copies/latest_$picked" 2>/dev/null) || return 1
    [ -d "$copy" ] || return 1
    model=$picked adir=$copy dfolder=$copy folder=$copy term_ok=1 argument=
    if ((RANDOM % 3 == 0)); then folder=$copy/mi q=..; fi
    case $((RANDOM % 4)) in
        0)
            kind=copyarith name=${model}_div_w$worker
            argument="div|${model}_g|${model}_var|${copy#$run/}/$name"
            line=("$bin/mapmath" "$q/${model}_g" -div "$q/${model}_var" "$q/$name")
            ;;
        1)
            # fwemaps where the copy has a permutation table (a fit without
            # perm has none), else a report of the z map's clusters.
            kind=copyread
            if [ -s "$copy/fwe/maxsMinsZ.asc" ]; then
                line=("$bin/fwemaps" "$q/${model}_z.nii.gz" "$q/fwe/maxsMinsZ.asc" 3 4 "$elsewhere/fw_p"
                      "$elsewhere/fw_p_neg" 1 2 0.5 6)
            else
                line=("$bin/mapmath" "$q/${model}_z" -atlas "$q/${model}_atlas_w$worker")
            fi
            ;;
        2)
            kind=copyrefuse argument="kzm_shell|${copy#$run/}|$copy/${model}_z_p_0.66000_1*"
            line=("$bin/kzm_shell" "threshold $q/corrp_tfce, $q/${model}_z, 0.66, 1, quiet")
            ;;
        3)
            kind=copyrefuse argument="kzm_engine|${copy#$run/}|$copy/${model}_z_p_0.66000_1*"
            line=("$bin/kzm_engine" threshold "$q/corrp_tfce,$q/${model}_z,0.66,1,1")
            ;;
    esac
}

# make_copy <round>: a copy (cp -a) of M's analysis folder, or M2's every
# other time, into copies/r<round>/, made between rounds when the checker
# found its fit whole; the copies' commands use the latest.
make_copy() {
    local model=M
    if (($1 / 3 % 2)); then model=M2; fi
    "$python" "$checker" whole "$run" "$model" || return 0
    mkdir -p "$run/copies/r$1"
    cp -a "$(cd "$data/analysis_$model" && pwd -P)" "$run/copies/r$1/analysis_$model"
    echo "$run/copies/r$1/analysis_$model" >"$run/copies/latest_$model"
}

# threshold_draw: the corrected map (base), the p and the checker's argument
# of a threshold of $model.
threshold_draw() {
    pick corrp_tfce corrp_voxel
    base=$picked
    pick 0.5 0.7 0.8 0.9 0.95
    p=$picked
    argument=$(awk -v m="${model}_z" -v p="$p" 'BEGIN { printf "%s_p_%.5f_1:%.6f", m, p, 1 - p }')
}

# analysis_place: the folder that a kzm_shell command given $model's
# analysis folder as -d runs in, and that -d (way): absolute (through the
# link for a linked one), from the data folder, from the run's folder or
# from another folder by a relative way.
analysis_place() {
    case $((RANDOM % 4)) in
        0) folder=$run way=$D/$a ;;
        1) folder=$D way=$a ;;
        2) folder=$run way=$drel/$a ;;
        3) folder=$elsewhere way=../$drel/$a ;;
    esac
}

# stop_draw: with the probability "stops", a command that puts a set in
# place (perm, threshold, fit, mapmath's reports; one that the soak starts
# itself, not through env or a tracer) runs under strace, which sends it
# SIGTERM as it enters its stop_n-th rename (of its main thread, which puts
# the sets in place): n drawn from two before the first rename of the first
# commit to three past the last rename that the last whole run of its kind
# and model (and imputations, for a fit) made, so that the stop lands mostly
# in a commit, some before one or not at all; before one is known, the
# command runs traced to its end to count them (n out of reach). A quarter
# of the stops fail that rename as well (EIO: stop_n "<n> failing"), so that
# a commit that the stop reached puts the earlier results back. The trace
# (out/<id>.trace) tells the checker which rename it came at and where each
# file of the set ended.
stop_draw() {
    stop_n=
    ((stop_permille > 0)) || return 0
    case $kind in perm | threshold | fit | mapmath) ;; *) return 0 ;; esac
    [[ ${line[0]} == "$bin/"* ]] || return 0
    ((RANDOM % 1000 < stop_permille)) || return 0
    local key=$kind.${stop_key:-$model} count first
    local fail=
    if [ -s "$run/renames/$key" ]; then
        read -r count first <"$run/renames/$key"
        ((first > 2)) && first=$((first - 2))
        stop_n=$((first + RANDOM % (count - first + 4)))
        # A quarter of them fail that rename too (EIO), so that a commit
        # puts the earlier results back.
        if ((RANDOM % 4 == 0)); then fail=:error=EIO stop_n="$stop_n failing"; fi
    else
        stop_n=$counting_run
    fi
    line=("$strace" -qq -y -o "$run/out/$id.trace" -e trace=rename,renameat,renameat2,chdir,fchdir
          -e "inject=rename,renameat,renameat2:signal=TERM$fail:when=${stop_n%% *}" "${line[@]}")
}

# worker_round <worker> <round>: one to three commands, each after a pause.
worker_round() {
    local worker=$1 round=$2 n count
    RANDOM=$((cfg[seed] * 7919 + round * 131 + worker))
    count=$((1 + RANDOM % 3))
    for n in $(seq 1 "$count"); do
        sleep "0.$(printf '%03d' $((RANDOM % 300)))"
        id=r${round}w${worker}c$n
        stop_key=
        draw
        stop_draw
        run_command "$id" "$round" "$worker" "$kind" "$model" "$argument" 1 "$folder" \
            "${line[@]}"
    done
}

# setup <data folder> <line>: one command of the making of the folders, which
# must succeed.
setup_number=0
setup() {
    setup_number=$((setup_number + 1))
    if ! "$bin/kzm_shell" -d "$1" "$2" >"$run/out/setup$setup_number.txt" 2>&1; then
        echo "Making the data folder: '$2' in ${1#$run/} failed:" >&2
        tail -n 20 "$run/out/setup$setup_number.txt" >&2
        echo "The run is in $run${linked:+, the folder for the linked analysis folder $linked}" >&2
        exit 1
    fi
}

# setup_checked <id> <data folder> <working folder> <program> <arguments...>:
# one command of the making of the folders run as the workers' are, its
# output in out/<id>.txt, checked as theirs are after them; status: its exit
# status.
setup_checked() {
    local id=$1 folder=$3
    dfolder=$2
    shift 3
    status=0
    printf '(in %s) %s\n' "${folder#$run/}" "$*" >"$run/out/$id.cmd"
    printf '%s\n%s\n' "${dfolder#$run/}" "${folder#$run/}" >"$run/out/$id.where"
    (cd "$folder" && exec "$@") >"$run/out/$id.txt" 2>&1 </dev/null || status=$?
    "$python" "$checker" after "$run" "$id" setup - "$status" ""
}

# setup_nested: the nested data folder data/sub, its studies drawn apart
# from the outer folder's, its pp run from the outer folder (-d sub) while
# the soak holds the outer folder's lock (a new data folder's first command
# takes its own lock, not the outer one's: it must not wait for it), then
# its model N, tested, and one threshold; then, where strace may stop a
# program, a perm of N killed in the middle of its moves (a half-put set in
# the nested folder) and a command of the outer folder after it that must
# leave that set to the nested folder's commands (a mask of M, which the
# extractions read), then the nested folder's recovery.
setup_nested() {
    "$mknull" "$stage/share" "$sub" -k "${cfg[studies]}" -kind mix -mod noise -effect 0.8,-36,16,2,10 \
        -seed "$((cfg[seed] + 1000))" >"$run/out/setup-nested0.txt" 2>&1 ||
        { cat "$run/out/setup-nested0.txt" >&2; exit 1; }
    local holder
    flock -x "$data/.kzm.lock" sleep 3 &
    holder=$!
    sleep 0.5
    setup_checked setup-nested-pp "$sub" "$data" "$bin/kzm_shell" -d sub \
        "pp gray_matter, 1, 20, gray_matter, ${cfg[mm]}"
    wait "$holder" || true
    if [ "$status" != 0 ]; then
        echo "Making the nested data folder: its pp failed:" >&2
        tail -n 20 "$run/out/setup-nested-pp.txt" >&2
        echo "The run is in $run${linked:+, the folder for the linked analysis folder $linked}" >&2
        exit 1
    fi
    sed -i "s|<nThreads>[0-9-]*</nThreads>|<nThreads>1</nThreads>|g" "$sub/kzmqov_params.xml"
    setup "$sub" "N = mi_lm , 1, 3"
    setup "$sub" "perm 4, N"
    setup "$sub" "threshold analysis_N/corrp_tfce, analysis_N/N_z, 0.5, 1, quiet"
    if ! command -v strace >/dev/null; then
        echo "strace is missing: a half-put set of the nested folder is not made" >>"$run/notes.txt"
        return
    fi
    # The renames of a whole perm of N: the first that moves a file of the
    # folder (into the staging folder's .earlier/) begins the moves; the
    # kill comes at the third after it.
    local trace=$run/out/setup-nested-trace.txt count
    (cd "$sub" && strace -f -qq -o "$trace" -e trace=rename "$bin/kzm_shell" "perm 3, N") >/dev/null 2>&1 || true
    # (strace counts each process's calls: the count is the mover's.)
    count=$(awk '/rename\(/ {
        pid = $1 ~ /^[0-9]+$/ ? $1 : "-"
        n[pid]++
        if ($0 !~ /rename\("[^"]*\.staging\./) { print n[pid]; exit }
    }' "$trace")
    if [ -z "$count" ]; then
        echo "a perm of N was not seen moving its files: a half-put set of the nested folder is not made" \
            >>"$run/notes.txt"
        return
    fi
    # (strace ends by the signal that ended the program: the shell's notice
    # of it is not shown.)
    { (cd "$sub" && strace -f -qq -o /dev/null -e trace=rename -e inject=rename:signal=KILL:when=$((count + 3)) \
        "$bin/kzm_shell" "perm 3, N") >"$run/out/setup-nested-kill.txt" 2>&1; } 2>/dev/null || true
    if ! ls -d "$sub"/.staging.* >/dev/null 2>&1; then
        echo "the perm of N killed in its moves left no set: a half-put set of the nested folder is not made" \
            >>"$run/notes.txt"
    fi
    setup_checked setup-outer-mask "$data" "$data" "$bin/kzm_shell" "roi = mask M, label, 0"
    setup_checked setup-nested-recover "$sub" "$sub" "$bin/kzm_engine" get_ncol "" -d "$sub"
}

echo "Soak of one data folder: ${cfg[minutes]} minutes, ${cfg[workers]} workers, kills ${cfg[kills]}," \
    "seed ${cfg[seed]}, in $run" >&2
echo "Load before: $(uptime)" >&2
"$mknull" "$stage/share" "$data" -k "${cfg[studies]}" -kind mix -mod noise -effect 0.8,-36,16,2,10 \
    -seed "${cfg[seed]}" >"$run/out/setup0.txt" 2>&1 || { cat "$run/out/setup0.txt" >&2; exit 1; }
setup "$data" "pp gray_matter, 1, 20, gray_matter, ${cfg[mm]}"
sed -i "s|<nThreads>[0-9-]*</nThreads>|<nThreads>1</nThreads>|g" "$data/kzmqov_params.xml"
setup "$data" "M = mi_lm , 1, 3"
setup "$data" "M2 = mi_lm mod, 0+1, 2"
setup "$data" "perm 5, M"
setup "$data" "perm 4, M2"
# The results that the blob reports read.
setup "$data" "threshold analysis_M/corrp_tfce, analysis_M/M_z, 0.5, 1, quiet"
setup "$data" "threshold analysis_M2/corrp_tfce, analysis_M2/M2_z, 0.5, 1, quiet"
# The data folders and their models, for the checker.
printf 'data\tM M2 M3 M4\n' >"$run/folders"
printf 'M\nM2\n' >"$run/registered"
if [ "${cfg[nested]}" = 1 ]; then
    printf 'data/sub\tN\n' >>"$run/folders"
    setup_nested
    echo N >>"$run/registered"
fi
# M2's analysis folder moves elsewhere, a link to it in its place.
if [ -n "$linked" ]; then
    mv "$data/analysis_M2" "$linked/analysis_M2"
    ln -s "$linked/analysis_M2" "$data/analysis_M2"
    printf 'data/analysis_M2\t%s\n' "$linked/analysis_M2" >"$run/links"
    # A second way in: a link to the folder that holds it.
    ln -s "$linked" "$data/ext"
fi
# M's analysis folder moves to bound/ and is mounted in its place.
if [ -n "$bound" ]; then
    mkdir -p "$run/bound"
    mv "$data/analysis_M" "$bound"
    mkdir "$data/analysis_M"
    mount --bind "$bound" "$data/analysis_M"
    printf 'data/analysis_M\t%s\n' "$bound" >"$run/binds"
    echo "M's analysis folder is $bound, bind-mounted at data/analysis_M" >&2
fi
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
    # Every command undoes what a killed run left before it reads: in the
    # outer folder, then in the nested one.
    dfolder=$data adir= stop_n=
    run_command "r${round}recover" "$round" 0 recover - "" 0 "$data" "$bin/kzm_engine" get_ncol "" -d "$data"
    if [ "${cfg[nested]}" = 1 ]; then
        dfolder=$sub
        run_command "r${round}recover_sub" "$round" 0 recover - "" 0 "$sub" "$bin/kzm_engine" get_ncol "" -d "$sub"
    fi
    "$python" "$checker" quiet "$run" "$round" || echo "The quiet check of round $round failed" >&2
    if [ "${cfg[copies]}" = 1 ] && ((round % 3 == 1)); then make_copy "$round"; fi
    if ((SECONDS - shown >= 60)); then
        shown=$SECONDS
        echo "Round $round: $(wc -l <"$run/commands.tsv") commands," \
            "$(cut -f1 "$run/violations.tsv" 2>/dev/null | wc -l) violations seen" >&2
    fi
done
echo "Load after: $(uptime)" >&2
status=0
"$python" "$checker" summary "$run" || status=1
unbind
if [ "$status" = 0 ] && [ "${cfg[keep]}" = 0 ]; then
    rm -rf "$run"
    # The linked analysis folder goes with the run.
    if [ -n "$linked" ]; then rm -rf "$linked"; fi
else
    echo "The run is in $run${linked:+, its linked analysis folder in $linked}" >&2
    [ -n "$bound" ] && echo "(M's analysis folder is in bound/, no longer mounted at data/analysis_M)" >&2
fi
exit $status
