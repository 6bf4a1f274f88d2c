"""A server that says what it is told: scripted_server.py [CERTIFICATE KEY]

Prints its port. Then, for each line of input, takes one connection and prints the request as hex. The line is the reply
as hex, after which it closes; or "silent", to say nothing; or "hang-up", to close without reading. Two more replies
misbehave at length, and then print "sent" and the number of bytes that went out before the client gave up:
  trickle MS HEX        the reply one byte every MS milliseconds
  flood HEAD UNIT       the head, then the unit again and again, both as hex
  slow-handshake MS     with TLS: its side of the handshake one byte every MS milliseconds; prints no request
"""
import re
import socket
import ssl
import sys
import time


def read_request(client):
    stream = client.makefile("rb")
    head = b"".join(iter(stream.readline, b"\r\n")) + b"\r\n"
    length = re.search(rb"Content-Length: (\d+)", head)
    return head + (stream.read(int(length[1])) if length else b"")


def trickle(client, sent, interval_ms, reply):
    for byte in reply:
        client.sendall(bytes([byte]))
        sent[0] += 1
        time.sleep(int(interval_ms) / 1000)


def flood(client, sent, head, unit):
    client.sendall(head)
    sent[0] += len(head)
    while True:
        client.sendall(unit)
        sent[0] += len(unit)


def slow_handshake(client, sent, interval_ms):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    handshake = tls.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            handshake.do_handshake()
            return
        except ssl.SSLWantReadError:
            for byte in outgoing.read():
                client.sendall(bytes([byte]))
                sent[0] += 1
                time.sleep(int(interval_ms) / 1000)
            received = client.recv(65536)
            if not received:
                return
            incoming.write(received)


listener = socket.create_server(("127.0.0.1", 0))
tls = None
if len(sys.argv) > 1:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(*sys.argv[1:])
print(listener.getsockname()[1], flush=True)

silenced = []
for order in map(str.strip, sys.stdin):
    client = listener.accept()[0]
    if order == "silent":
        silenced.append(client)
        continue
    words = order.split()
    sent = [0]
    try:
        if words[0] == "slow-handshake":
            slow_handshake(client, sent, words[1])
            raise EOFError
        if tls:
            client = tls.wrap_socket(client, server_side=True)
        if order != "hang-up":
            print(read_request(client).hex(), flush=True)
            if words[0] == "trickle":
                trickle(client, sent, words[1], bytes.fromhex(words[2]))
            elif words[0] == "flood":
                flood(client, sent, bytes.fromhex(words[1]), bytes.fromhex(words[2]))
            else:
                client.sendall(bytes.fromhex(order))
    except (OSError, EOFError):
        pass
    finally:
        # A flood ends only when the client gives up; the bytes still in flight are not counted.
        if words[0] in ("trickle", "flood", "slow-handshake"):
            print("sent", sent[0], flush=True)
    client.close()
