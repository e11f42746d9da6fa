"""Feeds and episodes over HTTPS: certificates are verified against the
system's trust store, which a run reads as little of as the library
allows, never the whole certificate directory for every connection."""

import os
import re
import shutil
import ssl
import subprocess
import unittest

from harness import (SANITIZED, WAVELOT, Case, Response, Server, item, plain_env, rss, run,
                     warning)

DATE = "Tue, 10 Jun 2003 04:00:00 GMT"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def can_bind_a_bundle():
    if os.geteuid() != 0 or not shutil.which("unshare") or not os.path.isfile(SYSTEM_BUNDLE):
        return False
    return subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0


@unittest.skipUnless(shutil.which("openssl"), "needs openssl to make certificates")
class Tls(Case):
    def certificates(self, hosts):
        """A CA of the test's own, and a server certificate it signed for
        these addresses; returns (CA file, server context)."""
        d = self.dir
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                "/CN=wavelot test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + hosts[0], "-keyout",
                d + "/server.key", "-out", d + "/server.csr")
        with open(d + "/ext.cnf", "w") as f:
            f.write("subjectAltName=%s\n" % ",".join("IP:" + h for h in hosts))
        openssl("x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                d + "/ca.key", "-CAcreateserial", "-days", "1", "-extfile", d + "/ext.cnf",
                "-out", d + "/server.pem")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(d + "/server.pem", d + "/server.key")
        return d + "/ca.pem", context

    def run_trusting(self, ca, args, trace=None):
        """Runs the binary in a mount namespace of its own, where the
        system's bundle holds the test's CA too, as update-ca-certificates
        would have made it; the machine's own store is never touched. With
        `trace`, under strace, its output written there."""
        bundle = self.write("bundle.pem", open(SYSTEM_BUNDLE, "rb").read() + open(ca, "rb").read())
        program = [WAVELOT] + args
        if trace:
            program = ["strace", "-f", "-e", "trace=openat,open,connect", "-o", trace] + program
        script = 'mount --bind "$1" %s && shift && exec "$@"' % SYSTEM_BUNDLE
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                               "sh", bundle] + program, capture_output=True, timeout=120,
                              env=dict(plain_env(), TZ="UTC"), stdin=subprocess.DEVNULL)

    @unittest.skipUnless(can_bind_a_bundle(), "needs root and unshare -m, to trust a CA of "
                         "the test's own in a mount namespace alone")
    def test_a_ca_installed_the_debian_way_is_trusted_and_read_once_per_connection(self):
        hosts = ["127.0.0.1", "127.0.0.2"]
        ca, context = self.certificates(hosts)
        servers = [Server(host, tls=context) for host in hosts]
        self.addCleanup(lambda: [s.close() for s in servers])
        feeds = []
        for n in range(12):
            srv = servers[n % 2]
            srv.routes["/f%d.xml" % n] = Response(rss([item("ep %d" % n, pubdate=DATE,
                                                            enclosure=srv.url("/e%d.mp3" % n))]))
            srv.routes["/e%d.mp3" % n] = Response(b"episode %d" % n)
            feeds.append(srv.url("/f%d.xml" % n))
        # Counted with strace, in the plain build: LeakSanitizer does not run
        # under a tracer.
        trace = os.path.join(self.dir, "trace") if shutil.which("strace") and not SANITIZED else None
        r = self.run_trusting(ca, ["-c", self.list_file(*feeds), "-o", self.out], trace)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.files(), sorted("e%d.mp3" % n for n in range(12)))
        self.assertEqual(self.read("e7.mp3"), b"episode 7")
        if not trace:
            return
        with open(trace) as f:
            calls = f.read()
        opened = re.findall(r'open(?:at)?\([^"]*"(/etc/ssl/certs/[^"]*)"', calls)
        ports = "|".join(str(s.port) for s in servers)
        connections = len(re.findall(r"connect\(.*sin_port=htons\((%s)\)" % ports, calls))
        print("\nthe bundle opened %d times for %d connections" % (len(opened), connections))
        self.assertEqual(set(opened), {SYSTEM_BUNDLE})
        self.assertGreater(connections, 0)
        self.assertLessEqual(len(opened), connections)

    def test_an_untrusted_certificate_fails_with_its_reason(self):
        _, context = self.certificates(["127.0.0.1"])
        srv = Server(tls=context)
        self.addCleanup(srv.close)
        srv.routes["/f.xml"] = Response(rss([item("x", enclosure=srv.url("/x.mp3"))]))
        r = run(["-c", self.list_file(srv.url("/f.xml")), "-o", self.out])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr.decode(),
                         warning("Download error ", "Key was rejected by service"))
        self.assertEqual(srv.paths(), [])  # the handshake failed before any request
        self.assertEqual(self.files(), [])


if __name__ == "__main__":
    unittest.main()
