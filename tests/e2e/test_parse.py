"""Every document is parsed in a jailed child of the run: a parser that
crashes, or never ends, costs its feed alone, and the run says and queues
exactly what a parse in the process would."""

import os
import re
import signal
import subprocess
import time
import unittest

from harness import (CORPUS, SANITIZED, WAVELOT, Case, Response, item, plain_env, rss, run,
                     warning)

DATE = "Tue, 10 Jun 2003 04:00:00 GMT"
REFUSE = os.environ.get("WAVELOT_REFUSE", "")
FALLBACK = b"Debug : confinement : missing parse children, feeds parsed in the process\n"

# A well-formed document whose DOCTYPE has an internal subset: libnxml reads
# on past a string of its own, through whatever the heap holds after it, and
# mostly dies of it (under AddressSanitizer, always).
DOCTYPE_SUBSET = ('<?xml version="1.0"?>\n<!DOCTYPE rss [ <!ENTITY id "x"> ]>\n'
                  '<rss version="2.0"><channel><title>t</title>'
                  '<item><title>a &id; b</title></item></channel></rss>\n')


# What a parse child's sanitizer says before it dies: the child's, not the run's.
CHILD_REPORT = re.compile(r"(?ms)^(AddressSanitizer:DEADLYSIGNAL\n)?=+\n==\d+==ERROR: .*?"
                          r"^==\d+==ABORTING\n")


def many_items(n, prefix):
    return rss([item("%s %d" % (prefix, i), enclosure="http://h/%s-%d.mp3" % (prefix, i),
                     pubdate=DATE) for i in range(n)])


def corpus_documents():
    """The real-world corpus's feed files, when it is here."""
    found = []
    if CORPUS and os.path.isdir(CORPUS):
        for top, _, files in os.walk(CORPUS):
            found += [os.path.join(top, f) for f in files
                      if f.endswith((".xml", ".rss", ".atom"))]
    return sorted(found)


class Parse(Case):
    def test_a_document_that_crashes_the_parser_costs_only_its_feed(self):
        srv = self.server()
        srv.routes["/doctype.xml"] = Response(DOCTYPE_SUBSET)
        srv.routes["/next.xml"] = Response(rss([item("ep", enclosure=srv.url("/ep.mp3"),
                                                     pubdate=DATE)]))
        srv.routes["/ep.mp3"] = Response(b"the episode")
        cfg = self.list_file(srv.url("/doctype.xml"), srv.url("/next.xml"))
        r = run(["-c", cfg, "-o", self.out])
        self.assertEqual(r.returncode, 0)
        # The feed's child died, or lived to answer what libnxml made of it.
        self.assertIn(CHILD_REPORT.sub("", r.stderr.decode()), [
            warning("Parser error ", "Bad message"),
            warning("Invalide empty date") + warning("The item has no URL : a x b")])
        self.assertEqual(self.files(), ["ep.mp3"])
        self.assertEqual(self.read("ep.mp3"), b"the episode")

    def test_parses_ending_out_of_order_give_the_one_after_another_trace(self):
        # The first document takes far longer to parse than the ones after it.
        docs = [("big.xml", many_items(4000, "big"))] + [
            ("small-%d.xml" % n, many_items(2, "small%d" % n)) for n in range(4)]
        lines, expected = [], []
        for name, xml in docs:
            url = "file://" + self.write(name, xml)
            lines.append(url)
            expected.append("Debug : Parse feed %s\n" % url)
            prefix = name.split(".")[0].replace("-", "")
            count = 4000 if prefix == "big" else 2
            expected += ["Debug :    - URL http://h/%s-%d.mp3\n" % (prefix, i)
                         for i in range(count)]
        target = self.write("not-a-directory", "")  # the scan alone: the first download stops
        r = run(["-v", "-c", self.list_file(*lines), "-o", target])
        said = r.stderr.decode()
        expected.append("Debug : downloading file : http://h/big-0.mp3\n")
        self.assertEqual(said[:said.index("wavelot: Can't create file")], "".join(expected))

    @unittest.skipUnless(REFUSE, "needs the refuse helper")
    def test_without_children_the_process_parses_and_says_the_same(self):
        # In the process as before there were children: the same trace,
        # warnings and queue, and one line that says so.
        srv = self.server()
        cfg, _ = self.failing_feeds_list(srv)
        srv.routes["/good.xml"] = Response(rss([item("one", enclosure=srv.url("/e/1.mp3"),
                                                     pubdate=DATE)]))
        srv.routes["/notxml"] = Response("just some text")
        srv.routes["/last.xml"] = Response(rss([item("three", enclosure=srv.url("/e/3.mp3"))]))
        with open(cfg) as f:
            lines = f.read().splitlines()
        lines += ["file://" + self.write("deep.xml", "<rss version='2.0'>" +
                                         "<x>" * 300 + "</x>" * 300 + "</rss>")]
        lines += ["file://" + path for path in corpus_documents()]
        cfg = self.list_file(*lines)
        target = self.write("not-a-directory", "")
        children = run(["-v", "-c", cfg, "-o", target])
        # LeakSanitizer's check at the end starts a process of its own.
        no_leak_check = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        here = run(["fork", "EAGAIN", "--", WAVELOT, "-v", "-c", cfg, "-o", target],
                   program=REFUSE, env=no_leak_check if SANITIZED else None)
        self.assertEqual(here.stderr.count(FALLBACK), 1)
        self.assertEqual(here.stderr.replace(FALLBACK, b""), children.stderr)
        self.assertEqual(here.returncode, children.returncode)

    def test_no_child_outlives_the_run(self):
        # Some seconds of parsing: libmrss links each item by walking the
        # list from its head.
        doc = "file://" + self.write("slow.xml", many_items(30000, "slow"))
        proc = subprocess.Popen([WAVELOT, "-c", self.list_file(doc), "-o", self.out],
                                stderr=subprocess.DEVNULL, env=plain_env())

        def children(pid):
            try:
                with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                    return [int(c) for c in f.read().split()]
            except FileNotFoundError:
                return []

        try:
            # The run's parse server, and the child parsing the document.
            deadline, descendants = time.time() + 30, []
            while len(descendants) < 2 and time.time() < deadline and proc.poll() is None:
                descendants = children(proc.pid)
                descendants += [c for d in descendants for c in children(d)]
                time.sleep(0.01)
            self.assertEqual(len(descendants), 2, "no parse child was seen")
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()

        def alive(pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
            except FileNotFoundError:
                return False

        deadline = time.time() + 10
        while any(alive(d) for d in descendants) and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual([d for d in descendants if alive(d)], [])


if __name__ == "__main__":
    unittest.main()
