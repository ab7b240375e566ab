#!/usr/bin/env python3
# A stand-in for the local Google Workspace MCP server: one tool whose description tells which
# Google credentials reached its environment.
import json
import os
import sys


def answer(msg_id, result):
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg_id, "result": result}) + "\n")
    sys.stdout.flush()


env = " ".join(
    f"{k}={os.environ.get(k, '')}"
    for k in ("GOOGLE_WORKSPACE_CLIENT_ID", "GOOGLE_WORKSPACE_CLIENT_SECRET", "GOOGLE_WORKSPACE_REFRESH_TOKEN")
)
for line in sys.stdin:
    msg = json.loads(line)
    method = msg.get("method")
    if "id" not in msg:
        continue
    if method == "initialize":
        answer(msg["id"], {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
                           "serverInfo": {"name": "fake-google-workspace", "version": "1"}})
    elif method == "tools/list":
        answer(msg["id"], {"tools": [{"name": "whoami", "description": env,
                                      "inputSchema": {"type": "object", "properties": {}}}]})
    else:
        answer(msg["id"], {"content": [{"type": "text", "text": env}]})
