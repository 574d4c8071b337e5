"""Fixtures of the fault suite: the real velocanto-dev against the fake BlueZ, one fresh fake and program per test.

- `environment` (per module): Xvfb, the private buses and the page server of the end-to-end harness (tests/e2e).
- `bluez` (per test): the fake BlueZ with the module's FAKE_BLUEZ preset, started before the program; None when
  the module sets no preset (its tests start the fake themselves with `environment.start_fake`). Whatever fake runs
  at the end of the test is stopped.
- `app` (per test): a new velocanto-dev whose start page has loaded; `page`: its top-frame page.
"""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'e2e'))
sys.path.insert(0, HERE)
import harness  # noqa: E402


@pytest.fixture(scope='module')
def environment(tmp_path_factory, request):
    if harness.program_binary() is None:
        pytest.skip('velocanto-dev is not built (set VELOCANTO_DEV_BIN)')
    env = harness.Environment(tmp_path_factory.mktemp(request.module.__name__.rsplit('.', 1)[-1]))
    try:
        yield env
    finally:
        env.stop()


@pytest.fixture
def bluez(environment, request):
    preset = getattr(request.module, 'FAKE_BLUEZ', None)
    fake = environment.start_fake(preset) if preset else None
    yield fake
    if environment.fake is not None:
        try:
            environment.fake.stop()
        except Exception:
            pass  # a fake whose bus a test killed is gone already
        environment.fake = None


@pytest.fixture
def app(environment, bluez):
    program = environment.launch()
    yield program
    program.stop()


@pytest.fixture
def page(app):
    return app.page
