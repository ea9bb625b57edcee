#pragma once

#include <QObject>

class ThreadWaker;

/// Turns SIGTERM and SIGINT (a logout, `kill`, Ctrl+C in a terminal) into a signal on the window
/// thread, so that the program ends the way File -> Exit ends it: ports stopped and closed.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminationRequested();

private:
    static void handle(int signal);
    ThreadWaker* m_waker = nullptr;
};
