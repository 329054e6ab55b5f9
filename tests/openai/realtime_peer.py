"""A stand-in of the service's realtime translation session on 127.0.0.1 over TLS; prints
"PORT <n>", then one JSON line per connection when it ends: what the client sent and in which order.

usage: realtime_peer.py MODE CERT KEY
  normal  checks the session's course and answers each audio frame with a text delta naming its
          first sample and sample count, and with the frame itself as translated speech
  drop    as normal, but the first connection is cut (no close frame) after its fifth frame
  expire  as normal, but the first session is ended by the service ("expired") after five frames
  refuse  refuses the opening handshake with 401 and the service's JSON error body
  loud    answers only the frames that hold sound (a sample beyond +-1000), with a text delta
"""
import asyncio
import base64
import http
import json
import ssl
import struct
import sys

import websockets

MODE, CERT, KEY = sys.argv[1:4]
TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
TLS.load_cert_chain(CERT, KEY)
REFUSAL = b'{"error":{"message":"Incorrect API key provided: sk-te****","type":"invalid_request_error","code":"invalid_api_key"}}'
connections = 0


async def session(ws, path=None):
    global connections
    connections += 1
    number = connections
    report = {"connection": number, "path": ws.path, "authorization": ws.request_headers.get("Authorization"),
              "organization": ws.request_headers.get("OpenAI-Organization"), "order": [], "update": None,
              "frames": [], "violations": []}
    updated = False
    try:
        await ws.send(json.dumps({"type": "session.created", "session": {"id": "sess_%d" % number}}))
        async for message in ws:
            event = json.loads(message)
            kind = event.get("type")
            if not report["order"] or report["order"][-1] != kind:
                report["order"].append(kind)
            if kind == "session.update":
                report["update"] = event.get("session")
                updated = True
                await ws.send(json.dumps({"type": "session.updated", "session": event.get("session")}))
                await ws.send(json.dumps({"type": "error", "error": {"type": "invalid_request_error",
                                                                     "code": "test_code", "message": "just a test"}}))
                await ws.send(json.dumps({"type": "session.something_new", "x": 1}))
            elif kind == "session.input_audio_buffer.append":
                if not updated:
                    report["violations"].append("audio before session.updated")
                pcm = base64.b64decode(event["audio"], validate=True)
                if len(pcm) % 2 or len(pcm) > 9600 or not pcm:
                    report["violations"].append("frame of %d bytes" % len(pcm))
                first = struct.unpack_from("<h", pcm)[0]
                count = len(pcm) // 2
                report["frames"].append([first, count])
                if MODE == "loud":
                    samples = struct.unpack_from("<%dh" % count, pcm)
                    if max(samples) > 1000 or min(samples) < -1000:
                        await ws.send(json.dumps({"type": "session.output_transcript.delta", "delta": "sound "}))
                    continue
                await ws.send(json.dumps({"type": "session.output_transcript.delta", "delta": "[%d+%d]" % (first, count)}))
                await ws.send(json.dumps({"type": "session.input_transcript.delta", "delta": "<%d>" % first}))
                await ws.send(json.dumps({"type": "session.output_audio.delta", "delta": event["audio"],
                                          "sample_rate": 24000, "channels": 1}))
                if number == 1 and len(report["frames"]) == 5:
                    if MODE == "drop":
                        ws.transport.abort()
                        return
                    if MODE == "expire":
                        await ws.send(json.dumps({"type": "session.closed", "reason": "expired"}))
                        await ws.close()
                        return
            elif kind == "session.close":
                await ws.send(json.dumps({"type": "session.closed", "reason": "client_closed"}))
                await ws.close()
                return
            else:
                report["violations"].append("unexpected event " + str(kind))
    except websockets.ConnectionClosed:
        pass
    finally:
        print(json.dumps(report), flush=True)


def refuse(path, headers):
    return (http.HTTPStatus.UNAUTHORIZED, [("Content-Type", "application/json"), ("Content-Length", str(len(REFUSAL)))],
            REFUSAL)


async def main():
    server = await websockets.serve(session, "127.0.0.1", 0, ssl=TLS, max_size=None, compression=None,
                                    process_request=refuse if MODE == "refuse" else None, ping_interval=None)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


asyncio.run(main())
