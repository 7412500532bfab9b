"""The module at work as the test platform uses it.

A small table view of test cases: its add and edit dialogs, saving rows, calling
view methods by name (directly and as a coroutine on a background loop), and a
failure in a view method reported by mail. The mail always goes to an SMTP
server embedded here (STARTTLS with a throwaway certificate authority, and a
login), whatever DRELLIN_* settings the environment holds, so the demo never
mails a real server; it prints the mail as received, or why it was not.
"""

import asyncio
import email
import email.policy
import os
import socket
import sys
import tempfile
import threading
import traceback
import unicodedata
import warnings

warnings.filterwarnings("ignore", message=".*login_data is deprecated")

USER = "admin@drellin.test"
PASSWORD = "demodemodemodemo"


# --- an embedded mail server ------------------------------------------------------------------


class Inbox:
    def __init__(self):
        self.messages = []
        self.arrived = threading.Event()

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(envelope)
        self.arrived.set()
        return "250 OK"


def start_mail_server(workdir):
    import logging
    import ssl

    import trustme
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    # aiosmtpd logs a deprecation of its own for every login; it is not the demo's.
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    ca = trustme.CA()
    ca_file = os.path.join(workdir, "demo-ca.pem")
    ca.cert_pem.write_to_path(ca_file)
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("localhost").configure_cert(tls)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
        return AuthResult(success=ok, handled=False)

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    inbox = Inbox()
    controller = Controller(
        inbox, hostname="127.0.0.1", port=port, tls_context=tls, require_starttls=True,
        auth_required=True, auth_require_tls=True, authenticator=authenticate,
    )
    controller.start()
    # Read by the module when it is imported, after this.
    os.environ.update(
        DRELLIN_SMTP_HOST=f"localhost:{port}",
        DRELLIN_MAIL_ACCOUNT=USER,
        DRELLIN_AUTH_CODE=PASSWORD,
        DRELLIN_SMTP_TIMEOUT="30",
        DRELLIN_SMTP_MAX_CONNECTIONS="",
        SSL_CERT_FILE=ca_file,  # the client trusts the throwaway authority
    )
    return controller, inbox


class Drops:
    """The module's record of a dropped report, if one comes."""

    def __init__(self):
        import logging

        self.reasons = []
        handler = logging.Handler()
        handler.emit = lambda record: self.reasons.append(record.getMessage())
        logging.getLogger("drellintools.drellins.drellin").addHandler(handler)


# --- the host application ---------------------------------------------------------------------


class Field:
    def __init__(self, key, label, select=None, subordinate=None):
        self.key, self.label = key, label
        self.select, self.subordinate, self.value = select, subordinate, None


PRODUCTS = {1: "支付系统", 2: "用户中心"}
MODULES = {1: ["下单", "退款"], 2: ["登录", "注册"]}


def product_choices():
    return [{"id": k, "name": v} for k, v in PRODUCTS.items()]


class Methods:
    def get_product_module_label(self, product_id):
        return MODULES.get(product_id, [])


class TestCaseView:
    """A table view of test cases, as the platform's back end defines them."""

    def __init__(self):
        self.form_data = [
            Field("title", "标题"),
            Field("product", "产品", select=product_choices, subordinate="module"),
            Field("module", "模块", select=[]),
            Field("level", "级别", select=lambda: ["P0", "P1", "P2"], subordinate="owner"),
            Field("owner", "负责人", select=[]),
            Field("steps", "步骤"),
        ]
        self.rows = {}

    def subordinate_callback(self, field):
        return ["张三", "李四"] if field.value == "P0" else ["王五"]

    def save_callback(self, data, is_new):
        row_id = data.get("id") or len(self.rows) + 1
        self.rows[row_id] = dict(data, id=row_id)
        print(f"  saved row {row_id} ({'new' if is_new else 'edited'}): {self.rows[row_id]}")

    def count(self, status=None):
        return sum(1 for r in self.rows.values() if status in (None, r.get("status")))

    async def summary(self, title=""):
        await asyncio.sleep(0.01)
        return f"{title}{len(self.rows)} 条用例"

    def export(self):
        raise PermissionError("导出需要管理员权限")


def padded(text, width):
    """`text` padded to `width` terminal columns (CJK characters take two)."""
    used = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)
    return text + " " * max(1, width - used)


def show_dialog(title, fields):
    print(f"\n{title}")
    print(f"  {padded('field', 10)}{padded('value', 36)}choices")
    for f in fields:
        value = "" if f.value is None else str(f.value)
        print(f"  {padded(f.key, 10)}{padded(value, 36)}{f.select}")


def main():
    with tempfile.TemporaryDirectory(prefix="drellin-demo-") as workdir:
        return run(workdir)


def run(workdir):
    controller, inbox = start_mail_server(workdir)
    drops = Drops()

    from drellintools.drellins.drellin import Drellin, test

    try:
        print("self-check:", test())
        Drellin.v(1, True)
        view = TestCaseView()

        show_dialog("Add dialog", Drellin.add_from_data(view))
        row = {
            "id": 7, "title": "退款超时", "product": {"id": 1, "name": "支付系统"},
            "module": "退款", "level": "P0", "owner": "张三", "steps": ["提交退款", "等待 30 分钟"],
        }
        show_dialog(f"Edit dialog for row {row['id']}", Drellin.edit_form_data(view, row, view.form_data, Methods()))

        print("\nSaving")
        Drellin.post_save_data(view, {"title": "新用例", "status": "open"})
        Drellin.put_save_data(view, row, {"title": "退款超时（已修改）", "status": "open"})

        print("\nCalling view methods by name")
        print("  s_e(view, 'count')          ->", Drellin.s_e(view, "count"))
        print("  s_e(view, 'count', {...})   ->", Drellin.s_e(view, "count", {"status": "open"}))
        loop = Drellin.t()
        future = asyncio.run_coroutine_threadsafe(Drellin.a_e(view, "summary", "共 "), loop)
        print("  a_e(view, 'summary', '共 ') ->", future.result(timeout=10), "(on the loop from t)")
        loop_thread = next(t for t in threading.enumerate() if getattr(t, "_loop", None) is loop)
        loop.call_soon_threadsafe(loop.stop)
        loop_thread.join(10)
        loop.close()

        print("\nA failing view method, reported by mail")
        try:
            view.export()
        except PermissionError as exc:
            Drellin.s(view.export, exc, traceback.format_exc(), "张三", "csv", limit=100)
        for t in threading.enumerate():
            if t.name.endswith("(ss)"):
                t.join(60)
        if drops.reasons or not inbox.messages:
            why = drops.reasons[0] if drops.reasons else "no report arrived and none was dropped"
            print(f"  not delivered: {why}", file=sys.stderr)
            return 1
        envelope = inbox.messages[0]
        mail = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        print(f"  delivered to the embedded server, envelope {envelope.mail_from} -> {envelope.rcpt_tos}")
        for header in ("From", "To", "Subject", "Date", "Message-ID"):
            print(f"  {header}: {mail[header]}")
        print("  ---- body ----")
        print(mail.get_payload()[0].get_content())
        return 0
    finally:
        controller.stop()


if __name__ == "__main__":
    sys.exit(main())
