"""A real S3 server behind TLS: OpenStack Swift's s3api, which checks every signature.

Usage: object_store.py DIR CERTIFICATE KEY. Prints its port, and then answers one line for each line it reads:
  fail METHOD QUERY STATUS TIMES BODY   answer the next TIMES matching requests with STATUS and BODY
  get KEY PATH                          save an object, read back with botocore
  requests                              the requests since the last time, as "METHOD first-query-name"
  unfinished                            the number of multipart uploads neither completed nor aborted
"""
import eventlet

eventlet.monkey_patch()

import array
import logging
import os
import sys

import botocore.session
from botocore.config import Config
from eventlet import tpool, wsgi
from swift.account.server import AccountController
from swift.common import ring, utils
from swift.common.wsgi import loadapp
from swift.container.server import ContainerController
from swift.obj.server import ObjectController

ROOT, CERTIFICATE, KEY = sys.argv[1:]
PROXY_CONFIGURATION = f"""
[DEFAULT]
swift_dir = {ROOT}
node_timeout = 60
conn_timeout = 60
[pipeline:main]
pipeline = catch_errors proxy-logging cache s3api tempauth slo proxy-logging proxy-server
[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
[filter:s3api]
use = egg:swift#s3api
storage_domain = localhost
location = test-1
min_segment_size = 1024
[filter:tempauth]
use = egg:swift#tempauth
user_test_uploader = storage-secret .admin
[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:1
""" + "".join(f"[filter:{name}]\nuse = egg:swift#{name.replace('-', '_')}\n" for name in ("catch_errors", "proxy-logging", "slo"))

faults, requests = [], []


def serve(app, tls=False):
    listener = eventlet.listen(("127.0.0.1", 0))
    if tls:
        listener = eventlet.wrap_ssl(listener, certfile=CERTIFICATE, keyfile=KEY, server_side=True)
    # Header names go out as Swift spells them, which for "etag" is in lower case.
    eventlet.spawn(wsgi.server, listener, app, log_output=False, log=logging.getLogger(), capitalize_response_headers=False)
    return listener.getsockname()[1]


def start_swift():
    logging.disable()
    utils.HASH_PATH_SUFFIX = b"test"
    os.makedirs(f"{ROOT}/devices/disk")
    for kind, controller in (("account", AccountController), ("container", ContainerController), ("object", ObjectController)):
        port = serve(controller({"devices": f"{ROOT}/devices", "mount_check": "false", "swift_dir": ROOT, "fallocate_reserve": "0"}))
        device = {"id": 0, "region": 0, "zone": 0, "ip": "127.0.0.1", "port": port, "device": "disk", "weight": 1}
        ring.RingData([array.array("H", [0, 0])], [device], 31).save(f"{ROOT}/{kind}.ring.gz")
    with open(f"{ROOT}/proxy.conf", "w") as file:
        file.write(PROXY_CONFIGURATION)
    return loadapp(f"{ROOT}/proxy.conf")


def with_faults(app):
    def front(environ, start_response):
        request = [environ["REQUEST_METHOD"], environ["QUERY_STRING"].split("=")[0]]
        requests.append(" ".join(request))
        for fault in faults:
            if fault[:2] == request:
                faults.remove(fault)
                environ["wsgi.input"].read()
                start_response(f"{fault[2]} Staged", [])
                return [fault[3].encode()]
        return app(environ, lambda status, headers, *rest: start_response(status, [(k.lower(), v) for k, v in headers], *rest))

    return front


def main():
    swift = start_swift()
    client = botocore.session.get_session().create_client(
        "s3", "test-1", endpoint_url=f"http://127.0.0.1:{serve(swift)}", aws_access_key_id="test:uploader",
        aws_secret_access_key="storage-secret", config=Config(s3={"addressing_style": "path"}))
    client.create_bucket(Bucket="logs")
    print(serve(with_faults(swift), tls=True), flush=True)

    while line := tpool.execute(sys.stdin.readline):
        command, *arguments = line.rstrip("\n").split(" ", 5)
        answer = "ok"
        if command == "fail":
            method, query, status, times, body = arguments
            faults.extend([[method, query, status, body]] * int(times))
        elif command == "get":
            with open(arguments[1], "wb") as file:
                file.write(client.get_object(Bucket="logs", Key=arguments[0])["Body"].read())
        elif command == "requests":
            answer = ",".join(requests)
            requests.clear()
        elif command == "unfinished":
            answer = len(client.list_multipart_uploads(Bucket="logs").get("Uploads", []))
        print(answer, flush=True)


main()
