#!/usr/bin/env python3
"""The demo's configuration service on loopback: answers every device's
settings request from a JSON file, read afresh for each request, so an edit
takes effect at the device's next start (a reboot from the console).

Usage: demo_config.py SETTINGS_JSON PORT_FILE
SETTINGS_JSON maps a device ID, or "*" for any other, to the "data" object
of the answer (warn_voltage, err_voltage, enable_buzzer, shot_speed, ...).
The port it listens on is written to PORT_FILE once it accepts."""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

settings_path, port_file = sys.argv[1], sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            device = json.loads(self.rfile.read(length) or b"{}").get("device_id", "")
        except ValueError:
            device = ""
        try:
            with open(settings_path) as f:
                table = json.load(f)
            data = table.get(device, table.get("*", {}))
            answer = {"errCode": 0, "errMsg": "ok", "data": data}
        except (OSError, ValueError) as e:
            answer = {"errCode": 1, "errMsg": "demo settings unreadable: %s" % e}
        body = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        sys.stderr.write("%s asked, answered %s\n" % (device or "?", body.decode()))

    def log_message(self, *args):
        pass  # one line per request above is enough


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
