"""Process handling shared by the fixtures that run the executables."""

import subprocess


def terminate(proc, grace=10):
    """Ends `proc` with SIGTERM, and with SIGKILL when it is still running
    `grace` seconds later; does nothing when it has already exited."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
