#!/usr/bin/env python3
"""An MCP server over stdio that misbehaves in one chosen way (the first argument)."""
import json
import sys
import threading

MODE = sys.argv[1] if len(sys.argv) > 1 else "good"


LOCK = threading.Lock()


def send(obj):
    with LOCK:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def answer(msg, result):
    send({"jsonrpc": "2.0", "id": msg["id"], "result": result})


def tool(name):
    return {"name": name, "description": "a tool", "inputSchema": {"type": "object"}}


if MODE == "exit":
    sys.stderr.write("boom: cannot start\n")
    sys.exit(3)
if MODE == "garbage":
    for i in range(5):
        print("this is not json %d" % i, flush=True)
    sys.exit(0)

for line in sys.stdin:
    msg = json.loads(line)
    method = msg.get("method")
    if "id" not in msg:
        continue
    if MODE == "silent":
        continue
    if method == "initialize":
        if MODE == "huge":
            pad = "x" * (50 * 1024 * 1024)
            answer(msg, {"protocolVersion": "2025-06-18", "capabilities": {}, "pad": pad})
            continue
        version = "1999-01-01" if MODE == "old_version" else msg["params"]["protocolVersion"]
        answer(msg, {"protocolVersion": version, "capabilities": {"tools": {}},
                     "serverInfo": {"name": "misbehaving", "version": "1"}})
    elif method == "tools/list":
        if MODE == "many_tools":
            page = int(msg.get("params", {}).get("cursor", "0"))
            tools = [tool("t%d" % (page * 500 + i)) for i in range(500)]
            result = {"tools": tools}
            if page < 19:
                result["nextCursor"] = str(page + 1)
            answer(msg, result)
        elif MODE == "paged":
            page = int(msg.get("params", {}).get("cursor", "0"))
            result = {"tools": [tool("p%d" % page)]}
            if page < 2:
                result["nextCursor"] = str(page + 1)
            answer(msg, result)
        elif MODE == "long_name":
            answer(msg, {"tools": [tool("n" * 200), tool("n" * 199 + "m")]})
        else:
            answer(msg, {"tools": [tool("slow"), tool("fast"), tool("malformed"), tool("deep")]})
    elif method == "tools/call":
        name = msg["params"]["name"]
        if name == "slow":
            # Answered later, while other calls are served.
            delay = float(msg["params"]["arguments"].get("seconds", 2))
            threading.Timer(delay, answer, (msg, {"content": [{"type": "text", "text": "late"}]})).start()
        elif name == "malformed":
            answer(msg, "not an object")
        elif name == "deep":
            # Nested far deeper than json.dumps allows, so written by hand.
            depth = 100000
            with LOCK:
                sys.stdout.write('{"jsonrpc": "2.0", "id": %s, "result": {"content": [], "x": %s%s}}\n'
                                 % (json.dumps(msg["id"]), "[" * depth, "]" * depth))
                sys.stdout.flush()
        else:
            answer(msg, {"content": [{"type": "text", "text": "fast"}]})
    else:
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "no"}})
