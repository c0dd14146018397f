#!/usr/bin/env python3
"""The far end of the serial tests' COM ports.

Started by a test (through Wine, as a Unix program) with the test's TCP port
on 127.0.0.1 and the Wine prefix. It connects back and answers one command
per line, one answer line each:

  open N               a pseudo-terminal pair, its slave linked as dosdevices/N
                       (N is a device name such as com20; a link that was
                       there before comes back at close)
  close N              the pair closed, the link removed
  send N HEX           the bytes written to the master at once
  sendbg N HEX         the same in the background; answers at once
  paced N MS HEX       the bytes written one by one, MS milliseconds apart, in
                       the background; answers at once
  stream N on|off      a steady stream of bytes (0..255 over and over) in the
                       background, until off; "off" answers the count sent
  stream N flood       the same stream as fast as the port takes it, so that
                       bytes are always waiting; ended by "stream N off"
  recv N COUNT MS      reads until COUNT bytes came or MS passed without one;
                       answers the bytes in hex
  sink N on|off|count  reads and counts everything in the background
  echo N on|off        sends back everything the port sends, in the
                       background; "off" answers the count echoed
  attrs N              the line settings: baud csize parity stopbits
  isopen N             1 while the port (the slave) is open, else 0
  hangup N             closes the master but keeps the link: the port fails

Everything is undone when the test's connection ends.
"""
import os
import pty
import select
import signal
import socket
import sys
import termios
import threading
import time
import tty

BAUDS = {getattr(termios, n): int(n[1:]) for n in dir(termios)
         if n.startswith("B") and n[1:].isdigit()}


def keep_from_others(slave_name):
    """Makes the terminal the controlling terminal of a session of its own,
    held by a small child process until the terminal hangs up.

    Otherwise the first session leader without a terminal that opens it takes
    it: the wineserver, which opens the port's device for the test, and which
    would then get SIGHUP when the far end closes."""
    ready_read, ready_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            # Nothing of the parent's: above all not the master, whose last
            # close is what ends this process.
            os.closerange(0, ready_write)
            os.closerange(ready_write + 1, 65536)
            os.setsid()
            signal.signal(signal.SIGHUP, signal.SIG_DFL)
            fd = os.open(slave_name, os.O_RDWR)
            os.close(fd)
            os.write(ready_write, b"x")
            while True:
                signal.pause()
        finally:
            os._exit(0)
    os.close(ready_write)
    os.read(ready_read, 1)
    os.close(ready_read)
    return pid


