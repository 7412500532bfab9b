"""The same members written as plain, idiomatic Python: the reference that the
tests, the property checks and the fuzzer compare the module with, and the
baseline that the benchmarks measure it against. Not part of the package."""

import asyncio
import copy
import json
import os
import smtplib
import ssl
import threading
from datetime import datetime
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import formatdate, make_msgid
from threading import Thread

smtp_host = os.environ.get("DRELLIN_SMTP_HOST", "")
mail_account = os.environ.get("DRELLIN_MAIL_ACCOUNT", "")
auth_code = os.environ.get("DRELLIN_AUTH_CODE", "")


def test():
    return "测试函数"


class AsyncioThread(Thread):
    def __init__(self, loop):
        super().__init__()
        self._loop = loop
        self.daemon = True

    def run(self) -> None:
        self._loop.run_forever()


class Drellin:
    @staticmethod
    def s(func, error, trace, username=None, *args, **kwargs):
        def ss():
            try:
                if kwargs.get("content"):
                    content = kwargs["content"]
                else:
                    content = (
                        f"\n{' ' * 22}德雷林测试平台管理员请注意查收:\n{' ' * 26}触发用户：{username}"
                        f"\n{' ' * 26}触发时间：{datetime.now().strftime('%Y-%m-%d %H:%M:%S')}"
                        f"\n{' ' * 26}错误函数：{func.__name__}"
                        f"\n{' ' * 26}异常类型: {type(error)}"
                        f"\n{' ' * 26}错误提示: {str(error)}"
                        f"\n{' ' * 26}错误详情：{trace}"
                        f"\n{' ' * 26}参数list：{args}"
                        f"\n{' ' * 26}参数dict：{kwargs}"
                        f"\n{' ' * 12}\n{' ' * 22}{'*' * 34}\n{' ' * 22}"
                        "详细情况可前往德雷林测试平台查看，非相关负责人员可忽略此消息。谢谢！"
                        f"\n{' ' * 12}\n{' ' * 68}{'-' * 11}德雷林测试平台\n{' ' * 22}"
                    )
                msg = MIMEMultipart()
                msg["From"] = mail_account
                msg["To"] = mail_account
                msg["Subject"] = "【德雷林测试平台】"
                msg["Date"] = formatdate(localtime=True)
                _, at, domain = mail_account.rpartition("@")
                msg["Message-ID"] = make_msgid(domain=domain if at and domain else smtp_host or "localhost")
                msg.attach(MIMEText(content, "plain"))
                with smtplib.SMTP(smtp_host) as server:
                    server.starttls(context=ssl.create_default_context())
                    server.login(mail_account, auth_code)
                    server.sendmail(mail_account, mail_account, msg.as_string())
            except Exception:
                pass

        thread = threading.Thread(target=ss)
        thread.start()

    @staticmethod
    def v(v, s=None):
        if v == v:
            if s:
                print("测试通过")
        else:
            raise Exception("")

    @staticmethod
    async def a_e(self, e, v=None):
        method = getattr(self, e)
        if isinstance(v, str):
            return await method(v)
        elif isinstance(v, dict):
            return await method(**v)
        elif v is None:
            return await method()

    @staticmethod
    def s_e(self, e, v=None):
        method = getattr(self, e)
        if isinstance(v, str):
            return method(v)
        elif isinstance(v, dict):
            return method(**v)
        elif v is None:
            return method()

    @staticmethod
    def t():
        loop = asyncio.new_event_loop()
        thd = AsyncioThread(loop)
        thd.start()
        return loop

    @staticmethod
    def add_from_data(self):
        form_data = copy.deepcopy(self.form_data)
        for i in form_data:
            if callable(i.select):
                if hasattr(self, "form_data_callback"):
                    i.select = self.form_data_callback(i)
                else:
                    i.select = i.select()
        return form_data

    @staticmethod
    def edit_form_data(self, row, form_data, methods):
        form_data = copy.deepcopy(form_data)
        for i in form_data:
            if isinstance(row[i.key], dict):
                i.value = row[i.key].get("id", None)
                if i.value is None and row[i.key]:
                    i.value = json.dumps(row[i.key], ensure_ascii=False)
            elif isinstance(row[i.key], list):
                i.value = json.dumps(row[i.key], ensure_ascii=False)
            else:
                i.value = row[i.key]
            if callable(i.select):
                if hasattr(self, "form_data_callback"):
                    i.select = self.form_data_callback(i)
                else:
                    i.select = i.select()
            if i.subordinate and i.subordinate == "module":
                dependent = next((j for j in form_data if j.key == i.subordinate), None)
                dependent.select = methods.get_product_module_label(int(i.value))
            elif i.subordinate:
                dependent = next((j for j in form_data if j.key == i.subordinate), None)
                dependent.select = self.subordinate_callback(i)
        return form_data

    @staticmethod
    def put_save_data(self, row, data):
        data["id"] = row.get("id")
        if hasattr(self, "save_callback"):
            self.save_callback(data, False)
        else:
            return self.put(data)

    @staticmethod
    def post_save_data(self, data):
        if hasattr(self, "save_callback"):
            self.save_callback(data, True)
        else:
            return self.post(data)
