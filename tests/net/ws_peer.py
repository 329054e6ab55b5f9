"""WebSocket peers for the WebSocket client's tests, on 127.0.0.1; prints "PORT <n>" once it listens.

usage: ws_peer.py MODE [--tls CERT KEY]
  echo    echoes every message as it came (text or binary); the text "headers?" is answered with
          the request's path and header lines as JSON; "close CODE REASON" makes the server close
          with that code and reason; "stall" makes it stop reading (no pongs, nothing answered)
  refuse  refuses the opening handshake with 401 and the service's JSON error body
  silent  accepts TCP connections and never answers
  split   answers the opening handshake by hand, then sends one text message in three fragments
          with a ping between them, every byte in a write of its own
"""
import asyncio
import base64
import http
import hashlib
import json
import socket
import ssl
import sys
import time

import websockets

MODE = sys.argv[1]
TLS = None
if "--tls" in sys.argv:
    i = sys.argv.index("--tls")
    TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    TLS.load_cert_chain(sys.argv[i + 1], sys.argv[i + 2])

REFUSAL = b'{"error":{"message":"Incorrect API key provided: sk-te****","type":"invalid_request_error","code":"invalid_api_key"}}'


async def echo(ws, path=None):
    try:
        async for message in ws:
            if message == "headers?":
                await ws.send(json.dumps({"path": ws.path, "headers": [[k, v] for k, v in ws.request_headers.raw_items()]}))
            elif isinstance(message, str) and message.startswith("close "):
                _, code, reason = message.split(" ", 2)
                await ws.close(int(code), reason)
            elif message == "stall":
                ws.transport.pause_reading()
                await asyncio.sleep(3600)
            else:
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass


def refuse(path, headers):
    return (http.HTTPStatus.UNAUTHORIZED, [("Content-Type", "application/json"), ("Content-Length", str(len(REFUSAL)))], REFUSAL)


async def serve_ws(process_request=None):
    server = await websockets.serve(echo, "127.0.0.1", 0, ssl=TLS, max_size=None, compression=None,
                                    process_request=process_request, ping_interval=None)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + n.to_bytes(2, "big")
    else:
        head += bytes([127]) + n.to_bytes(8, "big")
    return head + payload


def raw_server(handle):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT", listener.getsockname()[1], flush=True)
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)
        handle(conn)


def split(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = b""
    while b"\r\n\r\n" not in request:
        request += conn.recv(4096)
    key = [l.split(b":", 1)[1].strip() for l in request.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    data = (frame(0x1, "Hello, ".encode(), fin=False) + frame(0x9, b"keep") +
            frame(0x0, "fragmented ".encode(), fin=False) + frame(0x0, "w\u00f6rld".encode()))
    for i in range(len(data)):
        conn.sendall(data[i:i + 1])
        time.sleep(0.001)


if MODE == "echo":
    asyncio.run(serve_ws())
elif MODE == "refuse":
    asyncio.run(serve_ws(refuse))
elif MODE == "silent":
    raw_server(lambda conn: None)
elif MODE == "split":
    raw_server(split)
else:
    sys.exit("unknown mode " + MODE)
