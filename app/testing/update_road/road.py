#!/usr/bin/env python3
"""Helpers of the update's road test (update_road beside this file).

  road.py serve PORT FOLDER CERT KEY LOG
      The update server over HTTPS on 127.0.0.1:PORT: FOLDER's files by
      their paths (its "updates/latest.json" at "/updates/latest.json"),
      404 for anything else. Each request is written to LOG as
      "GET <path> <status>" once its answer has been sent whole; "ready"
      comes first, once the port is bound.
  road.py trust CERT REG_FILE
      A registry file that adds the certificate to the Windows user's
      trusted root certificates, as Windows keeps them there.
  road.py text TSV...
      The words tesseract read (its TSV output, of one or more readings),
      a line of the screen a line.
  road.py find PHRASE first|leftmost|last TSV...
      The middle "x y" of the first place (the leftmost or the lowest one)
      where the words of PHRASE stand side by side on a line; fails when
      there is none.
"""
import functools
import hashlib
import http.server
import ssl
import struct
import subprocess
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    log_file = None
    # Connections stay open for the client to close: a server that closes
    # one after its answer may leave the client's last bytes in flight,
    # and a reset then loses them.
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.status = None
        super().do_GET()
        self.wfile.flush()
        print(f"GET {self.path} {self.status}", file=self.log_file, flush=True)

    def send_response(self, code, message=None):
        self.status = code
        super().send_response(code, message)

    def list_directory(self, path):
        self.send_error(404)
        return None

    def log_message(self, format, *args):
        pass


def serve(port, folder, cert, key, log):
    Handler.log_file = open(log, "a", encoding="utf-8")
    handler = functools.partial(Handler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", file=Handler.log_file, flush=True)
    server.serve_forever()


def trust(cert, reg_file):
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    thumbprint = hashlib.sha1(der).hexdigest().upper()
    # A stored certificate: its encoded form as property 32, of encoding 1.
    blob = struct.pack("<III", 32, 1, len(der)) + der
    with open(reg_file, "w", encoding="utf-8", newline="\r\n") as out:
        out.write("Windows Registry Editor Version 5.00\n\n")
        out.write("[HKEY_CURRENT_USER\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"
                  f"{thumbprint}]\n")
        out.write('"Blob"=hex:' + ",".join(f"{b:02x}" for b in blob) + "\n")


def lines(tsvs):
    """The read lines, each a list of (text, left, top, width, height)."""
    found = {}
    for n, tsv in enumerate(tsvs):
        with open(tsv, encoding="utf-8") as f:
            next(f)
            for row in f:
                cells = row.rstrip("\n").split("\t")
                if len(cells) < 12 or cells[0] != "5" or not cells[11].strip():
                    continue
                left, top, width, height = map(int, cells[6:10])
                found.setdefault((n, *cells[1:5]), []).append((cells[11], left, top, width, height))
    return sorted(found.values(), key=lambda words: (words[0][2], words[0][1]))


def text(tsvs):
    for words in lines(tsvs):
        print(" ".join(w[0] for w in words))


def find(phrase, which, tsvs):
    wanted = phrase.split()
    places = []
    for words in lines(tsvs):
        texts = [w[0] for w in words]
        for i in range(len(texts) - len(wanted) + 1):
            if texts[i:i + len(wanted)] == wanted:
                first, last = words[i], words[i + len(wanted) - 1]
                x = (first[1] + last[1] + last[3]) // 2
                y = (min(w[2] for w in words[i:i + len(wanted)]) + max(w[2] + w[4] for w in words[i:i + len(wanted)])) // 2
                places.append((x, y))
    if not places:
        sys.exit(1)
    if which == "leftmost":
        places.sort()
    elif which == "last":
        places.sort(key=lambda p: p[1], reverse=True)
    print(*places[0])


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "serve":
        serve(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "trust":
        trust(*sys.argv[2:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "text":
        text(sys.argv[2:])
    elif len(sys.argv) >= 5 and sys.argv[1] == "find" and sys.argv[3] in ("first", "leftmost", "last"):
        find(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)
