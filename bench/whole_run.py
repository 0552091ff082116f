#!/usr/bin/env python3
"""Times whole runs of augprep against the floor program on fresh copies of generated data.

Alternates augprep, `floor durable` and `floor buffered` RUNS times each, every run on a fresh copy
of data generated for YEARS years (all three run every one of them), and prints the medians of wall
and CPU time (user + system), augprep's ratios to both floors, the file system the data lie on (on
tmpfs syncs cost nothing and the figures mean nothing), and augprep's peak resident set size for
YEARS and for 40 years, beside the goals: wall at most 0.65 (the journal included) and CPU at most
0.9 times `floor buffered` on two cores, peak RSS at most 16 MB. With one year, what a run costs
once (tables, journal, start-up) weighs most.

usage: whole_run.py AUGPREP FLOOR WORKDIR [--runs N] [--years N]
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
# gen_data.py's years start here, and the floor program knows no year after 2100.
FIRST_YEAR = 2006
LAST_FLOOR_YEAR = 2100
DEFAULT_YEARS = 10
RSS_YEARS = 40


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


def years_text(years):
    return '%d year%s' % (years, '' if years == 1 else 's')


def year_count(text):
    years = int(text)
    if not 1 <= years <= LAST_FLOOR_YEAR - FIRST_YEAR + 1:
        raise argparse.ArgumentTypeError('years must lie between 1 and %d (the floor stops at %d)' %
                                         (LAST_FLOOR_YEAR - FIRST_YEAR + 1, LAST_FLOOR_YEAR))
    return years


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('augprep')
    parser.add_argument('floor')
    parser.add_argument('workdir')
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--years', type=year_count, default=DEFAULT_YEARS,
                        help='years of data, run by augprep and both floors (default %d)' % DEFAULT_YEARS)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    augprep = [os.path.abspath(args.augprep)]
    durable = [os.path.abspath(args.floor), 'durable']
    buffered = [os.path.abspath(args.floor), 'buffered']

    base = generate(args.workdir, args.years)
    print('data on a %s file system (%s)' % (filesystem_type(args.workdir), os.path.abspath(args.workdir)))
    names = ('augprep', 'floor durable', 'floor buffered')
    times = {name: [] for name in names}
    cpu = {name: [] for name in names}
    rss = 0
    for _ in range(args.runs):
        for name, command in zip(names, (augprep, durable, buffered)):
            elapsed, cpu_seconds, peak = timed_run(command, base, args.workdir)
            times[name].append(elapsed)
            cpu[name].append(cpu_seconds)
            if name == 'augprep':
                rss = max(rss, peak)
    medians = {name: statistics.median(values) for name, values in times.items()}
    cpu_medians = {name: statistics.median(values) for name, values in cpu.items()}
    for name in names:
        print('%-15s wall median %.3f s (min %.3f, max %.3f), cpu median %.3f s, for %s' %
              (name, medians[name], min(times[name]), max(times[name]), cpu_medians[name],
               years_text(args.years)))
    print('wall augprep / floor durable:  %.2f' % (medians['augprep'] / medians['floor durable']))
    print('wall augprep / floor buffered: %.2f (goal at most 0.65)' %
          (medians['augprep'] / medians['floor buffered']))
    print('cpu  augprep / floor buffered: %.2f (goal at most 0.9)' %
          (cpu_medians['augprep'] / cpu_medians['floor buffered']))

    if args.years == RSS_YEARS:
        rss_long = rss
    else:
        _, _, rss_long = timed_run(augprep, generate(args.workdir, RSS_YEARS), args.workdir)
    print('augprep peak RSS: %.1f MB for %s, %.1f MB for %s (goal at most 16 MB)' %
          (rss / 1024, years_text(args.years), rss_long / 1024, years_text(RSS_YEARS)))
    shutil.rmtree(os.path.join(args.workdir, 'run'), ignore_errors=True)


if __name__ == '__main__':
    main()
