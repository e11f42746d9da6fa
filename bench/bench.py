"""The benchmarks: wavelot against curl on this machine, and against a build
from before a change, everything served on loopback by a private nginx or,
for the latency scenarios, by bench/slow_server.py. Prints Markdown tables.

    python3 bench/bench.py WAVELOT PARSE_FEEDS WORKDIR [--smoke] [--before=BINARY] [sN ...]
"""

import os
import platform
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

WAVELOT, PARSE_FEEDS, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
SMOKE = "--smoke" in sys.argv
BEFORE = next((os.path.abspath(a.split("=", 1)[1]) for a in sys.argv
               if a.startswith("--before=")), None)
HERE = os.path.dirname(os.path.abspath(__file__))
WWW = os.path.join(WORK, "www")
RUNS = 1 if SMOKE else 5


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


PORT = free_port()
BASE = "http://127.0.0.1:%d" % PORT
TLS_H2_PORT = free_port()  # nginx over TLS, HTTP/2 offered
TLS_H1_PORT = free_port()  # nginx over TLS, HTTP/1.1 only
HOSTS = ["127.0.0.%d" % (1 + h) for h in range(50)]

NGINX_CONF = """
worker_processes 1;
daemon off;
user root;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path {work}/tmp/body;
    proxy_temp_path {work}/tmp/proxy;
    fastcgi_temp_path {work}/tmp/fastcgi;
    uwsgi_temp_path {work}/tmp/uwsgi;
    scgi_temp_path {work}/tmp/scgi;
    types {{ application/rss+xml xml; audio/mpeg mp3; application/octet-stream bin; }}
    server {{ {plain_listen} root {www}; }}
    server {{ listen 127.0.0.1:{h2}{ssl} http2; {certs} root {www}; }}
    server {{ listen 127.0.0.1:{h1}{ssl}; {certs} root {www}; }}
}}
"""


def make_certificates():
    """A CA of the benchmark's own and a certificate it signed for every
    loopback host the scenarios use; returns the directory, or None
    without openssl."""
    d = os.path.join(WORK, "tls")
    os.makedirs(d, exist_ok=True)
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=wavelot bench CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
            d + "/server.key", "-out", d + "/server.csr")
    write(d + "/ext.cnf", "subjectAltName=%s\n" % ",".join("IP:" + h for h in HOSTS))
    openssl("x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
            d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf",
            "-out", d + "/server.pem")
    # The system's bundle with the CA added, as update-ca-certificates makes it.
    with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
        system = f.read()
    with open(d + "/ca.pem", "rb") as f:
        write(d + "/bundle.pem", system + f.read())
    return d


TLS = None  # the certificates' directory, once made


def start_nginx():
    os.makedirs(os.path.join(WORK, "tmp"), exist_ok=True)
    conf = os.path.join(WORK, "nginx.conf")
    certs = ("ssl_certificate %s/server.pem; ssl_certificate_key %s/server.key;"
             % (TLS, TLS)) if TLS else ""
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(
            work=WORK, www=WWW, h2=TLS_H2_PORT, h1=TLS_H1_PORT, certs=certs,
            ssl=" ssl" if TLS else "",
            plain_listen=" ".join("listen %s:%d;" % (h, PORT) for h in HOSTS)))
    proc = subprocess.Popen(["nginx", "-p", WORK, "-c", conf])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=0.1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nginx did not start")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w" if isinstance(data, str) else "wb") as f:
        f.write(data)


def feed(items):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel>'
            "<title>bench</title><link>%s/</link><description>d</description>%s"
            "</channel></rss>\n" % (BASE, "".join(items)))


def item(title, url, text=""):
    return ("<item><title>%s</title><pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>"
            "<guid isPermaLink=\"false\">%s</guid><description>%s</description>"
            '<enclosure url="%s" length="1" type="audio/mpeg"/><category>bench</category>'
            "</item>" % (title, url, text, url))


