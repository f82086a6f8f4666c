#!/usr/bin/env python3
"""A small stand-in for the search of a Nextcloud server, which no Debian package serves.

Usage: nextcloud_search_fake.py TREE CERT KEY LOG USER PASSWORD

Serves HTTPS on a free 127.0.0.1 port (printed on the first line of standard output), with
HTTP Basic authentication of USER and PASSWORD:
  SEARCH /remote.php/dav/   a basicsearch over the children of folder TREE (scope
                            "files/USER", depth 1, a "like" on the display name): a 207
                            multistatus with the hits as the server names them
                            ("/remote.php/dav/files/USER/<escaped name>"); a body that is not
                            well-formed XML gets 400.
  PROPFIND (any path)       a 207 whose body is not XML, as a broken proxy might send.
  MOVE (any path)           400 when the Destination is a full URL, 201 when it is a path, as
                            servers that take destinations only in path form answer.
Every request is appended to LOG as one JSON line (method, path, content type, destination,
overwrite, body).
"""
import base64
import fnmatch
import http.server
import json
import os
import ssl
import sys
import urllib.parse
import xml.etree.ElementTree as ET

TREE, CERT, KEY, LOG, USER, PASSWORD = sys.argv[1:7]
DAV = "{DAV:}"


def like(pattern, name):
    # The "like" of a basicsearch: "%" stands for any text; case is ignored as the server does.
    return fnmatch.fnmatchcase(name.lower(), pattern.lower().replace("*", "[*]").replace("?", "[?]").replace("%", "*"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="application/xml; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def take_request(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "content_type": self.headers.get("Content-Type", ""),
                                  "destination": self.headers.get("Destination", ""),
                                  "overwrite": self.headers.get("Overwrite", ""),
                                  "body": body.decode("utf-8", "replace")}) + "\n")
        expected = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        if self.headers.get("Authorization") != expected:
            self.reply(401, b"", "text/plain")
            return None
        return body

    def do_PROPFIND(self):
        if self.take_request() is None:
            return
        self.reply(207, b"<d:multistatus xmlns:d=\"DAV:\"><d:response>cut short")

    def do_MOVE(self):
        if self.take_request() is None:
            return
        full_url = "://" in self.headers.get("Destination", "")
        self.reply(400 if full_url else 201, b"")

    def do_SEARCH(self):
        body = self.take_request()
        if body is None:
            return
        if self.path != "/remote.php/dav/":
            self.reply(404)
            return
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            self.reply(400, b"<error>malformed search</error>")
            return
        scope = root.find(f"{DAV}basicsearch/{DAV}from/{DAV}scope")
        literal = root.find(f"{DAV}basicsearch/{DAV}where/{DAV}like/{DAV}literal")
        if scope is None or literal is None or scope.findtext(f"{DAV}href", "").strip("/") != f"files/{USER}":
            self.reply(400, b"<error>unknown scope</error>")
            return
        pattern = literal.text or ""
        out = ['<?xml version="1.0"?>',
               '<d:multistatus xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns">']
        for n, name in enumerate(sorted(os.listdir(TREE))):
            if not like(pattern, name):
                continue
            full = os.path.join(TREE, name)
            folder = os.path.isdir(full)
            href = f"/remote.php/dav/files/{USER}/" + urllib.parse.quote(name) + ("/" if folder else "")
            size = 0 if folder else os.path.getsize(full)
            props = f"<oc:fileid>{n + 1}</oc:fileid><d:getetag>\"e{n}\"</d:getetag><oc:size>{size}</oc:size>"
            if not folder:
                props += f"<d:getcontentlength>{size}</d:getcontentlength>"
            out.append(f"<d:response><d:href>{href}</d:href><d:propstat><d:prop>{props}</d:prop>"
                       "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>")
        out.append("</d:multistatus>")
        self.reply(207, "\n".join(out).encode())


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
