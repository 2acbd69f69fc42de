#!/usr/bin/python3
"""The peer the program is measured against: what a user might run instead,
a Python script on bleak following one device by name with the program's
moving average and printing each new value as the status line reads.

  bench_peer.py [TARGET_NAME]     (default "Tag")

Each line read on standard input is answered on standard error with the
count of the target's reports it heard: "target N"."""
import asyncio
import sys

from bleak import BleakScanner

EMA_ALPHA = 0.3


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "Tag"
    state = {"smoothed": None, "reports": 0}

    def heard(device, advertisement):
        if (advertisement.local_name or device.name) != target:
            return
        current = advertisement.rssi
        smoothed = state["smoothed"]
        smoothed = current if smoothed is None else EMA_ALPHA * current + (1 - EMA_ALPHA) * smoothed
        state["smoothed"] = smoothed
        state["reports"] += 1
        print(f"🟢  EMA: {smoothed:.1f} dBm  │  Live: {current} dBm", flush=True)

    async def run():
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        async with BleakScanner(detection_callback=heard):
            while await reader.readline():
                print(f"target {state['reports']}", file=sys.stderr, flush=True)

    asyncio.run(run())


if __name__ == "__main__":
    main()
