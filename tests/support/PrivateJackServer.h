// A JACK server (dummy driver, 256 frames at 48 kHz) of a test's own, for the tests that stop it
// or start it again; every other JACK test shares the "jack" fixture's server. It is named after
// the shared test server with "-private" added: JACK's registry of servers has eight places
// shared by every JACK user of the machine, and frees one left by a killed server only when a
// server of that name starts again, so a name per run would fill it up.
//
// Whether it answers is judged by the fixture's own script (tests/e2e/jackd.sh wait), which says
// at once when the machine has no free place left instead of waiting out its time.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

class PrivateJackServer {
public:
    /// Points this process's JACK clients (and the programs it starts) at the private server.
    PrivateJackServer() {
        const QString shared =
            qEnvironmentVariable("JACK_DEFAULT_SERVER", QStringLiteral("velmoro"));
        m_name = shared.endsWith(QStringLiteral("-private")) ? shared
                                                             : shared + QStringLiteral("-private");
        qputenv("JACK_DEFAULT_SERVER", m_name.toUtf8());
        qputenv("JACK_NO_AUDIO_RESERVATION", "1");
    }
    ~PrivateJackServer() { stop(); }
    PrivateJackServer(const PrivateJackServer&) = delete;
    PrivateJackServer& operator=(const PrivateJackServer&) = delete;

    /// Starts the server and waits until it answers; false with lastError() when it does not. A
    /// server that fails for a moment (one starting or stopping beside it holds the registry) is
    /// started again, twice at most; one that finds no free place is not.
    bool start() {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const QString log = m_logs.filePath(QStringLiteral("jackd-%1.log").arg(attempt));
            m_jackd.setProcessChannelMode(QProcess::MergedChannels);
            m_jackd.setStandardOutputFile(log);
            m_jackd.start(QStringLiteral("jackd"),
                          {QStringLiteral("--no-realtime"), QStringLiteral("-n"), m_name,
                           QStringLiteral("-d"), QStringLiteral("dummy"), QStringLiteral("-r"),
                           QStringLiteral("48000"), QStringLiteral("-p"), QStringLiteral("256")});
            if (!m_jackd.waitForStarted(5000)) {
                m_error = QStringLiteral("jackd is not installed (scripts/install-deps.sh)");
                return false;
            }
            QProcess wait;
            wait.setProcessChannelMode(QProcess::MergedChannels);
            wait.start(
                qEnvironmentVariable("VELMORO_SOURCE_DIR") + QStringLiteral("/tests/e2e/jackd.sh"),
                {QStringLiteral("wait"), m_name, QString::number(m_jackd.processId()), log});
            const bool finished = wait.waitForFinished(20000);
            m_error = QString::fromLocal8Bit(wait.readAll()).trimmed();
            if (finished && wait.exitStatus() == QProcess::NormalExit && wait.exitCode() == 0) {
                return true;
            }
            stop();
            if (!finished) {
                m_error = QStringLiteral("tests/e2e/jackd.sh wait did not return in 20 s");
            } else if (wait.exitCode() == 2 &&
                       m_error.contains(QStringLiteral("no free JACK server slot"))) {
                return false;
            }
            qWarning("jackd did not start (try %d of 3): %s", attempt, qPrintable(m_error));
            QTest::qWait(1000);
        }
        return false;
    }

    /// Stops the server (a terminated one gives its place back; a killed one would keep it).
    void stop() {
        if (m_jackd.state() == QProcess::NotRunning) {
            return;
        }
        m_jackd.terminate();
        if (!m_jackd.waitForFinished(10000)) {
            m_jackd.kill();
            m_jackd.waitForFinished(5000);
        }
    }

    [[nodiscard]] bool running() const { return m_jackd.state() == QProcess::Running; }
    [[nodiscard]] QString lastError() const { return m_error; }

private:
    QString m_name;
    QString m_error;
    QTemporaryDir m_logs;
    QProcess m_jackd;
};
