"""WebSocket frames (RFC 6455) written and read by hand, for peers that break the rules."""
import base64
import hashlib
import os
import re
import select
import socket
import ssl
import time
import urllib.parse

CONTINUATION, TEXT, CLOSE, PING, PONG = 0, 1, 8, 9, 10
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MASK = b"\x1f\x2e\x3d\x4c"


def frame(opcode, payload=b"", final=True, masked=False):
    head = bytes([(0x80 if final else 0) | opcode])
    mask_bit = 0x80 if masked else 0
    if len(payload) < 126:
        head += bytes([mask_bit | len(payload)])
    elif len(payload) < 1 << 16:
        head += bytes([mask_bit | 126]) + len(payload).to_bytes(2, "big")
    else:
        head += bytes([mask_bit | 127]) + len(payload).to_bytes(8, "big")
    if masked:
        head += MASK
        payload = bytes(byte ^ MASK[i % 4] for i, byte in enumerate(payload))
    return head + payload


def accept_key(request):
    """The Sec-WebSocket-Accept that answers `request`, or None if it is no upgrade."""
    key = re.search(rb"Sec-WebSocket-Key: *(\S+)", request)
    return key and base64.b64encode(hashlib.sha1(key[1] + GUID).digest())


def upgrade(address, token, role, device, context, receive_buffer=None):
    """A TLS socket upgraded to a WebSocket at the signalling `address` ("wss://host:port/path"), with a receive
    buffer of `receive_buffer` bytes if given."""
    url = urllib.parse.urlsplit(f"{address}/{role}?device={urllib.parse.quote(device)}")
    plain = socket.socket()
    if receive_buffer:
        plain.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    plain.settimeout(30)
    plain.connect((url.hostname, url.port))
    sock = context.wrap_socket(plain, server_hostname=url.hostname)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(f"GET {url.path}?{url.query} HTTP/1.1\r\nHost: {url.netloc}\r\nUpgrade: websocket\r\n"
                 f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
                 f"Authorization: Bearer {token}\r\n\r\n".encode())
    response = b""
    while not response.endswith(b"\r\n\r\n"):
        response += sock.recv(1)
    if b" 101 " not in response.split(b"\r\n", 1)[0]:
        raise ConnectionError(response.decode(errors="replace"))
    return sock


class Reader:
    """Takes the bytes of one direction and keeps the code of the close frame, once one has come."""

    def __init__(self):
        self.data = b""
        self.close_code = None

    def feed(self, data):
        self.data += data
        while len(self.data) >= 2:
            length, at = self.data[1] & 0x7f, 2
            if length >= 126:
                size = 2 if length == 126 else 8
                if len(self.data) < at + size:
                    return
                length, at = int.from_bytes(self.data[at:at + size], "big"), at + size
            mask = self.data[at:at + 4] if self.data[1] & 0x80 else b"\0\0\0\0"
            at += 4 if self.data[1] & 0x80 else 0
            if len(self.data) < at + length:
                return
            payload = bytes(byte ^ mask[i % 4] for i, byte in enumerate(self.data[at:at + length]))
            if self.data[0] & 0x0f == CLOSE and self.close_code is None:
                self.close_code = int.from_bytes(payload[:2], "big")
            self.data = self.data[at + length:]


def flood(sock, first, unit, budget, patience=30):
    """Sends `first`, then `unit` again and again, reading all the while, until the peer closes or breaks the
    connection, or `budget` bytes have gone. Returns the bytes sent and the peer's close code, or None."""
    sock.setblocking(False)
    reader, pending, sent = Reader(), first, 0
    deadline = time.monotonic() + patience
    try:
        while sent < budget and reader.close_code is None and time.monotonic() < deadline:
            readable, writable, _ = select.select([sock], [sock], [], 1)
            if readable or (isinstance(sock, ssl.SSLSocket) and sock.pending()):
                try:
                    data = sock.recv(65536)
                except (ssl.SSLWantReadError, BlockingIOError):
                    data = None
                if data == b"":
                    break
                reader.feed(data or b"")
            if writable and reader.close_code is None:
                try:
                    count = sock.send(pending)
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    continue
                sent += count
                pending = pending[count:] or unit
    except OSError:
        pass  # The peer broke the connection.
    return sent, reader.close_code
