#!/usr/bin/env python3
"""S3 settings test peer: moto_server, with one mend in how it picks a service for a request.

moto_server.py [moto_server's own arguments]

moto_server reads the service from the credential scope of a signed request's Authorization
header by splitting the header's second word on "/". A signature version 2 header
("AWS <key>:<base64 signature>") has no credential scope, but its base64 signature holds "/" at
random: with exactly four of them the split yields a service name made of signature characters,
no backend matches it and the request ends in a crash page (500). Such a header is S3's, which
is what moto itself falls back to when it finds no credential scope.
"""
import sys

from moto.moto_server import werkzeug_app
from moto.server import main

_infer = werkzeug_app.DomainDispatcherApplication.infer_service_region_host


def infer_service_region_host(self, environ, path):
    if environ.get("HTTP_AUTHORIZATION", "").startswith("AWS "):
        return None  # moto's default service and region: S3 in us-east-1
    return _infer(self, environ, path)


werkzeug_app.DomainDispatcherApplication.infer_service_region_host = infer_service_region_host

if __name__ == "__main__":
    sys.exit(main())
