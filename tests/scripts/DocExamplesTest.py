"""scripts/doc-examples on small pages: what passes, what fails and what the failure shows.

Run: python3 -m unittest discover -s tests/scripts -p '*Test.py'
"""
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "doc-examples")


def run_page(text):
    """Runs the extractor on one page; gives its exit status and what it printed."""
    with tempfile.TemporaryDirectory() as folder:
        page = os.path.join(folder, "page.md")
        with open(page, "w", encoding="utf-8") as file:
            file.write(text)
        run = subprocess.run([SCRIPT, page], capture_output=True, text=True, check=False)
        return run.returncode, run.stdout + run.stderr


# (what the case shows, the page, its exit status, text its output must hold)
CASES = [
    ("an example that prints what it shows passes",
     "Text.\n\n    $ echo one\n    one\n    $ printf 'a\\nb\\n'\n    a\n    b\n", 0,
     "1 examples (2 commands) print what the page shows"),
    ("a stale line fails, with the page's line and both texts",
     "Intro.\n\n    $ echo actual\n    expected\n", 1,
     "-  expected\n+  actual"),
    ("the failure names the page and the line it starts from",
     "Intro.\n\n    $ echo actual\n    expected\n", 1,
     "page.md, from line 3 @@"),
    ("a pattern line shows as the page writes it",
     "\n    $ echo 'a 1'\n    a …\n    $ echo b\n    c\n", 1, "   a …\n"),
    ("a missing line fails",
     "\n    $ printf 'a\\nb\\n'\n    a\n", 1, "+  b"),
    ("standard error is part of the output, in order",
     "\n    $ echo out; echo err >&2; echo out2\n    out\n    err\n    out2\n", 0, "print what"),
    ("an ellipsis stands for any text",
     "\n    $ echo 'size 0x1F40 bytes'\n    size 0x… bytes\n", 0, "print what"),
    ("an ellipsis does not hide a difference around it",
     "\n    $ echo 'size 0x1F40 bytes'\n    size 0x… words\n", 1, "+  size 0x1F40 bytes"),
    ("glob characters in a pattern line are literal",
     "\n    $ echo 'aXb 12'\n    a*b …\n", 1, "+  aXb 12"),
    ("a literal star and question mark in a plain line match themselves",
     "\n    $ echo 'a*b? c'\n    a*b? c\n", 0, "print what"),
    ("echo $? prints the status of the command before it",
     "\n    $ false\n    $ echo $?\n    1\n    $ true\n    $ echo $?\n    0\n", 0, "print what"),
    ("a wrong status fails",
     "\n    $ false\n    $ echo $?\n    0\n", 1, "+  1"),
    ("a status no example checks is not a failure",
     "\n    $ sh -c 'echo message; exit 3'\n    message\n", 0, "print what"),
    ("commands share one session",
     "\n    $ word=kept\n\nBetween.\n\n    $ echo $word\n    kept\n", 0,
     "2 examples (2 commands)"),
    ("a command does not read the session's own input",
     "\n    $ cat\n    $ echo after\n    after\n", 0, "print what"),
    ("a continued command runs as one",
     "\n    $ echo first \\\n    > second\n    first second\n", 0, "print what"),
    ("a block marked not run is not run",
     "\n    # not run: it takes an hour\n    $ echo other\n    expected\n", 0,
     "0 examples (0 commands), all as shown"),
    ("on a terminal, standard output and error are one",
     "\n    # on a terminal\n    $ test -t 1 && test -t 2 && echo both\n    both\n", 0, "print what"),
    ("elsewhere they are not",
     "\n    $ test -t 1 || echo neither\n    neither\n", 0, "print what"),
    ("a status through a terminal is the command's",
     "\n    # on a terminal\n    $ sh -c 'exit 4'\n    $ echo $?\n    4\n", 0, "print what"),
    ("a block whose commands do not come first is refused",
     "\n    output first\n    $ echo late\n    late\n", 1, "a block with commands must begin with one"),
    ("indented text that is no command is left alone",
     "\n    some output shown on its own\n", 0, "0 examples"),
    ("a fenced block is not an example",
     "```\n    $ echo fenced\n    wrong\n```\n", 0, "0 examples"),
]


class DocExamplesTest(unittest.TestCase):
    def test_cases(self):
        for what, page, status, shown in CASES:
            with self.subTest(what):
                got_status, output = run_page(page)
                self.assertEqual(got_status, status, output)
                self.assertIn(shown, output)


if __name__ == "__main__":
    unittest.main()
