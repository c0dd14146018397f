#!/usr/bin/env python3
"""The servers the transfer tests talk to, all on 127.0.0.1 on ports the
system picks: HTTP, HTTPS with a certificate the test CA signed, HTTPS with
a certificate nobody vouches for, and FTP (pyftpdlib).

    peers.py <dir> [<certificate dir>]

Writes <dir>/peers.txt (name=value lines: the ports, the FTP root and the
control folder) once every server listens, then serves until it is killed.

HTTP paths (the HTTPS servers serve the same):
  /ascii/N          N bytes of "abc...z" repeated, with Content-Length
  /binary/N         N bytes, byte i being i % 251, with Content-Length
  /hex/HEX          the bytes HEX, with Content-Length
  /nolength/N       as /ascii/N, without Content-Length, ended by closing
  /hexclose/HEX     the bytes HEX, without Content-Length, ended by closing
  /short/N/M        announces N bytes, sends M of /ascii, closes
  /status/CODE      that status with a small HTML body
  /length/TEXT      "Content-Length: TEXT", a few bytes, closes
  /stall/KEY/N/M    announces N bytes of /ascii, sends M, waits until the
                    file KEY appears in the control folder, sends the rest
  /redirect/CODE?TO that status, with the Location TO (percent-decoded) and
                    a small HTML body
  /loop             a 302 to itself
The FTP server knows "user"/"secret" and anonymous, both over the FTP root;
the user "stall" with the password KEY is let in once the file KEY appears
in the control folder; the user "stallend" with the password KEY is let in
at once, but the server answers for the end of each of its data transfers
only once the file KEY appears; the user "stallread" with the password KEY
is let in at once, but the server stops reading a stored file after its
first piece, until the file KEY appears; the user "refuse" (any password)
may store files, but the server answers the end of each data transfer, a
stored file's included, with 451 instead of 226.
"""
import http.server
import os
import urllib.parse
import socketserver
import ssl
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer, AuthenticationFailed
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import ThreadedFTPServer

BLOCK = 26 * 251 * 10  # a multiple of both patterns' periods
ASCII = bytes(ord('a') + i % 26 for i in range(BLOCK))
BINARY = bytes(i % 251 for i in range(BLOCK))

out_dir = os.path.abspath(sys.argv[1])
cert_dir = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
control = os.path.join(out_dir, "control")
ftp_root = os.path.join(out_dir, "ftp-root")
os.makedirs(control, exist_ok=True)
os.makedirs(ftp_root, exist_ok=True)


def released(key, limit=300):
    """Waits until the test releases key; says meanwhile that it waits."""
    deadline = time.monotonic() + limit
    path = os.path.join(control, os.path.basename(key))
    open(path + ".waiting", "w").close()
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def pattern(block, offset, count):
    """count bytes of the repeated block, starting at offset."""
    parts = []
    while count > 0:
        start = offset % len(block)
        piece = block[start:start + count]
        parts.append(piece)
        count -= len(piece)
        offset += len(piece)
    return b"".join(parts)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, length=None, close=False):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def stream(self, block, offset, count):
        while count > 0:
            n = min(count, 1 << 20)
            self.wfile.write(pattern(block, offset, n))
            offset += n
            count -= n

    def do_GET(self):
        path, _, query = self.path.partition("?")
        parts = path.split("/")[1:]
        kind = parts[0]
        try:
            if kind in ("ascii", "binary"):
                n = int(parts[1])
                self.head(200, n)
                self.stream(ASCII if kind == "ascii" else BINARY, 0, n)
            elif kind == "hex":
                body = bytes.fromhex(parts[1]) if len(parts) > 1 else b""
                self.head(200, len(body))
                self.wfile.write(body)
            elif kind == "hexclose":
                self.head(200, None, close=True)
                self.wfile.write(bytes.fromhex(parts[1]) if len(parts) > 1 else b"")
            elif kind == "nolength":
                n = int(parts[1])
                self.head(200, None, close=True)
                self.stream(ASCII, 0, n)
            elif kind == "short":
                n, m = int(parts[1]), int(parts[2])
                self.head(200, n, close=True)
                self.stream(ASCII, 0, m)
            elif kind == "status":
                code = int(parts[1])
                body = b"<html><body>status %d</body></html>" % code
                self.head(code, len(body))
                self.wfile.write(body)
            elif kind == "redirect":
                code = int(parts[1])
                body = b"<html><body>moved</body></html>"
                self.send_response(code)
                self.send_header("Location", urllib.parse.unquote(query))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif kind == "loop":
                self.send_response(302)
                self.send_header("Location", "/loop")
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif kind == "length":
                self.send_response(200)
                self.send_header("Content-Length", parts[1])
                self.send_header("Connection", "close")
                self.close_connection = True
                self.end_headers()
                self.wfile.write(b"abc")
            elif kind == "stall":
                key, n, m = parts[1], int(parts[2]), int(parts[3])
                self.head(200, n)
                self.stream(ASCII, 0, m)
                self.wfile.flush()
                if released(key):
                    self.stream(ASCII, m, n - m)
                else:
                    self.close_connection = True
            else:
                self.head(404, 0)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def http_server(cert=None, key=None):
    server = Server(("127.0.0.1", 0), Handler)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


