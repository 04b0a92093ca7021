"""A telnet-like NNTP client for the Python tests: lines in, lines out.

LineClient(port) connects to 127.0.0.1:port (from source, an address pair,
when given), keeps the greeting, and sends commands one line at a time.
Every read waits at most `wait` seconds."""
import socket


class LineClient:
    def __init__(self, port, source=None, wait=120):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=wait, source_address=source)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        return self.file.readline().decode("latin-1")

    def ask(self, text):
        """Sends one command line and returns the first line of its answer."""
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def listing(self):
        """The lines of a listing up to its final dot (or the end of the stream)."""
        lines = []
        while True:
            line = self.line()
            if line in (".\r\n", ""):
                return lines
            lines.append(line)

    def close(self):
        self.sock.close()
