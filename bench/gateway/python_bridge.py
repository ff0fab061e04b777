#!/usr/bin/python3
"""What a plant engineer might write instead of the gateway, in Python with Debian's pyserial and
paho-mqtt: one thread per scale polls it with the weighing request and publishes every weight.
One of the comparators of bench_gateway, which starts it and measures its CPU time.

    python_bridge.py BROKER_PORT TOPIC_PREFIX DEVICE...

Scale i (from 0, in the order of the devices) publishes to TOPIC_PREFIX/s<i>/weight, QoS 0,
{"seq": N, "time": "...", "weight": W}: the bridge's own count of weights and the moment the reply
was complete, as the gateway writes them. The loop: write the request, read the 21-byte reply (within
its line time and 20 ms), check its length, type and check byte, decode the weight, publish; then
give a telegram nobody asked for 10 ms to come, as the driver does, and drop it. SIGTERM or SIGINT end it.
"""
import datetime
import json
import signal
import sys
import termios
import threading
import time

import paho.mqtt.client as mqtt
import serial

REQUEST = bytes([0x06, 0x01, 0x09, 0x30, 0x09, 0x1E, 0x67])
REPLY_BYTES = 21
READ_TIMEOUT = 0.010
REQUEST_LINE = 7 * 11 / 9600


def decode_value(b):
    """The scale's 40-bit value: sign, 8-bit exponent, 31-bit fraction."""
    bits = int.from_bytes(b[:5], "big")
    exponent = (bits >> 31) & 0xFF
    fraction = (bits & 0x7FFFFFFF) / 2147483648.0
    magnitude = fraction * 2.0 ** -126 if exponent == 0 else (1.0 + fraction) * 2.0 ** (exponent - 127)
    return -magnitude if (bits >> 39) & 1 else magnitude


def iso_now():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)


def poll_scale(index, device, client, prefix, stop):
    # One time-out for the whole reply: its line time and the read time-out, with room to spare.
    timeout = REQUEST_LINE + REPLY_BYTES * 11 / 9600 + 2 * READ_TIMEOUT
    try:
        port = serial.Serial(device, 9600, bytesize=8, parity=serial.PARITY_ODD, stopbits=1, timeout=timeout)
    except termios.error:
        # A pseudo-terminal drops the parity bit, and refuses a setting that then changes nothing
        # (once another program set the line up before); the bytes are the same without it.
        port = serial.Serial(device, 9600, bytesize=8, parity=serial.PARITY_NONE, stopbits=1, timeout=timeout)
    port.reset_input_buffer()
    topic = "%s/s%d/weight" % (prefix, index)
    seq = 0
    while not stop.is_set():
        port.write(REQUEST)
        reply = port.read(REPLY_BYTES)
        if (len(reply) == REPLY_BYTES and reply[0] == REPLY_BYTES - 1 and reply[1] == 0x61
                and sum(reply[:-1]) & 0xFF == reply[-1]):
            seq += 1
            payload = json.dumps({"seq": seq, "time": iso_now(), "weight": round(decode_value(reply[12:17]), 6)})
            client.publish(topic, payload, qos=0)
        # Room for a telegram nobody asked for, which is dropped.
        time.sleep(READ_TIMEOUT)
        if port.in_waiting:
            port.reset_input_buffer()
    port.close()


def main():
    if len(sys.argv) < 4:
        sys.stderr.write("usage: python_bridge.py BROKER_PORT TOPIC_PREFIX DEVICE...\n")
        return 2
    port, prefix, devices = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    client = mqtt.Client(client_id="python-bridge")
    client.connect("127.0.0.1", port)
    client.loop_start()
    threads = [threading.Thread(target=poll_scale, args=(i, d, client, prefix, stop)) for i, d in enumerate(devices)]
    for t in threads:
        t.start()
    while not stop.wait(0.5):
        pass
    for t in threads:
        t.join()
    client.disconnect()
    client.loop_stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
