#!/usr/bin/python3
"""Runs a command in a network namespace of its own, with the loopback interface up.

    isolated.py /usr/bin/python3 -m pytest -q tests/e2e

The page server must listen on the fixed development port 127.0.0.1:5173, which other runs on a shared machine
may hold; in a namespace of its own the suite has that port (and its buses' abstract sockets) to itself. Where
namespaces are not allowed the command runs as it is. VELOCANTO_E2E_NETNS=0 turns the namespace off.
"""

import os
import shutil
import subprocess
import sys

UP_AND_RUN = 'ip link set lo up 2>/dev/null || true; exec "$@"'


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    command = argv[1:]
    if os.environ.get('VELOCANTO_E2E_NETNS') != '0' and shutil.which('unshare'):
        for flags in (['-n'], ['-r', '-n']):
            probe = subprocess.run(['unshare'] + flags + ['true'], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                os.environ['VELOCANTO_E2E_NETNS'] = 'inside'
                os.execvp('unshare', ['unshare'] + flags + ['--', 'sh', '-c', UP_AND_RUN, 'sh'] + command)
    os.execvp(command[0], command)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
