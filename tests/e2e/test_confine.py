"""The program's confinement, seen from outside: once its options are read
it writes only beneath the target directory and runs no program, while
everything it does itself still works."""

import ctypes
import fcntl
import os
import shutil
import socket
import subprocess
import termios
import tty
import time
import unittest

from harness import (SANITIZED, WAVELOT, WRAPPER, Case, Response, item, missing_confinement,
                     plain_env, rss, run)

DATE = "Tue, 10 Jun 2003 04:00:00 GMT"
SHIM = os.environ.get("WAVELOT_SHIM", "")
HELPER = os.environ.get("WAVELOT_RENAME_HELPER", "")
REFUSE = os.environ.get("WAVELOT_REFUSE", "")
INFO = b"Filename : ep.mp3\nTitle : ep\nTags : \nDate : Tue Jun 10 04:00:00 2003\n"


def kernel_landlock_abi():
    """The Landlock ABI this kernel offers, asked without the program: 0
    where it offers none."""
    libc = ctypes.CDLL(None, use_errno=True)
    landlock_create_ruleset, version = 444, 1
    abi = libc.syscall(landlock_create_ruleset, None, ctypes.c_size_t(0), ctypes.c_uint32(version))
    return max(abi, 0)


def kernel_has_seccomp():
    with open("/proc/self/status") as f:
        return "\nSeccomp:" in f.read()


LANDLOCK_ABI = kernel_landlock_abi()
# Everything the program asks of the kernel: the scopes came with ABI 6.
FULLY_CONFINABLE = LANDLOCK_ABI >= 6 and kernel_has_seccomp()


