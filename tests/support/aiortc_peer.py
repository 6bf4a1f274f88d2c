"""A peer made of aiortc, an independent WebRTC stack, that sends every message back on its channel.

    aiortc_peer.py ENDPOINT listen DEVICE SECRET        answers one call
    aiortc_peer.py ENDPOINT call DEVICE ACCESS_TOKEN    calls, and opens the channels "0", "1" and "2"

It prints "signalling" and, for each channel, "open LABEL" and "closed LABEL". A number on its standard input makes
it send a message of that size; at the end of the input it hangs up. QAVRA_TEST_SCTP_STREAMS, if set, is the number of
SCTP streams that it offers each way, which bounds the channels that can open. QAVRA_TEST_ECHO=0 makes it a peer that
only listens, and sends nothing back.

Other programs can import connect() and do something else with the channels.
"""
import asyncio
import json
import os
import secrets
import sys

import aioice.ice
import aiortc.rtcsctptransport
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

import cloud_client

# Left alone, aiortc skips loopback and gathers on every other interface.
aioice.ice.get_host_addresses = lambda **_: [os.environ.get("QXRTC_BIND_ADDRESS", "127.0.0.1")]
aiortc.rtcsctptransport.MAX_STREAMS = int(os.environ.get("QAVRA_TEST_SCTP_STREAMS", aiortc.rtcsctptransport.MAX_STREAMS))


async def negotiate(peer, link):
    async for text in link:
        message = json.loads(text)
        if message["type"] == "call":
            await peer.setRemoteDescription(RTCSessionDescription(message["sdp"], "offer"))
            await peer.setLocalDescription(await peer.createAnswer())
            answer = {"type": "answer", "call_id": message["call_id"], "sdp": peer.localDescription.sdp}
            await link.send(json.dumps(answer))
        elif message["type"] == "answer":
            await peer.setRemoteDescription(RTCSessionDescription(message["sdp"], "answer"))
        elif message["type"] == "candidate":
            candidate = candidate_from_sdp(message["candidate"].removeprefix("candidate:"))
            candidate.sdpMid = message["mid"]
            await peer.addIceCandidate(candidate)


async def connect(endpoint, role, device, credential, on_channel):
    """Returns the connection and the task that negotiates it. on_channel gets each channel when it is open."""
    peer = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    peer.on("datachannel", on_channel)
    address, token = cloud_client.signalling_access(endpoint, role, device, credential)
    link = await cloud_client.open_signalling(address, token, role, device)
    if role == "call":
        for label in "012":
            channel = peer.createDataChannel(label)
            channel.on("open", lambda channel=channel: on_channel(channel))
        await peer.setLocalDescription(await peer.createOffer())
        await link.send(json.dumps({"type": "call", "call_id": secrets.token_hex(12), "from": "aiortc",
                                    "timeout_ms": 30000, "sdp": peer.localDescription.sdp}))
    return peer, asyncio.create_task(negotiate(peer, link))


async def main():
    channels = []

    def echo(channel):
        channels.append(channel)
        if os.environ.get("QAVRA_TEST_ECHO") != "0":
            channel.on("message", channel.send)
        channel.on("close", lambda: print("closed", channel.label, flush=True))
        print("open", channel.label, flush=True)

    peer, negotiation = await connect(*sys.argv[1:], echo)
    print("signalling", flush=True)
    while size := await asyncio.to_thread(sys.stdin.readline):
        channels[0].send(bytes(int(size)))
    negotiation.cancel()
    await peer.close()


if __name__ == "__main__":
    asyncio.run(main())
