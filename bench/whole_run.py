#!/usr/bin/env python3
"""Times whole runs of augprep against the floor program on fresh copies of generated data.

Alternates augprep, `floor durable` and `floor buffered` RUNS times each, every run on a fresh copy
of the data, and prints the medians of wall and CPU time (user + system), augprep's ratios to both
floors, the file system the data lie on (on tmpfs syncs cost nothing and the figures mean
nothing), and augprep's peak resident set size for 10 and for 40 years, beside the goals: wall at
most 0.85 (the journal included) and CPU at most 1.15 times `floor buffered`, peak RSS at most 16 MB.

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


def filesystem_type(path):
    # findmnt names ext4 as such; stat -f only knows the family ("ext2/ext3").
    for command in (['findmnt', '-n', '-o', 'FSTYPE', '-T', path], ['stat', '-f', '-c', '%T', path]):
        try:
            result = subprocess.run(command, capture_output=True, text=True)
        except FileNotFoundError:
            continue
        if result.returncode == 0 and result.stdout.strip():
            return result.stdout.strip()
    return 'unknown'


def timed_run(command, base, workdir):
    """Wall seconds, CPU seconds and the child's peak RSS in KiB, on a fresh copy of the data."""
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
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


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
    print('data on a %s file system (%s)' % (filesystem_type(args.workdir), os.path.abspath(args.workdir)))
    names = ('augprep', 'floor durable', 'floor buffered')
    times = {name: [] for name in names}
    cpu = {name: [] for name in names}
    rss10 = 0
    for _ in range(args.runs):
        for name, command in zip(names, (augprep, durable, buffered)):
            elapsed, cpu_seconds, rss = timed_run(command, base, args.workdir)
            times[name].append(elapsed)
            cpu[name].append(cpu_seconds)
            if name == 'augprep':
                rss10 = max(rss10, rss)
    medians = {name: statistics.median(values) for name, values in times.items()}
    cpu_medians = {name: statistics.median(values) for name, values in cpu.items()}
    for name in names:
        print('%-15s wall median %.3f s (min %.3f, max %.3f), cpu median %.3f s, for 10 years' %
              (name, medians[name], min(times[name]), max(times[name]), cpu_medians[name]))
    print('wall augprep / floor durable:  %.2f' % (medians['augprep'] / medians['floor durable']))
    print('wall augprep / floor buffered: %.2f (goal at most 0.85)' %
          (medians['augprep'] / medians['floor buffered']))
    print('cpu  augprep / floor buffered: %.2f (goal at most 1.15)' %
          (cpu_medians['augprep'] / cpu_medians['floor buffered']))

    base40 = generate(args.workdir, 40)
    _, _, rss40 = timed_run(augprep, base40, args.workdir)
    print('augprep peak RSS: %.1f MB for 10 years, %.1f MB for 40 years (goal at most 16 MB)' %
          (rss10 / 1024, rss40 / 1024))
    shutil.rmtree(os.path.join(args.workdir, 'run'), ignore_errors=True)


if __name__ == '__main__':
    main()
