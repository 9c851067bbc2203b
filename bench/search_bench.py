"""The image search against OpenCV on the same frames: runs the native
search_bench (the library's portable search, built natively), which writes
each case's frame and template and times its own search, then times
cv2.matchTemplate(TM_CCOEFF_NORMED) with cv2.minMaxLoc on the same bytes,
checks that both found the same best place, and prints a row per case with
the ratio of the two medians.

Both sides get the frame as the library copies it out (blue, green, red
bytes, or grey) and time the same work: the search's side makes its planes
from those bytes and finds the best place, OpenCV's computes every place's
score and finds its maximum. Each runs with its own threads (OpenCV's
default pool; the search one per processor, 16 at most, by the size of the
search).

Usage: search_bench.py SEARCH_BENCH [RUNS]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    disagreements = 0
    worst_whole = worst_region = 0.0
    with tempfile.TemporaryDirectory(prefix="search-bench-") as folder:
        lines = subprocess.run([program, folder, str(runs)], check=True, capture_output=True,
                               text=True).stdout.splitlines()
        print(f"search bench: OpenCV {cv2.__version__} with {cv2.getNumThreads()} threads, {runs} runs a case")
        for line in lines:
            name, aw, ah, tw, th, channels, x, y, score, ms, threads = line.split()
            aw, ah, tw, th, channels, x, y = map(int, (aw, ah, tw, th, channels, x, y))
            shape = (ah, aw, channels) if channels == 3 else (ah, aw)
            frame = numpy.fromfile(os.path.join(folder, name + ".frame"), numpy.uint8).reshape(shape)
            tshape = (th, tw, channels) if channels == 3 else (th, tw)
            pattern = numpy.fromfile(os.path.join(folder, name + ".template"), numpy.uint8).reshape(tshape)
            times = []
            for _ in range(runs):
                start = time.perf_counter()
                scores = cv2.matchTemplate(frame, pattern, cv2.TM_CCOEFF_NORMED)
                _, best, _, (cx, cy) = cv2.minMaxLoc(scores)
                times.append((time.perf_counter() - start) * 1000)
            theirs = statistics.median(times)
            ours = float(ms)
            ratio = ours / theirs
            # OpenCV scores in float: a place it scores within 1e-4 of its best is a tie.
            same = (cx, cy) == (x, y) or scores[y, x] >= best - 1e-4
            disagreements += 0 if same else 1
            if "absent" not in name:
                if aw == 1280:
                    worst_whole = max(worst_whole, ratio)
                else:
                    worst_region = max(worst_region, ratio)
            kind = name.split("-", 1)[1].rsplit("-", 1)[0]
            print(f"search {tw}x{th} {kind} in {aw}x{ah}: {ours:.2f} ms ({threads} threads), "
                  f"OpenCV {theirs:.2f} ms: search/OpenCV ratio {ratio:.3f}"
                  f"{'' if same else f'  DIFFERENT PLACE: search {x},{y} ({score}), OpenCV {cx},{cy} ({best:.6f})'}")
    print(f"search/OpenCV worst ratio: whole frame {worst_whole:.3f}, 320x180 region {worst_region:.3f}; "
          f"{disagreements} places differ")
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
