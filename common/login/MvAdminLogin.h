// What the administrator checks share (the TLS listener's password check and discovery's route
// changes): the groups that count as administrators and the throttle against guessed passwords.
//
// The throttle counts failed checks: after 3 failures a check within 100 ms of the last one is
// refused without being made, after 21 failures one within 1000 ms; a pause of more than 10 s
// after 21 or more failures starts the count again, and a check that passes resets it. A refused
// check counts as a failure and moves the last failure to now. Ticks are 32-bit milliseconds,
// their differences taken modulo 2^32.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/OsUserBase.h"

// "MvAdmin", "Administrators", "Administratoren", "wheel", "sudo", in that order.
const std::vector<std::string>& MvAdminGroups();

class CMvLoginThrottle {
 public:
  // Tests may give a tick source of their own; null means OsUserGetTickCount.
  void SetTickSource(DWORD (*tick)()) { m_tick = tick ? tick : OsUserGetTickCount; }

  // One check under the throttle. It holds the throttle's lock from its construction to its end,
  // so that checks made at once are judged one after the other and two wrong passwords cannot
  // both pass a throttle that one of them should close. Refused() tells whether the check may be
  // made; Passed() or Failed() records its outcome (neither: it is not counted).
  class Attempt {
   public:
    explicit Attempt(CMvLoginThrottle& throttle);
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    bool Refused() const { return m_refused; }
    void Passed();
    void Failed();

   private:
    CMvLoginThrottle& m_throttle;
    std::lock_guard<std::mutex> m_hold;
    bool m_refused = false;
  };

 private:
  DWORD (*m_tick)() = OsUserGetTickCount;
  std::mutex m_lock;  // guards m_lastFailure and m_failures; held over a whole check
  DWORD m_lastFailure = 0;
  uint32_t m_failures = 0;
};
