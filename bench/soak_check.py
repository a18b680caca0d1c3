#!/usr/bin/env python3
"""The checks of bench/soak.sh (see its header): what must hold in a data
folder that several commands use at once, checked alike in each data folder
of the run (the outer one and the one nested in it; an analysis folder
reached through a link is checked through it). Standard library only.

    soak_check.py after <run> <id> <kind> <model> <status> [<argument>]
    soak_check.py quiet <run> <round>
    soak_check.py orphan <run> <id> <status> <processes>
    soak_check.py summary <run>
    soak_check.py whole <run> <model>

The run's folder tells the data folders and their models ("folders"), the
links the soak made ("links"), and for each command its data folder and
working folder (out/<id>.where) and the marker of its model's fit as it
was before it started (out/<id>.marker).

after: the checks of one command that has just ended, run by its worker
under its data folder's shared lock (no set is put in place meanwhile). It
keeps every pooled z, g and var map it sees (each by the fit identity in its
header) and every whole permutation set of that folder, then:
  - any command: no exit status 0 after a `c` line; it waits for no lock of
    another data folder than its own and undoes no set in one (by the `i`
    line that names the folder of a set undone); unless a signal reached
    it, it never fails to put its results in place;
  - a reader of a model (threshold, fwemaps, perm, extract, funnel, mask,
    mapmath), exit 0: the marker of one fit was not there both before it
    started and after it ended (it had to refuse that fit);
  - one that SIGTERM ended: the line of a stop during a commit at most once,
    the stop lines of kzm_shell and kzm_engine last and once, no success
    after them; one that strace stopped at a rename of a set says what
    became of its results, "in place" exactly when its trace shows the set
    in place, and the disk agrees (see after_stop);
  - in a copy of a whole fit: mapmath and fwemaps exit 0, kzm_shell and
    kzm_engine refuse with the line that names the copy;
  - threshold, exit 0: its result maps and region masks carry one fit
    identity and hold the z values of that fit; the result is kept until the
    round's end, when its two sides must be those of one permutation set
    (decided only when the checker saw every permutation set of the model
    that the round put in place);
  - perm: the set in place is whole (four corrected maps of one fit,
    fractions of the table's rows); a perm whose own set the checker did not
    see (killed, or replaced first) is noted for the round;
  - extract, exit 0: its rows are those of one whole fit (the checker keeps
    an extraction of the study mask of every whole fit it finds);
  - mapmath's arithmetic of two pooled maps (arith), exit 0: its map
    carries one fit identity F and holds the operation on F's two maps to
    single precision (a check not made when the checker did not keep them);
    refused because a map it read was replaced: the map there before it ran
    is kept; any other failure without a signal is a violation;
  - a command given the analysis folder as -d that reads the settings
    (notdata): exit 1 with the line that names the model and its data
    folder, then `c`;
  - kzm_shell or kzm_engine given a relative -d inside the linked analysis
    folder with its way lost (lostway): exit 1 with the line that names the
    link's target, none of its files made;
  - after those two: no lock file but the model's in the analysis folder,
    none in the rest of the folder that holds the link's target.
quiet: the checks of the folders where no command runs, after the commands
that recover (kzm_engine get_ncol):
  - the round's thresholds (above);
  - no staging folder or annex, no folder's lock file but in a data folder
    or a copy of an analysis folder and no model's lock file but in an
    analysis folder, in the run's folder and in the folders that hold the
    targets of its links; each link still leads to its target, each bind
    mount is still mounted;
  - every model registered by a fit that exited 0 is in its folder's
    settings;
  - each model's permutation count is its table's rows (0 without table),
    its corrected maps fractions of that count;
  - the fit in place is whole: no fit began and did not end (its marker),
    its pooled maps carry one identity, and a meta and pool of its
    imputations (on a copy) give its z map again. When it is not whole, its
    readers (perm and extract; threshold and fwemaps when a fit did not end;
    on a copy, the linked folder reached through a link there too) must
    refuse it, or put a whole fit back before they read: an exit status 0
    on a fit that is still not whole after them is a violation;
  - beside a whole fit no result of another fit that a command of the round
    wrote (threshold, perm, mapmath's blob reports), and no result of it in
    earlier_fit/.
orphan: records a command whose processes ran on after it ended.
summary: the figures of the run (with the stops during commits and how they
ended, the checks not made and the checks of the arithmetic, the refusals
and the stops made and held); exit status 1 when a violation was found.
whole: exit status 0 when the quiet check found the model's fit in place
whole (the soak copies it then).
A state that stays is one distinct violation however often it is seen.
"""
import array
import glob
import gzip
import hashlib
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

FIT_PREFIX = "kzm fit "
# The maps that a fit writes itself, after "<model>".
OWN_SUFFIXES = ["_g", "_var", "_z", "_tau2", "_h_i2", "_h_h2", "_h_Q", "_h_df1", "_h_Q_z"]
CORRECTED = ["corrp_voxel", "corrp_voxel_neg", "corrp_tfce", "corrp_tfce_neg"]
WAITING = " waiting for it"
WAITING_FOR_FOLDER = re.compile(r"^iAnother command is using the folder '(.*)': waiting for it$")
UNDONE = re.compile(r"^iA run that ended while it put its results in place in '(.*)' was undone")
# The commands that read a model's fit and refuse one that did not end
# (stand-alone mapmath takes the model's lock of the maps it reads and
# refuses such a fit as the others do).
READERS = ("threshold", "fwemaps", "perm", "extract", "funnel", "mask", "mapmath", "arith", "copyarith", "copyread")
# A stop during a commit: the line that says what became of the results (an
# `i` line of kzm_shell and kzm_engine, a plain line of mapmath run alone),
# then the stop lines (kzm_shell, kzm_engine) and the end by the signal.
COMMIT_STOP = re.compile(r"^(i?)SIGTERM came while the results were put in place: (they are in place|they were not put "
                         r"in place, and the earlier ones are kept)$")
IN_PLACE = "they are in place"
STOPPED = "wThe command was stopped by SIGTERM"
SPEAKERS = ("kzm_shell", "kzm_engine")
# The renames of a traced command (strace -y: paths whole in quotes).
RENAME = re.compile(r'^rename(?:at2?)?\((?:AT_FDCWD[^,]*, )?"([^"]*)", (?:AT_FDCWD[^,]*, )?"([^"]*)"(?:, [^)]*)?\)\s+= (-?\d+)')
CHDIR = re.compile(r'^chdir\("([^"]*)"\)\s+= 0')
FCHDIR = re.compile(r'^fchdir\(\d+<([^>]*)>\)\s+= 0')
INJECTED = re.compile(r"^--- SIGTERM \{si_signo=SIGTERM, si_code=SI_KERNEL")
SET_FOLDER = re.compile(r"(?:^|/)\.(?:staging|annex)\.(\d+\.\d+)\.tmp(?:/|$)")
COPIES = "copies"
# The rename of a run that only counts its renames (out of reach).
COUNTING_RUN = 65535
MARKER = os.path.join("mi", ".fit_incomplete")
FWEMAPS = "fwemaps"
NOT_PUT_IN_PLACE = "could not be put in place"
# The pooled maps that the checker keeps of every fit it sees: the z map that
# thresholds are compared with, and the maps that mapmath's arithmetic reads.
KEPT = ("_z", "_g", "_var")
# mapmath's arithmetic of two maps as the soak runs it, voxel by voxel in
# single precision: g / var, z - g, g masked by z (kept where z > 0 or NaN).
ARITHMETIC = {
    "div": lambda x, y: float32(divided(x, y)),
    "sub": lambda x, y: float32(x - y),
    "mas": lambda x, y: x if y > 0 or math.isnan(y) else 0.0,
}
REPLACED = "was replaced or removed while mapmath ran"
# mapmath's refusal of a model whose last fit did not end (a fit killed on its
# way, a lone meta awaiting its pool), read under the model's lock.
FIT_NOT_ENDED = re.compile(r"The last fit of the model '[^']*' \(.*\) did not end: its results are not read")
LOST_WAY = ("is an analysis folder, and its data folder cannot be found (it is a copy, or its data folder moved, or "
            "it was reached by a way that is not known here)")
NOT_DATA = re.compile(r"^wCouldn't load configuration file kzmqov_params\.xml: this folder is the analysis folder "
                      r"of model '(.*)' in the data folder '(.*)', which holds it; run the command with -d naming "
                      r"the data folder$")
# Largest |difference| of two z maps that counts as the same map (a meta and
# pool of the same imputations gives the same map to the last bits).
Z_TOLERANCE = 1e-4


# ---------------------------------------------------------------------------
# NIfTI maps

