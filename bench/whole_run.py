#!/usr/bin/env python3
"""Times whole runs of augprep against the floor program on fresh copies of generated data.

Alternates augprep and `floor durable` (and `floor buffered` for reference) RUNS times each, every
run on a fresh copy of the data, and prints the medians, augprep's ratio to `floor durable`, and
augprep's peak resident set size for 10 and for 40 years.

usage: whole_run.py AUGPREP FLOOR WORKDIR [--runs N]
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def generate(workdir, years):
    base = os.path.join(workdir, 'data-%d' % years)
    if not os.path.exists(os.path.join(base, 'answers.txt')):
        subprocess.run([sys.executable, os.path.join(HERE, 'gen_data.py'), base, '--years', str(years)],
                       check=True)
    return base


def fresh_copy(base, workdir):
    run_dir = os.path.join(workdir, 'run')
    shutil.rmtree(run_dir, ignore_errors=True)
    shutil.copytree(base, run_dir)
    return run_dir


def timed_run(command, base, workdir):
    """Wall seconds and the child's peak RSS in KiB, on a fresh copy of the data."""
    run_dir = fresh_copy(base, workdir)
    with open(os.path.join(run_dir, 'answers.txt'), 'rb') as answers:
        subprocess.run(['sync'], check=True)
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os.chdir(run_dir)
            os.dup2(answers.fileno(), 0)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.execv(command[0], command)
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit('%s failed with status %d' % (' '.join(command), os.waitstatus_to_exitcode(status)))
    return elapsed, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('augprep')
    parser.add_argument('floor')
    parser.add_argument('workdir')
    parser.add_argument('--runs', type=int, default=5)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    augprep = [os.path.abspath(args.augprep)]
    durable = [os.path.abspath(args.floor), 'durable']
    buffered = [os.path.abspath(args.floor), 'buffered']

    base = generate(args.workdir, 10)
    times = {'augprep': [], 'floor durable': [], 'floor buffered': []}
    rss10 = 0
    for _ in range(args.runs):
        for name, command in (('augprep', augprep), ('floor durable', durable), ('floor buffered', buffered)):
            elapsed, rss = timed_run(command, base, args.workdir)
            times[name].append(elapsed)
            if name == 'augprep':
                rss10 = max(rss10, rss)
    medians = {name: statistics.median(values) for name, values in times.items()}
    for name, values in times.items():
        print('%-15s median %.3f s  (min %.3f, max %.3f) for 10 years' %
              (name, medians[name], min(values), max(values)))
    print('ratio augprep / floor durable: %.2f' % (medians['augprep'] / medians['floor durable']))
    print('ratio augprep / floor buffered: %.2f' % (medians['augprep'] / medians['floor buffered']))

    base40 = generate(args.workdir, 40)
    _, rss40 = timed_run(augprep, base40, args.workdir)
    print('augprep peak RSS: %.1f MB for 10 years, %.1f MB for 40 years' % (rss10 / 1024, rss40 / 1024))
    shutil.rmtree(os.path.join(args.workdir, 'run'), ignore_errors=True)


if __name__ == '__main__':
    main()
