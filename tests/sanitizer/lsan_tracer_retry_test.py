#!/usr/bin/env python3
"""lsan_tracer_retry_test.py LAUNCHER: the launcher runs a program again only when LeakSanitizer's
tracer died in a run that was otherwise sound, and passes every other verdict on as it is."""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

LAUNCHER = sys.argv.pop(1) if len(sys.argv) > 1 else None

PASSED = "[==========] 3 tests from 1 test suite ran.\n[  PASSED  ] 3 tests.\n"
TRACER = "Tracer caught signal 11: addr=0x0 pc=0x4f4620 sp=0x7f4a60171d30\n==1605==LeakSanitizer has encountered a fatal error.\n"
FAILED = "[  PASSED  ] 2 tests.\n[  FAILED  ] 1 test, listed below:\n[  FAILED  ] A.B\n"
LEAK = PASSED + "==7==ERROR: LeakSanitizer: detected memory leaks\n" + TRACER

# A stand-in test program: its Nth run prints the Nth of the outputs given and ends with its
# status ("kill" ends it by SIGKILL).
PROGRAM = r'''
import os, signal, sys
runs_file, plan = sys.argv[1], sys.argv[2:]
n = int(open(runs_file).read()) if os.path.exists(runs_file) else 0
open(runs_file, "w").write(str(n + 1))
out, status = plan[2 * n], plan[2 * n + 1]
sys.stdout.write(out)
sys.stdout.flush()
if status == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
sys.exit(int(status))
'''


class LauncherTest(unittest.TestCase):
    def launch(self, *plan):
        with tempfile.TemporaryDirectory() as tmp:
            program = os.path.join(tmp, "program.py")
            with open(program, "w") as f:
                f.write(PROGRAM)
            runs = os.path.join(tmp, "runs")
            args = [LAUNCHER, sys.executable, program, runs]
            for out, status in plan:
                args += [out, str(status)]
            done = subprocess.run(args, capture_output=True, text=True, timeout=60)
            with open(runs) as f:
                return done.returncode, int(f.read()), done.stdout

    def test_verdicts(self):
        cases = [
            # (what the runs print and how they end, status of the launcher, runs made)
            ("a sound run", [(PASSED, 0)], 0, 1),
            ("tracer died, then sound", [(PASSED + TRACER, 1), (PASSED, 0)], 0, 2),
            ("tracer died twice", [(PASSED + TRACER, 1), (PASSED + TRACER, 1)], 1, 2),
            ("a test failed too", [(FAILED + TRACER, 1), (PASSED, 0)], 1, 1),
            ("a leak was reported", [(LEAK, 1), (PASSED, 0)], 1, 1),
            ("no test ran to its end", [(TRACER, 1), (PASSED, 0)], 1, 1),
            ("failed without the tracer", [(PASSED, 3), (PASSED, 0)], 3, 1),
            ("killed", [(PASSED, "kill"), (PASSED, 0)], -signal.SIGKILL, 1),
        ]
        for name, plan, status, runs in cases:
            with self.subTest(name):
                got_status, got_runs, out = self.launch(*plan)
                self.assertEqual((got_status, got_runs), (status, runs), out)
                self.assertTrue(out.startswith(plan[0][0]), out)  # what the program prints is passed on

if __name__ == "__main__":
    unittest.main()
