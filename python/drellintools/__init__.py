"""drellintools: the Drellin test platform's native helpers
(`drellintools.drellins.drellin`)."""

__all__ = ["flush"]


def flush(timeout: float | None = None) -> int:
    """Mails the pending failure digests now and waits, at most `timeout`
    seconds (None: until they are done), for the failure reports in flight;
    returns how many are still unfinished (0: every report was mailed or gave
    its record). Call it where the host shuts down on its own terms (an ASGI
    lifespan's shutdown, a SIGTERM handler) and in tests, before asserting
    on what was sent."""
    from .drellins import drellin

    return drellin._flush(timeout)
