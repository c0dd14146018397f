#!/usr/bin/env python3
"""The far ends the demo page talks to, all on 127.0.0.1 at ports the
system picks:

  - a TCP echo server (each connection gets back what it sends);
  - an HTTP server (python's http.server) with one small text file;
  - optionally a COM port: a pseudo-terminal linked into the Wine prefix by
    tests/serial/pty_peer.py, whose far end sends back the first ECHO_COUNT
    bytes the page writes.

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
ECHO_COUNT = 5  # the bytes the page writes to the port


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
    """Starts the pty peer, has it link COM_NAME, and sends back in a thread
    the first ECHO_COUNT bytes the page writes to the port. Returns the
    function that undoes it all, or None when it cannot be done here."""
    link = os.path.join(dosdevices, COM_NAME)
    # A link to a pseudo-terminal is what an interrupted demo left behind.
    if os.path.islink(link) and os.readlink(link).startswith("/dev/pts/"):
        os.unlink(link)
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

    def remove_link():
        if os.path.islink(link) and os.readlink(link).startswith("/dev/pts/"):
            os.unlink(link)

    if ask("open " + COM_NAME) != "ok":
        conn.close()
        peer.wait()
        remove_link()
        return None

    stopping = threading.Event()

    def echo():
        # The peer reads only while the page has the port open (a terminal
        # without its other end reads as an endless error), and for a
        # known count, so that the read ends before the page closes.
        try:
            while not stopping.is_set():
                if ask("isopen " + COM_NAME) == "1":
                    answer = ask("recv %s %d 5000" % (COM_NAME, ECHO_COUNT))
                    if answer.startswith("=") and len(answer) > 1:
                        ask("send %s %s" % (COM_NAME, answer[1:]))
                    return
                stopping.wait(0.05)
        except (OSError, ValueError):
            pass

    echoer = threading.Thread(target=echo, daemon=True)
    echoer.start()

    def stop():
        stopping.set()
        echoer.join(timeout=6)
        try:
            if not echoer.is_alive():
                ask("close " + COM_NAME)
            # The file the answers are read from holds the socket open, so
            # it is shut down rather than only closed.
            conn.shutdown(socket.SHUT_RDWR)
        except (OSError, ValueError):
            pass
        conn.close()
        try:
            peer.wait(timeout=3)
        except subprocess.TimeoutExpired:
            peer.kill()
            peer.wait()
        remove_link()

    return stop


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
        serial()
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
