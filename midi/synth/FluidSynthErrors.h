#pragma once

#include <QString>
#include <QStringList>

#include <functional>

/// Collects FluidSynth's errors on this thread while it lives. FluidSynth logs through one
/// process-wide function; without it every failed driver and every missing preset would be
/// printed, so errors go to the collector of the thread that asked for them, and nowhere else.
class FluidSynthErrors {
public:
    /// Routes FluidSynth's log to the collectors; once per process, from any thread.
    static void install();

    FluidSynthErrors();
    ~FluidSynthErrors();
    FluidSynthErrors(const FluidSynthErrors&) = delete;
    FluidSynthErrors& operator=(const FluidSynthErrors&) = delete;

    QString lastError() const { return m_errors.isEmpty() ? QString() : m_errors.last(); }

    /// Hears the errors FluidSynth logs on a thread without a collector: its audio drivers' own
    /// threads, which say so when their device or server fails. Called on that thread; returns
    /// a key for unlisten().
    using Listener = std::function<void(const QString& error)>;
    static int listen(Listener listener);
    /// Once it returns, the listener is not called any more.
    static void unlisten(int key);

private:
    static void collect(int level, const char* message, void* data);

    QStringList m_errors;
    QStringList* m_previous;
};
