"""A scripted SMTP peer on loopback for the client's error paths.

    smtp_script_server.py SCRIPT LOG

Prints "PORT <n>", takes one connection and follows SCRIPT, one step a line:
    send TEXT    sends TEXT, with \\r, \\n and other escapes decoded
    recv         reads one CR LF ended line
    data         reads lines up to the end-of-data line "."
    pause MS     waits MS milliseconds (to split a reply across reads)
    close        closes the connection at once
When the script ends without "close", it reads until the client closes.
Every line received goes to LOG as it arrives.
"""

import codecs
import socket
import sys
import time


def main():
    script, log_path = sys.argv[1], sys.argv[2]
    steps = [line.rstrip("\n") for line in open(script, encoding="utf-8") if line.strip()]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(120)  # only a bound on a client that never comes
    print("PORT %d" % listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    listener.close()
    pending = b""
    with open(log_path, "wb", buffering=0) as log:

        def read_line():
            nonlocal pending
            while b"\r\n" not in pending:
                chunk = connection.recv(65536)
                if not chunk:
                    return None
                pending += chunk
            line, _, pending = pending.partition(b"\r\n")
            log.write(line + b"\n")
            return line

        for step in steps:
            verb, _, argument = step.partition(" ")
            if verb == "send":
                connection.sendall(codecs.decode(argument, "unicode_escape").encode("latin-1"))
            elif verb == "recv":
                if read_line() is None:
                    return
            elif verb == "data":
                while True:
                    line = read_line()
                    if line is None:
                        return
                    if line == b".":
                        break
            elif verb == "pause":
                time.sleep(int(argument) / 1000.0)
            elif verb == "close":
                connection.close()
                return
            else:
                sys.exit("unknown step: " + step)
        try:
            while read_line() is not None:
                pass
        except ConnectionError:
            pass
        connection.close()


if __name__ == "__main__":
    main()
