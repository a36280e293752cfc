// oneTBB's handoffs, told to ThreadSanitizer.
//
// A task that oneTBB's library spawns, steals and joins passes from thread to thread through
// atomics inside libtbb, which is not instrumented, so ThreadSanitizer sees no order between
// the thread that wrote a task's inputs and the one that runs it, or between a task's end and
// the wait that returns after it, and reports every access of the task's data as a race. With
// TBB_USE_PROFILING_TOOLS=2 (the ThreadSanitizer build) oneTBB announces those handoffs to the
// Intel ITT notification interface: a release on an object before it is handed on, an
// acquisition when it is received. libtbb loads the library named by INTEL_LIBITTNOTIFY64;
// this one turns the two announcements of the sync group into ThreadSanitizer's own release
// and acquire on the same address, the happens-before order the handoff really gives.
extern "C" {

void __tsan_acquire(void* addr);
void __tsan_release(void* addr);

// Its presence tells libtbb's ITT loader that this library serves the current interface.
const char* __itt_api_version() { return "sptrend ThreadSanitizer bridge"; }

void __itt_sync_releasing(void* addr) { __tsan_release(addr); }

void __itt_sync_acquired(void* addr) { __tsan_acquire(addr); }
}
