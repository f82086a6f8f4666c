#!/usr/bin/python3
"""FTP test peer (pyftpdlib from Debian) that requires TLS on the control connection only and
logs its one user in to a folder below the served root.

ftpes_server.py PORT ROOT LOGIN_FOLDER USER PASSWORD CERT KEY
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    port, root, login_folder, user, password, cert, key = sys.argv[1:8]
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")

    class Handler(TLS_FTPHandler):
        def on_login(self, username):
            self.fs.cwd = login_folder

    Handler.authorizer = authorizer
    Handler.certfile = cert
    Handler.keyfile = key
    Handler.tls_control_required = True
    Handler.tls_data_required = False
    Handler.banner = "ferrymount test peer (explicit TLS)"
    Handler.passive_ports = None
    server = FTPServer(("127.0.0.1", int(port)), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
