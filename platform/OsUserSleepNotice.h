// A notice given by a thread right before it goes to sleep in a wait of the platform layer: an
// event's, a multiple wait's or an address's condition wait (with the mutex that guards the
// wait's state held, so whoever takes that mutex after the notice finds the thread asleep, or
// woken by what it waited for), the driver's system-event wait (counted among the event's
// sleepers, so a set after the notice wakes it) and the driver's suspend handler (with the thread
// marked suspended). Nothing listens in the system; tests install a listener to act exactly once
// their threads sleep, instead of pausing for a time and hoping. The listener may be called in a
// signal handler: it must be async-signal-safe.
#pragma once

using OsUserSleepListener = void (*)();

// Installs the listener (null removes it).
void OsUserSetSleepListener(OsUserSleepListener listener);

// Gives the notice: calls the listener, if one is installed.
void OsUserNoteSleep();
