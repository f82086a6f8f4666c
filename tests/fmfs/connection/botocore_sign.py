#!/usr/bin/env python3
"""Signs requests with botocore, an independent Signature V4 signer, for the signer tests.

Reads a JSON list of cases on standard input and writes a JSON list of results:
  case:   {"mode": "header" | "presign", "method", "host", "path" (already percent-encoded),
           "query": [[name, raw value], ...], "headers": {name: value}, "body",
           "service", "region", "access_key", "secret_key", "token", "time" (epoch seconds),
           "expires" (presign only)}
  result: {"authorization": ...} for "header", {"signature": ..., "url": ...} for "presign".

S3 requests are signed the way S3 clients do (unsigned payload, no path normalisation);
other services with the plain V4 signer and the body's digest.
"""
import datetime
import json
import sys
from urllib.parse import parse_qs, quote, urlsplit

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class UnsignedPayloadS3Auth(botocore.auth.S3SigV4Auth):
    def _should_sha256_sign_payload(self, request):
        return False


def sign(case):
    fixed = datetime.datetime.fromtimestamp(case["time"], datetime.timezone.utc).replace(tzinfo=None)
    botocore.auth.get_current_datetime = lambda *args, **kwargs: fixed
    query = "&".join(f"{name}={quote(value, safe='-_.~')}" for name, value in case.get("query", []))
    url = f"https://{case['host']}{case['path']}" + (f"?{query}" if query else "")
    request = AWSRequest(method=case["method"], url=url, headers=dict(case.get("headers", {})),
                         data=case.get("body", "").encode())
    credentials = Credentials(case["access_key"], case["secret_key"], case.get("token") or None)
    if case["mode"] == "presign":
        auth = botocore.auth.S3SigV4QueryAuth(credentials, case["service"], case["region"],
                                              expires=int(case["expires"]))
        auth.add_auth(request)
        signature = parse_qs(urlsplit(request.url).query)["X-Amz-Signature"][0]
        return {"signature": signature, "url": request.url}
    if case["service"] == "s3":
        auth = UnsignedPayloadS3Auth(credentials, case["service"], case["region"])
    else:
        auth = botocore.auth.SigV4Auth(credentials, case["service"], case["region"])
    auth.add_auth(request)
    return {"authorization": request.headers["Authorization"]}


def main():
    cases = json.load(sys.stdin)
    json.dump([sign(case) for case in cases], sys.stdout)


if __name__ == "__main__":
    main()
