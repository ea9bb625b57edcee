/*
 * Names and schedules a thread through its native handle, so the thread must be started and not
 * yet joined or detached.
 */
#include "concurrency/RealTimeScheduling.h"

#include <pthread.h>
#include <sched.h>

void takeRealTimeScheduling(std::thread& thread, const char* name) {
    const pthread_t handle = thread.native_handle();
    pthread_setname_np(handle, name);
    sched_param parameters{};
    parameters.sched_priority = MidiThreadPriority;
    pthread_setschedparam(handle, SCHED_FIFO, &parameters);  // refused: normal priority
}
