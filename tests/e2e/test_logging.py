"""The program's log: the start-up line, the line format, the same lines on standard output and in the file, and
where the file goes."""

import calendar
import os
import re
import time

import pytest

import harness

STARTUP = re.compile(r'^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})Z \[INFO \] velocanto::logging: '
                     r'Velocanto 1\.1\.0 starting$')


def startup_lines(text):
    return [line for line in text.splitlines() if STARTUP.match(line)]


def test_startup_line_on_stdout_and_in_the_log_file(launch):
    before = time.time()
    app = launch()
    after = time.time()
    out = startup_lines(app.stdout())
    assert len(out) == 1, app.stdout()
    assert app.log_path == os.path.join(app.data_home, 'velocanto', 'logs', 'velocanto.log')
    assert startup_lines(app.log_text()) == out
    # The first line of both outputs, stamped in UTC with the time of the start.
    assert app.stdout().splitlines()[0] == out[0]
    assert app.log_text().splitlines()[0] == out[0]
    year, month, day, hour, minute, second, millis = (int(g) for g in STARTUP.match(out[0]).groups())
    stamp = calendar.timegm((year, month, day, hour, minute, second)) + millis / 1000
    assert before - 1 <= stamp <= after + 1, (out[0], before, after)


def test_every_line_has_the_format_and_reaches_both_outputs(launch):
    app = launch()
    # A failed command gives a warning line of the ipc target.
    assert app.page.invoke('no_such_command') == ('err', 'Unknown command: no_such_command')
    warning = app.wait_output(r'\[WARN \] velocanto::ipc: Command no_such_command failed: '
                              r'Unknown command: no_such_command$')[0]
    assert harness.LOG_LINE.match(warning)
    harness.wait_until(lambda: warning in app.log_text().splitlines(), 10, 'the warning in the log file')
    for line in app.stdout().splitlines():
        m = harness.LOG_LINE.match(line)
        assert m, 'not a log line on stdout: %r' % line
        assert m.group(2) in ('ERROR', 'WARN ', 'INFO '), line
    assert app.log_text().endswith('\n')


@pytest.mark.parametrize('xdg', ['', 'relative/data'])
def test_empty_or_relative_xdg_data_home_counts_as_unset(launch, tmp_path, xdg):
    home = str(tmp_path / 'home')
    os.makedirs(home)
    app = launch(home=home, env={'XDG_DATA_HOME': xdg})
    log = os.path.join(home, '.local', 'share', 'velocanto', 'logs', 'velocanto.log')
    with open(log) as f:
        assert len(startup_lines(f.read())) == 1
    assert os.path.isdir(os.path.join(home, '.local', 'share', 'com.velocanto.app'))
    assert not os.path.exists(os.path.join(app.run_dir, 'relative'))


def test_without_a_data_directory_only_stdout_is_written(launch):
    app = launch(env={'XDG_DATA_HOME': None, 'HOME': None})
    lines = app.stdout().splitlines()
    assert re.match(r'^\S+ \S+ \[INFO \] velocanto::logging: Velocanto 1\.1\.0 starting \(file logging unavailable\)$',
                    lines[0]), lines[0]
    # The page is served all the same.
    assert app.page.invoke('is_fullscreen') == ('ok', False)


def test_a_large_log_file_is_moved_aside_at_start(launch, tmp_path):
    data = tmp_path / 'data'
    logs = data / 'velocanto' / 'logs'
    os.makedirs(logs)
    log = logs / 'velocanto.log'
    old = logs / 'velocanto.log.old'
    limit = 5 * 1024 * 1024

    # Exactly 5 MiB: appended to.
    log.write_bytes(b'x' * (limit - 1) + b'\n')
    app = launch(data_home=str(data))
    app.close_window()
    assert app.wait_exit() == 0
    assert not old.exists()
    text = log.read_bytes()
    assert len(text) > limit and len(startup_lines(text[limit:].decode())) == 1

    # Now larger: moved to velocanto.log.old (replacing an older one), and a new log begun.
    old.write_bytes(b'older rotation\n')
    size = len(text)
    app = launch(data_home=str(data))
    app.close_window()
    assert app.wait_exit() == 0
    assert old.stat().st_size == size
    assert len(startup_lines(log.read_text())) == 1
