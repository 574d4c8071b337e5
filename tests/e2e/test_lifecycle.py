"""Start and end of the program: the close request, a second instance, no display, the web data folder and its
cookies, the command line."""

import os
import re
import stat

import harness

FAKE_BLUEZ = 'fitness'

STARTUP = re.compile(r'\[INFO \] velocanto::logging: Velocanto 1\.1\.0 starting$', re.M)


def web_data_dir(app):
    return os.path.join(app.data_home, 'com.velocanto.app')


def test_the_close_request_ends_the_program_with_status_0(launch):
    app = launch()
    assert app.page.invoke('is_fullscreen') == ('ok', False)
    app.close_window()
    assert app.wait_exit() == 0
    assert STARTUP.search(app.stdout())


def test_closing_while_commands_run_still_exits_0(environment, launch):
    fake = environment.fake.control
    fake.ClearCalls()
    fake.SetFault('/', 'GetManagedObjects', {'no_answer': True})
    try:
        app = launch()
        assert app.page.invoke('start_scan', {}, timeout=2) == ('timeout',)
        assert app.page.invoke('get_connected_devices') == ('ok', [])
        # The scan is held up in BlueZ, not refused by the program.
        assert any(c.get('member') == 'GetManagedObjects' for c in fake.GetCalls()), fake.GetCalls()
        app.close_window()
        assert app.wait_exit() == 0
    finally:
        fake.ClearFaults()


def test_a_second_launch_exits_0_and_the_first_runs_on(launch):
    first = launch()
    page = first.page
    second = launch(data_home=first.data_home, wait_page=False)
    assert second.wait_exit(60) == 0
    assert STARTUP.search(second.stdout())
    assert first.running()
    assert page.invoke('is_fullscreen') == ('ok', False)
    assert len(STARTUP.findall(first.log_text())) == 2
    # The first still has its one window, and still closes normally.
    assert len(first.windows()) == 1
    first.close_window()
    assert first.wait_exit() == 0


def test_without_a_display_the_start_fails_after_the_startup_line(launch):
    app = launch(display=False, wait_page=False)
    status = app.wait_exit(60)
    assert status != 0
    lines = app.stdout().splitlines()
    assert lines and STARTUP.search(lines[0]), app.stdout()
    assert app.stderr().strip(), 'a message on standard error'
    assert STARTUP.search(app.log_text())


def test_a_cookie_survives_a_restart_in_the_private_web_data_folder(launch):
    first = launch()
    folder = web_data_dir(first)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    first.page.eval('document.cookie = "velocanto_login=kept-42; Max-Age=86400; Path=/";')
    cookies = os.path.join(folder, 'cookies')

    def stored():
        try:
            with open(cookies) as f:
                return 'velocanto_login' in f.read()
        except FileNotFoundError:
            return False
    harness.wait_until(stored, 30, 'the cookie in %s' % cookies)
    first.close_window()
    assert first.wait_exit() == 0

    second = launch(data_home=first.data_home)
    assert 'velocanto_login=kept-42' in second.page.value('document.cookie')
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700


def test_an_existing_web_data_folder_is_used_unchanged(launch, tmp_path):
    data = tmp_path / 'data'
    folder = data / 'com.velocanto.app'
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    app = launch(data_home=str(data))
    assert app.page.invoke('is_fullscreen') == ('ok', False)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o755
    assert not [m for m in app.log_messages(level='WARN') if m.startswith('Cannot create')]


def test_a_file_in_place_of_the_web_data_folder_gives_one_warning(launch, tmp_path):
    data = tmp_path / 'data'
    os.makedirs(data)
    blocker = data / 'com.velocanto.app'
    blocker.write_text('not a folder')
    app = launch(data_home=str(data))
    assert app.page.invoke('is_fullscreen') == ('ok', False)
    warnings = [m for m in app.log_messages(level='WARN') if m.startswith('Cannot create')]
    assert len(warnings) == 1, app.stdout()
    assert re.fullmatch(r'Cannot create %s: .+; logins will not survive a restart' % re.escape(str(blocker)),
                        warnings[0]), warnings[0]
    assert blocker.read_text() == 'not a folder'


def test_command_line_arguments_are_ignored(launch):
    app = launch(args=['--help', '--version', 'http://example.invalid/', '-'])
    assert app.page.href == harness.DEV_URL
    assert app.page.invoke('is_fullscreen') == ('ok', False)
    assert app.running()
