#!/usr/bin/python3
# A command handler written the usual Python way, as a yardstick for the
# daemon: it subscribes to the command topic with paho, parses each message,
# dispatches a motion command to a drive table and notes the time of the
# "pin write" (CLOCK_MONOTONIC ns, the clock of the daemon's trace).
# Usage: latency_peer.py PORT TOPIC OUT_FILE; prints "ready" once subscribed,
# writes one time per driven command to OUT_FILE when it gets SIGTERM.
import json
import signal
import sys
import time

import paho.mqtt.client as mqtt

port, topic, out_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
times = []
clock, monotonic = time.clock_gettime_ns, time.CLOCK_MONOTONIC

# Car 0101's forward table: value range to duty.
forward = [(0, 49, 75), (50, 55, 71), (56, 60, 70), (61, 65, 70), (66, 70, 70), (71, 75, 69),
           (76, 90, 68), (91, 100, 68), (101, 110, 66), (111, 120, 65), (121, 130, 64), (131, 140, 62),
           (141, 150, 60), (151, 160, 59), (161, 170, 58), (171, 180, 57), (181, 190, 56), (191, 200, 55)]
record = [0, 0, 0, 0]


def pwm_write(pin, value):
    times.append(clock(monotonic))


def speed_change(rec):
    if rec[1] == 1:
        for lo, hi, out in forward:
            if lo <= rec[2] <= hi:
                pwm_write(21, out)
                return


def on_message(client, userdata, message):
    try:
        root = json.loads(message.payload)
    except ValueError:
        return
    head = root.get("head") if isinstance(root, dict) else None
    body = root.get("body") if isinstance(root, dict) else None
    if not isinstance(head, dict) or not isinstance(head.get("message_type"), int):
        return
    if not isinstance(body, dict) or "pwm_ctrl" not in body or "pin_setctrl" not in body:
        return
    if head["message_type"] == 3:
        ctrl = body["pwm_ctrl"]
        if not all(k in ctrl for k in ("mode", "type", "val")):
            return
        record[:] = [ctrl["type"] & 0xFF, ctrl["mode"] & 0xFF, ctrl["val"] & 0xFF, 0]
        speed_change(record)


def on_subscribe(client, userdata, mid, reason_codes, properties):
    print("ready", flush=True)


def on_connect(client, userdata, flags, reason_code, properties):
    client.subscribe(topic, qos=0)


def finish(signum, frame):
    with open(out_path, "w") as f:
        f.write("".join(f"{t}\n" for t in times))
    sys.exit(0)


signal.signal(signal.SIGTERM, finish)
client = mqtt.Client(protocol=mqtt.MQTTv5)
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect("127.0.0.1", port, 60)
client.loop_forever()
