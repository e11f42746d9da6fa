"""Runs two builds of wavelot over the same real-world feeds and compares
what each says, byte for byte: every feed of the corpus as a file:// list,
then the same feeds served over HTTP on 127.0.0.1, each with -v and -i.
The target is a regular file, so that each run scans every feed and then
stops at its first download, before any request could leave the machine.

    python3 bench/trace_compare.py OLD NEW [CORPUS]

CORPUS defaults to ../shared/corpus/realworld beside the repository.
Exit status 0 when every trace is the same, 1 otherwise."""

import http.server
import os
import re
import subprocess
import sys
import tempfile
import threading
import urllib.parse

MISSING = re.compile(rb"^Debug : confinement : missing [^\n]*\n")


def feeds(corpus):
    with open(os.path.join(corpus, "feeds.tsv"), encoding="utf-8") as f:
        return [line.split("\t")[0] for line in f if not line.startswith("#") and line.strip()]


def serve(corpus):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=corpus, **kwargs)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def trace(binary, lines, scratch):
    """Exit status and standard error of a -v -i run over `lines`, without
    the line that says what this machine's kernel lacks."""
    cfg = os.path.join(scratch, "list.cfg")
    with open(cfg, "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines))
    target = os.path.join(scratch, "not-a-directory")
    open(target, "w").close()
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["TZ"] = "UTC"
    program = os.path.join(scratch, "wavelot")  # warnings carry the program's name
    os.symlink(os.path.abspath(binary), program)
    r = subprocess.run([program, "-v", "-i", "-c", cfg, "-o", target], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=600)
    return r.returncode, r.stdout, MISSING.sub(b"", r.stderr).replace(scratch.encode(), b"@")


def main():
    old, new = sys.argv[1], sys.argv[2]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    corpus = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else
                             os.path.join(root, "..", "shared", "corpus", "realworld"))
    names = feeds(corpus)
    httpd = serve(corpus)
    base = "http://127.0.0.1:%d/" % httpd.server_address[1]
    scenarios = {
        "file://": ["file://" + urllib.parse.quote(os.path.join(corpus, n)) for n in names],
        "loopback HTTP": [base + urllib.parse.quote(n) for n in names],
    }
    same = True
    for name, lines in scenarios.items():
        runs = {}
        for label, binary in (("old", old), ("new", new)):
            runs[label] = []
            for _ in range(3):
                with tempfile.TemporaryDirectory(prefix="wavelot-trace-") as scratch:
                    runs[label].append(trace(binary, lines, scratch))
        # Over a network, the error text after some warnings is whatever
        # the last failing call left, which depends on timing: a line of the
        # new build's trace matches when any run of the old build said it.
        olds = [r[2].splitlines(True) for r in runs["old"]]
        seen = [set(l) for l in zip(*olds)] if len({len(o) for o in olds}) == 1 else None
        varying = sum(1 for s in seen if len(s) > 1) if seen else 0
        first = None
        for status, out, err in runs["new"]:
            news = err.splitlines(True)
            if (status, out) != runs["old"][0][:2] or seen is None or len(news) != len(seen):
                first = first or (0, b"(status, output or line count)", b"")
                continue
            for i, line in enumerate(news):
                if line not in seen[i]:
                    first = first or (i + 1, olds[0][i], line)
                    break
        equal = first is None
        same = same and equal
        e1 = runs["old"][0][2]
        print("%-14s %d feeds, %d trace lines, %d bytes, %d lines vary by timing: %s" % (
            name, len(lines), e1.count(b"\n"), len(e1), varying,
            "identical" if equal else "DIFFERENT"))
        if not equal:
            print("  first difference at line %d:\n  - %r\n  + %r" % first)
    httpd.shutdown()
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