def read_nifti(path, header_only=False):
    """(identity, values) of a NIfTI-1 map, values None with header_only;
    None when the file cannot be read whole."""
    try:
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as f:
            data = f.read(352) if header_only else f.read()
    except (OSError, EOFError, gzip.BadGzipFile):
        return None
    if len(data) < 348:
        return None
    endian = "<" if struct.unpack("<i", data[0:4])[0] == 348 else ">"
    descrip = data[148:228].split(b"\0", 1)[0].decode("latin-1")
    identity = descrip if descrip.startswith(FIT_PREFIX) else ""
    if header_only:
        return identity, None
    dims = struct.unpack(endian + "8h", data[40:56])
    datatype = struct.unpack(endian + "h", data[70:72])[0]
    offset = int(struct.unpack(endian + "f", data[108:112])[0])
    slope, inter = struct.unpack(endian + "2f", data[112:120])
    count = 1
    for d in dims[1:1 + max(1, dims[0])]:
        count *= max(1, d)
    codes = {2: "B", 4: "h", 8: "i", 16: "f", 64: "d", 256: "b", 512: "H", 768: "I"}
    if datatype not in codes:
        return None
    values = array.array(codes[datatype])
    body = data[offset:offset + count * values.itemsize]
    if len(body) != count * values.itemsize:
        return None
    values.frombytes(body)
    if endian == ">" and values.itemsize > 1:
        values.byteswap()
    if datatype != 16 or (slope not in (0.0, 1.0)) or inter != 0.0:
        scale = slope if slope != 0.0 else 1.0
        values = array.array("f", (v * scale + inter for v in values))
    return identity, values


def divided(x, y):
    """x / y as IEEE arithmetic gives it: a NaN for 0 / 0, an infinity for
    any other number over 0."""
    if y == 0.0:
        if x == 0.0 or math.isnan(x):
            return math.nan
        return math.copysign(math.inf, x) * math.copysign(1.0, y)
    return x / y


def same_float(a, b):
    """Two single-precision values alike: equal, both NaN, or apart by no
    more than the rounding of one operation (an ulp)."""
    if a == b or (math.isnan(a) and math.isnan(b)):
        return True
    if math.isnan(a) or math.isnan(b) or math.isinf(a) or math.isinf(b):
        return False
    return abs(a - b) <= 2.0 ** -23 * max(abs(a), abs(b))


def identity_of(path):
    read = read_nifti(path, header_only=True)
    return None if read is None else read[0]


def float32(x):
    """x rounded to single precision (to an infinity beyond its range)."""
    try:
        return struct.unpack("f", struct.pack("f", float(x)))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


# ---------------------------------------------------------------------------
# The run's files

