// Threads kept for reuse. Work that starts a few threads for every file (a
// writer per destination, a finisher per copy) pays a thread start each time,
// and starting a thread grows costly once many threads are busy; a kept
// thread is handed the next job instead. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace quillstow::core {

// Runs job on an idle kept thread, or on a new one. Throws std::system_error
// when no thread can be started. An exception out of job ends the program, as
// on any thread.
void startThread(std::function<void()> job);

// Kept threads, busy or idle. An idle thread ends after the idle time (2 s
// unless set), so none remain once the work is over; the last to end
// returns the freed heap to the system.
int keptThreads();
void setKeptIdleTime(std::chrono::milliseconds t);

// Called, with no lock held, each time the last kept thread has ended: a
// part that keeps memory for work in flight (buffers) gives it back there.
void whenIdle(std::function<void()> hook);

// Sets the allocator so freed memory goes back to the system; called once
// at start, before any thread.
void tuneAllocator();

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
