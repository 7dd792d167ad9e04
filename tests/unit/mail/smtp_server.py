#!/usr/bin/python3
"""SMTP server for the mail delivery tests, on a free loopback port.

Prints "PORT <n>" once listening, then one JSON line per event:
{"event": "auth", ...} when an AUTH command arrives (before it is checked) and
{"event": "mail", ...} with the envelope, the session state and the raw data of
every accepted mail.
"""
import argparse
import asyncio
import json
import logging
import os
import ssl
import subprocess
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def emit(record):
    print(json.dumps(record), flush=True)


class Handler:
    async def handle_DATA(self, server, session, envelope):
        emit({
            "event": "mail",
            "helo": session.host_name,
            "tls": session.ssl is not None,
            "authenticated": bool(session.authenticated),
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.original_content.decode("utf-8", "replace"),
        })
        return "250 OK"


class Server(SMTP):
    refuse_ehlo = False

    async def smtp_EHLO(self, hostname):
        if self.refuse_ehlo:
            await self.push("502 5.5.2 EHLO not implemented")
            return
        await super().smtp_EHLO(hostname)

    async def smtp_AUTH(self, arg):
        emit({"event": "auth", "tls": self._tls_protocol is not None})
        await super().smtp_AUTH(arg)


def make_cert(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


async def main():
    # Refused handshakes and deprecation notes are expected here; keep the
    # test output for the tests.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    warnings.simplefilter("ignore")
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls-dir", help="generate a certificate here and offer STARTTLS")
    parser.add_argument("--auth", help="user:pass accepted by AUTH")
    parser.add_argument("--refuse-ehlo", action="store_true")
    args = parser.parse_args()

    tls = make_cert(args.tls_dir) if args.tls_dir else None
    authenticator = None
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, data):
            ok = (isinstance(data, LoginPassword) and data.login.decode() == user
                  and data.password.decode() == password)
            return AuthResult(success=ok, handled=False)

    Server.refuse_ehlo = args.refuse_ehlo

    def factory():
        return Server(Handler(), hostname="test.invalid", tls_context=tls,
                      authenticator=authenticator,
                      # Without an authenticator AUTH is not offered at all.
                      auth_require_tls=tls is not None or authenticator is None,
                      auth_required=authenticator is not None)

    server = await asyncio.get_running_loop().create_server(factory, args.host, 0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
