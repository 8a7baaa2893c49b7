#!/usr/bin/python3
"""A receiver as a short Python script would be written: the benchmarks' peer.

python_receiver.py PORT OUTPUT [TIMEOUT_MS]

The same loop as the minimal C receiver: the port in raw mode, the request,
then for each chunk a wait (select), a count (FIONREAD), a read, the data
before the chunk's first control byte kept, and one echo of its last control
byte; at the end the kept bytes go to OUTPUT (flushed to disk). Exits 0 once
the end marker has been echoed and the file written, 1 otherwise.
"""
import fcntl
import os
import select
import struct
import sys
import termios

REQUEST = b"1"
BLOCK = 0x5E  # "^"
END = 0x24  # "$"


def make_raw(fd):
    attributes = termios.tcgetattr(fd)
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = attributes
    iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP
               | termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON)
    oflag &= ~termios.OPOST
    lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    cflag &= ~(termios.CSIZE | termios.PARENB)
    cflag |= termios.CS8
    cc[termios.VMIN] = 1
    cc[termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, [iflag, oflag, cflag, lflag, ispeed, ospeed, cc])


def receive(port, output, timeout_ms):
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    try:
        make_raw(fd)
        os.write(fd, REQUEST)
        kept = bytearray()
        count = bytearray(4)
        while True:
            ready, _, _ = select.select([fd], [], [], timeout_ms / 1000.0)
            if not ready:
                return False
            fcntl.ioctl(fd, termios.FIONREAD, count)
            waiting = struct.unpack("i", count)[0]
            if waiting <= 0:
                return False
            chunk = os.read(fd, waiting)
            if not chunk:
                return False
            block = chunk.find(BLOCK)
            end = chunk.find(END)
            stops = [at for at in (block, end) if at >= 0]
            kept += chunk[:min(stops)] if stops else chunk
            if not stops:
                continue
            control = chunk[max(chunk.rfind(BLOCK), chunk.rfind(END))]
            os.write(fd, bytes((control,)))
            if control == END:
                break
    finally:
        os.close(fd)
    with open(output, "wb") as file:
        file.write(kept)
        file.flush()
        os.fsync(file.fileno())
    return True


if __name__ == "__main__":
    timeout = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    sys.exit(0 if receive(sys.argv[1], sys.argv[2], timeout) else 1)
