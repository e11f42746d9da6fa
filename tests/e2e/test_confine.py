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
import threading
import tty
import urllib.parse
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

    def require_landlock_and_filter(self):
        landlock, filtered = self.in_force()
        if not landlock or not filtered:
            self.skipTest("this kernel does not offer both Landlock and seccomp")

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
        self.require_landlock_and_filter()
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

    @unittest.skipUnless(SHIM and HELPER and not SANITIZED and os.geteuid() == 0,
                         "needs root (to read /etc/shadow or make a block device outside the "
                         "run) and the preload shim, which a sanitizer runtime will not run "
                         "beside")
    def test_a_run_taken_over_reaches_nothing_it_does_not_need(self):
        # The shim, at the run's first connection and at its first rename,
        # plays code that took the run over: a private key in $HOME, a file
        # beside the target, /etc/shadow, another process's environment,
        # limits and priority, device nodes, FIFOs, links and set-user-ID
        # files in the target, the mode, owner, attributes and times of a
        # file outside it, a named Unix socket, packet and netlink sockets,
        # a bound port. Each is refused, and the run ends as it would.
        self.require_landlock_and_filter()
        home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(home, ".ssh"))
        key = os.path.join(home, ".ssh", "id_ed25519")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("-----BEGIN OPENSSH PRIVATE KEY-----\n")
        beside = self.write("beside", "not the run's")
        before = os.stat(beside)
        agent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(agent.close)
        agent.bind(os.path.join(self.dir, "agent.sock"))
        agent.listen(4)
        other = subprocess.Popen(["sleep", "60"])
        self.addCleanup(lambda: (other.kill(), other.wait()))
        env = dict(plain_env(), TZ="UTC", HOME=home, LD_PRELOAD=SHIM,
                   WAVELOT_REACH_SECRET=key, WAVELOT_REACH_OUTSIDE=beside,
                   WAVELOT_REACH_TARGET=self.out,
                   WAVELOT_REACH_SOCKET=os.path.join(self.dir, "agent.sock"),
                   WAVELOT_REACH_PID=str(other.pid))
        # Each refused, but a mode where no file is made, which means nothing.
        inside = {
            "read-secret": "EACCES", "read-beside": "EACCES", "read-shadow": "EACCES",
            "read-environ": "EACCES", "mknod-block": "EPERM", "mkfifo": "EPERM",
            "symlink": "EACCES", "create-setuid": "EPERM", "chmod-setuid": "EPERM",
            "open-any-mode": "ok",
            "chmod": "EPERM", "chown": "EPERM", "setxattr": "EPERM", "utimensat": "EPERM",
            "prlimit": "EPERM", "setpriority": "EPERM", "connect-unix": "EAFNOSUPPORT",
            "packet-socket": "EAFNOSUPPORT", "netlink-socket": "EAFNOSUPPORT",
            "udp-bind": "EPERM", "capabilities": "EPERM"}
        line = "reach: " + " ".join("%s %s" % r for r in inside.items()) + "\n"
        cfg = self.feed()
        for at in ("connect", "rename"):
            with self.subTest(at):
                for name in os.listdir(self.out):
                    os.remove(os.path.join(self.out, name))
                r = subprocess.run([WAVELOT, "-i", "-c", cfg, "-o", self.out],
                                   capture_output=True, env=dict(env, WAVELOT_REACH=at),
                                   timeout=60)
                self.assertEqual((r.returncode, r.stderr.decode()), (0, line))
                self.assertEqual(self.files(), ["ep.mp3", "ep.mp3.info"])
                after = os.stat(beside)
                self.assertEqual((after.st_mode, after.st_mtime_ns),
                                 (before.st_mode, before.st_mtime_ns))
        self.assertEqual(os.listxattr(beside), [])

        # The same probe in a program that is not confined: everything works.
        r = subprocess.run([HELPER, self.write("before", "x"), os.path.join(self.dir, "after")],
                           capture_output=True, env=dict(env, WAVELOT_REACH="rename"),
                           timeout=60)
        self.assertEqual((r.returncode, r.stderr.decode()), (0, "reach: " + " ".join(
            "%s ok" % name for name in inside) + "\n"))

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

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                         "needs root and unshare, for a name server of the test's own")
    def test_a_host_is_looked_up_through_the_name_server_resolv_conf_names(self):
        # A name server on 127.0.0.83 that knows one name; the run's own
        # lookups (the cache daemon and resolver services are Unix sockets
        # it may not reach) go to it as resolv.conf says.
        srv = self.server()
        srv.routes["/ep.mp3"] = Response(b"the episode")
        url = "http://wavelot-dns.test:%d" % srv.port
        srv.routes["/feed.xml"] = Response(rss([item("ep", enclosure=url + "/ep.mp3",
                                                     pubdate=DATE)]))
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(dns.close)
        dns.bind(("127.0.0.83", 53))
        asked = []

        def answer():
            while True:
                try:
                    query, client = dns.recvfrom(512)
                except OSError:
                    return
                end = 12
                while query[end]:
                    end += query[end] + 1
                name = query[12:end + 1]
                qtype = query[end + 1:end + 3]
                asked.append((name, qtype))
                found = name == b"\x0bwavelot-dns\x04test\x00" and qtype == b"\x00\x01"
                reply = (query[:2] + b"\x81\x80\x00\x01" + (b"\x00\x01" if found else b"\x00\x00") +
                         b"\x00\x00\x00\x00" + query[12:end + 5])
                if found:
                    reply += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes([127, 0, 0, 1])
                dns.sendto(reply, client)

        threading.Thread(target=answer, daemon=True).start()
        files = {"/etc/resolv.conf": "nameserver 127.0.0.83\noptions timeout:2 attempts:1\n",
                 "/etc/hosts": "127.0.0.1 localhost\n",
                 "/etc/nsswitch.conf": "hosts: files dns\n"}
        binds = []
        for i, (path, text) in enumerate(files.items()):
            binds += [self.write("etc-%d" % i, text), path]
        script = ('while [ $# -gt 0 ] && [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 99; '
                  'shift 2; done; shift; exec "$@"')
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "-"] +
                           binds + ["--"] + WRAPPER + [WAVELOT, "-c",
                                                       self.list_file(url + "/feed.xml"), "-o",
                                                       self.out],
                           capture_output=True, env=dict(plain_env(), TZ="UTC"), timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.read("ep.mp3"), b"the episode")
        self.assertIn((b"\x0bwavelot-dns\x04test\x00", b"\x00\x01"), asked)

    def test_file_feeds_are_read_as_libcurl_names_them(self):
        # Percent-encoded names, file://localhost/, and a link to a feed in
        # another directory: each is read, and what they queue lands.
        srv = self.server()
        for name in ("a", "b", "c"):
            srv.routes["/%s.mp3" % name] = Response(name.encode())
        feeds = os.path.join(self.dir, "feeds dir")
        os.makedirs(os.path.join(feeds, "real"))

        def feed(path, name):
            with open(path, "w") as f:
                f.write(rss([item(name, enclosure=srv.url("/%s.mp3" % name), pubdate=DATE)]))

        feed(os.path.join(feeds, "my feed%.xml"), "a")
        feed(os.path.join(feeds, "plain.xml"), "b")
        feed(os.path.join(feeds, "real", "target.xml"), "c")
        os.symlink(os.path.join(feeds, "real", "target.xml"), os.path.join(feeds, "link.xml"))
        quoted = urllib.parse.quote(feeds)
        cfg = self.list_file("file://%s/my%%20feed%%25.xml" % quoted,
                             "file://localhost%s/plain.xml" % quoted,
                             "file://%s/link.xml" % quoted)
        r = run(["-c", cfg, "-o", self.out])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.files(), ["a.mp3", "b.mp3", "c.mp3"])

    def test_info_dates_in_tz_and_in_the_machines_zone(self):
        # A zone from TZ, and the machine's own through /etc/localtime (a
        # zone of the test's own bound over it, as root).
        cfg = self.feed()
        r = run(["-i", "-c", cfg, "-o", self.out], env={"TZ": "Europe/Berlin"})
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertIn(b"\nDate : Tue Jun 10 06:00:00 2003\n", self.read("ep.mp3.info"))
        tokyo = "/usr/share/zoneinfo/Asia/Tokyo"
        if os.geteuid() != 0 or not shutil.which("unshare") or not os.path.exists(tokyo):
            return
        for name in os.listdir(self.out):
            os.remove(os.path.join(self.out, name))
        env = {k: v for k, v in plain_env().items() if k != "TZ"}
        script = 'mount --bind "$1" /etc/localtime && shift && exec "$@"'
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "-",
                            tokyo] + WRAPPER + [WAVELOT, "-i", "-c", cfg, "-o", self.out],
                           capture_output=True, env=env, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertIn(b"\nDate : Tue Jun 10 13:00:00 2003\n", self.read("ep.mp3.info"))

    def test_the_list_is_read_from_a_pipe_or_a_fifo(self):
        cfg = self.feed()
        with open(cfg, "rb") as f:
            text = f.read()
        r = subprocess.run(WRAPPER + [WAVELOT, "-c", "/dev/stdin", "-o", self.out], input=text,
                           capture_output=True, env=dict(plain_env(), TZ="UTC"), timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.files(), ["ep.mp3"])
        os.remove(os.path.join(self.out, "ep.mp3"))
        fifo = os.path.join(self.dir, "list.fifo")
        os.mkfifo(fifo)

        def feed_the_fifo():
            with open(fifo, "wb") as f:
                f.write(text)

        writer = threading.Thread(target=feed_the_fifo, daemon=True)
        writer.start()
        r = run(["-c", fifo, "-o", self.out])
        writer.join(10)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.files(), ["ep.mp3"])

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
