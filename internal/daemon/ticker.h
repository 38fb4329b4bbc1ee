// A periodic task on the daemon's clock.
#pragma once

#include "platform/base/clock.h"
#include "platform/base/context.h"

namespace qv::daemon {

// Calls tick every interval from now, on this thread, until ctx ends. Ticks stay on their grid:
// one that falls due while tick still runs is skipped rather than run late.
template <typename F>
void runTicker(const Context& ctx, Clock& clock, Duration interval, F&& tick, Time first = {}) {
  Time next = first == Time{} ? clock.Now() + interval : first;
  while (clock.Sleep(ctx, next - clock.Now()).ok()) {
    if (ctx.Done()) return;
    tick();
    const Time now = clock.Now();
    next += interval;
    if (next <= now) next += ((now - next) / interval + 1) * interval;
  }
}

}  // namespace qv::daemon
