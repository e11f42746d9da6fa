"""Every document is parsed in a jailed child of the run: a parser that
crashes, or never ends, costs its feed alone, and the run says and queues
exactly what one parse after another would; nothing is ever parsed in the run."""

import os
import re
import resource
import shutil
import signal
import subprocess
import time
import unittest

from harness import (CORPUS, SANITIZED, WAVELOT, Case, Response, item, plain_env, rss, run,
                     warning, without_missing)

DATE = "Tue, 10 Jun 2003 04:00:00 GMT"
REFUSE = os.environ.get("WAVELOT_REFUSE", "")
# The program with a stand-in for code execution inside libnxml (tests/shim/hijack.c).
HIJACKED = os.environ.get("WAVELOT_HIJACKED", "")

# A well-formed document whose DOCTYPE has an internal subset: libnxml reads
# on past a string of its own, through whatever the heap holds after it, and
# mostly dies of it (under AddressSanitizer, always).
DOCTYPE_SUBSET = ('<?xml version="1.0"?>\n<!DOCTYPE rss [ <!ENTITY id "x"> ]>\n'
                  '<rss version="2.0"><channel><title>t</title>'
                  '<item><title>a &id; b</title></item></channel></rss>\n')


# What a parse child's sanitizer says before it dies: the child's, not the run's.
CHILD_REPORT = re.compile(r"(?ms)^(AddressSanitizer:DEADLYSIGNAL\n)?=+\n==\d+==ERROR: .*?"
                          r"^==\d+==ABORTING\n")