def measure(cmd, setup=None, runs=RUNS):
    """Wall seconds and peak RSS (KiB) of `runs` runs of `cmd`."""
    walls, rss = [], []
    for _ in range(runs):
        if setup:
            setup()
        t = time.perf_counter()
        r = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        walls.append(time.perf_counter() - t)
        if r.returncode != 0:
            raise SystemExit("failed: %s\n%s" % (" ".join(cmd[:3]), r.stderr[-3000:].decode()))
        rss.append(int(re.search(rb"Maximum resident set size \(kbytes\): (\d+)",
                                 r.stderr).group(1)))
    return walls, rss


def fmt(walls):
    return "%.3f s (%.3f–%.3f)" % (statistics.median(walls), min(walls), max(walls))


def mib(rss):
    return "%.1f MiB" % (statistics.median(rss) / 1024)


def empty(path):
    def do():
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
    return do


def list_file(name, urls):
    path = os.path.join(WORK, name)
    write(path, "".join(u + "\n" for u in urls))
    return path


def s1_workload(name="s1", feeds=50, items=200):
    """S1's feeds (served under /NAME/) with every episode present in the
    target; returns the feed paths and the target directory."""
    feeds, items = (5, 20) if SMOKE else (feeds, items)
    target = os.path.join(WORK, name + "-target")
    paths = ["/%s/f%d.xml" % (name, i) for i in range(feeds)]
    if os.path.isdir(target):
        return paths, target
    empty(target)()
    for i in range(feeds):
        names = ["f%d-e%d.mp3" % (i, j) for j in range(items)]
        write(os.path.join(WWW, name, "f%d.xml" % i),
              feed(item("episode %d" % j, BASE + "/%s/ep/" % name + n)
                   for j, n in enumerate(names)))
        for n in names:
            open(os.path.join(target, n), "w").close()
    return paths, target


def ours_and_before(args, setup=None, runs=RUNS, label="wavelot"):
    """Table rows for wavelot and, when given, the build before the change."""
    rows = []
    for name, binary in (("wavelot", WAVELOT), ("before the change", BEFORE)):
        if binary:
            walls, rss = measure([binary] + args, setup=setup, runs=runs)
            rows.append((label.replace("wavelot", name), walls, rss))
    return rows


def print_rows(rows):
    for who, walls, rss in rows:
        print("| %s | %s | %s |" % (who, fmt(walls), mib(rss) if rss else ""))


def s1():
    paths, target = s1_workload()
    urls = [BASE + p for p in paths]
    feeds = len(urls)
    cfg = list_file("s1.cfg", urls)
    rows = ours_and_before(["-c", cfg, "-o", target])
    saved = os.path.join(WORK, "s1-saved")
    empty(saved)()
    curl_args = []
    for i, u in enumerate(urls):
        curl_args += ["-o", os.path.join(saved, "f%d.xml" % i), u]
    files = " ".join(os.path.join(saved, "f%d.xml" % i) for i in range(feeds))
    floor, _ = measure(["sh", "-c", "curl -s %s && %s mrss %s" % (
        " ".join(curl_args), PARSE_FEEDS, files)])
    print("### S1: cron, nothing new (%d feeds x %d items, every episode present)\n"
          % (feeds, 20 if SMOKE else 200))
    print("| run | wall, median (min–max) | peak RSS |\n|---|---|---|")
    print_rows(rows)
    print("| floor: one curl for the feeds + libmrss parse | %s | |" % fmt(floor))
    print("\nwavelot / floor: %.2f\n" % (statistics.median(rows[0][1]) / statistics.median(floor)))


def start_slow_server(delay, addresses):
    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "slow_server.py"), WWW,
                             str(port), str(delay)] + addresses, stdout=subprocess.PIPE)
    if proc.stdout.readline().strip() != b"ready":
        raise SystemExit("slow_server.py did not start")
    return proc, port


