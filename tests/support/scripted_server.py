"""A server that says what it is told: scripted_server.py [CERTIFICATE KEY]

Prints its port. Then, for each line of input, takes one connection and prints the request as hex. The line is the reply
as hex, after which it closes; or "silent", to say nothing; or "hang-up", to close without reading.
"""
import re
import socket
import ssl
import sys


def read_request(client):
    stream = client.makefile("rb")
    head = b"".join(iter(stream.readline, b"\r\n")) + b"\r\n"
    length = re.search(rb"Content-Length: (\d+)", head)
    return head + (stream.read(int(length[1])) if length else b"")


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
    try:
        if tls:
            client = tls.wrap_socket(client, server_side=True)
        if order != "hang-up":
            print(read_request(client).hex(), flush=True)
            client.sendall(bytes.fromhex(order))
    except OSError:
        pass
    client.close()
