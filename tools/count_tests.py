#!/usr/bin/env python3
"""Prints "PASSED FAILED" for one suite of `make test`, read from what it left:

  count_tests.py ctest JUNIT RESULTS   ctest's --output-junit report; a test
      that left a GoogleTest report RESULTS/<test>.xml counts its test cases
      (one failure more when ctest saw it fail with none failed inside, as a
      crash or a timeout), any other counts as one;
  count_tests.py pytest JUNIT          pytest's --junitxml report;
  count_tests.py checks LOG            "...: ok" and "...: FAILED" lines.

A report that is missing or unreadable prints nothing and exits 1.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET


def cases(path):
    """(passed, failed) of the test cases of a JUnit-style report."""
    passed = failed = 0
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.get("status") == "notrun" or case.find("skipped") is not None:
            continue
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        elif case.get("status") in (None, "run", "passed"):
            passed += 1
        else:
            failed += 1
    return passed, failed


def ctest(junit, results):
    passed = failed = 0
    for case in ET.parse(junit).getroot().iter("testcase"):
        ran_ok = case.get("status") in ("run", "passed")
        report = os.path.join(results, case.get("name", "") + ".xml")
        inside = None
        if os.path.exists(report):
            try:
                inside = cases(report)
            except ET.ParseError:
                pass
        if inside is None:
            inside = (1, 0) if ran_ok else (0, 1)
        elif not ran_ok and inside[1] == 0:
            inside = (inside[0], 1)
        passed += inside[0]
        failed += inside[1]
    return passed, failed


def checks(log):
    with open(log, encoding="utf-8", errors="replace") as text:
        lines = text.read().splitlines()
    return (sum(1 for line in lines if re.search(r": ok$", line)),
            sum(1 for line in lines if re.search(r": FAILED$", line)))


def main(argv):
    try:
        if argv[:1] == ["ctest"] and len(argv) == 3:
            figures = ctest(argv[1], argv[2])
        elif argv[:1] == ["pytest"] and len(argv) == 2:
            figures = cases(argv[1])
        elif argv[:1] == ["checks"] and len(argv) == 2:
            figures = checks(argv[1])
        else:
            sys.exit(__doc__)
    except (OSError, ET.ParseError):
        return 1
    print(*figures)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
