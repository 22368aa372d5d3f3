#!/usr/bin/env python3
"""Adds to the kept corpus fuzz/corpus/<harness> the inputs of a fuzzing run that cover most edges.

    fuzz/keep_corpus.py HARNESS [CAP]     (after ./fuzz.sh; CAP files in all, default 40)

Runs the harness's libFuzzer merge over the kept corpus and the run's corpus (build/fuzz/corpus/
<harness>, or VYKE_FUZZ_BUILD/corpus/<harness>) with edge coverage only (-use_counters=0), reads the
edges each input reaches from the merge's control file, keeps every input already in fuzz/corpus,
and then adds, one at a time, the input that reaches most edges not yet reached, until CAP files
or no input adds an edge. Prints how many edges the kept set reaches of all.
"""
import os
import shutil
import subprocess
import sys
import tempfile

harness = sys.argv[1]
cap = int(sys.argv[2]) if len(sys.argv) > 2 else 40
os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
build = os.environ.get("VYKE_FUZZ_BUILD", "build/fuzz")
kept = f"fuzz/corpus/{harness}"
with tempfile.TemporaryDirectory() as tmp:
    control = os.path.join(tmp, "control")
    out = os.path.join(tmp, "out")
    os.mkdir(out)
    subprocess.run([f"{build}/fuzz/fuzz_{harness}", "-merge=1", "-use_counters=0",
                    f"-merge_control_file={control}", out, kept, f"{build}/corpus/{harness}"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lines = open(control).read().split("\n")
    count = int(lines[0])
    files = lines[2:2 + count]
    edges = {}
    for line in lines[2 + count:]:
        parts = line.split()
        if len(parts) >= 2 and parts[0] == "COV":
            edges[int(parts[1])] = set(parts[2:])
reached = set()
every = set().union(*edges.values()) if edges else set()
in_kept = [i for i in edges if files[i].startswith(kept + "/")]
for i in in_kept:
    reached |= edges.pop(i)
added = 0
while len(in_kept) + added < cap and edges:
    best = max(edges, key=lambda i: len(edges[i] - reached))
    if not edges[best] - reached:
        break
    reached |= edges.pop(best)
    shutil.copy(files[best], kept)
    added += 1
print(f"{harness}: {len(in_kept)} kept + {added} added; {len(reached)} of {len(every)} edges")
