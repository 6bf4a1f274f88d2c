"""The roles of round_trip.cpp and throughput.cpp, played by aiortc.

    aiortc_ends.py echo|ping|drain|pour ENDPOINT listen|call DEVICE CREDENTIAL
"""
import asyncio
import sys
import time

import aiortc_peer

COMMAND_BYTES = 200
ROUND_TRIPS = 5000
MESSAGE_BYTES = 64 * 1024
QUEUED_BYTES = 1024 * 1024
MARGIN_S = 1
LENGTH_S = 5


def now_ms():
    return time.monotonic() * 1000


def report(name, *values):
    print(name, *values, flush=True)


async def wait_for_cue():
    await asyncio.to_thread(sys.stdin.readline)


async def wait_for_start():
    report("ready")
    await wait_for_cue()


async def echo(channel):
    channel.on("message", channel.send)
    await wait_for_start()


async def ping(channel):
    round_trips = []
    sent = 0

    def send_timed(payload):
        nonlocal sent
        sent = now_ms()
        channel.send(payload)

    @channel.on("message")
    def on_message(payload):
        round_trips.append(now_ms() - sent)
        if len(round_trips) < ROUND_TRIPS:
            send_timed(payload)
        else:
            report("round_trips", *round_trips)

    await wait_for_start()
    send_timed(bytes(COMMAND_BYTES))


async def pour(channel):
    @channel.on("bufferedamountlow")
    def fill():
        while channel.bufferedAmount < QUEUED_BYTES:
            channel.send(bytes(MESSAGE_BYTES))

    channel.bufferedAmountLowThreshold = QUEUED_BYTES // 2
    await wait_for_start()
    fill()


async def drain(channel):
    received = 0

    @channel.on("message")
    def on_message(message):
        nonlocal received
        received += len(message)

    await wait_for_start()
    await asyncio.sleep(MARGIN_S)
    received = 0
    start = now_ms()
    await asyncio.sleep(LENGTH_S)
    report("bytes_per_ms", received / (now_ms() - start))


async def main(role, endpoint, side, device, credential):
    channels = asyncio.Queue()
    peer, negotiation = await aiortc_peer.connect(endpoint, side, device, credential, channels.put_nowait)
    if side == "listen":
        report("listening")
    while (channel := await channels.get()).label != "0":
        pass
    await {"echo": echo, "ping": ping, "drain": drain, "pour": pour}[role](channel)
    await wait_for_cue()
    negotiation.cancel()
    await peer.close()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:]))
