"""hostile_signalling_server.py DIR MODE: a signalling server that upgrades every connection and then breaks the rules.
It prints its port, serves with the certificate in DIR and ends with its standard input. For each connection it prints
"upgraded" and the time in seconds, and after it:
  eager      sends its first message in the same TLS record as its upgrade response, as a proxy may
  fragments  a message that never ends, in fragments of 16 KiB; then prints "sent BYTES close CODE" (or "close None")
  empty      a message of endless empty fragments; then the same
  pings      endless pings of 125 bytes; then the same
  bad-frame  a frame with a reserved opcode; then it hangs up
  large      a message of 40000 bytes, which no client parses, and then an error "after a large one"
"""
import socket
import ssl
import sys
import threading
import time

from raw_websocket import CONTINUATION, PING, PONG, TEXT, accept_key, flood, frame

EAGER_MESSAGE = b'{"type":"error","reason":"eager"}'
LATE_MESSAGE = b'{"type":"error","reason":"after a large one"}'
BUDGET = 256 << 20
FLOODS = {  # The first frame, and the one sent again and again.
    "fragments": (frame(TEXT, b"x" * 16384, False), frame(CONTINUATION, b"x" * 16384, False)),
    "empty": (frame(TEXT, b"{", False), frame(CONTINUATION, b"", False)),
    "pings": (frame(PING, b"p" * 125), frame(PING, b"p" * 125)),
}
MODE = sys.argv[2]

lock = threading.Lock()


def say(*words):
    with lock:
        print(*words, flush=True)


def serve(client):
    request = b""
    while b"\r\n\r\n" not in request:
        received = client.recv(4096)
        if not received:
            return
        request += received
    head = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept_key(request) + b"\r\n\r\n")
    say("upgraded", f"{time.monotonic():.3f}")
    if MODE == "eager":
        client.sendall(head + frame(TEXT, EAGER_MESSAGE))
        # Only the first frame is answered: a keep-alive would come too late for a call.
        if client.recv(4096)[:1] == bytes([0x80 | PING]):
            client.sendall(frame(PONG))
        return
    client.sendall(head)
    if MODE == "bad-frame":
        client.sendall(bytes([0x83, 0]))
    elif MODE == "large":
        client.sendall(frame(TEXT, b" " * 40000) + frame(TEXT, LATE_MESSAGE))
    elif MODE in FLOODS:
        say("sent %d close %s" % flood(client, *FLOODS[MODE], BUDGET))


def accept_all():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{sys.argv[1]}/cert.pem", f"{sys.argv[1]}/key.pem")
    while True:
        client = context.wrap_socket(listener.accept()[0], server_side=True, do_handshake_on_connect=False)

        def run(client=client):
            try:
                client.do_handshake()
                serve(client)
            except OSError:
                pass
            finally:
                # The messages that end a call are read before a hang-up only if the client is not writing then.
                if MODE in ("eager", "large"):
                    kept.append(client)
                else:
                    client.close()

        threading.Thread(target=run, daemon=True).start()


kept = []
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
threading.Thread(target=accept_all, daemon=True).start()
sys.stdin.read()