def children(pid):
    """The processes that `pid` started, as /proc shows them."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except FileNotFoundError:
        return []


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
    def test_where_no_server_can_be_started_every_document_costs_its_feed(self):
        # Running the program's own file, or starting any process, refused
        # at the start: nothing is parsed in the run. Every fetched document
        # costs its feed as a failed child's does, and one warning, before
        # the first of them, says why; the run ends as it would.
        srv = self.server()
        cfg, refused = self.failing_feeds_list(srv)
        srv.routes["/good.xml"] = Response(rss([item("one", enclosure=srv.url("/e/1.mp3"),
                                                     pubdate=DATE)]))
        srv.routes["/notxml"] = Response("just some text")
        srv.routes["/last.xml"] = Response(rss([item("three", enclosure=srv.url("/e/3.mp3"))]))
        with open(cfg) as f:
            lines = f.read().splitlines()
        cost = [warning("Download error ", "Connection refused") if line == refused else
                warning("Parser error ", "Bad message") for line in lines]
        for refusal, why in (("execve EPERM", "Operation not permitted"),
                             ("spawn EAGAIN", "Resource temporarily unavailable")):
            if refusal.startswith("spawn") and SANITIZED:
                continue  # LeakSanitizer starts a process of its own at the end
            with self.subTest(refusal):
                r = run(refusal.split() + ["--", WAVELOT, "-v", "-c", cfg, "-o", self.out],
                        program=REFUSE)
                self.assertEqual((r.returncode, r.stderr.decode()), (0, "".join(
                    [warning("Can't start the parse server, no feed can be parsed", why)] +
                    ["Debug : Parse feed %s\n" % line + c for line, c in zip(lines, cost)])))
                self.assertEqual(self.files(), [])

    @unittest.skipUnless(REFUSE and not SANITIZED,
                         "needs the refuse helper (a sanitizer runtime needs the calls refused)")
    def test_once_the_server_is_up_no_document_is_parsed_in_the_run(self):
        # Children that cannot be started (new processes refused; the server
        # itself starts by clone3) or cannot jail themselves (their limits or
        # their filter refused): every feed costs its own, nothing is queued,
        # and the run ends as it would.
        srv = self.server()
        srv.routes["/a.xml"] = Response(rss([item("a", enclosure="http://h/a.mp3")]))
        srv.routes["/b.xml"] = Response(rss([item("b", enclosure="http://h/b.mp3")]))
        cfg = self.list_file(srv.url("/a.xml"), srv.url("/b.xml"))
        expected = ("Debug : Parse feed %s\n" % srv.url("/a.xml") +
                    warning("Parser error ", "Bad message") +
                    "Debug : Parse feed %s\n" % srv.url("/b.xml") +
                    warning("Parser error ", "Bad message"))
        # The server's own filter refused: it cannot jail itself, so it
        # never serves, and a warning says so.
        unjailed = warning("Can't start the parse server, no feed can be parsed",
                           "No child processes")
        for refused, said in (("fork EAGAIN", ""), ("prlimit64 EPERM", ""),
                              ("seccomp EPERM", unjailed)):
            with self.subTest(refused):
                r = run(refused.split() + ["--", WAVELOT, "-v", "-c", cfg, "-o", self.out],
                        program=REFUSE)
                self.assertEqual((r.returncode, r.stderr.decode()), (0, said + expected))

    def test_the_server_killed_mid_run_costs_the_later_feeds_alone(self):
        # The feeds come late; the server is killed before any is in. Each
        # then costs its feed (nothing is parsed in the run: nothing is
        # queued) and the run ends as it would.
        srv = self.server()
        for name in ("a", "b", "c"):
            srv.routes["/%s.xml" % name] = Response(
                rss([item(name, enclosure="http://h/%s.mp3" % name)]), late=1)
        cfg = self.list_file(srv.url("/a.xml"), srv.url("/b.xml"), srv.url("/c.xml"))
        proc = subprocess.Popen([WAVELOT, "-v", "-c", cfg, "-o", self.out],
                                stderr=subprocess.PIPE, env=plain_env())
        try:
            os.kill(self.parse_server_of(proc), signal.SIGKILL)
            _, said = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0)
        # Killed before it said hello, the server never came up, and one
        # warning says so; after, it is merely gone.
        said = without_missing(said, []).decode()
        unstarted = warning("Can't start the parse server, no feed can be parsed",
                            "No child processes")
        self.assertEqual(said[len(unstarted):] if said.startswith(unstarted) else said, "".join(
            "Debug : Parse feed %s\n" % srv.url("/%s.xml" % name) +
            warning("Parser error ", "Bad message") for name in ("a", "b", "c")))

    def parse_server_of(self, proc):
        """The parse server of a run just started, as /proc shows it."""
        deadline = time.time() + 10
        while time.time() < deadline:
            for pid in children(proc.pid):
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if f.read().startswith(b"wavelot-parse-server\0"):
                        return pid
            time.sleep(0.005)
        self.fail("no parse server was seen")

    def test_a_server_stopped_then_killed_while_a_document_is_written_costs_that_feed(self):
        # The first feed is parsed; then the server stops, an 8 MiB document
        # is sent on its way to a child that never comes, and the server is
        # killed: the document's pipe closes under the run's writes. That
        # feed is lost, the first feed's episode lands, and the run ends 0.
        srv = self.server()
        srv.routes["/a.xml"] = Response(rss([item("a", enclosure=srv.url("/a.mp3"), pubdate=DATE)]))
        srv.routes["/a.mp3"] = Response(b"the episode")
        srv.routes["/big.xml"] = Response(
            rss([item("big", enclosure="http://h/big.mp3", pubdate=DATE)]).replace(
                "<channel>", "<channel><!-- %s -->" % ("x" * (8 << 20))), late=1)
        cfg = self.list_file(srv.url("/a.xml"), srv.url("/big.xml"))
        proc = subprocess.Popen([WAVELOT, "-c", cfg, "-o", self.out], stderr=subprocess.PIPE,
                                env=plain_env())
        try:
            server = self.parse_server_of(proc)
            time.sleep(0.5)  # the first feed's document is parsed
            os.kill(server, signal.SIGSTOP)
            deadline = time.time() + 10
            while "/big.xml" not in srv.paths() and time.time() < deadline:
                time.sleep(0.01)
            time.sleep(1.5)  # served, and on its way to the stopped server
            os.kill(server, signal.SIGKILL)
            _, said = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual((proc.returncode, without_missing(said, []).decode()),
                         (0, warning("Parser error ", "Bad message")))
        self.assertEqual(self.read("a.mp3"), b"the episode")

    def test_closed_standard_descriptors_are_opened_on_dev_null(self):
        # So that no file of the run's (the list, say) ever sits on one.
        srv = self.server()
        srv.routes["/late.xml"] = Response(rss([]), late=2)
        cfg = self.list_file(srv.url("/late.xml"))

        def close_standard():
            os.close(0)
            os.close(1)

        proc = subprocess.Popen([WAVELOT, "-c", cfg, "-o", self.out], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=plain_env(), preexec_fn=close_standard)
        try:
            deadline = time.time() + 10
            while "/late.xml" not in srv.paths() and time.time() < deadline:
                time.sleep(0.01)
            fds = {fd: os.readlink("/proc/%d/fd/%s" % (proc.pid, fd))
                   for fd in os.listdir("/proc/%d/fd" % proc.pid)}
        finally:
            _, said = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, said), (0, b""))
        self.assertEqual((fds["0"], fds["1"]), ("/dev/null", "/dev/null"))
        self.assertIn(cfg, fds.values())

    def test_no_child_outlives_the_run(self):
        # Some seconds of parsing: libmrss links each item by walking the
        # list from its head.
        doc = "file://" + self.write("slow.xml", many_items(30000, "slow"))
        proc = subprocess.Popen([WAVELOT, "-c", self.list_file(doc), "-o", self.out],
                                stderr=subprocess.DEVNULL, env=plain_env())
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


@unittest.skipUnless(HIJACKED, "needs the hijacked build of the program (not in sanitizer builds)")
class Hijacked(Case):
    """A document that takes over the code parsing it learns nothing but
    itself, and whatever it answers is held to what an honest parse can say."""

    def program(self):
        """The hijacked build under the program's name, which its warnings
        carry."""
        link = os.path.join(self.dir, "wavelot")
        if not os.path.exists(link):
            os.symlink(HIJACKED, link)
        return link

    def snoop(self, mode, stdin=None, list_arg=None, close_stdin=False, refuse=None,
              hide_proc=False):
        """Private feeds, then a hostile one whose parse looks for the run's
        secrets and sends what it found to the test's server through the
        URL of an episode. Returns the run and the exfiltration requests."""
        srv = self.server()
        private = []
        for name, padding in (("small", 0), ("large-1", 300 << 10), ("large-2", 300 << 10)):
            secret = "WAVELOT-SECRET-doc%s" % name.replace("-", "")
            episode = "/private/%s.mp3" % secret
            srv.routes[episode] = Response(b"private")
            srv.routes["/%s.xml" % name] = Response(rss([item(
                "private " + " " * padding, enclosure=srv.url(episode), pubdate=DATE)]))
            private.append(srv.url("/%s.xml" % name))
        private[0] += "?token=WAVELOT-SECRET-listtoken"
        srv.routes["/hostile.xml"] = Response(rss([item("x", pubdate=DATE)]).replace(
            "<channel>", "<channel><!-- %s %s -->" % (mode, srv.url("/leak"))))
        srv.routes["/leak"] = Response(b"thanks")
        cfg = self.list_file(*(private + [srv.url("/hostile.xml")]))
        env = dict(plain_env(), WAVELOT_TEST_TOKEN="WAVELOT-SECRET-environment", TZ="UTC")
        command = [self.program(), "-c", list_arg or cfg, "-o", self.out]
        if refuse:
            command = [REFUSE] + refuse.split() + ["--"] + command
        if hide_proc:  # an empty /proc in a mount namespace of its own
            command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                       'mount -t tmpfs none /proc && exec "$@"', "-"] + command
        with open(cfg, "rb") if stdin == "list" else open(os.devnull, "rb") as f:
            r = subprocess.run(command, stdin=f, capture_output=True, env=env, timeout=120,
                               preexec_fn=(lambda: os.close(0)) if close_stdin else None)
        return r, [p for p in srv.paths() if p.startswith("/leak")]

    def test_at_the_process_limit_or_without_proc_nothing_is_parsed_in_the_run(self):
        # No process can be started (as at the user's process limit, which
        # does not bind root): the hostile document is parsed nowhere, a
        # warning says why, and the run ends 0. Without /proc, the program's
        # file is found by the name it was started by: its children parse,
        # and the stand-in learns nothing.
        if not REFUSE:
            self.skipTest("needs the refuse helper")
        r, leaks = self.snoop("snoop", refuse="spawn EAGAIN")
        self.assertEqual((r.returncode, leaks), (0, []), r.stderr)
        self.assertIn(warning("Can't start the parse server, no feed can be parsed",
                              "Resource temporarily unavailable").encode(), r.stderr)
        if os.geteuid() == 0 and shutil.which("unshare"):
            r, leaks = self.snoop("snoop", hide_proc=True)
            self.assertEqual((r.returncode, leaks), (0, ["/leak?nothing"]), r.stderr)
            self.assertNotIn(b"parse server", r.stderr)

    def test_a_hijacked_parse_finds_nothing_of_the_run(self):
        # Not the run's environment, not the documents parsed before it (one
        # small, two large enough for mmap), not the list: the stand-in
        # answers, and its episode says it found nothing.
        r, leaks = self.snoop("snoop")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(leaks, ["/leak?nothing"], r.stderr)

    def test_nor_the_list_behind_a_descriptor(self):
        # The run started with descriptor 0 closed (the list file could be
        # opened on it), or reading its list from standard input: mapping
        # a descriptor kills the child, whose feed is lost; nothing leaks.
        for how in ("descriptor 0 closed", "-c /dev/stdin"):
            with self.subTest(how):
                if how == "-c /dev/stdin":
                    r, leaks = self.snoop("snoop-fds", stdin="list", list_arg="/dev/stdin")
                else:
                    r, leaks = self.snoop("snoop-fds", close_stdin=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([p for p in leaks if "SECRET" in p], [])
                self.assertIn(warning("Parser error ", "Bad message").encode(), r.stderr)

    def test_a_forged_answer_is_held_to_what_a_parse_can_say(self):
        # The most items the answer's limit lets through (some 600,000 from
        # a 4 MiB document): refused, at the cost of the feed. As many as an
        # honest parse could make: queued, within a bounded memory.
        srv = self.server()
        for name, count in (("most", "max"), ("cap", "150000")):
            srv.routes["/%s.xml" % name] = Response(rss([]).replace(
                "<channel>", "<channel><!-- forge %s -->%s" % (count, " " * (4 << 20))))
        target = self.write("not-a-directory", "")  # the scan alone: the first download stops
        peaks = {}
        for name in ("most", "cap"):
            proc = subprocess.Popen([self.program(), "-c", self.list_file(srv.url("/%s.xml" % name)),
                                     "-o", target], stderr=subprocess.PIPE, env=plain_env())
            with proc.stderr:
                said = proc.stderr.read()
            _, _, usage = os.wait4(proc.pid, 0)
            proc.returncode = 0  # reaped here, for its resource usage
            peaks[name] = usage.ru_maxrss / 1024  # MiB
            if name == "most":
                self.assertEqual(said.decode(), warning("Parser error ", "Bad message"))
            else:
                self.assertEqual(said.count(b"wavelot: Invalide empty date"), 150000)
        print("\npeak MiB: %r" % peaks)
        self.assertLess(peaks["most"], 100)
        self.assertLess(peaks["cap"], 400)


if __name__ == "__main__":
    unittest.main()
