"""One hostile server costs its own feed and episodes, never the run: the
run's memory, its disk and the names it makes are bounded, whatever the
server sends or a hijacked parse child answers."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import (SANITIZED, WAVELOT, Case, Response, Server, item, plain_env, rss, run,
                     warning)

DATE = "Tue, 10 Jun 2003 04:00:00 GMT"
SHIM = os.environ.get("WAVELOT_SHIM", "")
# The program with a stand-in for code execution inside libnxml (tests/shim/hijack.c).
HIJACKED = os.environ.get("WAVELOT_HIJACKED", "")
MIB = 1 << 20

# The run's stated bounds (README, "What a run costs"): phase one's
# documents and answers within 256 MiB, the queue within 256 MiB, besides
# the program itself and its connections (some 30 MiB over plain HTTP).
PHASE_ONE_BOUND = (256 + 44) * MIB
QUEUE_BOUND = (256 + 44) * MIB


def root_with(*tools):
    return os.geteuid() == 0 and all(shutil.which(t) for t in tools)


class Bounds(Case):
    def peak(self, program, args):
        """Runs `program` (a link named wavelot) with the peak shim; returns
        the run, and its own peak resident memory in bytes (not its
        children's)."""
        link = os.path.join(self.dir, "wavelot")
        if not os.path.exists(link):
            os.symlink(program, link)
        peak = os.path.join(self.dir, "peak")
        r = run(args, program=link, env={"LD_PRELOAD": SHIM, "WAVELOT_PEAK": peak})
        with open(peak) as f:
            return r, int(f.read()) * 1024

    @unittest.skipUnless(SHIM and not SANITIZED,
                         "needs the preload shim, which a sanitizer runtime will not run beside")
    def test_huge_titles_behind_a_trickling_feed_stay_within_the_budget(self):
        # The first feed trickles; eight feeds behind it on hosts of their
        # own each hold one item whose title is 60 MiB (refused, as too
        # long). What arrives, waits and is answered behind the first is
        # held to the window's budget, and the first's own to its limits.
        srv = self.server()
        srv.routes["/trickle.xml"] = Response(rss([item("slow", enclosure="http://h/s.mp3")]),
                                              chunk=16, delay=0.25)
        huge = rss([item("t" * (60 * MIB), enclosure="http://h/x.mp3", pubdate=DATE)]).encode()
        lines = [srv.url("/trickle.xml")]
        for n in range(8):
            host = Server(host="127.0.0.%d" % (n + 2))
            self.addCleanup(host.close)
            host.routes["/huge.xml"] = Response(huge)
            lines.append(host.url("/huge.xml"))
        target = self.write("not-a-directory", "")  # the scan alone: the first download stops
        r, peak = self.peak(WAVELOT, ["-c", self.list_file(*lines), "-o", target])
        said = r.stderr.decode()
        self.assertEqual(said.count(warning("The title  string is too long : http://h/x.mp3")), 8)
        print("\npeak: %.1f MiB" % (peak / MIB))
        self.assertLess(peak, PHASE_ONE_BOUND)

    @unittest.skipUnless(HIJACKED and SHIM, "needs the hijacked build and the preload shim")
    def test_forged_answers_at_their_limit_stay_within_the_budget(self):
        # Behind a trickling first feed, 32 feeds of 8 MiB on eight hosts
        # come in one after another, and each hijacked child answers the
        # largest answer the run accepts: one item whose title is 16 MiB.
        # Answers behind the first wait for their turn within the budget.
        srv = self.server()
        srv.routes["/trickle.xml"] = Response(rss([item("slow", enclosure="http://h/s.mp3")]),
                                              chunk=16, delay=0.6)
        lines = [srv.url("/trickle.xml")]
        forged = rss([]).replace("<channel>", "<channel><!-- forge huge -->" + " " * (8 * MIB))
        hosts = []
        for n in range(8):
            hosts.append(Server(host="127.0.0.%d" % (n + 2)))
            self.addCleanup(hosts[-1].close)
        for n in range(32):
            host = hosts[n % 8]

            def answer(handler, n=n, host=host):  # late the first time only: a refetch is prompt
                first = host.paths().count(handler.path) == 1
                return Response(forged, late=0.25 * n if first else 0)
            host.routes["/f%d.xml" % n] = answer
            lines.append(host.url("/f%d.xml" % n))
        target = self.write("not-a-directory", "")
        r, peak = self.peak(HIJACKED, ["-c", self.list_file(*lines), "-o", target])
        said = r.stderr.decode()
        self.assertEqual(said.count(warning("The title  string is too long : h/a")), 32, said)
        print("\npeak: %.1f MiB" % (peak / MIB))
        self.assertLess(peak, PHASE_ONE_BOUND)

    @unittest.skipUnless(HIJACKED and SHIM, "needs the hijacked build and the preload shim")
    def test_the_queue_stops_at_its_ceiling_with_one_warning(self):
        # Seven hijacked feeds of 150,000 items each: the queue takes a
        # million episodes, says once that it is full, and the run goes on.
        srv = self.server()
        lines = []
        for n in range(7):
            srv.routes["/f%d.xml" % n] = Response(rss([]).replace(
                "<channel>", "<channel><!-- forge 150000 dated -->" + " " * (4 * MIB)))
            lines.append(srv.url("/f%d.xml" % n))
        target = self.write("not-a-directory", "")
        r, peak = self.peak(HIJACKED, ["-c", self.list_file(*lines), "-o", target])
        # The forged names: h/ and two letters by the item's index.
        first_refused = 1000000 - 6 * 150000
        name = chr(ord("a") + first_refused % 26) + chr(ord("b") + first_refused // 26 % 25)
        self.assertEqual(r.stderr.decode(),
                         warning("The queue is full : h/" + name, "No buffer space available") +
                         "wavelot: Can't create file : %s/ab.part\n: Not a directory\n" % target)
        print("\npeak: %.1f MiB" % (peak / MIB))
        self.assertLess(peak, QUEUE_BOUND)

    @unittest.skipUnless(root_with("unshare", "mount", "sh"),
                         "needs root and unshare, for a small file system of the test's own")
    def test_an_endless_episode_stops_at_the_free_space_reserve(self):
        # On a file system of 100 MiB the run keeps its floor of 64 MiB
        # free: the endless episode stops there and its part file goes; the
        # next one lands. Then with less free than the floor from the
        # start, every episode fails at once with its warning.
        srv = self.server()
        for path in ("/endless-1.mp3", "/endless-2.mp3"):
            srv.routes[path] = Response(b"x" * 65536, action="endless")
        srv.routes["/small.mp3"] = Response(b"small")
        first = self.write("first.cfg", self.feed_of(srv, "/endless-1.mp3", "/small.mp3") + "\n")
        second = self.write("second.cfg", self.feed_of(srv, "/endless-2.mp3", "/small.mp3",
                                                       feed="/feed-2.xml") + "\n")
        script = r'''
            out=$1 first=$2 second=$3; shift 3
            mount -t tmpfs -o size=100m tmpfs "$out" || exit 99
            "$@" -c "$first"; echo "status $?"; ls -A "$out"; rm -f "$out/small.mp3"
            head -c 40m /dev/zero > "$out/filler"
            "$@" -c "$second"; echo "status $?"; ls -A "$out"
        '''
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "-",
                            self.out, first, second, WAVELOT, "-o", self.out],
                           capture_output=True, env=dict(plain_env(), TZ="UTC"), timeout=120)
        self.assertNotEqual(r.returncode, 99, r.stderr)
        self.assertEqual(r.stderr.decode(), "".join(
            warning("Error 23 downloading file : " + srv.url(path), "No space left on device")
            for path in ("/endless-1.mp3", "/endless-2.mp3", "/small.mp3")))
        self.assertEqual(r.stdout.decode(), "status 0\nsmall.mp3\nstatus 0\nfiller\n")
        # What the endless episode wrote: the 36 MiB above the floor, and the
        # server sent that and what the sockets held on the way (some MiB
        # on loopback); a run that filled the file system would have taken
        # its 100 MiB.
        sent = srv.endless_bytes["/endless-1.mp3"]
        print("\nthe endless episode: %.1f MiB sent" % (sent / MIB))
        self.assertLess(sent, 70 * MIB)
        self.assertGreater(sent, 30 * MIB)

    def feed_of(self, srv, *paths, feed="/feed.xml"):
        srv.routes[feed] = Response(rss([item(p, enclosure=srv.url(p), pubdate=DATE)
                                         for p in paths]))
        return srv.url(feed)

    @unittest.skipUnless(root_with("unshare", "mkfs.vfat", "fusefat", "fusermount") and
                         os.path.exists("/dev/fuse"),
                         "needs root, unshare, dosfstools, fusefat and /dev/fuse")
    def test_a_name_a_fat_file_system_refuses_costs_its_episode_alone(self):
        # A FAT file system, as on a media card, through FUSE: it refuses
        # a ':' in a name (EPERM or EIO, by fusefat's version; the kernel's
        # vfat says EINVAL). The run asks the directory, which takes a plain
        # name: only that episode is lost, and the next one lands.
        srv = self.server()
        srv.routes["/a:b.mp3"] = Response(b"colon")
        srv.routes["/ok.mp3"] = Response(b"fine")
        cfg = self.list_file(self.feed_of(srv, "/a:b.mp3", "/ok.mp3"))
        image = os.path.join(self.dir, "fat.img")
        with open(image, "wb") as f:
            f.truncate(128 * MIB)  # above the free-space reserve's floor
        subprocess.run(["mkfs.vfat", image], check=True, capture_output=True)
        script = r'''
            image=$1 out=$2; shift 2
            fusefat -o rw+ "$image" "$out" >/dev/null 2>&1 || exit 99
            "$@"; echo "status $?"; ls -A "$out"; cat "$out/ok.mp3"; echo
            fusermount -u "$out"
        '''
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "-",
                            image, self.out, WAVELOT, "-c", cfg, "-o", self.out],
                           capture_output=True, env=dict(plain_env(), TZ="UTC"), timeout=120)
        self.assertNotEqual(r.returncode, 99, r.stderr)
        self.assertRegex(r.stderr.decode(), r"^wavelot: Can't create file : %s/a:b\.mp3\.part\n"
                         r": (Operation not permitted|Input/output error)\n$" % re.escape(self.out))
        self.assertEqual(r.stdout.decode(), "status 0\nok.mp3\nfine\n")

    def test_names_with_control_characters_are_refused(self):
        # Escape, bell and a line end in a name: each costs its episode,
        # before anything is made for it; the next one lands.
        srv = self.server()
        names = ["a\x1bb.mp3", "bell\x07.mp3", "new\nline.mp3"]
        for name in names:
            srv.routes["/" + name] = Response(b"odd")
        srv.routes["/ok.mp3"] = Response(b"fine")
        refs = {"\x1b": "&#27;", "\x07": "&#7;", "\n": "&#10;"}
        items = []
        for name in names:
            escaped = "".join(refs.get(c, c) for c in name)
            items.append(item(name, enclosure=srv.url("/" + escaped), pubdate=DATE))
        items.append(item("ok", enclosure=srv.url("/ok.mp3"), pubdate=DATE))
        srv.routes["/feed.xml"] = Response(rss(items))
        r = run(["-c", self.list_file(srv.url("/feed.xml")), "-o", self.out])
        self.assertEqual((r.returncode, r.stderr.decode()), (0, "".join(
            "wavelot: Can't create file : %s/%s.part\n: Invalid argument\n" % (self.out, name)
            for name in names)))
        self.assertEqual(self.files(), ["ok.mp3"])
        self.assertEqual([p for p in srv.paths() if p != "/feed.xml"], ["/ok.mp3"])


if __name__ == "__main__":
    unittest.main()