class Confinement(Case):
    def feed(self):
        srv = self.server()
        srv.routes["/ep.mp3"] = Response(b"the episode")
        srv.routes["/feed.xml"] = Response(rss([item("ep", enclosure=srv.url("/ep.mp3"),
                                                     pubdate=DATE)]))
        return self.list_file(srv.url("/feed.xml"))

    def in_force(self):
        """(Landlock in force, system-call filter in force), as the program
        says: a verbose run names only what is missing."""
        r = run(["-v", "-c", self.list_file(), "-o", self.out], confinement=True)
        said = r.stderr.decode()
        if not said.startswith("Debug : confinement : missing "):
            return True, True
        missing = said.split("\n")[0][len("Debug : confinement : missing "):].split(", ")
        return "Landlock" not in missing, "system-call filter" not in missing

    @unittest.skipUnless(FULLY_CONFINABLE and not WRAPPER,
                         "needs a kernel with Landlock ABI 6 or later and seccomp, and the "
                         "program run as it is")
    def test_a_fully_confined_run_says_nothing_of_it_and_without_landlock_one_line(self):
        srv = self.server()
        cfg = self.feed()
        trace = ("Debug : Parse feed %s\n" % srv.url("/feed.xml") +
                 "Debug :    - URL %s\n" % srv.url("/ep.mp3") +
                 "Debug : downloading file : %s\n" % srv.url("/ep.mp3"))
        r = run(["-v", "-c", cfg, "-o", self.out], confinement=True)
        self.assertEqual((r.returncode, r.stderr.decode()), (0, trace))
        if not REFUSE:
            return
        os.remove(os.path.join(self.out, "ep.mp3"))
        r = run(["landlock_create_ruleset", "ENOSYS", "--", WAVELOT, "-v", "-c", cfg, "-o",
                 self.out], program=REFUSE, confinement=True)
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (0, "Debug : confinement : missing Landlock\n" + trace))

    def test_the_verbose_run_says_what_is_in_force(self):
        abi, filtered = self.in_force()
        if not abi and not filtered:
            self.skipTest("this kernel offers neither Landlock nor seccomp")
        # Seen from outside: a run held in its fetch by a server that never
        # answers shows the filter and no-new-privileges in /proc.
        srv = self.server()
        srv.routes["/slow.xml"] = Response(rss([]), late=5)
        proc = subprocess.Popen([WAVELOT, "-c", self.list_file(srv.url("/slow.xml")), "-o",
                                 self.out], stderr=subprocess.DEVNULL, env=plain_env())
        try:
            deadline = time.time() + 10
            while "/slow.xml" not in srv.paths() and time.time() < deadline:
                time.sleep(0.01)
            with open("/proc/%d/status" % proc.pid) as f:
                status = f.read()
        finally:
            proc.kill()
            proc.wait()
        self.assertRegex(status, r"\nNoNewPrivs:\s+1\n")
        if filtered:
            self.assertRegex(status, r"\nSeccomp:\s+2\n")

    @unittest.skipUnless(SHIM and HELPER and not SANITIZED,
                         "needs the preload shim, which a sanitizer runtime will not run beside")
    def test_at_the_rename_nothing_outside_can_be_made_and_nothing_run(self):
        landlock, filtered = self.in_force()
        if not landlock or not filtered:
            self.skipTest("this kernel does not offer both Landlock and seccomp")
        outside = os.path.join(self.dir, "outside")
        r = run(["-i", "-c", self.feed(), "-o", self.out],
                env={"LD_PRELOAD": SHIM, "WAVELOT_PROBE": outside})
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"probe: create EACCES, run EPERM\n")
        self.assertFalse(os.path.exists(outside))
        self.assertEqual(self.read("ep.mp3"), b"the episode")
        self.assertEqual(self.read("ep.mp3.info"), INFO)

        # The same probe in a program that is not confined: both work.
        before, after = self.write("before", "x"), os.path.join(self.dir, "after")
        r = subprocess.run([HELPER, before, after], capture_output=True,
                           env=dict(plain_env(), LD_PRELOAD=SHIM, WAVELOT_PROBE=outside))
        self.assertEqual((r.returncode, r.stderr), (0, b"probe: create ok, run ok\n"))
        self.assertTrue(os.path.exists(outside) and os.path.exists(after))

    def run_with_a_terminal(self, command, env):
        """Runs `command` with a new pseudo-terminal as its controlling
        terminal and standard input; returns the CompletedProcess and what
        was typed into that terminal meanwhile."""
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        tty.setraw(slave)  # a typed byte is readable at once, and not echoed
        r = subprocess.run(command, stdin=slave, capture_output=True, env=env, timeout=60,
                           start_new_session=True,
                           preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.set_blocking(slave, False)
        try:
            typed = os.read(slave, 64)
        except BlockingIOError:
            typed = b""
        return r, typed

    @unittest.skipUnless(SHIM and HELPER and not SANITIZED and kernel_has_seccomp(),
                         "needs the preload shim, which a sanitizer runtime will not run beside, "
                         "and seccomp")
    def test_doors_no_part_of_the_run_uses_are_shut(self):
        # The shim, at the rename, tries each door from inside the run: the
        # filter's ENOSYS is no answer this kernel gives by itself, its EPERM
        # on the terminal none that root meets; Landlock's parts where the
        # kernel has them. The run goes on and ends as it would.
        if "system-call filter" in missing_confinement([]).decode():
            self.skipTest("the program's filter is not in force here")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        name = "wavelot-doors-%d" % os.getpid()
        listener.bind("\0" + name)
        listener.listen(4)
        # No Unix socket of any kind is made, and no port bound: the filter.
        confined = {
            "tiocsti": "EPERM", "tiocsti-high": "EPERM", "io_uring_setup": "ENOSYS",
            "userfaultfd": "ENOSYS", "perf_event_open": "ENOSYS", "pidfd_open": "ENOSYS",
            "pidfd_getfd": "ENOSYS", "kill-parent": "EPERM" if LANDLOCK_ABI >= 6 else "ok",
            "abstract-connect": "EAFNOSUPPORT", "tcp-bind": "EPERM"}
        env = dict(plain_env(), LD_PRELOAD=SHIM, WAVELOT_DOORS=name, TZ="UTC")
        r, typed = self.run_with_a_terminal(
            [WAVELOT, "-i", "-c", self.feed(), "-o", self.out], env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode(), "doors: " + " ".join(
            "%s %s" % door for door in confined.items()) + "\n")
        self.assertEqual(typed, b"")
        self.assertEqual(self.read("ep.mp3"), b"the episode")
        self.assertEqual(self.read("ep.mp3.info"), INFO)

        # The same probe in a program that is not confined: each door that
        # the run found shut opens, or fails otherwise (perf events need
        # root or a lower paranoia, userfaultfd too).
        before, after = self.write("before", "x"), os.path.join(self.dir, "after")
        r, typed = self.run_with_a_terminal([HELPER, before, after], env)
        self.assertEqual(r.returncode, 0)
        free = dict(zip(*[iter(r.stderr.decode()[len("doors: "):].split())] * 2))
        for door, answer in confined.items():
            if answer != "ok":
                self.assertNotEqual(free[door], answer, door)
        self.assertEqual(typed, b"##")  # both requests typed, as the kernel reads them

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                         "needs root and unshare, to name a host in a private /etc/hosts")
    def test_a_host_named_only_in_the_hosts_file_is_fetched(self):
        srv = self.server()
        srv.routes["/ep.mp3"] = Response(b"the episode")
        url = "http://wavelot-feeds.test:%d" % srv.port
        srv.routes["/feed.xml"] = Response(rss([item("ep", enclosure=url + "/ep.mp3",
                                                     pubdate=DATE)]))
        hosts = self.write("hosts", "127.0.0.1 localhost\n%s wavelot-feeds.test\n" % srv.host)
        script = 'mount --bind "$1" /etc/hosts && shift && exec "$@"'
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "-",
                            hosts] + WRAPPER + [WAVELOT, "-c", self.list_file(url + "/feed.xml"),
                                                "-o", self.out],
                           capture_output=True, env=dict(plain_env(), TZ="UTC"), timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.read("ep.mp3"), b"the episode")

    def test_target_given_relative_and_with_a_final_slash(self):
        cfg = self.feed()
        for target in ("out", "out/", "./out//"):
            with self.subTest(target):
                for name in os.listdir(self.out):
                    os.remove(os.path.join(self.out, name))
                r = run(["-i", "-c", cfg, "-o", target], cwd=self.dir)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(self.read("ep.mp3"), b"the episode")
                self.assertEqual(self.read("ep.mp3.info"), INFO)


if __name__ == "__main__":
    unittest.main()
