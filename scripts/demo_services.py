#!/usr/bin/env python3
"""The far ends the demo page talks to, all on 127.0.0.1 at ports the
system picks:

  - a TCP echo server (each connection gets back what it sends);
  - an HTTP server (python's http.server) with one small text file;
  - optionally a COM port: a pseudo-terminal linked into the Wine prefix by
    tests/serial/pty_peer.py, whose far end echoes the bytes the page writes.

  demo_services.py <dosdevices folder or ->

Prints one line "echo=PORT http=PORT file=NAME com=NAME" (com= empty when no
port could be made) once everything listens, then serves until SIGTERM or
SIGINT, and undoes everything on the way out.
"""
import functools
import http.server
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading

FILE_NAME = "hello.txt"
FILE_TEXT = "Hello from the demo's HTTP server.\nA second line.\n"
COM_NAME = "com20"


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(4096)
            if not data:
                return
            self.request.sendall(data)


class ThreadingTCP(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def start_serial(dosdevices, peer_script):
    """Starts the pty peer, has it link COM_NAME, and echoes in a thread
    whatever the page writes to the port. Returns (process, connection) or
    None when it cannot be done here."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    peer = subprocess.Popen([sys.executable, peer_script, str(listener.getsockname()[1]), dosdevices])
    try:
        conn, _ = listener.accept()
    except OSError:
        peer.kill()
        peer.wait()
        return None
    finally:
        listener.close()
    reader = conn.makefile("r")
    lock = threading.Lock()

    def ask(line):
        with lock:
            conn.sendall((line + "\n").encode("ascii"))
            return reader.readline().strip()

    if ask("open " + COM_NAME) != "ok":
        conn.close()
        peer.wait()
        return None

    def echo():
        # Bytes that came in, once 300 ms pass without another, go back.
        try:
            while True:
                answer = ask("recv %s 4096 300" % COM_NAME)
                if not answer.startswith("="):
                    return
                if len(answer) > 1:
                    ask("send %s %s" % (COM_NAME, answer[1:]))
        except (OSError, ValueError):
            pass

    threading.Thread(target=echo, daemon=True).start()
    return peer, conn


def main():
    dosdevices = sys.argv[1] if len(sys.argv) > 1 else "-"
    root = tempfile.mkdtemp(prefix="corvane-demo-")
    with open(os.path.join(root, FILE_NAME), "w") as f:
        f.write(FILE_TEXT)

    echo = ThreadingTCP(("127.0.0.1", 0), Echo)
    web = ThreadingTCP(("127.0.0.1", 0), functools.partial(QuietHandler, directory=root))
    for server in (echo, web):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    serial = None
    if dosdevices != "-" and os.path.isdir(dosdevices):
        peer_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serial",
                                   "pty_peer.py")
        try:
            serial = start_serial(dosdevices, peer_script)
        except OSError:
            serial = None

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    print("echo=%d http=%d file=%s com=%s" % (echo.server_address[1], web.server_address[1], FILE_NAME,
                                               COM_NAME if serial else ""), flush=True)
    stop.wait()

    for server in (echo, web):
        server.shutdown()
        server.server_close()
    if serial:
        peer, conn = serial
        # The peer removes the link and ends when its connection ends.
        conn.close()
        try:
            peer.wait(timeout=10)
        except subprocess.TimeoutExpired:
            peer.kill()
            peer.wait()
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
