#pragma once

// A peer JACK MIDI client (tests/e2e/midi_peer.py) run as a child process, for tests that talk
// to a real JACK server. Its ports are "<name>-in:in" (records) and "<name>-out:out" (sends).

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <vector>

class MidiPeerProcess {
public:
    using Message = std::vector<int>;

    /// options: more of midi_peer.py's options, such as {"--connect-from", pattern}.
    explicit MidiPeerProcess(QString name, QStringList options = {})
        : m_name(std::move(name)), m_options(std::move(options)) {}
    ~MidiPeerProcess() { quit(); }
    MidiPeerProcess(const MidiPeerProcess&) = delete;
    MidiPeerProcess& operator=(const MidiPeerProcess&) = delete;

    QString inputPort() const { return m_name + QStringLiteral("-in:in"); }
    QString outputPort() const { return m_name + QStringLiteral("-out:out"); }

    /// Starts the peer and waits until its ports exist; false (with the reason) if they don't.
    bool start(QString* error, int timeoutMs = 10000) {
        const QString source =
            QProcessEnvironment::systemEnvironment().value(QStringLiteral("VELMORO_SOURCE_DIR"));
        m_process.setProgram(QStringLiteral("/usr/bin/python3"));
        m_process.setArguments(QStringList{source + QStringLiteral("/tests/e2e/midi_peer.py"),
                                           QStringLiteral("--name"), m_name,
                                           QStringLiteral("--hold")} +
                               m_options);
        m_process.start();
        if (!m_process.waitForStarted(timeoutMs) || !waitForStderr("ready", timeoutMs)) {
            *error = QStringLiteral("the peer did not start: ") + m_stderr;
            return false;
        }
        return true;
    }

    /// Sends the messages from the peer's output, in order; returns once they are sent.
    bool send(const std::vector<Message>& messages, int timeoutMs = 5000) {
        QJsonArray list;
        for (const Message& message : messages) {
            QJsonArray bytes;
            for (int byte : message) {
                bytes.append(byte);
            }
            list.append(bytes);
        }
        readOutput();
        const qsizetype sentBefore = m_stderr.count(QStringLiteral("sent\n"));
        m_process.write(QJsonDocument(list).toJson(QJsonDocument::Compact) + '\n');
        return waitForStderrCount(QStringLiteral("sent\n"), sentBefore + 1, timeoutMs);
    }

    /// Everything the peer's input has received so far, in order.
    const std::vector<Message>& received() {
        readOutput();
        return m_received;
    }

    /// Waits (blocking, without an event loop) until count messages were received in all.
    bool waitForReceived(std::size_t count, int timeoutMs = 5000) {
        QDeadlineTimer deadline(timeoutMs);
        while (received().size() < count) {
            if (deadline.hasExpired() || m_process.state() != QProcess::Running) {
                return false;
            }
            m_process.waitForReadyRead(50);
        }
        return true;
    }

    /// Ends the peer (its JACK clients close) and waits until it has gone.
    void quit() {
        if (m_process.state() == QProcess::NotRunning) {
            return;
        }
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

private:
    void readOutput() {
        m_stdout += m_process.readAllStandardOutput();
        m_stderr += QString::fromUtf8(m_process.readAllStandardError());
        qsizetype end;
        while ((end = m_stdout.indexOf('\n')) >= 0) {
            const QJsonObject line = QJsonDocument::fromJson(m_stdout.left(end)).object();
            m_stdout.remove(0, end + 1);
            Message message;
            for (const auto& byte : line.value(QStringLiteral("bytes")).toArray()) {
                message.push_back(byte.toInt());
            }
            m_received.push_back(message);
        }
    }

    bool waitForStderr(const char* word, int timeoutMs) {
        return waitForStderrCount(QString::fromLatin1(word), 1, timeoutMs);
    }

    bool waitForStderrCount(const QString& word, qsizetype count, int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        while (true) {
            readOutput();
            if (m_stderr.count(word) >= count) {
                return true;
            }
            if (deadline.hasExpired() || m_process.state() != QProcess::Running) {
                return false;
            }
            m_process.waitForReadyRead(50);
        }
    }

    const QString m_name;
    const QStringList m_options;
    QProcess m_process;
    QByteArray m_stdout;
    QString m_stderr;
    std::vector<Message> m_received;
};
