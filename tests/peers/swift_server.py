#!/usr/bin/python3
"""A single-node Swift cluster on loopback for the tests.

usage: swift_server.py PROXY_PORT STATE_DIR [s3]

Builds one-replica rings, starts memcached and the account, container, object and proxy
servers (tempauth, user "test:tester" with key "testing", accounts created on first use, and
"test:tester3" with key "testing3", who may use only what containers' access lists grant it),
writes memcached's port to STATE_DIR/memcache.port, writes STATE_DIR/ready once the proxy
hands out a token and lists the account, and stays in the foreground until a server ends or
it is told to stop. With "s3" the proxy also answers S3 requests (access key "test:tester",
secret "testing", region us-east-1, path-style addresses); it joins a multipart upload by
writing a manifest of the parts, so the join costs next to nothing whatever the object's
size. Everything it writes stays in STATE_DIR; each server logs to standard error, which the
caller collects.

Debian's python3-swift is used as a library; it is run by the system interpreter because the
Swift modules are installed for it alone.
"""
import http.client
import os
import pwd
import signal
import socket
import subprocess
import sys
import time

USER, KEY = "test:tester", "testing"
# A user of the same account without rights of its own: it reaches a container only through the
# container's access lists (`swift post -r test:tester3 CONTAINER` lets it read one).
READER_KEY = "testing3"


def free_ports(n):
    # All held open together: the system may otherwise hand out one port twice, and the
    # servers bind with SO_REUSEPORT, so two of them would share it without an error.
    sockets = [socket.socket() for _ in range(n)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def build_rings(etc, ports):
    from swift.common.ring import RingBuilder

    for kind, port in ports.items():
        builder = RingBuilder(6, 1, 1)  # 64 partitions, one replica
        builder.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": port,
                         "device": "d0", "weight": 100.0})
        builder.rebalance()
        builder.get_ring().save(os.path.join(etc, f"{kind}.ring.gz"))


def server_conf(etc, devices, port, kind):
    return f"""[DEFAULT]
devices = {devices}
mount_check = false
disable_fallocate = true
bind_ip = 127.0.0.1
bind_port = {port}
workers = 0
swift_dir = {etc}
log_name = {kind}-server
log_level = WARNING

[pipeline:main]
pipeline = {kind}-server

[app:{kind}-server]
use = egg:swift#{kind}
"""


# The S3 layer and what its multipart uploads and copies stand on; it goes before tempauth,
# which checks the S3 signatures it hands on.
S3_PIPELINE = "catch_errors gatekeeper proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging"
S3_FILTERS = """
[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:proxy-logging]
use = egg:swift#proxy_logging

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:s3api]
use = egg:swift#s3api
location = us-east-1

[filter:copy]
use = egg:swift#copy

[filter:slo]
use = egg:swift#slo

[filter:dlo]
use = egg:swift#dlo
"""


def proxy_conf(etc, port, memcache_port, s3):
    pipeline = S3_PIPELINE if s3 else "catch_errors cache tempauth"
    return f"""[DEFAULT]
bind_ip = 127.0.0.1
bind_port = {port}
workers = 0
swift_dir = {etc}
log_name = proxy-server
log_level = WARNING

[pipeline:main]
pipeline = {pipeline} proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:{memcache_port}

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = {KEY} .admin
user_test_tester3 = {READER_KEY}
""" + (S3_FILTERS if s3 else "")


# Each server: the Swift directory is set before the modules read swift.conf.
RUN = """import sys
from swift.common import utils
from swift.common.wsgi import run_wsgi
utils.set_swift_dir(sys.argv[1])
sys.exit(run_wsgi(sys.argv[2], sys.argv[3], verbose=True))
"""


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def ready(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        c.request("GET", "/auth/v1.0", headers={"X-Auth-User": USER, "X-Auth-Key": KEY})
        r = c.getresponse()
        r.read()
        token, url = r.getheader("X-Auth-Token"), r.getheader("X-Storage-Url")
        if r.status // 100 != 2 or not token or not url:
            return False
        c.request("GET", url[url.index("/v1/"):] + "?format=json", headers={"X-Auth-Token": token})
        r = c.getresponse()
        r.read()
        return r.status // 100 == 2
    except OSError:
        return False


def main():
    port, state = int(sys.argv[1]), os.path.abspath(sys.argv[2])
    s3 = sys.argv[3:] == ["s3"]
    etc, devices = os.path.join(state, "etc"), os.path.join(state, "srv")
    os.makedirs(etc, exist_ok=True)
    os.makedirs(os.path.join(devices, "d0"), exist_ok=True)
    write(os.path.join(etc, "swift.conf"), """[swift-hash]
swift_hash_path_suffix = fm-test
swift_hash_path_prefix = fm-test

[storage-policy:0]
name = gold
default = yes
""")
    taken = {port}
    while True:
        chosen = free_ports(4)
        if not taken & set(chosen):
            break
    ports = dict(zip(("account", "container", "object"), chosen))
    memcache_port = chosen[3]
    build_rings(etc, ports)
    # Tests flush memcached, where tempauth keeps its tokens, to make every token stale.
    write(os.path.join(state, "memcache.port"), str(memcache_port))

    children = []

    def stop(*_, failed=False):
        for child in children:
            if child.poll() is None:
                child.terminate()
        for child in children:
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
        sys.exit(1 if failed else 0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    # memcached refuses to run as root unless it is told whom to run as.
    user = pwd.getpwuid(os.getuid()).pw_name
    children.append(subprocess.Popen(["memcached", "-l", "127.0.0.1", "-p", str(memcache_port), "-U", "0",
                                      "-m", "16", "-u", user]))
    for kind, p in ports.items():
        conf = os.path.join(etc, f"{kind}-server.conf")
        write(conf, server_conf(etc, devices, p, kind))
        children.append(subprocess.Popen([sys.executable, "-c", RUN, etc, conf, f"{kind}-server"]))
    # The proxy stops asking a server that refused it too often, so it starts once all listen.
    for p in list(ports.values()) + [memcache_port]:
        while not listening(p):
            if any(child.poll() is not None for child in children):
                break
            time.sleep(0.05)
    conf = os.path.join(etc, "proxy-server.conf")
    write(conf, proxy_conf(etc, port, memcache_port, s3))
    children.append(subprocess.Popen([sys.executable, "-c", RUN, etc, conf, "proxy-server"]))

    ready_file = os.path.join(state, "ready")
    while True:
        for child in children:
            if child.poll() is not None:
                print(f"swift_server: {child.args[-1]} ended with {child.returncode}", file=sys.stderr)
                stop(failed=True)
        if not os.path.exists(ready_file) and ready(port):
            write(ready_file, "")
        time.sleep(0.1)


if __name__ == "__main__":
    main()