STALLING = ("stall", "stallend", "stallread")
SPECIAL = STALLING + ("refuse",)


class Authorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        if username == "stall":
            if not released(password):
                raise AuthenticationFailed("not released")
            return
        if username == "stallend":
            handler.stall_key = password
            return
        if username == "stallread":
            handler.read_stall_key = password
            return
        if username == "refuse":
            return
        super().validate_authentication(username, password, handler)

    def get_home_dir(self, username):
        return ftp_root if username in SPECIAL else super().get_home_dir(username)

    def has_user(self, username):
        return username in SPECIAL or super().has_user(username)

    def has_perm(self, username, perm, path=None):
        return True if username in SPECIAL else super().has_perm(username, perm, path)

    def get_perms(self, username):
        return "elradfmwMT" if username in SPECIAL else super().get_perms(username)

    def get_msg_login(self, username):
        return "welcome"

    def get_msg_quit(self, username):
        return "bye"


class StallingDTP(DTPHandler):
    """The data channel of a "stallread" log-in: after the first piece of a
    stored file it reads nothing more until the log-in's key is released."""

    def handle_read(self):
        super().handle_read()
        key = getattr(self.cmd_channel, "read_stall_key", None)
        if key:
            self.cmd_channel.read_stall_key = None
            released(key)

    handle_read_event = handle_read


def ftp_server():
    authorizer = Authorizer()
    authorizer.add_user("user", "secret", ftp_root, perm="elradfmwMT")
    authorizer.add_anonymous(ftp_root, perm="elradfmw")

    class Ftp(FTPHandler):
        auth_failed_timeout = 0  # answer a refused log-in at once

        def respond(self, resp, *args, **kwargs):
            # The answer for the end of a data transfer ("226" complete,
            # "426" aborted) waits for the release of a "stallend" log-in.
            key = getattr(self, "stall_key", None)
            if key and resp[:3] in ("226", "426"):
                released(key)
            # The end of every data transfer of a "refuse" log-in, a stored
            # file's included, is answered as a failure.
            if self.username == "refuse" and resp[:3] == "226":
                resp = "451 Stored file refused."
            super().respond(resp, *args, **kwargs)

    Ftp.authorizer = authorizer
    Ftp.dtp_handler = StallingDTP
    server = ThreadedFTPServer(("127.0.0.1", 0), Ftp)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.address[1]


ports = {"http": http_server(), "ftp": ftp_server()}
if cert_dir and os.path.exists(os.path.join(cert_dir, "localhost.pem")):
    ports["https"] = http_server(os.path.join(cert_dir, "localhost.pem"), os.path.join(cert_dir, "localhost.key"))
    ports["https_untrusted"] = http_server(os.path.join(cert_dir, "untrusted.pem"),
                                           os.path.join(cert_dir, "untrusted.key"))

lines = ["%s=%d" % item for item in ports.items()]
lines += ["ftp_root=" + ftp_root, "control=" + control]
tmp = os.path.join(out_dir, "peers.txt.tmp")
with open(tmp, "w") as f:
    f.write("\n".join(lines) + "\n")
os.rename(tmp, os.path.join(out_dir, "peers.txt"))

while True:
    time.sleep(3600)
