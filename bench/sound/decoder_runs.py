#!/usr/bin/env python3
"""Times whole runs of decoders, from the spawn to the exit, as the game runs them: the file on
descriptor 3, the answer through a pipe. Two or more decoder programs (say, this build's and one
built without its lockdown) take turns on each file, so that the machine's drift falls on all
alike; prints the median of each, and each one's difference from the first with the spread of
the per-round differences.

    bench/sound/decoder_runs.py [--runs N] --decoders DECODER ... --files FILE ...
"""
import argparse
import os
import statistics
import subprocess
import time


def run_once(decoder, path):
    """Seconds from the spawn of `decoder` on `path` to its exit; fails unless it answered."""
    with open(path, "rb") as sound:
        start = time.perf_counter()
        done = subprocess.run([decoder, "48000", "2", "s16", path], pass_fds=(3,),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              preexec_fn=lambda: os.dup2(sound.fileno(), 3))
        elapsed = time.perf_counter() - start
    if done.returncode != 0 or done.stdout[:1] != b"\x01":
        raise SystemExit(f"{decoder} failed on {path}: status {done.returncode}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--decoders", nargs="+", required=True)
    parser.add_argument("--files", nargs="+", required=True)
    args = parser.parse_args()
    decoders, files = args.decoders, args.files
    for path in files:
        times = {d: [] for d in decoders}
        for round_index in range(args.runs):
            # Each round begins with the next decoder, so none always follows the same one.
            order = decoders[round_index % len(decoders):] + decoders[:round_index % len(decoders)]
            for decoder in order:
                times[decoder].append(run_once(decoder, path))
        first = decoders[0]
        print(os.path.basename(path))
        for decoder in decoders:
            median = statistics.median(times[decoder]) * 1000
            line = f"  {decoder}: median {median:.2f} ms"
            if decoder != first:
                differences = sorted((b - a) * 1000 for a, b in zip(times[first], times[decoder]))
                quartiles = statistics.quantiles(differences, n=4)
                line += (f"; minus the first, median {statistics.median(differences):+.2f} ms,"
                         f" quartiles {quartiles[0]:+.2f} to {quartiles[2]:+.2f} ms")
            print(line)


if __name__ == "__main__":
    main()
