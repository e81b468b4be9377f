#!/usr/bin/python3
"""A loopback HTTPS stand-in for the book database's volume search, for the window's Autofill test.

    books_api_server.py CERT KEY PORT_FILE

Serves one volume for every "q=isbn:..." query, writes its port to PORT_FILE and runs until killed.
"""
import http.server
import json
import ssl
import sys

VOLUME = {"items": [{"volumeInfo": {"title": "Der Process", "authors": ["Franz Kafka"],
                                    "publisher": "Die Schmiede", "publishedDate": "1925-04-26"}}]}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        found = self.path.startswith("/books/v1/volumes?q=isbn:")
        body = json.dumps(VOLUME if found else {}).encode()
        self.send_response(200 if found else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


cert, key, port_file = sys.argv[1:4]
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
