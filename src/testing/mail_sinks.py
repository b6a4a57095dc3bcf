"""Mail and FTP sinks for the tests, on loopback ports.

  mail_sinks.py smtp CERT KEY USER PASSWORD [OUTBOX]
                                             an SMTP server that offers STARTTLS and AUTH
                                             (only over TLS), accepts the one account and
                                             answers HELP with 502 (not implemented);
                                             with OUTBOX it refuses recipients that start with
                                             "refused" (550), puts off those that start with
                                             "busy" the first time each is named (450),
                                             refuses at DATA a message to a recipient that
                                             starts with "rejected" (554) and puts off at DATA
                                             one to "deferred" (451), each time, and stores
                                             each message it takes there
  mail_sinks.py ftp ROOT USER PASSWORD        an FTP server with the one account, both modes

The first line written is "PORT <n>". Each login attempt then writes one line:
"AUTH ok|refused tls=0|1" (SMTP) or "LOGIN ok|refused" (FTP); a stored message writes
"MAIL <file>", the file holding "FROM <sender>", one "TO <recipient>" line each, an empty
line and the message as received; a message refused or put off at DATA writes
"DATA <code> <size>" with the size of the message it was offered. The server ends when its
standard input closes.
"""
import asyncio
import os
import ssl
import sys
import threading


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def end_with_stdin():
    def watch():
        sys.stdin.read()
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


def run_smtp(cert, key, user, password, outbox=None):
    from aiosmtpd.smtp import SMTP, AuthResult

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        good = (auth_data.login == user.encode() and auth_data.password == password.encode())
        say("AUTH %s tls=%d" % ("ok" if good else "refused", 1 if session.ssl is not None else 0))
        return AuthResult(success=good, handled=False)

    stored = [0]
    put_off = set()

    class Sink:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if outbox and address.startswith("refused"):
                return "550 5.1.1 mailbox unavailable"
            if outbox and address.startswith("busy") and address not in put_off:
                put_off.add(address)
                return "450 4.2.1 try again later"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            for prefix, answer in (("rejected", "554 5.6.0 message refused"),
                                   ("deferred", "451 4.3.0 try again later")):
                if outbox and any(r.startswith(prefix) for r in envelope.rcpt_tos):
                    say("DATA %s %d" % (answer[:3], len(envelope.original_content)))
                    return answer
            if outbox:
                stored[0] += 1
                name = os.path.join(outbox, "mail-%d.txt" % stored[0])
                with open(name, "wb") as out:
                    out.write(("FROM %s\n" % envelope.mail_from).encode())
                    for recipient in envelope.rcpt_tos:
                        out.write(("TO %s\n" % recipient).encode())
                    out.write(b"\n" + envelope.original_content)
                say("MAIL " + name)
            return "250 OK"

    class Server(SMTP):
        async def smtp_HELP(self, arg):
            await self.push("502 5.5.1 HELP is not implemented")

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(
        lambda: Server(Sink(), hostname="sink.test", tls_context=context, require_starttls=False,
                     auth_require_tls=True, authenticator=authenticator),
        "127.0.0.1", 0))
    say("PORT %d" % server.sockets[0].getsockname()[1])
    end_with_stdin()
    loop.run_forever()


def run_ftp(root, user, password):
    from pyftpdlib.authorizers import DummyAuthorizer, AuthenticationFailed
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    class Authorizer(DummyAuthorizer):
        def validate_authentication(self, username, pw, handler):
            try:
                super().validate_authentication(username, pw, handler)
            except AuthenticationFailed:
                say("LOGIN refused")
                raise
            say("LOGIN ok")

    authorizer = Authorizer()
    authorizer.add_user(user, password, root, perm="elr")
    handler = type("Handler", (FTPHandler,), {"authorizer": authorizer})
    server = FTPServer(("127.0.0.1", 0), handler)
    say("PORT %d" % server.socket.getsockname()[1])
    end_with_stdin()
    server.serve_forever()


if __name__ == "__main__":
    import logging
    logging.disable(logging.CRITICAL)
    if sys.argv[1] == "smtp":
        run_smtp(*sys.argv[2:7])
    else:
        run_ftp(*sys.argv[2:5])
