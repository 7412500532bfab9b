"""Load held: many concurrent notifications, many loops, many coroutines."""

import asyncio
import re
import threading


from smtp_server import MailServer, notify_env, parse, server_context
from support import run_python

from drellintools.drellins.drellin import Drellin




def test_500_notifications_from_20_threads(ca, ca_file):
    server = MailServer(tls_context=server_context(ca)).start()
    try:
        result = run_python(
            """
            import threading
            from drellintools.drellins.drellin import Drellin

            def f(): pass

            def caller(n):
                for i in range(25):
                    Drellin.s(f, ValueError(f"{n}-{i}"), "tb", f"user-{n}-{i}", n, i, tag=f"{n}:{i}")

            callers = [threading.Thread(target=caller, args=(n,)) for n in range(20)]
            for c in callers: c.start()
            for c in callers: c.join(60)
            for t in threading.enumerate()[1:]:
                t.join(120)
            print("left", len(threading.enumerate()) - 1)
            """,
            env=notify_env(server.port, ca_file),
            timeout=300,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == "left 0\n"
        assert server.handler.wait_for(500, timeout=60)
    finally:
        server.stop()
    seen = set()
    for envelope in server.handler.messages:
        body = parse(envelope).get_payload()[0].get_content()
        user = re.search(r"触发用户：user-(\d+)-(\d+)\n", body)
        n, i = user.groups()
        # Every field of one mail comes from the same call.
        assert f"错误提示: {n}-{i}\n" in body
        assert f"参数list：({n}, {i})\n" in body
        assert f"参数dict：{{'tag': '{n}:{i}'}}\n" in body
        seen.add((int(n), int(i)))
    assert len(server.handler.messages) == 500
    assert seen == {(n, i) for n in range(20) for i in range(25)}


def test_100_loops():
    async def work(k):
        await asyncio.sleep(0.001)
        return k * k

    loops = [Drellin.t() for _ in range(100)]
    threads = {
        id(t._loop): t for t in threading.enumerate() if getattr(t, "_loop", None) is not None
    }
    futures = [asyncio.run_coroutine_threadsafe(work(k), loop) for k, loop in enumerate(loops)]
    assert [f.result(timeout=30) for f in futures] == [k * k for k in range(100)]
    for loop in loops:
        loop.call_soon_threadsafe(loop.stop)
    for loop in loops:
        thread = threads[id(loop)]
        thread.join(30)
        assert not thread.is_alive()
        loop.close()


def test_100000_coroutines_interleaved():
    class Service:
        async def step(self, k):
            await asyncio.sleep(0)
            await asyncio.sleep(0)
            return k

    service = Service()

    async def main():
        results = []
        for batch in range(10):
            tasks = [
                asyncio.ensure_future(Drellin.a_e(service, "step", {"k": batch * 10000 + i}))
                for i in range(10000)
            ]
            results.extend(await asyncio.gather(*tasks))
        return results

    assert asyncio.run(main()) == list(range(100000))
