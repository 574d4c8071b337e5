"""Figures of a running process from /proc: CPU time, resident memory, open descriptors, threads."""

import os

CLOCK_TICKS = os.sysconf('SC_CLK_TCK')


def cpu_seconds(pid):
    """User plus system CPU time of the process so far."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def status_kib(pid, key):
    """A VmRSS-style field of /proc/<pid>/status, in KiB."""
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir('/proc/%d/fd' % pid))


def threads(pid):
    return len(os.listdir('/proc/%d/task' % pid))


def snapshot(pid):
    return {'cpu_s': cpu_seconds(pid), 'rss_kib': status_kib(pid, 'VmRSS'), 'hwm_kib': status_kib(pid, 'VmHWM'),
            'fds': open_fds(pid), 'threads': threads(pid)}


def group_members(leader, comm_prefix):
    """The processes of leader's process group whose command name begins with comm_prefix (WebKit's helpers)."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % entry) as f:
                head, rest = f.read().rsplit(')', 1)
        except OSError:
            continue
        if int(rest.split()[2]) == leader and head.split('(', 1)[1].startswith(comm_prefix):
            found.append(int(entry))
    return found


def reexec_isolated(script, argv):
    """Runs the script again inside tests/e2e/isolated.py (a network namespace of its own for port 5173), once."""
    if os.environ.get('VELOCANTO_ISOLATED_RUN') == '1':
        return
    here = os.path.dirname(os.path.abspath(__file__))
    isolated = os.path.join(here, '..', 'e2e', 'isolated.py')
    os.environ['VELOCANTO_ISOLATED_RUN'] = '1'
    python = '/usr/bin/python3'
    os.execv(python, [python, isolated, python, os.path.abspath(script)] + list(argv))
