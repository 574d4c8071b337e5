"""Fixtures of the end-to-end suite; the machinery is in harness.py.

- `environment` (per module): Xvfb, a private session bus, a private system bus, the page server on
  127.0.0.1:5173 (tests/fixtures/pages, with the remote control). A module that sets FAKE_BLUEZ = '<preset>' also
  gets the fake BlueZ on the system bus (environment.fake, environment.fake.control), started before any program.
- `app` (per module): one running velocanto-dev whose start page has loaded; `page` (per test): its top-frame
  page, back on the start page if a test navigated away.
- `launch` (per test): starts further programs in the module's environment; each one is ended after the test.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


@pytest.fixture(scope='module')
def environment(tmp_path_factory, request):
    if harness.program_binary() is None:
        pytest.skip('velocanto-dev is not built (set VELOCANTO_DEV_BIN)')
    env = harness.Environment(tmp_path_factory.mktemp(request.module.__name__.rsplit('.', 1)[-1]))
    try:
        preset = getattr(request.module, 'FAKE_BLUEZ', None)
        if preset:
            env.start_fake(preset)
        yield env
    finally:
        env.stop()


@pytest.fixture(scope='module')
def app(environment):
    program = environment.launch()
    yield program
    program.stop()


@pytest.fixture
def page(app):
    """The app's top-frame page on the start URL; a test that navigated away is brought back first."""
    current = app.page
    if current.href != harness.DEV_URL or not _alive(current):
        current = current.navigate(harness.DEV_URL)
    return current


def _alive(page):
    try:
        return page.value('true', timeout=5)
    except harness.HarnessError:
        return False


@pytest.fixture
def launch(environment):
    started = []

    def _launch(**kwargs):
        program = environment.launch(**kwargs)
        started.append(program)
        return program

    yield _launch
    for program in reversed(started):
        program.stop()


def pytest_configure(config):
    config.addinivalue_line('markers', 'slow: takes tens of seconds')
