"""The interpreter exits cleanly with modules still started: readers
capturing, events and images queued, a capture waiting on a daemon thread,
an abandoned capture. Each case runs in an interpreter of its own."""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import _thread, os, sys, threading, time
    import olmcapture
    from olmcapture import EventKind

    plugins, readers = [], []
    for brand in os.environ["OLM_TEST_BRANDS"].split():
        plugin = olmcapture.load(brand)
        plugin.module(0).start()
        plugin.simulator.attach()
        plugins.append(plugin)
    for plugin in plugins:
        [reader] = plugin.module(0).wait_readers(1, timeout=30)
        reader.start_capture()
        readers.append(reader)
    for plugin, reader in zip(plugins, readers):
        plugin.simulator.place()
        plugin.module(0).wait_for(EventKind.IMAGE, timeout=30)
        plugin.simulator.lift()
        plugin.simulator.place()  # images keep coming while the interpreter ends
    CASE
    print("exiting", flush=True)
    """
)

CASES = {
    "plain": "",
    # A daemon thread still waits in capture() when the interpreter ends.
    # (it ends with CAPTURE_TIMEOUT when the exit stops the module, or sleeps
    # there if the interpreter is gone by then).
    "daemon-capture": textwrap.dedent(
        """
        def wait():
            try:
                readers[2].capture()
            except olmcapture.CaptureError as error:
                print("released", error.code, flush=True)
        threading.Thread(target=wait, daemon=True).start()
        time.sleep(0.2)
        """
    ),
    # A capture given up by Ctrl-C still waits in the plug-in.
    "abandoned-capture": textwrap.dedent(
        """
        threading.Timer(0.2, _thread.interrupt_main).start()
        try:
            readers[0].capture()
        except KeyboardInterrupt:
            pass
        """
    ),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_exit_with_modules_started(case):
    script = SCRIPT.replace("CASE", CASES[case])
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    # (a daemon thread may be stopped in the middle of its line)
    assert lines[0] == "exiting" and all("released -5".startswith(line) for line in lines[1:]), result.stdout
    assert result.stderr == ""
