"""Independent peer of the JWT interoperability test.

Reads a JSON request from the file named first: "verify" lists tokens with their algorithm and
key (public key or secret), "sign" lists payloads to sign with an algorithm and a private key or
secret. Writes to the file named second: "verify", "ok" or the error for each token, and "sign",
the tokens made.
"""
import json
import sys

import jwt

with open(sys.argv[1], encoding="utf-8") as f:
    request = json.load(f)

verified = []
for case in request.get("verify", []):
    try:
        claims = jwt.decode(case["token"], case["key"], algorithms=[case["alg"]],
                            options={"verify_exp": False, "verify_iat": False, "verify_nbf": False,
                                     "verify_aud": False})
        header = jwt.get_unverified_header(case["token"])
        if header.get("alg") != case["alg"] or header.get("typ") != "JWT":
            raise ValueError("unexpected header %r" % header)
        if claims != case["claims"]:
            raise ValueError("unexpected claims %r" % claims)
        verified.append("ok")
    except Exception as e:  # reported back to the test
        verified.append("%s: %s" % (type(e).__name__, e))

signed = [jwt.encode(case["claims"], case["key"], algorithm=case["alg"], headers={"kid": "peer"})
          for case in request.get("sign", [])]

with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump({"verify": verified, "sign": signed}, f)
