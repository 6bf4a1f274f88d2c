"""An independent client of qavra-cloud. As a program it prints a signalling address and a token:

    cloud_client.py ENDPOINT listen DEVICE SECRET
    cloud_client.py ENDPOINT call DEVICE ACCESS_TOKEN

It trusts the certificate in QAVRA_CA_FILE.
"""
import base64
import hashlib
import hmac
import http.client
import itertools
import json
import os
import secrets
import ssl
import sys
import urllib.parse


def tls_context():
    return ssl.create_default_context(cafile=os.environ["QAVRA_CA_FILE"])


def request(endpoint, path, body, authorization=None, method="POST"):
    """Returns the HTTP status and the decoded reply."""
    connection = http.client.HTTPSConnection(urllib.parse.urlsplit(endpoint).netloc, context=tls_context(), timeout=30)
    try:
        connection.request(method, path, body, {"Authorization": authorization} if authorization else {})
        response = connection.getresponse()
        return response.status, json.load(response)
    finally:
        connection.close()


def signed(device, secret, body, path="/v1/start", query=""):
    text = f"{path}\n{query}\n{hashlib.sha256(body.encode()).hexdigest()}"
    mac = hmac.digest(secret.encode(), text.encode(), "sha256")
    return f"QXSigV2 {device}.{base64.urlsafe_b64encode(mac).decode().rstrip('=')}"


def start_body(device):
    return json.dumps({"local_id": device, "nonce": secrets.token_hex(16), "ts": 0})


def decode_connect_string(text):
    # The first eight bytes are known, which gives the scramble table of whatever build made them.
    scrambled = base64.b64decode(text)
    table = [a ^ b for a, b in zip(scrambled, b'{"p2p_pr')]
    found = json.loads(bytes(a ^ b for a, b in zip(scrambled, itertools.cycle(table))))["p2p_protocols"]["qxwebrtc2"]
    return found["signal_addr"], found["signal_token"]


def signalling_access(endpoint, role, device, credential):
    if role == "listen":
        body = start_body(device)
        _, reply = request(endpoint, "/v1/start", body, signed(device, credential, body))
    else:
        _, reply = request(endpoint, "/v1/connect", json.dumps({"peer_id": device}), f"Bearer {credential}")
    if reply["code"] != 0:
        raise RuntimeError(reply["message"])
    return decode_connect_string(reply["data"]["connect_str"])


def open_signalling(address, token, role, device):
    import websockets  # Slow to load, and most users of this file do without it.

    return websockets.connect(f"{address}/{role}?device={urllib.parse.quote(device)}", ssl=tls_context(),
                              extra_headers={"Authorization": f"Bearer {token}"})


if __name__ == "__main__":
    print(*signalling_access(*sys.argv[1:]))
