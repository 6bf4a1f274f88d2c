"""eager_server.py DIR: a signalling server that sends its first message in the same TLS record as its upgrade response,
as a proxy may. It prints its port, serves one client with the certificate in DIR, and ends with its standard input."""
import base64
import hashlib
import re
import socket
import ssl
import sys

MESSAGE = b'{"type":"error","reason":"eager"}'
TEXT, PING, PONG = b"\x81", b"\x89", b"\x8a"

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(f"{sys.argv[1]}/cert.pem", f"{sys.argv[1]}/key.pem")
server = socket.create_server(("127.0.0.1", 0))
print(server.getsockname()[1], flush=True)
client = context.wrap_socket(server.accept()[0], server_side=True)
key = re.search(rb"Sec-WebSocket-Key: (.*)\r", client.recv(4096))[1]
answer = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
client.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Accept: " + answer + b"\r\n\r\n" + TEXT + bytes([len(MESSAGE)]) + MESSAGE)
# Only the first frame is answered: a keep-alive would come too late for a call.
if client.recv(4096).startswith(PING):
    client.sendall(PONG + b"\0")
sys.stdin.read()
