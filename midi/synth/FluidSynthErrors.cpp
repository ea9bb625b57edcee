/*
 * Takes over FluidSynth's process-wide log and passes on its errors by thread. A message goes to
 * the collector living on the thread that logged it, or failing that to the registered listeners,
 * or else is dropped. Collectors are per thread and need no lock; the listener list is shared and
 * guarded by a mutex.
 */
#include "FluidSynthErrors.h"

#include <fluidsynth.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace {
thread_local QStringList* t_collectedErrors = nullptr;

struct Listeners {
    std::mutex mutex;
    std::vector<std::pair<int, FluidSynthErrors::Listener>> listening;  // guarded by mutex
    int nextKey = 1;                                                    // guarded by mutex
    // Whether any listens, read without the lock: an error on a thread nobody listens for (a
    // real-time one among them) costs no lock and no allocation.
    std::atomic<int> count{0};
};

Listeners& listeners() {
    static Listeners instance;
    return instance;
}
}  // namespace

int FluidSynthErrors::listen(Listener listener) {
    Listeners& all = listeners();
    std::lock_guard lock(all.mutex);
    const int key = all.nextKey++;
    all.listening.emplace_back(key, std::move(listener));
    all.count.fetch_add(1, std::memory_order_release);
    return key;
}

void FluidSynthErrors::unlisten(int key) {
    Listeners& all = listeners();
    std::lock_guard lock(all.mutex);
    const auto removed =
        std::erase_if(all.listening, [key](const auto& entry) { return entry.first == key; });
    // Subtracts what was really erased, so an unknown or repeated key leaves the count right.
    all.count.fetch_sub(static_cast<int>(removed), std::memory_order_release);
}

void FluidSynthErrors::install() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Takes every level, so that warnings and chatter also reach collect(), which drops them
        // instead of letting FluidSynth print them.
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level) {
            fluid_set_log_function(level, &FluidSynthErrors::collect, nullptr);
        }
    });
}

// Collectors nest: the newest one hears the errors and its destructor puts the previous one back,
// so they must end in reverse order on the thread that made them.
FluidSynthErrors::FluidSynthErrors() : m_previous(t_collectedErrors) {
    t_collectedErrors = &m_errors;
}

FluidSynthErrors::~FluidSynthErrors() {
    t_collectedErrors = m_previous;
}

void FluidSynthErrors::collect(int level, const char* message, void*) {
    if ((level != FLUID_PANIC && level != FLUID_ERR) || !message) {
        return;
    }
    if (t_collectedErrors) {
        t_collectedErrors->append(QString::fromUtf8(message).trimmed());
        return;
    }
    Listeners& all = listeners();
    if (all.count.load(std::memory_order_acquire) == 0) {
        return;
    }
    const QString error = QString::fromUtf8(message).trimmed();
    // Held while the listeners run, which makes unlisten() on another thread wait for them. A
    // listener must therefore not call listen() or unlisten() itself.
    std::lock_guard lock(all.mutex);
    for (const auto& [key, listener] : all.listening) {
        listener(error);
    }
}
