"""Signs one request with botocore's Signature Version 4 signer, as an independent reference.

Reads a JSON object on standard input: method, url, headers ([name, value] pairs to sign),
body_hex, timestamp ("yyyymmddThhmmssZ"), access, secret, region, service, and raw_query (sign
the query as written instead of sorting it). Writes the Authorization value, the canonical
request, the string to sign and the signature as a JSON object.
"""
import hashlib
import json
import sys
from urllib.parse import urlsplit

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class RawQuerySigV4Auth(SigV4Auth):
    def canonical_query_string(self, request):
        return urlsplit(request.url).query


def main():
    d = json.load(sys.stdin)
    body = bytes.fromhex(d.get("body_hex", ""))
    headers = [(n, v) for n, v in d.get("headers", [])
               if n.lower() != "x-amz-content-sha256"]
    # The payload hash is computed here from the body, never taken from the signed request.
    headers.append(("X-Amz-Content-SHA256", hashlib.sha256(body).hexdigest()))
    request = AWSRequest(method=d["method"], url=d["url"], data=body)
    for name, value in headers:
        request.headers[name] = value
    request.context["timestamp"] = d["timestamp"]
    cls = RawQuerySigV4Auth if d.get("raw_query") else SigV4Auth
    auth = cls(Credentials(d["access"], d["secret"]), d["service"], d["region"])
    canonical = auth.canonical_request(request)
    sts = auth.string_to_sign(request, canonical)
    signature = auth.signature(sts, request)
    auth._inject_signature_to_request(request, signature)
    json.dump({"authorization": request.headers["Authorization"], "canonical_request": canonical,
               "string_to_sign": sts, "signature": signature}, sys.stdout)


if __name__ == "__main__":
    main()
