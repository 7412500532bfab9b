import asyncio as asyncio
import copy as copy
import json as json
import smtplib as smtplib
import threading as threading
from collections.abc import Coroutine
from datetime import datetime as datetime
from email.mime.multipart import MIMEMultipart as MIMEMultipart
from email.mime.text import MIMEText as MIMEText
from threading import Thread as Thread
from typing import Any

def test() -> str: ...

class AsyncioThread(Thread):
    _loop: Any
    def __init__(self, loop: Any) -> None: ...
    def run(self) -> None: ...

class Drellin:
    @staticmethod
    def s(
        func: Any, error: Any, trace: Any, username: Any = None, *args: Any, **kwargs: Any
    ) -> None: ...
    @staticmethod
    def v(v: Any, s: Any = None) -> None: ...
    @staticmethod
    def a_e(self: Any, e: str, v: Any = None) -> Coroutine[Any, Any, Any]: ...
    @staticmethod
    def s_e(self: Any, e: str, v: Any = None) -> Any: ...
    @staticmethod
    def t() -> asyncio.AbstractEventLoop: ...
    @staticmethod
    def add_from_data(self: Any) -> Any: ...
    @staticmethod
    def edit_form_data(self: Any, row: Any, form_data: Any, methods: Any) -> Any: ...
    @staticmethod
    def put_save_data(self: Any, row: Any, data: Any) -> Any: ...
    @staticmethod
    def post_save_data(self: Any, data: Any) -> Any: ...