class Run:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.data = os.path.join(self.folder, "data")
        self.archive = os.path.join(self.folder, "archive")
        # The data folders, the outer one first, and the models of each
        # ("folders": "<folder in the run>\t<models>"); the linked folders
        # ("links": "<link in the run>\t<its target>").
        self.folders = {}
        for line in read_text(self.path("folders")).splitlines():
            fields = line.split("\t")
            if len(fields) == 2:
                self.folders[os.path.normpath(self.path(fields[0]))] = fields[1].split()
        if not self.folders:
            self.folders = {self.data: []}
        self.links = []
        for line in read_text(self.path("links")).splitlines():
            fields = line.split("\t")
            if len(fields) == 2:
                self.links.append((self.path(fields[0]), fields[1]))
        self._refit_copies = {}

    def refit_copy(self, data):
        """A copy of a data folder, made once per check, where the fits in
        place are computed again (each model in its own folder)."""
        if data not in self._refit_copies:
            name = "refit-%d" % list(self.folders).index(data) if data in self.folders else "refit"
            self._refit_copies[data] = copy_data(self, data, name)
        return self._refit_copies[data]

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def data_of(self, model):
        """The data folder of a model: the one that lists it, else the one
        that holds its analysis folder, else the outer one."""
        for folder, models in self.folders.items():
            if model in models:
                return folder
        for folder in self.folders:
            if os.path.isdir(os.path.join(folder, "analysis_" + model)):
                return folder
        return self.data

    def analysis(self, model, *parts):
        return os.path.join(self.data_of(model), "analysis_" + model, *parts)

    def where(self, cid):
        """The data folder and the working folder of a command."""
        lines = read_text(self.path("out", cid + ".where")).splitlines()
        data = self.path(lines[0]) if lines and lines[0] else self.data
        cwd = self.path(lines[1]) if len(lines) > 1 and lines[1] else data
        return os.path.normpath(data), os.path.normpath(cwd)

    def analysis_read(self, cid, model):
        """The analysis folder that a command reads: the model's, or the copy
        that it ran in."""
        lines = read_text(self.path("out", cid + ".where")).splitlines()
        return self.path(lines[2]) if len(lines) > 2 and lines[2] else self.analysis(model)

    def owner(self, path):
        """The data folder that a path (absolute, as named) lies in: the
        innermost one by the path as named, else the one that holds a link
        to a folder that holds it (links resolved); None for none."""
        path = os.path.normpath(path)
        inside = [f for f in self.folders if path == f or path.startswith(f + os.sep)]
        if inside:
            return max(inside, key=len)
        real = os.path.realpath(path)
        for link, target in self.links:
            target = os.path.realpath(target)
            if real == target or real.startswith(target + os.sep):
                return self.owner(os.path.dirname(link))
        return None

    def command(self, cid):
        """The text and output of a command ('' when not kept)."""
        text = read_text(self.path("out", cid + ".cmd")).strip()
        return text, read_text(self.path("out", cid + ".txt"))

    def violation(self, kind, signature, where, detail, output=""):
        """Records a violation; the same signature (a state that stays) is
        counted once as distinct."""
        os.makedirs(self.path("violations"), exist_ok=True)
        key = hashlib.sha1((kind + "\0" + signature).encode()).hexdigest()[:16]
        line = "\t".join([kind, key, where, detail.replace("\n", " | ").replace("\t", " ")]) + "\n"
        fd = os.open(self.path("violations.tsv"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)
        report = self.path("violations", "%s-%s.txt" % (kind, key))
        if os.path.exists(report):
            return
        with open(report + ".part", "w") as f:
            f.write("kind: %s\nwhere: %s\n%s\n" % (kind, where, detail))
            if output:
                f.write("\n" + output)
        os.replace(report + ".part", report)
        print("VIOLATION %s (%s): %s" % (kind, where, detail), file=sys.stderr)


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def write_atomic(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = "%s.%d.part" % (path, os.getpid())
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def settings_models(data):
    """{model: (permutations, imputations, entry text)} of the settings;
    None when they cannot be read."""
    try:
        root = ET.parse(os.path.join(data, "kzmqov_params.xml")).getroot()
    except (OSError, ET.ParseError):
        return None
    models = {}
    for m in root.iter("Model"):
        def number(tag):
            e = m.find(tag)
            try:
                return int(e.text) if e is not None and e.text is not None else -1
            except ValueError:
                return -1
        models[m.get("Name")] = (number("nPermutations"), number("nImputs"), ET.tostring(m).decode())
    return models


def table_rows(path):
    text = read_text(path)
    return [line for line in text.splitlines() if line.strip()], text


def journals_pending(run, model):
    """Whether a staging folder of the data folder or of the model's
    analysis folder holds a journal (a set half moved, not yet undone)."""
    for folder in (run.data_of(model), run.analysis(model)):
        if glob.glob(os.path.join(folder, ".staging.*", ".journal")):
            return True
    return False


def is_fraction(values, count):
    for v in values:
        n = abs(v) * count
        if abs(n - round(n)) > 1e-3:
            return False
    return True


# ---------------------------------------------------------------------------
# What the checker keeps: every z map by fit identity, every permutation set
# by its table, the extraction of every whole fit.

def sha(text):
    return hashlib.sha1(text.encode() if isinstance(text, str) else text).hexdigest()[:20]


def keep_fit_maps(run, model):
    """Keeps the pooled maps in place that the checks compare with (KEPT),
    each by the fit identity in its own header."""
    for suffix in KEPT:
        path = run.analysis(model, model + suffix + ".nii.gz")
        identity = identity_of(path)
        if not identity:
            continue
        kept = os.path.join(run.archive, "maps", suffix, sha(identity) + ".f32")
        if os.path.exists(kept):
            continue
        read = read_nifti(path)
        if read is None or read[0] != identity:
            continue
        write_atomic(kept[:-4] + ".id", identity.encode())
        write_atomic(kept, read[1].tobytes())


def kept_map(run, suffix, identity):
    """The values of the pooled map <model><suffix> of a fit, None when the
    checker did not see it."""
    try:
        with open(os.path.join(run.archive, "maps", suffix, sha(identity) + ".f32"), "rb") as f:
            values = array.array("f")
            values.frombytes(f.read())
            return values
    except OSError:
        return None


def kept_fits(run, suffix):
    """The identities of the fits whose map <suffix> is kept."""
    return sorted(read_text(p) for p in glob.glob(os.path.join(run.archive, "maps", suffix, "*.id")))


def kept_z(run, identity):
    return kept_map(run, "_z", identity)


def permutation_set(run, model):
    """The permutation set in place: (identity, rows, {map: values}, table
    text), or None when it is not there whole or a journal is pending."""
    if journals_pending(run, model):
        return None
    rows, text = table_rows(run.analysis(model, "fwe", "maxsMinsZ.asc"))
    if not rows:
        return None
    maps, identities = {}, set()
    for name in CORRECTED:
        read = read_nifti(run.analysis(model, name + ".nii.gz"))
        if read is None:
            return None
        identities.add(read[0])
        maps[name] = read[1]
    return (identities.pop() if len(identities) == 1 else None), len(rows), maps, text


def keep_permutation_set(run, model):
    found = permutation_set(run, model)
    if found is None:
        return
    identity, rows, maps, text = found
    if identity is None or not all(is_fraction(v, rows) for v in maps.values()):
        return
    folder = os.path.join(run.archive, "perm", model, sha(identity + "\0" + text))
    if os.path.exists(os.path.join(folder, "identity")):
        return
    for name, values in maps.items():
        write_atomic(os.path.join(folder, name + ".f32"), values.tobytes())
    write_atomic(os.path.join(folder, "identity"), identity.encode())


def kept_permutation_sets(run, model, identity):
    sets = []
    for folder in sorted(glob.glob(os.path.join(run.archive, "perm", model, "*"))):
        if read_text(os.path.join(folder, "identity")) != identity:
            continue
        maps = {}
        for name in CORRECTED:
            values = array.array("f")
            with open(os.path.join(folder, name + ".f32"), "rb") as f:
                values.frombytes(f.read())
            maps[name] = values
        sets.append((os.path.basename(folder), maps))
    return sets


def extraction_rows(path):
    """{map: row text} of an extraction table (rows after its header)."""
    rows = {}
    for line in read_text(path).splitlines():
        fields = line.split("\t")
        if len(fields) >= 2 and fields[0] not in ("map", ""):
            rows[fields[0]] = "\t".join(fields[1:])
    return rows


# ---------------------------------------------------------------------------
# After one command

def after(run, cid, kind, model, status, argument):
    text, output = run.command(cid)
    where = "command %s: %s (exit %s)" % (cid, text, status)
    data, cwd = run.where(cid)
    # The lock held is that of the command's data folder.
    for m in models_in_folder(run, data):
        keep_fit_maps(run, m)
        keep_permutation_set(run, m)
    if kind == "perm":
        perm_seen(run, cid, model, status, argument)
    if status == 0 and "c" in output.splitlines():
        run.violation("exit-0-after-c", cid, where, "the command exited 0 after a `c` line", output)
    other_data_folders(run, cid, data, cwd, where, output)
    stop = after_stop(run, cid, kind, model, status, cwd, where, output)
    if kind in ("arith", "copyarith"):
        after_arithmetic(run, cid, model, status, argument, where, output)
    elif kind == "lostway":
        after_lost_way(run, cid, model, status, argument, where, output)
    elif kind == "notdata":
        after_analysis_folder_as_data_folder(run, cid, model, status, argument, where, output)
    elif kind == "copyrefuse":
        after_copy_refusal(run, cid, status, argument, where, output)
    if kind in ("copyarith", "copyread") and status != 0 and not signalled(run, cid):
        run.violation("copy-not-read", "%s\0%s" % (kind, cid), where,
                      "%s of a copy of a whole fit (an analysis folder of its own) did not read it (exit %d)" %
                      (program_of(run, cid), status), output)
    elif kind in ("copyarith", "copyread") and status == 0:
        checked(run, "%s read a copy of an analysis folder" % program_of(run, cid))
    if status != 0:
        not_put_in_place(run, cid, kind, model, where, output)
        # A set that a stop during its commit left in place is whole.
        if stop == IN_PLACE and kind == "threshold":
            after_threshold(run, cid, model, argument, where, output)
        elif stop is not None and kind == "perm":
            after_perm(run, cid, model, where, output)
        return
    if kind in READERS:
        read_unfinished_fit(run, cid, kind, model, where, output)
    if kind == "threshold":
        after_threshold(run, cid, model, argument, where, output)
    elif kind == "perm":
        after_perm(run, cid, model, where, output)
    elif kind == "extract":
        after_extract(run, cid, model, argument, where, output)


def program_of(run, cid):
    """The staged program that a command runs (past env or a tracer)."""
    for word in run.command(cid)[0].split():
        if "/bin/linux/" in word:
            return os.path.basename(word)
    return ""


def after_stop(run, cid, kind, model, status, cwd, where, output):
    """A command that SIGTERM ended (status 143): the line of a stop
    during a commit at most once, the stop lines of kzm_shell and
    kzm_engine last and once, and no success after the first of them (no `d`,
    `OK`, "Done!"). One that strace stopped in its renames: when the rename
    it stopped at moved a file of a set, the command says so, and says "in
    place" exactly when the trace shows every file of that set new in its
    place; the files then in place are the command's (written while it ran),
    or the earlier ones for "earlier ones are kept". Returns what the line
    said (IN_PLACE, "kept"), or None."""
    row = command_row(run, cid)
    if status == 0 and any(COMMIT_STOP.match(l) or l == STOPPED for l in output.splitlines()):
        run.violation("exit-0-after-stop", cid, where, "the command exited 0 after it said it was stopped", output)
    if not row or status != 143:
        if row and row[8].startswith("STOP"):
            counting = row[8].split()[3] == str(COUNTING_RUN)
            tally_stop(run, kind, "run to count its renames (exit %d)" % status if counting else
                       "ended before the rename drawn (exit %d)" % status)
        return None
    sent = row[8].split(" ")[0]
    if sent not in ("TERM", "STOP"):
        return None
    program = program_of(run, cid)
    lines = [l for l in output.splitlines() if l.strip()]
    commit = [(i, COMMIT_STOP.match(l)) for i, l in enumerate(lines) if COMMIT_STOP.match(l)]
    speaks = program in SPEAKERS
    if len(commit) > 1:
        run.violation("commit-stop-said-twice", cid, where, "the line of a stop during a commit came %d times" %
                      len(commit), output)
    stop_lines = [i for i, l in enumerate(lines) if l == STOPPED]
    first = min([i for i, _ in commit] + stop_lines) if commit or stop_lines else None
    if speaks:
        if not stop_lines and not commit and len(lines) <= 3:
            note(run, "a command ended by SIGTERM in its first moments, before it could speak")
        elif len(stop_lines) != 1 or lines[-2:] != [STOPPED, "c"]:
            run.violation("stop-lines-not-last-once", cid, where,
                          "ended by SIGTERM: the stop lines `%s` and `c` are not the last lines, once (%d seen)" %
                          (STOPPED, len(stop_lines)), output)
        if commit and commit[0][1].group(1) != "i":
            run.violation("commit-stop-line-form", cid, where, "the line of a stop during a commit is no `i` line",
                          output)
        if commit and stop_lines and commit[0][0] > stop_lines[0]:
            run.violation("commit-stop-after-stop-lines", cid, where,
                          "the line of a stop during a commit comes after the stop lines", output)
    elif commit and commit[-1][0] != len(lines) - 1:
        run.violation("commit-stop-not-last", cid, where,
                      "%s's line of a stop during a commit is not its last line" % program, output)
    if first is not None:
        success = [l for l in lines[first:] if l == "d" or l.strip() == "OK" or "Done!" in l]
        if success:
            run.violation("success-after-stop", cid, where,
                          "after the stop the command reported a success (%s)" % success[0].strip(), output)
    said = None
    if commit:
        said = IN_PLACE if commit[0][1].group(2) == IN_PLACE else "kept"
    if sent != "STOP":
        return said
    stop_in_trace(run, cid, kind, row, cwd, said, where, output)
    return said


def stop_in_trace(run, cid, kind, row, cwd, said, where, output):
    """The trace of a command stopped at a rename: which set the rename
    belonged to, and where each file of that set ended."""
    cwd = os.path.realpath(cwd)
    moves, injected, injected_at = [], None, 0
    for line in read_text(run.path("out", cid + ".trace")).splitlines():
        m = CHDIR.match(line)
        if m:
            cwd = os.path.normpath(os.path.join(cwd, m.group(1)))
            continue
        m = FCHDIR.match(line)
        if m:
            cwd = m.group(1)
            continue
        m = RENAME.match(line)
        if m:
            moves.append((os.path.join(cwd, m.group(1)), os.path.join(cwd, m.group(2)), m.group(3) == "0"))
            continue
        if injected is None and INJECTED.match(line) and moves:
            injected, injected_at = moves[-1], len(moves) - 1
    if injected is None:
        tally_stop(run, kind, "stopped, the rename not found in its trace")
        note(run, "a stop by strace whose rename its trace does not show")
        return
    ids = {m.group(1) for m in (SET_FOLDER.search(injected[0]), SET_FOLDER.search(injected[1])) if m}
    inside = [bool(SET_FOLDER.search(p)) for p in injected[:2]]
    trial = injected[0].endswith("/.") and injected[1].endswith("/.")
    if not ids and (trial or said is not None):
        # A trial rename of the folders themselves (whether a rename reaches
        # from one to the other) opens a commit, and a refit's pool sets the
        # earlier fit aside by renames within the analysis folder: the set is
        # the next one named (else the last one before).
        def named(part):
            return [m.group(1) for source, target, _ in part
                    for m in [SET_FOLDER.search(source) or SET_FOLDER.search(target)] if m]
        found = named(moves[injected_at + 1:]) or named(moves[:injected_at])[::-1]
        if found:
            ids, inside = {found[0]}, [True, False]
    if len(ids) != 1 or (all(inside) and said is None):
        # A rename of the command's own temporaries, or of nothing that a
        # set moves: the stop came outside a commit. (One among the staged
        # files that the command says came in its commit is judged by that
        # set.)
        tally_stop(run, kind, "stopped outside a commit" + (" at a failed rename" if "failing" in row[8] else "") +
                   (" (said it came in one)" if said else ""))
        return
    set_id = ids.pop()
    final, forward = {}, False
    for source, target, ok in moves:
        if not ok or source.endswith("/.") or target.endswith("/."):
            continue
        src = SET_FOLDER.search(source)
        dst = SET_FOLDER.search(target)
        if src and src.group(1) == set_id and not dst:
            earlier = is_earlier(source)
            final[os.path.normpath(target)] = "earlier" if earlier else "new"
            forward = forward or not earlier
        elif dst and dst.group(1) == set_id and not src:
            final[os.path.normpath(source)] = "out"
            forward = forward or is_earlier(target)
    # (A file that the set removes, such as a fit's marker, moves into the
    # set's folder and stays there when the set is in place.)
    new = sorted(p for p, f in final.items() if f == "new")
    earlier = sorted(p for p, f in final.items() if f == "earlier")
    if said is None:
        run.violation("commit-stop-unsaid", cid, where,
                      "stopped at a rename of the set %s (%s -> %s), the command did not say what became of its "
                      "results" % (set_id, shown_path(run, injected[0]), shown_path(run, injected[1])), output)
        tally_stop(run, kind, "stopped in a commit, unsaid")
        return
    if not forward and final:
        # The set was one that a killed run left: this command undid it (it
        # put earlier files back and moved none of its own, nor any earlier
        # file aside).
        tally_stop(run, kind, "stopped while it undid a set left half in place: %s" % said)
        return
    failing = "failing" in row[8]
    tally_stop(run, kind, "stopped in a commit%s: %s" % (" at a failed rename" if failing else "",
                                                         "in place" if said == IN_PLACE else "the earlier kept"))
    if (said == IN_PLACE and (earlier or not final)) or (said != IN_PLACE and new):
        run.violation("commit-stop-said-wrong", "%s\0%s" % (cid, said), where,
                      "the command said '%s', yet its trace shows, of the %d files of its set, %d new in place and "
                      "%d earlier put back" % (said, len(final), len(new), len(earlier)), output)
        return
    start, end = float(row[5]), float(row[6])
    for path in new + earlier:
        try:
            mtime = os.stat(path).st_mtime
        except OSError:
            note(run, "a file of a set put in place at a stop was moved before its check")
            continue
        if mtime > end + 0.5:
            note(run, "a file of a set put in place at a stop was replaced before its check")
        elif said == IN_PLACE and mtime < start - 0.5:
            run.violation("commit-stop-not-on-disk", "%s\0%s" % (cid, path), where,
                          "the command said its results are in place, yet %s is older than the command" %
                          shown_path(run, path), output)
            return
        elif said != IN_PLACE and final[path] == "earlier" and mtime >= start + 0.5:
            note(run, "a file kept at a stop was written while the command ran (by it or another)")
    checked(run, "a stop during a commit said what its trace and the disk show (%s)" %
            ("in place" if said == IN_PLACE else "the earlier kept"))


def is_earlier(path):
    """Whether a path in a set's folder is one where the set keeps an
    earlier file (.earlier/<n> of its staging folder, o<n> of an annex)."""
    return "/.earlier/" in path or (".annex." in path and os.path.basename(path).startswith("o"))


def tally_stop(run, kind, outcome):
    fd = os.open(run.path("stops.txt"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, ("%s\t%s\n" % (kind, outcome)).encode())
    finally:
        os.close(fd)


def after_copy_refusal(run, cid, status, argument, where, output):
    """kzm_shell or kzm_engine run in a copy of an analysis folder (or its
    mi/) needs the data folder, which cannot be found: exit status 1 with
    the line that names the copy (a `w` line then `c`), and none of the
    files that it would make."""
    program, copy, *patterns = argument.split("|")
    made = sorted(p for pattern in patterns for p in glob.glob(pattern))
    if made:
        run.violation("copy-refusal-wrote", cid, where, "run in a copy of an analysis folder, %s wrote %s" %
                      (program, ", ".join(shown_path(run, p) for p in made)), output)
    if signalled(run, cid):
        return
    said = "wThe folder '%s' %s" % (os.path.realpath(run.path(copy)), LOST_WAY)
    lines = output.splitlines()
    refused = any(l.startswith(said) and lines[i + 1:i + 2] == ["c"] for i, l in enumerate(lines))
    if status != 1 or not refused:
        run.violation("copy-not-refused", "%s\0%d" % (program, status), where,
                      "%s run in a copy of an analysis folder did not refuse with the line naming the copy "
                      "(exit %d)" % (program, status), output)
    else:
        checked(run, "%s refused in a copy of an analysis folder" % program)


def whole(run, model):
    """0 when the quiet check found the fit of the model in place whole
    (its verdict kept by the state of its files), 1 otherwise."""
    models = settings_models(run.data_of(model))
    if not models or model not in models or marker_fit(read_text(run.analysis(model, MARKER))):
        return 1
    verdict = os.path.join(run.archive, "fits", model, fit_state(run, model, models[model]))
    return 0 if read_text(verdict) == "whole" else 1


def models_in_folder(run, data=None):
    """The models with an analysis folder in a data folder (all of them
    without one)."""
    models = []
    for folder in [data] if data else list(run.folders):
        models += [os.path.basename(p)[len("analysis_"):] for p in glob.glob(os.path.join(folder, "analysis_*"))]
    return sorted(models)


def other_data_folders(run, cid, data, cwd, where, output):
    """A command waits only for the lock of its own data folder, and undoes
    only what killed runs left in it: the nested data folder is no part of
    the outer one, nor the outer one of the nested one."""
    own = os.path.realpath(data)
    for line in output.splitlines():
        m = WAITING_FOR_FOLDER.match(line)
        if m and os.path.realpath(m.group(1)) != own:
            run.violation("lock-of-another-data-folder", cid, where,
                          "a command of the data folder %s waited for the lock of the folder '%s'" %
                          (os.path.relpath(data, run.folder), m.group(1)), output)
        m = UNDONE.match(line)
        if m:
            undone = m.group(1) if os.path.isabs(m.group(1)) else os.path.join(cwd, m.group(1))
            owner = run.owner(undone)
            if owner is not None and owner != data:
                run.violation("undo-in-another-data-folder", cid, where,
                              "a command of the data folder %s undid a set in '%s', in the data folder %s" %
                              (os.path.relpath(data, run.folder), m.group(1), os.path.relpath(owner, run.folder)),
                              output)


def not_put_in_place(run, cid, kind, model, where, output):
    """A command that no signal reached never fails to put its results in
    place (nothing in the soak makes a move fail: no disk fills, no
    permission changes), wherever its folders lie."""
    if signalled(run, cid):
        return
    for line in output.splitlines():
        if line.startswith("w") and NOT_PUT_IN_PLACE in line:
            run.violation("results-not-put-in-place", "%s\0%s\0%s" % (kind, model, line), where,
                          "the command could not put its results in place: %s" % line[1:], output)
            return


def signalled(run, cid):
    """Whether the soak's signal reached the command (a stop by strace's
    injection reached it when it ended by SIGTERM)."""
    row = command_row(run, cid)
    if not row:
        return False
    sent = row[8].split(" ")[0]
    return sent in ("KILL", "TERM") or (sent == "STOP" and row[7] == "143")


def command_row(run, cid):
    """The row of commands.tsv of a command (None for a setup command)."""
    for line in read_text(run.path("commands.tsv")).splitlines():
        fields = line.split("\t")
        if fields[0] == cid and len(fields) >= 10:
            return fields
    return None


def marker_fit(text):
    """The fit that a fit's marker names ("" for no marker)."""
    for line in text.splitlines():
        if line.startswith("fit "):
            return line[len("fit "):].strip()
    return text.strip()


def read_unfinished_fit(run, cid, kind, model, where, output):
    """A reader that exits 0 read a fit that had begun and not ended when it
    started and still had not when it ended (the marker of one fit there
    before and after it): it had to refuse it. A fit that ends or another
    that begins meanwhile changes the marker, which leaves it unjudged."""
    before = marker_fit(read_text(run.path("out", cid + ".marker")))
    if not before:
        return
    marker = os.path.join(run.analysis_read(cid, model), MARKER)
    if marker_fit(read_text(marker)) != before:
        return
    run.violation("reader-exit-0-on-an-unfinished-fit", "%s\0%s\0%s" % (model, before, kind), where,
                  "the fit %s of model %s had begun and not ended (its marker %s) before the command started "
                  "and still after it ended, yet the command exited 0" %
                  (before, model, os.path.relpath(marker, run.folder)), output)


def after_threshold(run, cid, model, argument, where, output):
    # argument: "<result name>:<1 - p as the threshold writes it>", e.g.
    # "M_z_p_0.70000_1:0.300000"; the result lies beside the z map.
    name, t = argument.split(":")
    for folder in (run.analysis(model), run.analysis(model, "earlier_fit")):
        pos, neg = os.path.join(folder, name + ".nii.gz"), os.path.join(folder, name + "_neg.nii.gz")
        if os.path.exists(pos) and os.path.exists(neg):
            break
    else:
        note(run, "threshold result replaced before its check")
        return
    masks = sorted(glob.glob(os.path.join(folder, "masks", "mask_" + name + "_*.nii.gz")))
    read = {p: read_nifti(p) for p in [pos, neg] + masks}
    if any(r is None for r in read.values()):
        note(run, "threshold result replaced during its check")
        return
    identities = {os.path.relpath(p, run.data): r[0] for p, r in read.items()}
    if len(set(identities.values())) > 1:
        run.violation("threshold-of-two-fits", cid, where,
                      "the result's maps and masks carry different fit identities: " +
                      ", ".join("%s: %s" % kv for kv in identities.items()), output)
        return
    identity = read[pos][0]
    z = kept_z(run, identity) if identity else None
    if z is None:
        note(run, "threshold of a fit whose z map the checker did not see")
        return
    for side, values, sign in ((pos, read[pos][1], 1.0), (neg, read[neg][1], -1.0)):
        bad = [i for i in range(len(z)) if values[i] != 0 and values[i] != sign * z[i]]
        if bad:
            run.violation("threshold-values-of-another-fit", cid, where,
                          "%d voxels of %s hold values other than the z map of the fit it carries (%s), "
                          "e.g. voxel %d: %g where that z map holds %g" %
                          (len(bad), os.path.relpath(side, run.data), identity, bad[0], sign * values[bad[0]],
                           z[bad[0]]), output)
            return
    pos_values, neg_values = read[pos][1], read[neg][1]
    # Whether both sides come from one permutation run is decided once every
    # command of the round ended and every permutation set of it was seen.
    pending = os.path.join(run.archive, "pending", round_of(run, cid))
    write_atomic(os.path.join(pending, cid + ".f32"), pos_values.tobytes() + neg_values.tobytes())
    write_atomic(os.path.join(pending, cid + ".json"),
                 json.dumps({"model": model, "name": name, "identity": identity, "t": t, "where": where}).encode())


def round_of(run, cid):
    for line in read_text(run.path("commands.tsv")).splitlines():
        fields = line.split("\t")
        if fields[0] == cid:
            return fields[2]
    return "unknown"


def threshold_runs(run, round_number):
    """The thresholds of a round whose two sides come from two permutation
    runs, each of which the checker saw whole, and from no one run."""
    pending = os.path.join(run.archive, "pending", str(round_number))
    unseen = set(read_text(os.path.join(pending, "unseen")).split())
    # Two perms of a model with one count: the set seen may be the other's.
    counts = {}
    for line in read_text(run.path("commands.tsv")).splitlines():
        f = line.split("\t")
        if len(f) > 10 and f[2] == str(round_number) and f[3] == "perm" and f[7] == "0":
            if (f[4], f[10]) in counts:
                unseen.add(f[4])
            counts[(f[4], f[10])] = True
    for path in sorted(glob.glob(os.path.join(pending, "*.json"))):
        with open(path) as f:
            entry = json.load(f)
        cid = os.path.basename(path)[:-5]
        if entry["model"] in unseen:
            note(run, "threshold beside a permutation run that the checker did not see whole")
            continue
        values = array.array("f")
        with open(path[:-5] + ".f32", "rb") as f:
            values.frombytes(f.read())
        half = len(values) // 2
        pos_values, neg_values = values[:half], values[half:]
        z = kept_z(run, entry["identity"])
        threshold = float32(entry["t"])

        def side_matches(side, corrected, sign):
            return all(side[i] == ((sign * z[i]) if abs(corrected[i]) >= threshold else 0.0) for i in range(half))

        pos_runs, neg_runs = set(), set()
        for key, maps in kept_permutation_sets(run, entry["model"], entry["identity"]):
            for base in ("corrp_tfce", "corrp_voxel"):
                if side_matches(pos_values, maps[base], 1.0):
                    pos_runs.add((key, base))
                if side_matches(neg_values, maps[base + "_neg"], -1.0):
                    neg_runs.add((key, base))
        if pos_runs & neg_runs:
            continue
        if pos_runs and neg_runs:
            run.violation("threshold-of-two-permutation-runs", cid, entry["where"],
                          "its positive side is that of the permutation set(s) %s, its negative side that of %s, "
                          "of no one set" % (sorted(pos_runs), sorted(neg_runs)), run.command(cid)[1])
        else:
            note(run, "threshold of a permutation set the checker did not keep")


def perm_seen(run, cid, model, status, permutations):
    """Notes a model whose permutation run of this round the checker may not
    have seen whole in place: killed, or replaced before its check."""
    lines = read_text(run.path("out", cid + ".txt")).splitlines()
    # (A perm stopped during its commit that says its results are in place
    # put its set there as one that exits 0.)
    put = status == 0 or any(COMMIT_STOP.match(l) and l.endswith(IN_PLACE) for l in lines)
    found = permutation_set(run, model) if put else None
    if found is not None and found[1] == int(permutations) and found[0] is not None:
        return
    if not put and "c" in lines:
        return
    unseen = os.path.join(run.archive, "pending", round_of(run, cid), "unseen")
    os.makedirs(os.path.dirname(unseen), exist_ok=True)
    fd = os.open(unseen, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (model + "\n").encode())
    finally:
        os.close(fd)


def after_perm(run, cid, model, where, output):
    found = permutation_set(run, model)
    if found is None:
        return
    identity, rows, maps, _ = found
    if identity is None:
        ids = {n: identity_of(run.analysis(model, n + ".nii.gz")) for n in CORRECTED}
        run.violation("permutation-set-of-two-fits", cid, where,
                      "the corrected maps in place carry different identities: %s" % ids, output)
    for name, values in maps.items():
        if not is_fraction(values, rows):
            run.violation("permutation-set-not-whole", cid, where,
                          "%s is no map of fractions of the %d rows of the table in place" % (name, rows), output)
            break


def after_extract(run, cid, model, mask, where, output):
    for folder in (run.analysis(model, "extracts"), run.analysis(model, "earlier_fit", "extracts")):
        rows = extraction_rows(os.path.join(folder, "extract_%s.txt" % mask))
        if rows:
            break
    else:
        note(run, "extraction replaced before its check")
        return
    kept = {}
    for path in glob.glob(os.path.join(run.archive, "extract", model, "*.json")):
        with open(path) as f:
            entry = json.load(f)
        kept[entry["identity"]] = entry["rows"]
    if not kept:
        note(run, "extraction of a fit that the checker did not extract")
        return
    if any(fit_rows == rows for fit_rows in kept.values()):
        return
    # Every row is that of a whole fit, yet no whole fit has these rows: the
    # extraction read maps of two fits (pooled maps of one with imputations
    # of another, or imputations of two).
    fits_of_row = {name: {i for i, fit_rows in kept.items() if fit_rows.get(name) == row} for name, row in rows.items()}
    if all(fits_of_row.values()):
        alone = {name: sorted(fits) for name, fits in fits_of_row.items() if len(fits) < len(kept)}
        examples = "; ".join("%s: %s" % kv for kv in list(alone.items())[:4])
        run.violation("extract-of-two-fits", cid, where,
                      "each of its %d rows is a row of an extraction of a whole fit, but no whole fit has these "
                      "rows (rows and the fits they belong to: %s)" % (len(rows), examples), output)
        return
    note(run, "extraction of a fit that the checker did not extract")


def after_arithmetic(run, cid, model, status, argument, where, output):
    """mapmath's arithmetic of two of the model's pooled maps, run beside its
    refits, into a map that only this command's worker writes. Exit 0: the
    map in place carries one fit identity F (its first map's header) and
    holds the operation on the maps of F. Refused because a map it read was
    replaced, or because the model's last fit did not end (it reads the maps
    under the model's lock, and refuses such a fit as the model's other
    readers do): the earlier map is kept as the last command that wrote it
    left it. The state of the map after each command is kept for the next
    one."""
    op, first, second, out = argument.split("|")
    path = run.path(out + ".nii.gz")
    state = os.path.join(run.archive, "arith", sha(out))
    # (Before the worker's first command of that map it is not there.)
    earlier = read_text(state) or "absent"
    now = file_digest(path)
    if signalled(run, cid):
        # A killed run may have left a set half in place that the next
        # command finishes or undoes: what is kept there then is unknown.
        write_atomic(state, b"unknown")
        return
    write_atomic(state, now.encode())
    if status == 0:
        if now == "absent":
            run.violation("mapmath-output-missing", cid, where,
                          "mapmath exited 0 and its map %s is not there" % shown_path(run, path), output)
        else:
            arithmetic_of_one_fit(run, cid, model, op, first, second, path, where, output)
        return
    not_ended = FIT_NOT_ENDED.search(output) is not None
    if REPLACED not in output and not not_ended:
        run.violation("mapmath-arithmetic-failed", cid, where,
                      "mapmath's arithmetic failed with no signal, no map replaced while it ran and no fit that "
                      "did not end", output)
    elif earlier == "unknown":
        note(run, "mapmath arithmetic refused after a kill of its worker's last: the earlier map not known")
    elif earlier != now:
        run.violation("mapmath-refusal-changed-output", cid, where,
                      "mapmath refused (%s) but %s is not the map that was there before it ran" %
                      ("a fit that did not end" if not_ended else "a map it read was replaced", shown_path(run, path)),
                      output)
    elif not_ended:
        checked(run, "mapmath arithmetic refused a fit that did not end, the earlier map kept")
    else:
        checked(run, "mapmath arithmetic refused as a map it read was replaced, the earlier map kept")


def file_digest(path):
    try:
        with open(path, "rb") as f:
            return sha(f.read())
    except OSError:
        return "absent"


def arithmetic_of_one_fit(run, cid, model, op, first, second, path, where, output):
    """The map that mapmath put in place is the operation on the two maps of
    the fit its header names, voxel by voxel to single precision; when it is
    not, the fit whose second map it holds instead is named (a join of two
    fits)."""
    read = read_nifti(path)
    if read is None:
        run.violation("mapmath-output-unreadable", cid, where, "%s cannot be read whole" % shown_path(run, path),
                      output)
        return
    identity, values = read
    if not identity:
        run.violation("mapmath-output-without-fit", cid, where,
                      "%s carries no fit identity (its header is that of %s)" % (shown_path(run, path), first),
                      output)
        return
    s1, s2 = first[len(model):], second[len(model):]
    a, b = kept_map(run, s1, identity), kept_map(run, s2, identity)
    if a is None or b is None:
        note(run, "mapmath arithmetic of a fit whose maps the checker did not see")
        return
    operation = ARITHMETIC[op]

    def differing(b_values):
        return [i for i in range(len(values)) if not same_float(values[i], operation(a[i], b_values[i]))]

    if len(a) != len(values) or len(b) != len(values):
        bad = list(range(len(values)))
    else:
        bad = differing(b)
    if not bad:
        checked(run, "mapmath arithmetic put in place: the operation on the maps of the fit it carries")
        return
    joined = []
    for fit in kept_fits(run, s2):
        other = kept_map(run, s2, fit)
        if fit != identity and other is not None and len(other) == len(values) and not differing(other):
            joined.append(fit)
    # (Fits of one model with the same imputations count may give the same
    # maps: all those whose second map fits are named.)
    if len(joined) > 3:
        joined = joined[:3] + ["%d more" % (len(joined) - 3)]
    i = bad[0]
    run.violation("mapmath-output-not-of-its-fit", cid, where,
                  "%s carries the fit %s, yet %d of its %d voxels differ from %s %s %s of that fit (voxel %d: %r, "
                  "expected %r)%s" %
                  (shown_path(run, path), identity, len(bad), len(values), first, op, second, i, values[i],
                   operation(a[i], b[i]) if i < min(len(a), len(b)) else None,
                   "; it is %s of that fit %s %s of another fit: %s" % (first, op, second, ", ".join(joined))
                   if joined else ""), output)


def after_lost_way(run, cid, model, status, argument, where, output):
    """kzm_shell or kzm_engine given a relative -d inside the linked analysis
    folder with its way lost (no PWD, or one naming another folder) refuses
    at its start: exit status 1 and the line that names the link's target (a
    `w` line then `c`), no file it would write, and no lock file in the
    linked folder but the model's."""
    program, *patterns = argument.split("|")
    made = sorted(p for pattern in patterns for p in glob.glob(pattern))
    if made:
        run.violation("lost-way-wrote", cid, where,
                      "run where its data folder cannot be found, %s wrote %s" %
                      (program, ", ".join(shown_path(run, p) for p in made)), output)
    lock_files_in_analysis_folders(run, model, where)
    if signalled(run, cid):
        return
    said = "The folder '%s' %s" % (os.path.realpath(run.analysis(model)), LOST_WAY)
    lines = output.splitlines()
    if program in ("kzm_shell", "kzm_engine"):
        refused = any(l.startswith("w" + said) and lines[i + 1:i + 2] == ["c"] for i, l in enumerate(lines))
    else:
        refused = any(l.startswith("WARNING: " + said) for l in lines)
    if status == 0:
        run.violation("lost-way-exit-0", cid, where,
                      "%s exited 0 run inside the linked analysis folder with its way lost" % program, output)
    elif status != 1 or not refused:
        run.violation("lost-way-not-refused", cid, where,
                      "%s run inside the linked analysis folder with its way lost did not refuse with the line "
                      "naming %s (exit %d)" % (program, os.path.realpath(run.analysis(model)), status), output)
    else:
        checked(run, "%s refused inside the linked analysis folder with its way lost" % program)


def after_analysis_folder_as_data_folder(run, cid, model, status, command, where, output):
    """A command that reads the settings (perm, extract, funnel, mask) given
    the model's analysis folder as -d refuses: exit status 1, a `w` line that
    names the model and the data folder that holds it, then `c`; no lock
    file is made in the analysis folder."""
    lock_files_in_analysis_folders(run, model, where)
    if signalled(run, cid):
        return
    lines = output.splitlines()
    refusal = None
    for i, line in enumerate(lines):
        m = NOT_DATA.match(line)
        if m and lines[i + 1:i + 2] == ["c"]:
            refusal = m
            break
    data = run.data_of(model)
    if status == 0:
        run.violation("analysis-folder-as-data-folder-exit-0", cid, where,
                      "%s given the analysis folder of %s as -d exited 0" % (command, model), output)
    elif status != 1 or refusal is None:
        run.violation("analysis-folder-as-data-folder-not-refused", cid, where,
                      "%s given the analysis folder of %s as -d did not refuse with the line naming its data "
                      "folder (exit %d)" % (command, model, status), output)
    elif refusal.group(1) != model or os.path.realpath(refusal.group(2)) != os.path.realpath(data):
        run.violation("analysis-folder-as-data-folder-named-wrong", cid, where,
                      "%s refused naming the model '%s' in the data folder '%s', not %s in %s" %
                      (command, refusal.group(1), refusal.group(2), model, shown_path(run, data)), output)
    else:
        checked(run, "%s given an analysis folder as -d refused, naming its data folder" % command)


def lock_files_in_analysis_folders(run, model, where):
    """No lock file lies in the model's analysis folder, nor anywhere in the
    folders that hold the targets of the run's links."""
    tops = [os.path.realpath(run.analysis(model))] + link_holders(run)
    for top in tops:
        for root, dirs, files in os.walk(top):
            stray_lock_files(run, root, files, where)


def link_holders(run):
    """The folders that hold the targets of the run's links, where they lie
    outside the run's folder (made for them alone)."""
    holders = []
    for _, target in run.links:
        holder = os.path.dirname(os.path.realpath(target))
        if not (holder + os.sep).startswith(os.path.realpath(run.folder) + os.sep) and holder not in holders:
            holders.append(holder)
    return holders


def stray_lock_files(run, root, files, where):
    """A folder's lock file lies only in a data folder (never in an analysis
    folder, linked or not), a model's only in its analysis folder (one a fit
    made, named analysis_<model>, or one that holds a fit's marks)."""
    # A copy of an analysis folder is a folder of its own: its own lock.
    copy = os.path.realpath(root).startswith(os.path.realpath(run.path(COPIES)) + os.sep) and is_analysis_folder(root)
    for name in files:
        if (name == ".kzm.lock" and not is_data_folder(root) and not copy) or \
                (name == ".kzm.model.lock" and not is_analysis_folder(root)) or \
                (name.startswith(".kzm.model.") and name.endswith(".lock") and name != ".kzm.model.lock"):
            path = os.path.join(root, name)
            run.violation("lock-outside-data-folder", shown_path(run, path), where,
                          "a lock file '%s' was made where it does not belong" % os.path.abspath(path))


def checked(run, text):
    """Counts a check that was made and held, of mapmath's arithmetic and of
    the commands that must refuse (shown in the summary)."""
    fd = os.open(run.path("checked.txt"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (text + "\n").encode())
    finally:
        os.close(fd)


def note(run, text):
    """Counts a check that could not be made (shown in the summary)."""
    fd = os.open(run.path("notes.txt"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (text + "\n").encode())
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------
# With every worker quiet

def program(name, *argv, cwd=None):
    """(exit status, output) of one of the staged programs."""
    path = os.path.join(os.environ["KZM_STAGE"], "bin", "linux", name)
    done = subprocess.run([path] + list(argv), cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, timeout=600)
    return done.returncode, done.stdout.decode(errors="replace")


def engine(*argv, cwd=None):
    return program("kzm_engine", *argv, cwd=cwd)


def quiet(run, round_number):
    where = "round %s (%s)" % (round_number, round_commands(run, round_number))
    # The run's folder and the folders that hold the targets of its links
    # (made for them alone) where they lie elsewhere.
    roots = [run.folder] + link_holders(run)
    for top in roots:
        for root, dirs, files in os.walk(top):
            if top == run.folder and \
                    os.path.relpath(root, run.folder).split(os.sep)[0] in ("archive", "check", "out", "violations"):
                dirs[:] = []
                continue
            for d in dirs:
                if d.startswith(".staging.") or d.startswith(".annex."):
                    path = shown_path(run, os.path.join(root, d))
                    kind = "staging-folder-left" if d.startswith(".staging.") else "annex-folder-left"
                    run.violation(kind, path, where,
                                  "the %s folder %s is left once every command ended and a recovering "
                                  "command ran" % (kind.split("-")[0], path))
            stray_lock_files(run, root, files, where)
    mounts = mount_points()
    for line in read_text(run.path("binds")).splitlines():
        point = run.path(line.split("\t")[0])
        if os.path.realpath(point) not in mounts:
            run.violation("bind-mount-gone", point, where, "%s is no longer a mount" % shown_path(run, point))
    for link, target in run.links:
        if not os.path.islink(link) or os.path.realpath(link) != os.path.realpath(target):
            run.violation("link-replaced", link, where,
                          "%s is no longer the link to %s that the soak made" %
                          (os.path.relpath(link, run.folder), target))
    threshold_runs(run, round_number)
    registered = set(read_text(run.path("registered")).split())
    for data in run.folders:
        quiet_data_folder(run, data, registered, round_number, where)


def mount_points():
    """The mount points of this process's mounts (a bind mount of a folder
    of the same file system included, which no device number shows)."""
    points = set()
    for line in read_text("/proc/self/mountinfo").splitlines():
        fields = line.split(" ")
        if len(fields) > 4:
            points.add(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4]))
    return points


def shown_path(run, path):
    """A path in the run's folder relative to it, any other whole."""
    relative = os.path.relpath(path, run.folder)
    return path if relative.startswith("..") else relative


def is_data_folder(folder):
    return os.path.isfile(os.path.join(folder, "kzmqov_params.xml"))


def is_analysis_folder(folder):
    return os.path.basename(os.path.realpath(folder)).startswith("analysis_") or any(
        os.path.isfile(os.path.join(folder, mark)) for mark in ("mi/.fit_incomplete", "mi/mle_report.txt"))


def quiet_data_folder(run, data, registered, round_number, where):
    """The settings and the models of one data folder."""
    models = settings_models(data)
    shown = os.path.relpath(data, run.folder)
    if models is None:
        run.violation("settings-unreadable", shown, where, "%s/kzmqov_params.xml cannot be read" % shown)
        return
    for model in sorted(m for m in registered - set(models) if run.data_of(m) == data):
        run.violation("model-lost", model + "\0" + json.dumps(sorted(models)), where,
                      "model %s, registered by a fit that exited 0, is not in the settings of %s (%s)" %
                      (model, shown, ", ".join(sorted(models))))
    for model in sorted(models):
        if run.data_of(model) == data and os.path.isdir(run.analysis(model)):
            keep_fit_maps(run, model)
            keep_permutation_set(run, model)
            quiet_model(run, model, models[model], round_number, where)


def round_commands(run, round_number):
    ids = []
    for line in read_text(run.path("commands.tsv")).splitlines():
        fields = line.split("\t")
        if len(fields) > 2 and fields[2] == str(round_number):
            ids.append(fields[0])
    return "commands " + ", ".join(ids) if ids else "no command"


def quiet_model(run, model, entry, round_number, where):
    permutations = entry[0]
    rows, text = table_rows(run.analysis(model, "fwe", "maxsMinsZ.asc"))
    if permutations != len(rows):
        run.violation("permutation-count", "%s\0%d\0%s" % (model, permutations, sha(text)), where,
                      "model %s: the settings count %d permutations, its table %s" %
                      (model, permutations, "has %d rows" % len(rows) if rows else "is not there"))
    z_identity = identity_of(run.analysis(model, model + "_z.nii.gz")) or ""
    if rows:
        for name in CORRECTED:
            read = read_nifti(run.analysis(model, name + ".nii.gz"))
            if read is None:
                run.violation("permutation-set-not-whole", "%s\0%s\0missing" % (model, sha(text)), where,
                              "model %s: its table is there without %s" % (model, name))
            elif not is_fraction(read[1], len(rows)):
                run.violation("permutation-set-not-whole", "%s\0%s\0%s" % (model, sha(text), name), where,
                              "model %s: %s is no map of fractions of the %d rows of its table" %
                              (model, name, len(rows)))
    if fit_verdict(run, model, entry, z_identity, where) is not None:
        return
    # Results derived from a whole fit: beside it only its own, in
    # earlier_fit/ none of them.
    own = {model + s + ".nii.gz" for s in OWN_SUFFIXES}
    top = run.analysis(model)
    stale, set_aside = {}, []
    for path in sorted(glob.glob(os.path.join(top, "*.nii.gz")) + glob.glob(os.path.join(top, "masks", "*.nii.gz"))):
        identity = identity_of(path)
        if os.path.basename(path) not in own and identity and identity != z_identity:
            stale.setdefault(identity, []).append(os.path.relpath(path, run.data))
    # A result that a command of this round wrote, beside another fit than
    # its own once every command ended while every fit of the round ended
    # well (a fit sets aside all that is there before it ends), was put in
    # place after the setting aside and kept beside the new fit. Results left
    # by a fit stopped before it set them aside are that fit's state, which
    # its readers judge (they refuse maps of two fits).
    writers = round_writers(run, round_number, model)
    stopped_fit = any(f[3] in ("fit", "step") and f[4] == model and f[7] != "0"
                      for f in round_rows(run, round_number))
    for identity, paths in sorted(stale.items()):
        by = sorted({cid for path in paths for cid, name in writers if os.path.basename(path).startswith(name)})
        if not by or stopped_fit:
            note(run, "results of an earlier fit left beside a fit stopped before its setting aside")
            continue
        run.violation("result-of-another-fit-in-place", "%s\0%s\0%s" % (model, identity, z_identity),
                      where + ", written by " + ", ".join(by),
                      "%d maps carry the fit %s beside the z map of the fit %s once every command ended: %s" %
                      (len(paths), identity, z_identity, ", ".join(paths)), run.command(by[0])[1])
    for path in sorted(glob.glob(os.path.join(top, "earlier_fit", "**", "*.nii.gz"), recursive=True)):
        if identity_of(path) == z_identity:
            set_aside.append(os.path.relpath(path, run.data))
    if set_aside:
        run.violation("result-of-fit-in-place-set-aside", "%s\0%s" % (model, z_identity), where,
                      "%d maps carry the fit in place (%s) but were set aside: %s" %
                      (len(set_aside), z_identity, ", ".join(set_aside)))


def round_rows(run, round_number):
    """The rows of commands.tsv of one round."""
    rows = []
    for line in read_text(run.path("commands.tsv")).splitlines():
        f = line.split("\t")
        if len(f) >= 10 and f[2] == str(round_number):
            rows.append(f)
    return rows


def round_writers(run, round_number, model):
    """(command, start of the names it writes) of the round's commands that
    exited 0 writing results of the model: thresholds, perms and mapmath's
    blob reports (its argument: the report's name, beside the fit)."""
    writers = []
    for f in round_rows(run, round_number):
        if f[4] != model or f[7] != "0":
            continue
        if f[3] == "perm":
            writers.append((f[0], "corrp_"))
        elif f[3] == "threshold" and len(f) > 10:
            name = f[10].split(":")[0]
            writers += [(f[0], name), (f[0], "mask_" + name)]
        elif f[3] == "mapmath" and len(f) > 10 and f[10]:
            writers.append((f[0], f[10]))
    return writers


def fit_state(run, model, entry):
    """What a fit's wholeness depends on: its settings entry and every file
    that a fit writes."""
    top = run.analysis(model)
    parts = [entry[2]]
    for root, dirs, files in os.walk(top):
        rel = os.path.relpath(root, top)
        if rel.split(os.sep)[0] not in (".", "mi", "meta", "betaMaps"):
            dirs[:] = []
            continue
        dirs.sort()
        for name in sorted(files):
            if rel == "." and name not in {model + s + ".nii.gz" for s in OWN_SUFFIXES}:
                continue
            st = os.stat(os.path.join(root, name))
            parts.append("%s/%s %d %d %d" % (rel, name, st.st_ino, st.st_size, st.st_mtime_ns))
    return sha("\n".join(parts))


def copy_data(run, folder, name):
    """A copy of a data folder in check/<name>, without the data folders
    nested in it; a folder in it that is a link to a folder elsewhere is
    copied to check/<name>.linked/ and reached through a link again (never
    the folder that the soak's link leads to)."""
    copy = run.path("check", name)
    linked = copy + ".linked"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.rmtree(linked, ignore_errors=True)
    top = os.path.abspath(folder)

    def nested_data_folders(where, names):
        if os.path.abspath(where) != top:
            return []
        return [n for n in names if not os.path.islink(os.path.join(where, n)) and
                is_data_folder(os.path.join(where, n))]

    shutil.copytree(folder, copy, symlinks=True, ignore=nested_data_folders)
    for entry in sorted(os.listdir(copy)):
        path = os.path.join(copy, entry)
        source = os.path.join(folder, entry)
        # (The second link, to the folder that holds M2's, is no model's.)
        if os.path.islink(path) and not entry.startswith("analysis_"):
            os.unlink(path)
        elif os.path.islink(path) and os.path.isdir(source):
            shutil.copytree(os.path.realpath(source), os.path.join(linked, entry), symlinks=True)
            os.unlink(path)
            os.symlink(os.path.join(linked, entry), path)
    return copy


def fit_verdict(run, model, entry, z_identity, where):
    """None when the fit in place is whole, else why not; a fit that is not
    whole has its readers probed. Kept by the state of the fit's files."""
    state = fit_state(run, model, entry)
    verdict = os.path.join(run.archive, "fits", model, state)
    if os.path.exists(verdict):
        text = read_text(verdict)
        return None if text == "whole" else text
    reason = why_not_whole(run.data_of(model), model, run.refit_copy(run.data_of(model)))
    if reason is None:
        extract_whole_fit(run, model, z_identity)
    else:
        note(run, "fit not whole, its readers probed (%s)" % reason.split(":")[0])
        probe_readers(run, model, reason, where)
    write_atomic(verdict, (reason or "whole").encode())
    return reason


def why_not_whole(data, model, copy):
    """None when the fit of the model in the data folder is whole; else why
    not. copy: a copy of the data folder, where its meta and pool run again.
    A fit that began and did not end (its marker is there) is not whole."""
    begun = marker_fit(read_text(os.path.join(data, "analysis_" + model, MARKER)))
    if begun:
        return "a fit begun and not ended: %s" % begun
    identities = {}
    for suffix in OWN_SUFFIXES:
        identity = identity_of(os.path.join(data, "analysis_" + model, model + suffix + ".nii.gz"))
        identities[model + suffix] = identity if identity is not None else "(missing)"
    if len(set(identities.values())) > 1:
        return "pooled maps of several fits: " + ", ".join("%s %s" % kv for kv in identities.items())
    if not identities[model + "_z"] or identities[model + "_z"] == "(missing)":
        return "no pooled z map of a fit"
    for step in ("meta", "pool"):
        status, output = engine(step, model, "-d", copy)
        if status != 0:
            return "the %s of the imputations in place stops: %s" % (step, last_lines(output))
    again = read_nifti(os.path.join(copy, "analysis_" + model, model + "_z.nii.gz"))
    now = read_nifti(os.path.join(data, "analysis_" + model, model + "_z.nii.gz"))
    if again is None or now is None or len(again[1]) != len(now[1]):
        return "the z map of a meta and pool of the imputations in place cannot be compared"
    differ = [abs(a - b) for a, b in zip(again[1], now[1]) if abs(a - b) > Z_TOLERANCE]
    if differ:
        return ("a meta and pool of the imputations in place give another z map: %d voxels differ, "
                "largest |dz| %.3g" % (len(differ), max(differ)))
    return None


def last_lines(output):
    return " / ".join(output.strip().splitlines()[-3:])


def extract_whole_fit(run, model, z_identity):
    """Keeps the extraction of the whole fit in place over the study mask."""
    kept = os.path.join(run.archive, "extract", model, sha(z_identity) + ".json")
    if os.path.exists(kept):
        return
    copy = copy_data(run, run.data_of(model), "extract")
    masks = os.path.join(copy, "analysis_" + model, "masks")
    os.makedirs(masks, exist_ok=True)
    mask = os.environ.get("KZM_SOAK_MASK", "roi")
    shutil.copyfile(os.path.join(copy, "kzm_mask.nii.gz"), os.path.join(masks, "mask_%s.nii.gz" % mask))
    status, output = engine("extract", "%s,%s" % (model, mask), "-d", copy)
    rows = extraction_rows(os.path.join(masks, "..", "extracts", "extract_%s.txt" % mask))
    if status == 0 and rows:
        write_atomic(kept, json.dumps({"identity": z_identity, "rows": rows}).encode())


def probe_readers(run, model, reason, where):
    """Readers of a fit that is not whole must refuse it, or read a whole
    earlier fit that they put back first (after them the fit is whole).
    Those that read maps (threshold, fwemaps) are probed when a fit began
    and did not end, which they refuse by its marker; through the link when
    the model's analysis folder is one."""
    a = "analysis_" + model
    probes = [("perm", ["perm", "2," + model]), ("extract", ["extract", model + ",soakprobe"])]
    if reason.startswith("a fit begun and not ended"):
        probes += [("threshold", ["threshold", "%s/corrp_tfce,%s/%s_z,0.5,1,1" % (a, a, model)]),
                   ("fwemaps", [FWEMAPS, "%s/%s_z.nii.gz" % (a, model), a + "/fwe/maxsMinsZ.asc", "3", "4",
                                run.path("check", "fw_p"), run.path("check", "fw_p_neg"), "1", "2", "0.5", "6"])]
    for name, argv in probes:
        copy = copy_data(run, run.data_of(model), "probe")
        masks = os.path.join(copy, a, "masks")
        os.makedirs(masks, exist_ok=True)
        shutil.copyfile(os.path.join(copy, "kzm_mask.nii.gz"), os.path.join(masks, "mask_soakprobe.nii.gz"))
        if argv[0] == FWEMAPS:
            status, output = program(FWEMAPS, *argv[1:], cwd=copy)
        else:
            status, output = engine(*(argv + ["-d", copy]))
        if status != 0:
            continue
        after_probe = why_not_whole(copy, model, copy_data(run, copy, "probe-refit"))
        if after_probe is None:
            note(run, "a reader of a fit not whole put a whole fit back first")
            continue
        shown = " ".join(argv) if argv[0] == FWEMAPS else "kzm_engine " + " ".join(argv)
        run.violation("reader-exit-0-on-a-fit-not-whole", "%s\0%s\0%s" % (model, reason, name), where,
                      "model %s: %s; yet %s exits 0 on it" % (model, reason, shown), output)


# ---------------------------------------------------------------------------
# Figures

def summary(run):
    commands = []
    for line in read_text(run.path("commands.tsv")).splitlines():
        f = line.split("\t")
        if len(f) >= 10:
            commands.append(f)
    # Overlaps: commands whose run met another's: one that started earlier
    # ends after its start, or the next to start starts before its end.
    spans = sorted((float(f[5]), float(f[6])) for f in commands)
    overlapped, latest_end = 0, float("-inf")
    for i, (start, end) in enumerate(spans):
        if start < latest_end or (i + 1 < len(spans) and spans[i + 1][0] < end):
            overlapped += 1
        latest_end = max(latest_end, end)
    kills = {"KILL": 0, "TERM": 0}
    planned = 0
    waits = 0
    statuses = {"0": 0}
    for f in commands:
        output = read_text(run.path("out", f[0] + ".txt"))
        status, sent = f[7], f[8].split(" ")[0]
        planned += f[8] != "-"
        if sent == "KILL" and status == "137":
            kills["KILL"] += 1
        elif sent == "TERM" and (status == "143" or "iSIGTERM came while" in output):
            kills["TERM"] += 1
        waits += sum(1 for l in output.splitlines() if l.startswith("i") and l.endswith(WAITING))
        statuses[status] = statuses.get(status, 0) + 1
    kinds = {}
    for line in read_text(run.path("violations.tsv")).splitlines():
        f = line.split("\t")
        if len(f) >= 2:
            distinct, seen = kinds.setdefault(f[0], (set(), [0]))
            distinct.add(f[1])
            seen[0] += 1
    notes = {}
    for line in read_text(run.path("notes.txt")).splitlines():
        notes[line] = notes.get(line, 0) + 1
    rounds = len(set(f[2] for f in commands))
    recovering = sum(1 for f in commands if f[3] == "recover")
    print("Commands run: %d by the workers in %d rounds, and %d recovering commands (exit status: %s)" %
          (len(commands) - recovering, rounds, recovering,
           ", ".join("%s: %d" % kv for kv in sorted(statuses.items()))))
    print("Kills: %d (SIGKILL %d, SIGTERM %d; %d drawn, the others ended first)" %
          (kills["KILL"] + kills["TERM"], kills["KILL"], kills["TERM"], planned))
    print("Overlaps: %d commands ran while another was running" % overlapped)
    stops = {}
    for line in read_text(run.path("stops.txt")).splitlines():
        stops[line] = stops.get(line, 0) + 1
    drawn = sum(1 for f in commands if f[8].startswith("STOP"))
    print("Stops during commits: %d drawn (strace's SIGTERM at a rename)" % drawn)
    for text, count in sorted(stops.items()):
        print("  %-10s %s: %d" % tuple(text.split("\t", 1) + [count]))
    print("Waits seen: %d `i` lines waiting for a lock" % waits)
    for text, count in sorted(notes.items()):
        print("Not checked: %s: %d" % (text, count))
    made = {}
    for line in read_text(run.path("checked.txt")).splitlines():
        made[line] = made.get(line, 0) + 1
    for text, count in sorted(made.items()):
        print("Checked: %s: %d" % (text, count))
    if not kinds:
        print("Violations: 0")
        return 0
    print("Violations: %d distinct (%d seen) in %s" %
          (sum(len(d) for d, _ in kinds.values()), sum(s[0] for _, s in kinds.values()),
           run.path("violations")))
    for kind, (distinct, seen) in sorted(kinds.items()):
        print("  %-36s %4d distinct, %4d seen" % (kind, len(distinct), seen[0]))
    return 1


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    run = Run(argv[2])
    if argv[1] == "after" and len(argv) >= 7:
        after(run, argv[3], argv[4], argv[5], int(argv[6]), argv[7] if len(argv) > 7 else "")
        return 0
    if argv[1] == "quiet" and len(argv) == 4:
        quiet(run, argv[3])
        return 0
    if argv[1] == "orphan" and len(argv) == 6:
        text, output = run.command(argv[3])
        run.violation("orphan-process", argv[3], "command %s: %s (exit %s)" % (argv[3], text, argv[4]),
                      "a process that the command started runs on after it ended: %s" % argv[5], output)
        return 0
    if argv[1] == "summary":
        return summary(run)
    if argv[1] == "whole" and len(argv) == 4:
        return whole(run, argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