def s5():
    paths, target = s1_workload()
    hosts = ["127.0.0.%d" % (1 + h) for h in range(10)]
    server, port = start_slow_server(0.1, hosts)
    try:
        urls = ["http://%s:%d%s" % (hosts[i % len(hosts)], port, p) for i, p in enumerate(paths)]
        cfg = list_file("s5.cfg", urls)
        rows = ours_and_before(["-c", cfg, "-o", target])
        saved = os.path.join(WORK, "s5-saved")
        empty(saved)()
        curl_args = ["-s"]
        for i, u in enumerate(urls):
            curl_args += ["-o", os.path.join(saved, "f%d.xml" % i), u]
        sequential, _ = measure(["curl"] + curl_args)
        parallel, _ = measure(["curl", "--parallel"] + curl_args)
    finally:
        server.terminate()
        server.wait()
    print("### S5: S1 over ten loopback hosts, every first byte 100 ms late\n")
    print("| run | wall, median (min–max) | peak RSS |\n|---|---|---|")
    print_rows(rows)
    print("| curl, the %d feeds one after another | %s | |" % (len(urls), fmt(sequential)))
    print("| curl --parallel, the %d feeds | %s | |" % (len(urls), fmt(parallel)))
    print()


def s6():
    paths, target = s1_workload()
    server, port = start_slow_server(0, ["127.0.0.1"])
    try:
        urls = [BASE + p for p in paths]
        urls.insert(len(urls) // 2, "http://127.0.0.1:%d/dead/feed.xml" % port)
        cfg = list_file("s6.cfg", urls)
        rows = ours_and_before(["-c", cfg, "-o", target], runs=1)
    finally:
        server.terminate()
        server.wait()
    print("### S6: S1 and one feed that never answers (one run each)\n")
    print("| run | wall | peak RSS |\n|---|---|---|")
    for who, walls, rss in rows:
        print("| %s | %.1f s | %s |" % (who, walls[0], mib(rss)))
    print()


def trusting(cmd):
    """`cmd` in a mount namespace whose system bundle trusts the benchmark's
    CA too; the machine's own store is never touched."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"',
            "sh", os.path.join(TLS, "bundle.pem")] + cmd


def start_delay_proxy(delay, upstream, addresses):
    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "delay_proxy.py"), str(delay),
                             str(upstream), str(port)] + addresses, stdout=subprocess.PIPE)
    if proc.stdout.readline().strip() != b"ready":
        raise SystemExit("delay_proxy.py did not start")
    return proc, port


def curl_parallel(urls, saved, extra=()):
    args = ["curl", "-s", "--parallel", "--parallel-max", "50", "--cacert",
            os.path.join(TLS, "bundle.pem")] + list(extra)
    for i, u in enumerate(urls):
        args += ["-o", os.path.join(saved, "f%d.xml" % i), u]
    return args


def tls_scenario(title, name, feeds, items, hosts):
    """A list of feeds spread over `hosts` loopback hosts, over HTTPS behind
    a proxy that holds every chunk 30 ms each way, with HTTP/2 and with
    HTTP/1.1; beside curl --parallel and beside the same list over plain
    HTTP on loopback without delay."""
    print("### %s\n" % title)
    if not TLS or os.geteuid() != 0 or not shutil.which("unshare"):
        print("Skipped: needs openssl, root and unshare -m (to trust the benchmark's CA in a "
              "mount namespace alone).\n")
        return
    paths, target = s1_workload(name, feeds, items)
    addresses = HOSTS[:hosts]
    saved = os.path.join(WORK, name + "-saved")
    empty(saved)()
    plain_urls = ["http://%s:%d%s" % (addresses[i % hosts], PORT, p) for i, p in enumerate(paths)]
    plain_cfg = list_file(name + "-plain.cfg", plain_urls)
    print("| run | wall, median (min–max) | peak RSS |\n|---|---|---|")
    plain = {}
    for who, binary in (("wavelot", WAVELOT), ("before the change", BEFORE)):
        if binary:
            walls, rss = measure(trusting([binary, "-c", plain_cfg, "-o", target]))
            plain[who] = statistics.median(walls)
            print("| %s, plain HTTP on loopback, no delay | %s | %s |" % (who, fmt(walls), mib(rss)))
    verdicts = []
    for protocol, upstream, curl_extra in (("HTTP/2", TLS_H2_PORT, ["--http2"]),
                                           ("HTTP/1.1", TLS_H1_PORT, ["--http1.1"])):
        proxy, port = start_delay_proxy(0.03, upstream, addresses)
        try:
            urls = ["https://%s:%d%s" % (addresses[i % hosts], port, p)
                    for i, p in enumerate(paths)]
            cfg = list_file("%s-%s.cfg" % (name, upstream), urls)
            for who, binary in (("wavelot", WAVELOT), ("before the change", BEFORE)):
                if not binary:
                    continue
                walls, rss = measure(trusting([binary, "-c", cfg, "-o", target]))
                print("| %s, %s over TLS, 30 ms each way | %s | %s |"
                      % (who, protocol, fmt(walls), mib(rss)))
                if who == "wavelot":
                    m = statistics.median(walls)
                    bound = max(1.5 * plain[who], plain[who] + 0.6)
                    verdicts.append("%s: %.3f s against %.3f s plain: %.2f×, bound %.3f s: %s"
                                    % (protocol, m, plain[who], m / plain[who], bound,
                                       "met" if m <= bound else "missed"))
            walls, _ = measure(curl_parallel(urls, saved, curl_extra))
            print("| curl --parallel, %s over TLS, 30 ms each way | %s | |" % (protocol, fmt(walls)))
        finally:
            proxy.terminate()
            proxy.wait()
    print()
    for v in verdicts:
        print("- wavelot " + v)
    print()


def s7():
    tls_scenario("S7: S1 over HTTPS, ten hosts, every chunk 30 ms late each way "
                 "(50 feeds x 200 items)", "s7", 50, 200, 10)


def s8():
    tls_scenario("S8: S7 at scale: 500 feeds x 40 items over 50 hosts", "s8", 500, 40, 50)


def cpu_seconds(cmd, runs=RUNS):
    """User + system seconds (median) of `cmd` and the processes it waits for."""
    got = []
    for _ in range(runs):
        r = subprocess.run(["/usr/bin/time", "-f", "%U %S"] + cmd, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        user, system = r.stderr.decode().strip().splitlines()[-1].split()
        got.append(float(user) + float(system))
    return statistics.median(got)


def tls_cost():
    """What one new TLS connection costs in CPU time: 50 one-item feeds on
    50 hosts (so 50 connections) over HTTPS, less the same over plain HTTP."""
    print("### What one new TLS connection costs\n")
    if not TLS or os.geteuid() != 0 or not shutil.which("unshare"):
        print("Skipped: needs openssl, root and unshare -m.\n")
        return
    n = 10 if SMOKE else 50
    write(os.path.join(WWW, "tc", "f.xml"), feed([item("one", BASE + "/tc/ep/one.mp3")]))
    target = os.path.join(WORK, "tc-target")
    empty(target)()
    open(os.path.join(target, "one.mp3"), "w").close()
    saved = os.path.join(WORK, "tc-saved")
    empty(saved)()
    proxy, port = start_delay_proxy(0, TLS_H1_PORT, HOSTS[:n])
    try:
        plain = ["http://%s:%d/tc/f.xml" % (h, PORT) for h in HOSTS[:n]]
        tls = ["https://%s:%d/tc/f.xml" % (h, port) for h in HOSTS[:n]]
        rows = []
        for who, binary in (("wavelot", WAVELOT), ("before the change", BEFORE)):
            if binary:
                p = cpu_seconds(trusting([binary, "-c", list_file("tc-p.cfg", plain), "-o", target]))
                t = cpu_seconds(trusting([binary, "-c", list_file("tc-t.cfg", tls), "-o", target]))
                rows.append((who, p, t))
        p = cpu_seconds(curl_parallel(plain, saved, ["--http1.1"]))
        t = cpu_seconds(curl_parallel(tls, saved, ["--http1.1"]))
        rows.append(("curl --parallel", p, t))
    finally:
        proxy.terminate()
        proxy.wait()
    print("| run | CPU, %d feeds over plain HTTP | over HTTPS | per new TLS connection |\n"
          "|---|---|---|---|" % n)
    for who, p, t in rows:
        print("| %s | %.3f s | %.3f s | %.1f ms |" % (who, p, t, (t - p) / n * 1000))
    print()


def s2():
    feeds, items, size = (4, 5, 256 << 10) if SMOKE else (20, 10, 256 << 10)
    rnd = random.Random(1)
    urls, episode_urls = [], []
    for i in range(feeds):
        its = []
        for j in range(items):
            name = "f%d-e%d.mp3" % (i, j)
            write(os.path.join(WWW, "s2", "ep", name), rnd.randbytes(size))
            episode_urls.append(BASE + "/s2/ep/" + name)
            its.append(item("episode %d" % j, episode_urls[-1]))
        write(os.path.join(WWW, "s2", "f%d.xml" % i), feed(its))
        urls.append(BASE + "/s2/f%d.xml" % i)
    cfg = list_file("s2.cfg", urls)
    target = os.path.join(WORK, "s2-target")
    rows = ours_and_before(["-c", cfg, "-o", target], setup=empty(target),
                           label="wavelot (fsync per episode)")
    ours = rows[0][1]
    curl_dir = os.path.join(WORK, "s2-curl")
    curl_cmd = ["curl", "-s", "--remote-name-all", "--output-dir", curl_dir] + episode_urls
    plain, _ = measure(curl_cmd, setup=empty(curl_dir))
    synced, _ = measure(["sh", "-c", "%s && sync %s/*" % (" ".join(curl_cmd), curl_dir)],
                        setup=empty(curl_dir))
    n = feeds * items
    print("### S2: first run (%d feeds x %d items, %d episodes of %d KiB)\n"
          % (feeds, items, n, size >> 10))
    print("| run | wall, median (min–max) | peak RSS |\n|---|---|---|")
    print_rows(rows)
    print("| curl, %d URLs one after another | %s | |" % (n, fmt(plain)))
    print("| curl, then `sync` of each file | %s | |" % fmt(synced))
    m = statistics.median
    print("\nfsync cost on this disk (curl+sync − curl): %.3f s; wavelot − (curl+sync): %.3f s\n"
          % (m(synced) - m(plain), m(ours) - m(synced)))


def s3():
    print("### S3: one big episode (sparse file, nginx sendfile)\n")
    print("| size | run | wall, median (min–max) | throughput | peak RSS |\n|---|---|---|---|---|")
    sizes = [64 << 20] if SMOKE else [64 << 20, 1 << 30]
    for size in sizes:
        name = "big-%d.bin" % (size >> 20)
        path = os.path.join(WWW, "s3", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.truncate(size)
        write(os.path.join(WWW, "s3", "%s.xml" % name), feed([item("big", BASE + "/s3/" + name)]))
        cfg = list_file("s3.cfg", [BASE + "/s3/%s.xml" % name])
        target = os.path.join(WORK, "s3-target")
        runs = RUNS if size <= (64 << 20) else max(1, min(RUNS, 3))
        rows = ours_and_before(["-c", cfg, "-o", target], setup=empty(target), runs=runs,
                               label="wavelot (fsync)")
        ours = rows[0][1]
        curl_dir = os.path.join(WORK, "s3-curl")
        curl_cmd = ["curl", "-s", "-o", os.path.join(curl_dir, name), BASE + "/s3/" + name]
        theirs, theirs_rss = measure(curl_cmd, setup=empty(curl_dir), runs=runs)
        synced, _ = measure(["sh", "-c", "%s && sync %s" % (" ".join(curl_cmd),
                                                            os.path.join(curl_dir, name))],
                            setup=empty(curl_dir), runs=runs)
        for who, walls, rss in rows + [("curl -o", theirs, theirs_rss),
                                       ("curl -o, then `sync` of the file", synced, None)]:
            print("| %d MiB | %s | %s | %.0f MiB/s | %s |" % (
                size >> 20, who, fmt(walls), (size >> 20) / statistics.median(walls),
                mib(rss) if rss else ""))
        m = statistics.median
        print("| %d MiB | wavelot / curl -o throughput | | %.2f | |" % (size >> 20, m(theirs) / m(ours)))
        print("| %d MiB | wavelot / (curl -o + sync) | | %.2f | |" % (size >> 20, m(synced) / m(ours)))
        os.remove(path)
    print()


def s4():
    counts = [500, 1000] if SMOKE else [2000, 5000, 10000, 20000]
    print("### S4: one big feed, nothing new\n")
    print("| items | feed size | wavelot wall | peak RSS | libnxml parse | libmrss parse | "
          "libmrss beyond the XML parse |\n|---|---|---|---|---|---|---|")
    text = "x" * 700
    before_rows = []
    for n in counts:
        name = "big-%d.xml" % n
        path = os.path.join(WWW, "s4", name)
        names = ["e%d.mp3" % j for j in range(n)]
        write(path, feed(item("episode %d" % j, BASE + "/s4/ep/" + e, text)
                         for j, e in enumerate(names)))
        target = os.path.join(WORK, "s4-target-%d" % n)
        empty(target)()
        for e in names:
            open(os.path.join(target, e), "w").close()
        cfg = list_file("s4.cfg", [BASE + "/s4/" + name])
        runs = max(1, min(RUNS, 3))
        ours, rss = measure([WAVELOT, "-c", cfg, "-o", target], runs=runs)
        if BEFORE:
            theirs, theirs_rss = measure([BEFORE, "-c", cfg, "-o", target], runs=runs)
            before_rows.append("| %d | %s | %s |" % (n, fmt(theirs), mib(theirs_rss)))
        xml = parse_seconds("nxml", path, runs)
        whole = parse_seconds("mrss", path, runs)
        m = statistics.median
        print("| %d | %.1f MB | %s | %s | %.3f s | %.3f s | %.3f s (%.0f%% of wavelot) |" % (
            n, os.path.getsize(path) / 1e6, fmt(ours), mib(rss), m(xml), m(whole),
            m(whole) - m(xml), 100 * (m(whole) - m(xml)) / m(ours)))
    if before_rows:
        print("\nThe build before the change:\n\n| items | wall | peak RSS |\n|---|---|---|")
        print("\n".join(before_rows))
    print()


def parse_seconds(mode, path, runs):
    """The helper's own timing of its parse, without process start-up."""
    return [float(subprocess.run([PARSE_FEEDS, mode, path], capture_output=True, check=True,
                                 text=True).stdout) for _ in range(runs)]


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    curl = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.split()[1]
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    print("Machine: %s, %d cores, %.0f GiB, kernel %s; curl %s, %s; target disk: the file "
          "system of %s. %d runs each unless said.\n" % (
              cpu, os.cpu_count(), mem, platform.release(), curl, nginx, WORK, RUNS))
    if BEFORE:
        print("Before the change: %s.\n" % BEFORE)


def main():
    global TLS
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WWW)
    os.chmod(WORK, 0o755)
    TLS = make_certificates() if shutil.which("openssl") else None
    nginx = start_nginx()
    try:
        machine()
        wanted = ([a for a in sys.argv[4:] if not a.startswith("--")] or
                  ["s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "tls_cost"])
        for name in wanted:
            globals()[name]()
            sys.stdout.flush()
    finally:
        nginx.terminate()
        nginx.wait()


main()
