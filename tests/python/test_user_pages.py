"""The user pages (README.md and docs/ but develop.md): every relative link
leads to a file of the repository and, with an anchor, to a heading of it;
docs/python.md, which is also the wheel's description and python/README.md in
the zip, where no other page lies beside it, links to no other file; no user
page names the project's tests or bench; and the cookbook's Python recipes and
docs/python.md's first script run as written against the test library."""
import os
import re
import struct
import zlib

import pytest

from conftest import ROOT
from test_docs import python_blocks, run

DEVELOPER_PAGES = {"develop.md"}
USER_PAGES = ["README.md"] + sorted(
    "docs/" + name for name in os.listdir(os.path.join(ROOT, "docs"))
    if name.endswith(".md") and name not in DEVELOPER_PAGES)
# The README's part about the repository, which the package leaves out
# (cmake/package.cmake), may speak of the tests.
REPOSITORY_ONLY = re.compile(r"<!-- repository only -->.*<!-- end of repository only -->\n", re.S)
# What a page names that belongs in docs/develop.md.
WORKSHOP = re.compile(r"tests/|\bbench", re.I)


def page_text(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return f.read()


def prose(text):
    """The text without its fenced blocks, whose lines are code."""
    return re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)


def anchors(text):
    """The anchors of a page's headings, as GitHub makes them."""
    made, seen = set(), {}
    for heading in re.findall(r"^#+ (.+)$", prose(text), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        made.add(slug if count == 0 else f"{slug}-{count}")
    return made


def links(text):
    """(target, anchor) of each Markdown link of the page's prose."""
    return re.findall(r"\]\(([^)#\s]*)(?:#([^)\s]*))?\)", prose(text))


def test_there_are_user_pages():
    assert {"README.md", "docs/cookbook.md", "docs/python.md", "docs/tools.md"} <= set(USER_PAGES)


@pytest.mark.parametrize("page", USER_PAGES)
def test_every_relative_link_leads_to_a_file_and_heading(page):
    broken = []
    for target, anchor in links(page_text(page)):
        if re.match(r"[a-z]+:", target):
            continue
        resolved = os.path.normpath(os.path.join(os.path.dirname(page), target)) if target else page
        path = os.path.join(ROOT, resolved)
        if not os.path.exists(path):
            broken.append(f"{target}: no such file")
        elif anchor and resolved.endswith(".md") and anchor not in anchors(page_text(resolved)):
            broken.append(f"{target}#{anchor}: no such heading")
    assert not broken, f"{page}: " + "; ".join(broken)


def test_python_md_links_to_no_other_file():
    # It is also the wheel's description and python/README.md in the zip.
    others = [target for target, _ in links(page_text("docs/python.md"))
              if target and not re.match(r"https?:", target)]
    assert not others


@pytest.mark.parametrize("page", USER_PAGES)
def test_no_user_page_names_the_tests_or_the_bench(page):
    text = REPOSITORY_ONLY.sub("", page_text(page))
    found = [(number, line) for number, line in enumerate(text.splitlines(), 1) if WORKSHOP.search(line)]
    assert not found, f"{page}: these belong in docs/develop.md: {found}"


def test_the_checks_catch_what_they_look_for():
    assert links("[a](tools.md#under-wine) and [b](#x) and [c](https://e.org)") == [
        ("tools.md", "under-wine"), ("", "x"), ("https://e.org", "")]
    assert anchors("# T\n## From another machine: vesperline.remote\n## A\n## A\n```\n# not a heading\n```\n") == {
        "t", "from-another-machine-vesperlineremote", "a", "a-1"}
    assert WORKSHOP.search("(the bench's lines)") and WORKSHOP.search("see tests/wine/x.cpp")
    assert not WORKSHOP.search("a stand-in for tests, set VESPERLINE_DLL")


def png(path, width=2, height=2):
    """An 8-bit RGB PNG of grey pixels."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes([128, 128, 128]) * width for _ in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# The test library answers every search with the match scripted here.
FIND_ANSWERS = ("import ctypes, os\n"
                "ctypes.CDLL(os.environ['VESPERLINE_DLL']).fake_find(1, 0, 200, 400, 64, 48, ctypes.c_double(1.0))\n")


def test_the_cookbooks_python_recipe_runs_as_written(tmp_path):
    (recipe,) = python_blocks("docs/cookbook.md", "From Python")
    png(tmp_path / "button.png")
    done = run(FIND_ANSWERS + recipe, tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "screen.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_first_script_of_python_md_runs_as_written(tmp_path):
    text = page_text("docs/python.md")
    first = re.search(r"^```python\n(.*?)^```", text[:text.index("\n## ")], re.M | re.S)
    assert first, "docs/python.md opens with a script"
    png(tmp_path / "button.png")
    done = run(FIND_ANSWERS + first.group(1), tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "screen.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_cookbooks_many_instances_recipe_runs_as_written(tmp_path):
    (recipe,) = python_blocks("docs/cookbook.md", "Drive many instances from one script")
    # The test library lists two instances under C:\Emulator, of which the first answers.
    script, replaced = re.subn(r"^INSTALL = .*$", lambda _: 'INSTALL = r"C:\\Emulator"', recipe, count=1, flags=re.M)
    assert replaced == 1, "the recipe names its install folder as INSTALL = ..."
    done = run(script, tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert sorted(os.listdir(tmp_path)) == ["example.py", "screen-0.png"]
