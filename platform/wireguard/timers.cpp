// The per-peer timers. Each peer keeps a deadline per timer; one clock callback is pending for
// the earliest of them and re-arms itself for the rest. Moving a deadline later (what nearly
// every packet does) is only a store; only an earlier deadline sets a new clock callback.

#include <algorithm>

#include "platform/base/mutex.h"
#include "platform/crypto/random.h"
#include "platform/wireguard/device.h"

namespace qv::wireguard {

// Draws 32 random bits and reduces them modulo the jitter maximum counted in nanoseconds, so the
// result lies in [0, kRekeyTimeoutJitterMax). If RandomBytes fails, r keeps its 0 and the jitter
// is zero.
Duration Device::Jitter() {
  uint32_t r = 0;
  (void)crypto::RandomBytes(MutableByteView(reinterpret_cast<uint8_t*>(&r), sizeof r));
  auto max_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kRekeyTimeoutJitterMax);
  return Duration(r % static_cast<uint64_t>(max_ns.count()));
}

// A kind counts as pending whenever it has a deadline, whether or not a clock callback is armed
// for that exact time.
bool Device::TimerPendingLocked(const Peer& peer, TimerKind kind) const {
  return peer.deadlines[kind].has_value();
}

// Stores an absolute deadline and leaves it to ArmLocked to decide whether a new clock callback is
// needed. It does nothing once the peer is removed or the device is closed.
void Device::ModTimerLocked(const std::shared_ptr<Peer>& peer, TimerKind kind, Duration d) {
  if (peer->removed || closed_) return;
  peer->deadlines[kind] = Now() + d;
  ArmLocked(peer);
}

// Only clears the deadline. A clock callback already armed still fires; OnTimer then finds nothing
// due for this kind and re-arms for the rest.
void Device::DelTimerLocked(Peer& peer, TimerKind kind) { peer.deadlines[kind].reset(); }

void Device::ArmLocked(const std::shared_ptr<Peer>& peer) {
  if (peer->removed) return;  // its timers are being stopped
  std::optional<Time> earliest;
  for (const auto& d : peer->deadlines) {
    if (d && (!earliest || *d < *earliest)) earliest = d;
  }
  if (!earliest) return;
  // A pending callback that fires no later than the earliest deadline will re-arm from OnTimer, so
  // a later deadline costs only the store. With scheduled at 10 s, a new earliest of 15 s returns
  // here. A new earliest of 5 s adds a second callback; the one at 10 s still fires and finds
  // nothing due.
  if (peer->scheduled && *peer->scheduled <= *earliest) return;
  // Drops the entries whose callbacks have already run, so the list does not grow with every arm.
  std::erase_if(peer->timers, [](const Peer::ClockTimer& t) { return t.fired->load(); });
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // A deadline already passed still waits one tick rather than zero or a negative time.
  Duration wait = std::max<Duration>(*earliest - Now(), Duration(1));
  // The callback holds only a weak pointer, so a pending callback does not keep the peer alive.
  // Once the peer is gone, the callback only marks itself fired.
  std::weak_ptr<Peer> weak = peer;
  Time at = *earliest;
  auto timer = clock_->AfterFunc(wait, [this, weak, fired, at] {
    auto p = weak.lock();
    if (p) {
      {
        qv::MutexLock lock(p->mu);
        // This clears scheduled only if it still records this callback's time, so a record of
        // another callback stays. It is cleared before OnTimer so that the ArmLocked there does
        // not stop at the scheduled check.
        if (p->scheduled == at) p->scheduled.reset();
      }
      OnTimer(p);
    }
    // This is set only after OnTimer has returned, so the pruning in ArmLocked never drops a
    // callback that is still running.
    fired->store(true);
  });
  peer->scheduled = at;
  peer->timers.push_back({std::move(timer), std::move(fired)});
}

// The list is taken and scheduled cleared under the lock; each timer is stopped only after the
// lock is released.
void Device::StopPeerTimers(Peer& peer) {
  std::vector<Peer::ClockTimer> timers;
  {
    qv::MutexLock lock(peer.mu);
    timers.swap(peer.timers);
    peer.scheduled.reset();
  }
  for (auto& t : timers) t.timer->Stop();
}

