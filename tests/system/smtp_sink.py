"""A real SMTP server (aiosmtpd) for tests, recording every delivered mail.

    with SmtpSink(refuse={"broken@example.com"}) as smtp:
        ...  # point the node at smtp.addr
        smtp.wait_for(3)
        smtp.messages  # [(mail_from, rcpt, raw bytes)], in delivery order
"""
import threading
import time

from aiosmtpd.controller import Controller

from node_proc import free_port


class _Handler:
    def __init__(self, sink):
        self.sink = sink

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.sink.refuse:
            return "550 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.sink.lock:
            for rcpt in envelope.rcpt_tos:
                self.sink.messages.append((envelope.mail_from, rcpt, envelope.content))
        return "250 Message accepted for delivery"


class SmtpSink:
    def __init__(self, refuse=()):
        self.refuse = set(refuse)
        self.messages = []
        self.lock = threading.Lock()
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        self.controller = Controller(_Handler(self), hostname="127.0.0.1", port=self.port)

    def __enter__(self):
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()

    def wait_for(self, count, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.messages) >= count:
                    return list(self.messages)
            time.sleep(0.05)
        raise AssertionError(f"expected {count} mails, got {self.messages}")
