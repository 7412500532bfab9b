// The retry policy of burst mode, for one report: when it tries again after
// the server deferred its message (a 4xx reply to RCPT, DATA or the
// message's end). A deferral concerns this message alone: the report waits
// on its own, holding no connection and holding back no other report. (A
// refusal that says the server itself is busy pauses every report instead:
// notify/slots.h.)
#pragma once

namespace drellin {

// The first pause after a deferral: short, since a server that defers a
// message once takes it at once the next time; one that wants minutes (real
// greylisting) sees the pauses double up to kLongestPause.
inline constexpr double kFirstDeferralPause = 0.1;

// The moment of the next attempt after the report's `deferrals`-th deferral
// at `now`: after half to all of min(30 s, 0.1 s * 2^(deferrals - 1)), or
// at `latest` when that comes first, so that the last attempt starts at
// `latest`; a negative value when `now` is past `latest` (no attempt left).
double next_attempt(int deferrals, double now, double latest);

}  // namespace drellin
