#!/usr/bin/env python3
"""Summarises a build's .ninja_log: the sum of step times, the share of JUCE,
the project's units and the links, the median and 90th percentile of the
project's units, and the slowest steps.

    tools/build-times-report.py <build>/.ninja_log
"""
import os
import statistics
import sys


def quantile(values, q):
    values = sorted(values)
    if not values:
        return 0.0
    return values[min(len(values) - 1, max(0, int(round(q * (len(values) - 1)))))]


def main(log_path):
    steps = {}
    with open(log_path) as log:
        next(log)
        for line in log:
            start, end, _, output, command_hash = line.rstrip("\n").split("\t")
            # A step with several outputs is logged once per output: count it once.
            key = (start, end, command_hash)
            if key not in steps or len(output) < len(steps[key][0]):
                steps[key] = (output, (int(end) - int(start)) / 1000.0)
    # The last run of an output wins (a log can hold earlier incremental runs).
    by_output = {}
    for output, seconds in steps.values():
        by_output[output] = seconds

    objects = {k: v for k, v in by_output.items() if k.endswith(".o")}
    juce = {k: v for k, v in objects.items() if "tarnvelle_juce.dir" in k}
    project = {k: v for k, v in objects.items() if k not in juce}
    links = {k: v for k, v in by_output.items()
             if not k.endswith(".o") and (k.endswith((".a", ".so")) or "." not in os.path.basename(k))}
    total = sum(by_output.values())

    print(f"steps: {len(by_output)}, sum of step times {total / 60:.1f} CPU-minutes")
    print(f"  JUCE units: {len(juce)}, {sum(juce.values()) / 60:.1f} min;"
          f" project units: {len(project)}, {sum(project.values()) / 60:.1f} min;"
          f" links, archives and other steps: {len(links)}, {sum(links.values()) / 60:.1f} min")
    if project:
        print(f"  project units: median {statistics.median(project.values()):.1f} s,"
              f" 90th percentile {quantile(project.values(), 0.9):.1f} s")
    print("slowest 15 steps:")
    for output, seconds in sorted(by_output.items(), key=lambda kv: -kv[1])[:15]:
        print(f"  {seconds:7.1f} s  {output}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
