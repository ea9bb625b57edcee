#include "FluidSynthErrors.h"

#include <fluidsynth.h>

#include <mutex>

namespace {
thread_local QStringList* t_collectedErrors = nullptr;
}  // namespace

void FluidSynthErrors::install() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level) {
            fluid_set_log_function(level, &FluidSynthErrors::collect, nullptr);
        }
    });
}

FluidSynthErrors::FluidSynthErrors() : m_previous(t_collectedErrors) {
    t_collectedErrors = &m_errors;
}

FluidSynthErrors::~FluidSynthErrors() {
    t_collectedErrors = m_previous;
}

void FluidSynthErrors::collect(int level, const char* message, void*) {
    if ((level == FLUID_PANIC || level == FLUID_ERR) && t_collectedErrors && message) {
        t_collectedErrors->append(QString::fromUtf8(message).trimmed());
    }
}
