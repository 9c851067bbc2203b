"""The run that the simulator's test scripts share: a folder of their own,
vexa-sim serving an install directory in it (and vexa serve on a free port
when asked), the script's cases, then the folder removed and the checks'
outcome. Every wait is bounded."""
import os
import shutil
import tempfile

from serve_client import Server, free_port
from tool_processes import Simulator


class Run:
    """What the cases are given: the run's folder, the install directory in
    it, the simulator, and vexa serve with its port (None without)."""

    def __init__(self, bin_folder, folder, sim, server=None, port=None):
        self.bin_folder, self.folder, self.sim = bin_folder, folder, sim
        self.install = sim.install
        self.server, self.port = server, port

    def path(self, name):
        return os.path.join(self.folder, name)


def run_cases(checks, prefix, bin_folder, sim_args, cases, serve_words=None):
    """Runs cases(Run) against vexa-sim with `sim_args`, and, with
    `serve_words` (["--token", ...]), vexa serve on 127.0.0.1 too; gives the
    script's exit code (1 at once when either does not serve)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    try:
        with Simulator(bin_folder, os.path.join(folder, "emu"), sim_args) as sim:
            if not checks.check("the simulator serves", sim.serving(), sim.output()):
                return 1
            if serve_words is None:
                cases(Run(bin_folder, folder, sim))
                return checks.finish()
            port = free_port()
            with Server(bin_folder, sim.install, f"127.0.0.1:{port}", *serve_words) as server:
                if not checks.check("vexa serve serves", server.serving(), server.text()):
                    return 1
                cases(Run(bin_folder, folder, sim, server, port))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()
