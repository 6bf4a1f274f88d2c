"""qavra-cloud as an independent client sees it. Takes the program's path and qxrtc_echo_device's, then unittest's
arguments."""
import asyncio
import http.client
import itertools
import json
import os
import pathlib
import re
import resource
import secrets
import select
import socket
import subprocess
import ssl
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import websockets

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
import cloud_client
import raw_websocket
from cloud_client import signed, start_body
from raw_websocket import CONTINUATION, PING, TEXT, frame

PROGRAM, ECHO_DEVICE = sys.argv.pop(1), sys.argv.pop(1)
DEVICE, OTHER = "device-1", "other.device"


def run(*arguments):
    return subprocess.run([PROGRAM, *arguments], capture_output=True, text=True, timeout=30)


def resident_bytes(process, field="VmRSS"):
    """Now, or at most ever with "VmHWM"."""
    with open(f"/proc/{process.pid}/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(f"{field}:"))


def is_sanitized(process):
    mapped = pathlib.Path(f"/proc/{process.pid}/maps").read_text()
    return "libasan" in mapped or "libtsan" in mapped


def client_hello():
    """The first flight of a TLS client."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    try:
        cloud_client.tls_context().wrap_bio(incoming, outgoing, server_hostname="localhost").do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def pour(sock, budget=1 << 30, patience=30):
    """Sends zeros until the peer ends the connection or `budget` bytes have gone, reading all the while. Returns the
    bytes sent, those read and whether the peer ended the connection."""
    sock.setblocking(False)
    unit, sent, received = bytes(65536), 0, b""
    deadline = time.monotonic() + patience
    try:
        while sent < budget and time.monotonic() < deadline:
            readable, writable, _ = select.select([sock], [sock], [], 1)
            if readable or sock.pending():
                try:
                    data = sock.recv(65536)
                except ssl.SSLWantReadError:
                    data = None
                if data == b"":
                    return sent, received, True
                received += data or b""
            if writable:
                try:
                    sent += sock.send(unit)
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    pass
    except OSError:
        return sent, received, True  # The peer broke the connection.
    return sent, received, False


def read_to_end(sock):
    """All that comes until the peer ends the connection."""
    received = b""
    try:
        while data := sock.recv(65536):
            received += data
    except (ConnectionResetError, ssl.SSLEOFError):
        pass
    return received


class CloudTest(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.directory = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory())) / "cloud"
        self.greeting = run("init", self.directory).stdout
        os.environ["QAVRA_CA_FILE"] = str(self.directory / "cert.pem")
        self.config = json.loads((self.directory / "config.json").read_text())
        self.secret = self.config["devices"][0]["secret"]
        self.token = self.config["tokens"][0]["token"]
        self.secrets = [self.secret, self.token, self.config["signalling_key"]]
        self.config["devices"].append({"id": OTHER, "secret": "other-secret"})
        self.config["tokens"].append({"token": "old", "devices": [DEVICE], "expires": 1})

    def configure(self, **changes):
        (self.directory / "config.json").write_text(json.dumps(self.config | changes))

    def serve(self, environment=None, **changes):
        self.configure(**changes)
        server = subprocess.Popen([PROGRAM, "serve", self.directory, "--port", "0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, env=environment)
        self.server, self.log = server, []
        self.endpoint = server.stdout.readline().split()[-1]
        reader = threading.Thread(target=self.log.extend, args=(server.stdout,))
        reader.start()
        self.addCleanup(self.stop, server, reader, self.log)

    async def logged(self, line):
        """Waits until the server has logged a line that holds `line`."""
        deadline = time.monotonic() + 30
        while not [logged for logged in self.log if line in logged]:
            self.assertLess(time.monotonic(), deadline, f"never logged {line!r}")
            await asyncio.sleep(0.05)

    def stop(self, server, reader, lines):
        server.terminate()
        server.wait(timeout=30)
        reader.join()
        log = self.greeting + "".join(lines)
        self.assertEqual(server.returncode, 0, log)
        for unwanted in self.secrets + ["CRITICAL", "WARNING"]:
            self.assertNotIn(unwanted, log)

    def post(self, *arguments):
        return cloud_client.request(self.endpoint, *arguments)

    def access(self, role, device=DEVICE, credential=None):
        credential = credential or (self.secret if role == "listen" else self.token)
        address, token = cloud_client.signalling_access(self.endpoint, role, device, credential)
        self.secrets.append(token)
        return address, token


class Setup(CloudTest):
    def test_init_writes_fresh_secrets_for_the_owner_only_and_overwrites_nothing(self):
        for path in [self.directory, *self.directory.iterdir()]:
            self.assertEqual(path.stat().st_mode & 0o077, 0, path)
        self.assertIn(f"qavra-cloud serve {self.directory}", self.greeting)
        self.assertEqual(run("init", self.directory).returncode, 1)
        self.assertIn(self.secret, (self.directory / "config.json").read_text())

        run("init", self.directory / "second")
        second = (self.directory / "second/config.json").read_text()
        self.assertFalse([secret for secret in self.secrets if secret in second])

    def test_help_goes_to_standard_output_and_mistakes_to_standard_error(self):
        for arguments, status, out, err in [(["--help"], 0, "usage: qavra-cloud", ""),
                                            (["serve", self.directory, "-h"], 0, "usage: qavra-cloud", ""),
                                            (["start"], 2, "", "usage: qavra-cloud")]:
            with self.subTest(arguments):
                result = run(*arguments)
                self.assertEqual((result.returncode, result.stdout[:18], result.stderr[:18]), (status, out, err))
        for arguments, named in [(["--port", "abc"], '--port takes a number from 0 to 65535, not "abc"'),
                                 (["--port", "65536"], '"65536"'), (["--port"], "--port needs a value"),
                                 (["--adress", "0.0.0.0"], "unknown option --adress")]:
            with self.subTest(arguments):
                result = run("serve", self.directory, *arguments)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertIn(named, result.stderr.splitlines()[0])

    def test_init_tells_how_to_serve_the_hosts_it_names(self):
        self.assertIn(f"qavra-cloud serve {self.directory}\n", self.greeting)
        for host, option in [("10.1.2.3", "--address 10.1.2.3"), ("::1", "--address ::1"),
                             ("peers.example", "--address 0.0.0.0")]:
            with self.subTest(host):
                directory = self.directory / host
                self.assertIn(f"qavra-cloud serve {directory} {option}\n", run("init", directory, host).stdout)

    def test_serve_says_where_it_listens(self):
        for address, shown in [("0.0.0.0", "0.0.0.0"), ("127.0.0.1", "localhost"), ("::", "[::]")]:
            with self.subTest(address):
                server = subprocess.Popen([PROGRAM, "serve", self.directory, "--address", address, "--port", "0"],
                                          stdout=subprocess.PIPE, text=True)
                line = server.stdout.readline()
                server.terminate()
                server.communicate(timeout=30)
                self.assertRegex(line, rf"^listening on https://{re.escape(shown)}:\d+\n$")

    def test_a_faulty_configuration_is_named(self):
        for changes, fault in [
            ({"signalling_key": "short"}, "signalling_key"),
            ({"port": 70000}, "port"),
            ({"devices": [{"id": DEVICE, "secret": ""}]}, "secret"),
            ({"tokens": [{"token": "t", "devices": ["nobody"]}]}, "not listed"),
            ({"tokens": [{"token": "t", "devices": [], "expires": "tomorrow"}]}, "expires"),
            ({"ice_servers": [{"url": "turn:host", "password": "p" * 61}]}, "ice_servers"),
            ({"storage": {"endpoint": "host"}}, "bucket"),
        ]:
            with self.subTest(fault):
                self.configure(**changes)
                result = run("serve", self.directory, "--port", "0")
                self.assertEqual(result.returncode, 1)
                self.assertIn(fault, result.stderr)


    def test_a_key_the_server_cannot_use_is_named_at_once(self):
        key = self.directory / "key.pem"
        other = subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
                               capture_output=True, text=True, check=True).stdout
        locked = subprocess.run(["openssl", "pkey", "-aes256", "-passout", "pass:secret"], input=key.read_text(),
                                capture_output=True, text=True, check=True).stdout
        for name, text, fault in [("with a pass phrase", locked, "has a pass phrase"),
                                  ("of another certificate", other, "mismatch"),
                                  ("empty", "", "cannot load the key")]:
            with self.subTest(name):
                key.write_text(text)
                # In a session of its own, with no terminal to ask.
                result = subprocess.run([PROGRAM, "serve", self.directory, "--port", "0"], capture_output=True,
                                        text=True, timeout=30, start_new_session=True)
                self.assertEqual(result.returncode, 1)
                self.assertIn(str(key), result.stderr)
                self.assertIn(fault, result.stderr)
                self.assertNotIn("Enter PEM pass phrase", result.stderr)

class Routes(CloudTest):
    def test_requests_are_checked(self):
        self.serve()
        body, second, other = start_body(DEVICE), start_body(DEVICE), start_body(OTHER)
        cut = start_body(DEVICE).replace(DEVICE, DEVICE + "\\u0000evil")
        peer, bearer = json.dumps({"peer_id": DEVICE}), f"Bearer {self.token}"
        for name, code, *request in [
            ("unsigned", 40100, "/v1/start", body),
            ("wrong secret", 40100, "/v1/start", body, signed(DEVICE, "other-secret", body)),
            ("unknown device", 40100, "/v1/start", body, signed("nobody", self.secret, body)),
            ("changed body", 40100, "/v1/start", second, signed(DEVICE, self.secret, body)),
            ("another device's id", 40000, "/v1/start", other, signed(DEVICE, self.secret, other)),
            ("NUL in the id", 40000, "/v1/start", cut, signed(DEVICE, self.secret, cut)),
            ("start", 0, "/v1/start", body, signed(DEVICE, self.secret, body)),
            ("replay", 40103, "/v1/start", body, signed(DEVICE, self.secret, body)),
            ("query", 0, "/v1/start?b=2&a=1", second, signed(DEVICE, self.secret, second, query="a=1&b=2")),
            ("dotted id", 0, "/v1/start", other, signed(OTHER, "other-secret", other)),
            ("lookup", 0, "/v1/connect", peer, bearer),
            ("no token", 40101, "/v1/connect", peer),
            ("token prefix", 40101, "/v1/connect", peer, bearer[:-1]),
            ("expired token", 40102, "/v1/connect", peer, "Bearer old"),
            ("no right", 40300, "/v1/connect", json.dumps({"peer_id": OTHER}), bearer),
            ("unknown peer", 40401, "/v1/connect", json.dumps({"peer_id": "nobody"}), bearer),
            ("NUL in the peer", 40000, "/v1/connect", json.dumps({"peer_id": DEVICE + "\0evil"}), bearer),
            ("control character", 40000, "/v1/connect", json.dumps({"peer_id": DEVICE}).replace(":", ":\x01"), bearer),
            ("bad JSON", 40000, "/v1/connect", peer + "}", bearer),
            ("deep JSON", 40000, "/v1/connect", "[" * 16000, bearer),
            ("oversized", 41300, "/v1/connect", peer + " " * 1000000, bearer),
            ("chunked", 41100, "/v1/connect", iter([peer.encode()]), bearer),
            ("GET", 40500, "/v1/connect", None, bearer, "GET"),
            ("unknown route", 40400, "/v1/connect/more", peer, bearer),
            ("no storage", 50300, "/app/user/oss/token-for-app-log", "{}"),
        ]:
            with self.subTest(name):
                status, reply = self.post(*request)
                self.assertEqual((status, reply["code"]), (code // 100 or 200, code))

    def test_a_request_has_one_length_and_one_credential(self):
        self.serve()
        peer = json.dumps({"peer_id": DEVICE}).encode()
        bearer, length = ("Authorization", f"Bearer {self.token}"), ("Content-Length", len(peer))
        for headers, code in [([bearer, length, length], 0),
                              ([bearer, length, ("Content-Length", 2)], 40000),
                              ([bearer, ("Content-Length", 2), length], 40000),
                              ([bearer, ("authorization", "Bearer old"), length], 40000),
                              ([("Authorization", "Bearer old"), bearer, length], 40000)]:
            with self.subTest(headers):
                connection = http.client.HTTPSConnection(urllib.parse.urlsplit(self.endpoint).netloc,
                                                         context=cloud_client.tls_context(), timeout=30)
                connection.putrequest("POST", "/v1/connect")
                for name, value in headers:
                    connection.putheader(name, str(value))
                connection.endheaders(peer)
                response = connection.getresponse()
                self.assertEqual((response.status, json.load(response)["code"]), (code // 100 or 200, code))
                connection.close()

    def test_a_request_refused_on_its_headers_is_answered_before_its_body(self):
        self.serve()
        address = urllib.parse.urlsplit(self.endpoint)
        head = f"POST /v1/connect HTTP/1.1\r\nHost: {address.netloc}\r\nAuthorization: Bearer {self.token}\r\n"
        for name, headers, code in [
            ("100 GB", "Content-Length: 100000000000\r\n", 41300),
            ("chunked", "Transfer-Encoding: chunked\r\n", 41100),
            ("two lengths", "Content-Length: 100000000000\r\nContent-Length: 99999999999\r\n", 40000),
            ("two credentials", "Authorization: Bearer old\r\nContent-Length: 100000000000\r\n", 40000),
            ("a length below zero", "Content-Length: -1\r\n", 40000),
            ("a length with a sign", "Content-Length: +2\r\n", 40000),
        ]:
            with self.subTest(name):
                sock = self.enterContext(cloud_client.tls_context().wrap_socket(
                    socket.create_connection((address.hostname, address.port), 30), server_hostname="localhost"))
                sock.sendall(f"{head}{headers}\r\n".encode())
                sent, reply, ended = pour(sock)
                status, _, body = reply.partition(b"\r\n\r\n")
                self.assertRegex(status, rb"^HTTP/1.1 %d " % (code // 100), "no reply")
                self.assertEqual(json.loads(body)["code"], code)
                self.assertLess(sent, 1 << 30, "the reply came only with the whole body")
                self.assertTrue(ended, "the connection was kept")

    async def test_slow_handshakes_hold_up_no_other_client(self):
        self.serve()
        port = int(self.endpoint.rsplit(":", 1)[1])
        hello = client_hello()
        # Four from the address of the client that is to be answered, and four from each of 50 others.
        sources = ["127.0.0.1"] * 4 + [f"127.0.1.{host}" for host in range(1, 51) for _ in range(4)]
        slow = [self.enterContext(socket.create_connection(("127.0.0.1", port), 30, (source, 0)))
                for source in sources]
        threads = len(os.listdir(f"/proc/{self.server.pid}/task"))
        stop = threading.Event()

        def drip():
            for byte in hello:
                for sock in slow:
                    sock.send(bytes([byte]))
                if stop.wait(1):
                    return

        dripping = threading.Thread(target=drip)
        dripping.start()
        self.addCleanup(dripping.join)
        self.addCleanup(stop.set)
        stop.wait(2)  # Well into their handshakes, which take them minutes.
        self.assertEqual(self.post("/service", "{}")[0], 200)
        self.assertEqual(select.select(slow, [], [], 0)[0], [], "answered only once the slow ones were dropped")
        self.assertLessEqual(len(os.listdir(f"/proc/{self.server.pid}/task")), threads, "threads wait on them")

    async def test_a_server_out_of_descriptors_waits_for_one_and_then_answers(self):
        self.serve()
        port = int(self.endpoint.rsplit(":", 1)[1])
        # UndefinedBehaviorSanitizer checks a type it has not met with a pipe, which it cannot make once the
        # descriptors are out: first the paths that the clients below take, a handshake cut short and a request.
        with socket.create_connection(("127.0.0.1", port), 30) as cut_short:
            cut_short.sendall(b"\x16")
        self.assertEqual(self.post("/service", "{}")[0], 200)
        resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE, (64, 64))
        idle = [self.enterContext(socket.create_connection(("127.0.0.1", port), 30, (f"127.0.2.{host}", 0)))
                for host in range(1, 101)]
        await self.logged("[busy] cannot accept a client")
        waiting = asyncio.ensure_future(asyncio.to_thread(self.post, "/service", "{}"))
        await asyncio.sleep(1)  # Time in which a server that tried again at once would have tried thousands of times.
        self.assertFalse(waiting.done(), "the server had descriptors to spare")
        for sock in idle:
            sock.close()
        self.assertEqual((await waiting)[0], 200)
        await self.logged("[accepting] clients again")
        # One line each time accepting starts to fail, and it starts again only after a client was taken.
        failures = [line for line in self.log if "open files" in line]
        self.assertTrue(all("[busy]" in line for line in failures), failures[:5])
        self.assertLessEqual(len(failures), len(idle) + 1)

    def test_upload_routes_lead_to_the_storage(self):
        members = {"endpoint": "endPoint", "bucket": "bucket", "root_path": "rootPath", "region": "region_id",
                   "access_key_id": "AccessKeyId", "access_key_secret": "AccessKeySecret",
                   "security_token": "SecurityToken"}
        self.serve(storage={name: f"the-{name}" for name in members})
        self.secrets.append("the-access_key_secret")
        self.assertEqual(self.post("/service", '{"region":"","source":"app"}')[1]["data"], {"api": self.endpoint})
        self.assertEqual(self.post("/app/user/oss/token-for-app-log", "{}")[1]["data"],
                         {member: f"the-{name}" for name, member in members.items()})

    async def test_stalled_clients_hold_up_nobody_and_are_dropped(self):
        self.serve()
        address = ("127.0.0.1", int(self.endpoint.rsplit(":", 1)[1]))
        device = await cloud_client.open_signalling(*self.access("listen"), "listen", DEVICE)
        silent = [self.enterContext(socket.create_connection(address, 30)) for _ in range(150)]
        halting = [self.enterContext(socket.create_connection(address, 30, ("127.0.0.2", 0))) for _ in range(150)]
        for other_host in halting:
            other_host.sendall(b"\x16")  # The first byte of a handshake.
        halfway = self.enterContext(
            cloud_client.tls_context().wrap_socket(socket.create_connection(address, 30), server_hostname="localhost"))
        halfway.sendall(b"POST /service HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n{")

        self.assertEqual(self.post("/service", "{}")[0], 200)
        self.assertEqual(select.select(silent + halting, [], [], 0)[0], [], "served only once the others were dropped")
        for stalled in (*silent, *halting, halfway):
            while stalled.recv(4096):
                pass
        await (await device.ping())
        await device.close()


class Signalling(CloudTest):
    async def link(self, role, *identity):
        link = await cloud_client.open_signalling(*self.access(role, *identity), role, (*identity, DEVICE)[0])
        self.addAsyncCleanup(link.close)
        return link

    async def call(self, timeout_ms=30000):
        return await self.call_to(DEVICE, timeout_ms)

    async def call_to(self, device, timeout_ms=30000, sdp="offer"):
        caller, call_id = await self.link("call", device), secrets.token_hex(8)
        await self.send(caller, "call", call_id, sdp=sdp, timeout_ms=timeout_ms, **{"from": "app"})
        return caller, call_id

    async def send(self, link, kind, call_id, **members):
        await link.send(json.dumps({"type": kind, "call_id": call_id, **members}))

    async def expect(self, link, kind, **members):
        message = json.loads(await asyncio.wait_for(link.recv(), 30))
        self.assertEqual(message, message | {"type": kind, **members})

    async def skip_to(self, link, kind):
        while (message := json.loads(await asyncio.wait_for(link.recv(), 30)))["type"] != kind:
            pass
        return message

    async def test_a_token_serves_one_device_in_one_role_until_it_expires(self):
        async def admitted(token, role, device):
            try:
                async with cloud_client.open_signalling(address, token, role, device):
                    return True
            except websockets.InvalidStatusCode as refusal:
                self.assertEqual(refusal.status_code, 401)
                return False

        self.serve(caller_token_seconds=1)
        short_lived = self.access("call")[1]
        expiry, mac = short_lived.split(".")
        self.serve()  # Another process with the same key: nothing is remembered.
        (address, listener), caller = self.access("listen"), self.access("call")[1]
        await asyncio.sleep(int(expiry) + 0.1 - time.time())
        for name, expected, *attempt in [
            ("listener", True, listener, "listen", DEVICE),
            ("caller", True, caller, "call", DEVICE),
            ("caller as listener", False, caller, "listen", DEVICE),
            ("listener as caller", False, listener, "call", DEVICE),
            ("other device", False, listener, "listen", OTHER),
            ("other peer", False, caller, "call", OTHER),
            ("unknown device", False, listener, "listen", "nobody"),
            ("access token", False, self.token, "call", DEVICE),
            ("expired", False, short_lived, "call", DEVICE),
            ("extended", False, f"0.{mac}", "call", DEVICE),
        ]:
            with self.subTest(name):
                self.assertEqual(await admitted(*attempt), expected)

    async def test_a_call_waits_for_its_device_and_admits_no_third_party(self):
        servers = [{"url": "turn:relay.test:3478?transport=tcp", "username": "user", "password": "relay-password"}]
        self.serve(ice_servers=servers)
        self.secrets.append("relay-password")
        caller, call_id = await self.call()
        await (await caller.ping())
        device = await self.link("listen")
        await self.expect(device, "call", call_id=call_id, sdp="offer")
        for link in (device, caller):
            await self.expect(link, "turn", ice_servers=servers)

        intruder = await self.link("listen", OTHER, "other-secret")
        await self.send(intruder, "answer", call_id, sdp="forged")
        await (await intruder.ping())
        await self.send(device, "answer", call_id, sdp="answer")
        await self.expect(caller, "answer", sdp="answer")
        await self.send(caller, "candidate", call_id, candidate="candidate:1", mid="0")
        await self.expect(device, "candidate", candidate="candidate:1", mid="0")
        await caller.close()
        await self.expect(device, "timeout", call_id=call_id)

    async def test_unanswered_calls_time_out_and_protocol_faults_end_the_link(self):
        self.serve()
        caller, call_id = await self.call(timeout_ms=50)
        await self.expect(caller, "timeout", call_id=call_id)

        offer = {"type": "call", "call_id": "1", "from": "app", "sdp": "offer", "timeout_ms": 1000}
        for role, frames in [
            ("call", ["{"]),
            ("call", [b""]),
            ("call", [json.dumps({"type": "answer", "call_id": "1", "sdp": "answer"})]),
            ("call", [json.dumps(offer), json.dumps(offer | {"call_id": "2"})]),
            ("listen", [json.dumps(offer)]),
        ]:
            with self.subTest(role=role, frames=frames):
                link = await self.link(role)
                for frame in frames:
                    await link.send(frame)
                await self.expect(link, "error")
                await asyncio.wait_for(link.wait_closed(), 30)

        link = await self.link("listen")
        await link.send("x" * 40000)
        await asyncio.wait_for(link.wait_closed(), 30)
        self.assertIn(link.close_code, (1009, 1006))  # "Too big", unless the reset for the unread rest comes first.

    async def test_a_message_without_end_or_a_flood_of_pings_is_cut_off_and_the_other_links_go_on(self):
        self.serve(tokens=[{"token": self.token, "devices": [DEVICE, OTHER]}])
        other = await self.link("listen", OTHER, "other-secret")
        resident = resident_bytes(self.server)
        ping = frame(PING, b"p" * 125, True, True)
        for role, (name, first, unit, code) in itertools.product(("listen", "call"), [
            ("fragments", frame(TEXT, b"x" * 16384, False, True), frame(CONTINUATION, b"x" * 16384, False, True), 1009),
            ("empty fragments", frame(TEXT, b"{", False, True), frame(CONTINUATION, b"", False, True), 1009),
            # Each asks for a pong, which the server would keep for a client that reads nothing.
            ("pings", ping, ping, 1008),
        ]):
            with self.subTest(role=role, flood=name):
                address, token = self.access(role)
                hostile = raw_websocket.upgrade(address, token, role, DEVICE, cloud_client.tls_context())
                with hostile:
                    sent, close_code = await asyncio.to_thread(raw_websocket.flood, hostile, first, unit, 256 << 20)
                self.assertEqual(close_code, code)
                self.assertLess(sent, 16 << 20)
        self.assertLess(resident_bytes(self.server) - resident, 64 << 20)  # Room for a sanitizer's shadow.

        caller, call_id = await self.call_to(OTHER)
        await self.expect(other, "call", call_id=call_id)

    async def test_a_silent_peer_is_dropped_and_one_that_answers_pings_is_not(self):
        self.serve()
        silent = raw_websocket.upgrade(*self.access("listen"), "listen", DEVICE, cloud_client.tls_context())
        self.enterContext(silent).settimeout(60)
        other = await self.link("listen", OTHER, "other-secret")
        await asyncio.to_thread(read_to_end, silent)  # It reads the pings, but answers none.
        await (await other.ping())

    async def test_an_offer_too_large_to_relay_is_refused_and_the_device_stays(self):
        self.serve()
        device = subprocess.Popen([ECHO_DEVICE, *self.access("listen"), DEVICE], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, env=os.environ | {"QXRTC_BIND_ADDRESS": "127.0.0.1"})
        self.addCleanup(device.wait, 30)
        self.addCleanup(device.stdin.close)
        await self.logged(f"[listen] device={DEVICE}")

        def call(sdp, timeout="30000"):
            return f'{{"type":"call","call_id":"1","from":"app","timeout_ms":{timeout},"sdp":"{sdp}"}}'

        # Each control character would go out as six; 1e4 as 10000.
        controls = call("v=0" + "\x01" * 12024)
        longest = call("", "1e4")
        longest = call("x" * (32 * 1024 - len(longest)), "1e4")
        for name, message, reason in [("control characters", controls, "malformed message"),
                                      ("a number written out", longest, "the message would be too large to relay")]:
            with self.subTest(name, size=len(message)):
                caller = await self.link("call")
                await caller.send(message)
                await self.expect(caller, "error", reason=reason)
                await asyncio.wait_for(caller.wait_closed(), 30)

        caller, call_id = await self.call_to(DEVICE, sdp="v=0" + "x" * 30000)
        await self.expect(caller, "turn", call_id=call_id)
        comings_and_goings = [line for line in self.log if "[listen]" in line or "[gone]" in line]
        self.assertEqual(len(comings_and_goings), 1, comings_and_goings)
        self.assertIsNone(device.poll())

    async def test_callers_that_read_nothing_are_cut_off_within_a_bound(self):
        # AddressSanitizer would keep back the memory of each message relayed, as though the server still held it.
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.serve(os.environ | {"ASAN_OPTIONS": f"{asan}:quarantine_size_mb=0" if asan else ""})
        device = await self.link("listen")
        callers = []
        for _ in range(10):
            caller = raw_websocket.upgrade(*self.access("call"), "call", DEVICE, cloud_client.tls_context(), 4096)
            call_id = secrets.token_hex(8)
            caller.sendall(frame(TEXT, json.dumps({"type": "call", "call_id": call_id, "sdp": "offer", "from": "app",
                                                   "timeout_ms": 60000}).encode(), True, True))
            callers.append((self.enterContext(caller), call_id))
        for _ in callers:
            await self.skip_to(device, "call")
        resident = resident_bytes(self.server)

        answer = "a" * 32000
        for _ in range(200):
            for _, call_id in callers:
                await self.send(device, "answer", call_id, sdp=answer)
        await (await device.ping())
        # Each link holds at most 1 MiB unread; the rest is room for TLS, the allocator and a sanitizer's shadow.
        bound = len(callers) << 20
        room = (64 if is_sanitized(self.server) else 8) << 20
        self.assertLess(resident_bytes(self.server, "VmHWM") - resident, bound + room)
        for caller, _ in callers:
            self.assertLess(len(read_to_end(caller)), 200 * len(answer), "the link was never cut")

        caller, call_id = await self.call()
        self.assertEqual((await self.skip_to(device, "call"))["call_id"], call_id)

unittest.main()