void Device::OnTimer(const std::shared_ptr<Peer>& peer) {
  if (closed_) return;
  bool retransmit = false, keepalive = false, new_handshake = false, zero = false,
       persistent = false, give_up = false;
  {
    qv::MutexLock lock(peer->mu);
    if (peer->removed) return;
    Time now = Now();
    // A kind is due only if its deadline has passed; its deadline is reset, so each deadline acts
    // once.
    auto due = [&](TimerKind k) QV_REQUIRES(peer->mu) {
      if (peer->deadlines[k] && *peer->deadlines[k] <= now) {
        peer->deadlines[k].reset();
        return true;
      }
      return false;
    };
    retransmit = due(kTimerRetransmitHandshake);
    keepalive = due(kTimerSendKeepalive);
    new_handshake = due(kTimerNewHandshake);
    zero = due(kTimerZeroKeyMaterial);
    persistent = due(kTimerPersistentKeepalive);
    if (retransmit) {
      if (peer->handshake_attempts > kMaxTimerHandshakes) {
        // The peer did not answer for REKEY_ATTEMPT_TIME: stop trying until there is traffic
        // again, and forget the keys a little later.
        give_up = true;
        retransmit = false;
        peer->deadlines[kTimerSendKeepalive].reset();
        keepalive = false;
        peer->staged.clear();
        // An earlier zeroing deadline that is already set is kept rather than pushed later.
        if (!peer->deadlines[kTimerZeroKeyMaterial]) {
          peer->deadlines[kTimerZeroKeyMaterial] = now + 3 * kRejectAfterTime;
        }
      } else {
        ++peer->handshake_attempts;
      }
    }
    if (zero) ClearPeerSessionsLocked(peer);
    // The keepalive due now is still sent below. Another one is set kKeepaliveTimeout ahead
    // because data arrived while the first was pending (see TimersDataReceivedLocked).
    if (keepalive && peer->need_another_keepalive) {
      peer->need_another_keepalive = false;
      peer->deadlines[kTimerSendKeepalive] = now + kKeepaliveTimeout;
    }
    // An interval set to 0 after the deadline was stored turns this keepalive off.
    if (persistent && peer->keepalive_interval == 0) persistent = false;
    // Re-arms for the deadlines still set, including those set just above.
    ArmLocked(peer);
  }
  (void)give_up;
  // The sends run after the lock is released. SendInitiation gets true here and false below,
  // matching the two log messages.
  if (retransmit) {
    Log(LogLevel::kVerbose, "wireguard: handshake did not complete, retrying");
    SendInitiation(peer, true);
  }
  if (new_handshake) {
    Log(LogLevel::kVerbose, "wireguard: no reply to data, starting a handshake");
    SendInitiation(peer, false);
  }
  // Only one keepalive is sent even when both kinds are due.
  if (keepalive || persistent) SendKeepalive(peer);
}

// Armed only if not pending, so repeated sends do not push it later. Any received packet clears
// it, so a handshake starts kKeepaliveTimeout + kRekeyTimeout after the first send that got no
// reply.
void Device::TimersDataSentLocked(const std::shared_ptr<Peer>& peer) {
  if (!TimerPendingLocked(*peer, kTimerNewHandshake)) {
    ModTimerLocked(peer, kTimerNewHandshake, kKeepaliveTimeout + kRekeyTimeout);
  }
}

// A second arrival while the keepalive is pending only sets the flag; OnTimer then schedules one
// more keepalive.
void Device::TimersDataReceivedLocked(const std::shared_ptr<Peer>& peer) {
  if (!TimerPendingLocked(*peer, kTimerSendKeepalive)) {
    ModTimerLocked(peer, kTimerSendKeepalive, kKeepaliveTimeout);
  } else {
    peer->need_another_keepalive = true;
  }
}

// Any packet sent stands in for the keepalive, so the keepalive is cancelled.
void Device::TimersAnyPacketSentLocked(Peer& peer) { DelTimerLocked(peer, kTimerSendKeepalive); }

void Device::TimersAnyPacketReceivedLocked(Peer& peer) { DelTimerLocked(peer, kTimerNewHandshake); }

// Each call pushes the persistent keepalive keepalive_interval seconds ahead; an interval of 0
// arms nothing.
void Device::TimersTraversalLocked(const std::shared_ptr<Peer>& peer) {
  if (peer->keepalive_interval > 0) {
    ModTimerLocked(peer, kTimerPersistentKeepalive, std::chrono::seconds(peer->keepalive_interval));
  }
}

// Every initiation moves the retransmission kRekeyTimeout plus a fresh jitter ahead.
void Device::TimersHandshakeInitiatedLocked(const std::shared_ptr<Peer>& peer) {
  ModTimerLocked(peer, kTimerRetransmitHandshake, kRekeyTimeout + Jitter());
}

// Resetting the attempts restarts the count that OnTimer compares with kMaxTimerHandshakes before
// giving up.
void Device::TimersHandshakeCompleteLocked(Peer& peer) {
  DelTimerLocked(peer, kTimerRetransmitHandshake);
  peer.handshake_attempts = 0;
  // Stores Now() as nanoseconds since its clock's epoch.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch());
  peer.last_handshake_unix_ns.store(ns.count());
}

// Each new session pushes the zeroing 3 * kRejectAfterTime past its own derivation.
void Device::TimersSessionDerivedLocked(const std::shared_ptr<Peer>& peer) {
  ModTimerLocked(peer, kTimerZeroKeyMaterial, 3 * kRejectAfterTime);
}

}  // namespace qv::wireguard