class Port:
    def __init__(self, name, dosdevices):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        # Writes that wait for room do so in select, so that a background
        # writer can be stopped while the port takes nothing.
        os.set_blocking(self.master, False)
        self.slave_name = os.ttyname(slave)
        os.close(slave)
        self.keeper = keep_from_others(self.slave_name)
        self.link = os.path.join(dosdevices, name.lower())
        self.previous = None
        if os.path.lexists(self.link):
            self.previous = os.readlink(self.link)
            os.unlink(self.link)
        os.symlink(self.slave_name, self.link)
        self.lock = threading.Lock()
        self.stop_stream = None
        self.stream_count = 0
        self.sink_thread = None
        self.sink_stop = False
        self.sink_count = 0
        self.stop_echo = None
        self.echo_thread = None
        self.echo_count = 0
        self.threads = []

    def write(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.master, view)
            except BlockingIOError:
                select.select([], [self.master], [])
                continue
            view = view[n:]

    def paced(self, interval, data, whole=False):
        def run():
            if whole:
                try:
                    self.write(data)
                except OSError:
                    pass
                return
            for b in data:
                time.sleep(interval)
                try:
                    self.write(bytes([b]))
                except OSError:
                    return
        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.threads.append(t)

    def write_until(self, data, stop):
        """Writes data as the port takes it; False when stop was set first
        or the port failed."""
        view = memoryview(data)
        while view:
            if stop.is_set():
                return False
            _, ready, _ = select.select([], [self.master], [], 0.05)
            if not ready:
                continue
            try:
                n = os.write(self.master, view)
            except BlockingIOError:
                continue
            except OSError:
                return False
            view = view[n:]
        return True

    def stream(self, on, flood=False):
        if on:
            stop = threading.Event()
            self.stop_stream = stop
            self.stream_count = 0

            def run():
                value = 0
                while not stop.is_set():
                    try:
                        self.write(bytes([value]))
                    except OSError:
                        return
                    self.stream_count += 1
                    value = (value + 1) % 256
                    time.sleep(0.001)

            def run_flood():
                block = bytes(range(256))
                while self.write_until(block, stop):
                    self.stream_count += len(block)
            t = threading.Thread(target=run_flood if flood else run, daemon=True)
            t.start()
            self.threads.append(t)
            return "ok"
        if self.stop_stream:
            self.stop_stream.set()
        for t in self.threads:
            t.join()
        self.threads = []
        return str(self.stream_count)

    def recv(self, count, ms):
        out = bytearray()
        while len(out) < count:
            ready, _, _ = select.select([self.master], [], [], ms / 1000.0)
            if not ready:
                break
            try:
                chunk = os.read(self.master, count - len(out))
            except BlockingIOError:
                continue
            except OSError:
                # No slave open: nothing to read yet.
                time.sleep(0.01)
                continue
            out += chunk
        return out

    def sink(self, what):
        if what == "on":
            self.sink_stop = False
            self.sink_count = 0

            def run():
                while not self.sink_stop:
                    ready, _, _ = select.select([self.master], [], [], 0.05)
                    if ready:
                        try:
                            self.sink_count += len(os.read(self.master, 65536))
                        except BlockingIOError:
                            pass
                        except OSError:
                            time.sleep(0.01)
            self.sink_thread = threading.Thread(target=run, daemon=True)
            self.sink_thread.start()
            return "ok"
        if what == "off":
            self.sink_stop = True
            if self.sink_thread:
                self.sink_thread.join()
                self.sink_thread = None
        return str(self.sink_count)

    def echo(self, on):
        if on:
            stop = threading.Event()
            self.stop_echo = stop
            self.echo_count = 0

            def run():
                while not stop.is_set():
                    ready, _, _ = select.select([self.master], [], [], 0.05)
                    if not ready:
                        continue
                    try:
                        data = os.read(self.master, 65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        time.sleep(0.01)
                        continue
                    if not self.write_until(data, stop):
                        return
                    self.echo_count += len(data)
            self.echo_thread = threading.Thread(target=run, daemon=True)
            self.echo_thread.start()
            return "ok"
        if self.stop_echo:
            self.stop_echo.set()
        if self.echo_thread:
            self.echo_thread.join()
            self.echo_thread = None
        return str(self.echo_count)

    def attrs(self):
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(self.master)
        size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
        parity = "N"
        if cflag & termios.PARENB:
            cmspar = getattr(termios, "CMSPAR", 0o10000000000)
            if cflag & cmspar:
                parity = "M" if cflag & termios.PARODD else "S"
            else:
                parity = "O" if cflag & termios.PARODD else "E"
        stop = 2 if cflag & termios.CSTOPB else 1
        return "%d %d %s %d" % (BAUDS.get(ospeed, -1), size, parity, stop)

    def is_open(self):
        # The master sees a hang-up while no slave is open.
        p = select.poll()
        p.register(self.master, select.POLLHUP)
        return "0" if p.poll(0) else "1"

    def hangup(self):
        self.stream(False)
        self.sink("off")
        self.echo(False)
        os.close(self.master)
        self.master = -1

    def close(self):
        self.stream(False)
        self.sink("off")
        self.echo(False)
        if self.master >= 0:
            os.close(self.master)
            self.master = -1
        if self.keeper:
            try:
                os.kill(self.keeper, signal.SIGKILL)
                os.waitpid(self.keeper, 0)
            except OSError:
                # Gone already, and reaped where children are not waited for.
                pass
            self.keeper = 0
        if os.path.lexists(self.link) and os.readlink(self.link) == self.slave_name:
            os.unlink(self.link)
            if self.previous is not None:
                os.symlink(self.previous, self.link)


def serve(conn, dosdevices):
    ports = {}
    reader = conn.makefile("r", encoding="ascii", newline="\n")
    try:
        for line in reader:
            words = line.split()
            if not words:
                continue
            command, name, args = words[0], words[1], words[2:]
            try:
                if command == "open":
                    if name in ports:
                        ports.pop(name).close()
                    ports[name] = Port(name, dosdevices)
                    answer = "ok"
                elif command == "close":
                    ports.pop(name).close()
                    answer = "ok"
                else:
                    port = ports[name]
                    if command == "send":
                        port.write(bytes.fromhex(args[0] if args else ""))
                        answer = "ok"
                    elif command == "sendbg":
                        port.paced(0, bytes.fromhex(args[0]), whole=True)
                        answer = "ok"
                    elif command == "paced":
                        port.paced(int(args[0]) / 1000.0, bytes.fromhex(args[1]))
                        answer = "ok"
                    elif command == "stream":
                        answer = port.stream(args[0] != "off", flood=args[0] == "flood")
                    elif command == "recv":
                        answer = "=" + port.recv(int(args[0]), int(args[1])).hex()
                    elif command == "sink":
                        answer = port.sink(args[0])
                    elif command == "echo":
                        answer = port.echo(args[0] == "on")
                    elif command == "attrs":
                        answer = port.attrs()
                    elif command == "isopen":
                        answer = port.is_open()
                    elif command == "hangup":
                        port.hangup()
                        answer = "ok"
                    else:
                        answer = "error unknown command"
            except Exception as e:  # the test reads the reason
                answer = "error %s" % e
            conn.sendall((answer + "\n").encode("ascii"))
    finally:
        for name, port in ports.items():
            try:
                port.close()
            except OSError as e:
                print("pty_peer: closing %s: %s" % (name, e), file=sys.stderr)


def main():
    port, dosdevices = int(sys.argv[1]), sys.argv[2]
    conn = socket.create_connection(("127.0.0.1", port))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    serve(conn, dosdevices)


if __name__ == "__main__":
    main()
