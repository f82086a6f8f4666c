#!/usr/bin/env python3
"""S3 settings test peer: moto_server, with two mends: how it picks a service for a request, and
the time at which a multipart upload was begun.

moto_server.py [moto_server's own arguments]

moto_server reads the service from the credential scope of a signed request's Authorization
header by splitting the header's second word on "/". A signature version 2 header
("AWS <key>:<base64 signature>") has no credential scope, but its base64 signature holds "/" at
random: with exactly four of them the split yields a service name made of signature characters,
no backend matches it and the request ends in a crash page (500). Such a header is S3's, which
is what moto itself falls back to when it finds no credential scope.

moto_server lists every unfinished multipart upload as begun at one fixed time in 2010: each is
listed with the time at which it was begun instead, as S3 does.
"""
import datetime
import sys

from moto.s3 import models as s3_models
from moto.s3 import responses as s3_responses

from moto.moto_server import werkzeug_app
from moto.server import main

_infer = werkzeug_app.DomainDispatcherApplication.infer_service_region_host


def infer_service_region_host(self, environ, path):
    if environ.get("HTTP_AUTHORIZATION", "").startswith("AWS "):
        return None  # moto's default service and region: S3 in us-east-1
    return _infer(self, environ, path)


werkzeug_app.DomainDispatcherApplication.infer_service_region_host = infer_service_region_host

_multipart_init = s3_models.FakeMultipart.__init__
_list_multipart_uploads = s3_responses.S3Response.list_multipart_uploads


def multipart_init(self, *args, **kwargs):
    _multipart_init(self, *args, **kwargs)
    now = datetime.datetime.now(datetime.timezone.utc)
    self.initiated = now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


def list_multipart_uploads(self):
    begun = {u.id: getattr(u, "initiated", None)
             for u in self.backend.list_multipart_uploads(self.bucket_name).values()}
    serialized = self.serialized

    def with_times(action_result):
        result = action_result.result
        if isinstance(result, dict):
            for upload in result.get("Uploads", []):
                if begun.get(upload.get("UploadId")):
                    upload["Initiated"] = begun[upload["UploadId"]]
        return serialized(action_result)

    self.serialized = with_times
    try:
        return _list_multipart_uploads(self)
    finally:
        del self.serialized


s3_models.FakeMultipart.__init__ = multipart_init
s3_responses.S3Response.list_multipart_uploads = list_multipart_uploads

if __name__ == "__main__":
    sys.exit(main())
