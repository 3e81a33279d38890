// Threads kept for reuse. Work that starts a few threads for every file (a
// writer per destination, a finisher per copy) pays a thread start each time,
// and starting a thread grows costly once many threads are busy; a kept
// thread is handed the next job instead. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>

namespace quillstow::core {

// Runs job on an idle kept thread, or on a new one. Throws std::system_error
// when no thread can be started. An exception out of job ends the program, as
// on any thread.
void startThread(std::function<void()> job);

// Runs fn(i) for every i in [0, n) at once (the calling thread takes one) and
// returns when all have returned; the first exception is rethrown then. An
// index that gets no thread runs on the calling thread.
void parallelFor(size_t n, const std::function<void(size_t)>& fn);

// Calls that were given up on (a drive or card that stopped answering) and
// whose threads have not returned yet. A thread left behind this way calls
// lingerBegin() when it is given up on and lingerEnd() when it is done with
// everything it shares; tests wait for none to linger before they end.
void lingerBegin();
void lingerEnd();
int lingering();

}  // namespace quillstow::core
