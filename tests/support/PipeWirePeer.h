#pragma once

// The PipeWire MIDI peer (tests/support/pipewire_peer) as a test drives it: a node of its own with
// the ports NAME:send and NAME:receive, in another process, so that it can quit, be killed or
// take a port away while the program has it open. Its path is in VELMORO_PIPEWIRE_PEER.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <optional>

class PipeWirePeer {
public:
    /// format: "bytes" or "ump", or empty for what the library prefers. mode: "timing" (the
    /// driver's positions of what leaves and arrives), "record" (an audio input, NAME:record,
    /// that says when it first hears sound after arm()), or empty.
    explicit PipeWirePeer(QString name, QString format = {}, QString mode = {})
        : m_name(std::move(name)), m_format(std::move(format)), m_mode(std::move(mode)) {}
    ~PipeWirePeer() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    PipeWirePeer(const PipeWirePeer&) = delete;
    PipeWirePeer& operator=(const PipeWirePeer&) = delete;

    const QString& name() const { return m_name; }
    QByteArray sendPort() const { return (m_name + QStringLiteral(":send")).toUtf8(); }
    QByteArray receivePort() const { return (m_name + QStringLiteral(":receive")).toUtf8(); }

    bool start() {
        QStringList arguments{m_name};
        if (!m_format.isEmpty() || !m_mode.isEmpty()) {
            arguments << (m_format.isEmpty() ? QStringLiteral("auto") : m_format);
        }
        if (!m_mode.isEmpty()) {
            arguments << m_mode;
        }
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(qEnvironmentVariable("VELMORO_PIPEWIRE_PEER"), arguments);
        return m_process.waitForStarted(5000) && waitForLine("ready");
    }

    /// Sends these events (hex each) in one quantum.
    bool send(const QList<QByteArray>& events) { return command("send " + events.join(' ')); }
    /// The same at offsets from offset on; with timing, sent() then says where they left.
    bool sendAt(int offset, const QList<QByteArray>& events) {
        m_sent.reset();
        return command("sendat " + QByteArray::number(offset) + ' ' + events.join(' '));
    }
    /// Sends perQuantum numbered note-ons a quantum for quanta quanta; returns once they left.
    bool flood(int perQuantum, int quanta) {
        return command("flood " + QByteArray::number(perQuantum) + ' ' + QByteArray::number(quanta),
                       600000);
    }
    /// From now on arrivals are only counted.
    bool startCounting() { return command("count"); }
    /// The arrivals since startCounting(), or -1 when the peer does not say.
    qint64 counted() {
        if (!command("counted")) {
            return -1;
        }
        for (const QByteArray& answer : m_answers) {
            if (answer.startsWith("counted ")) {
                const qint64 count = answer.mid(8).toLongLong();
                m_answers.removeAll(answer);
                return count;
            }
        }
        return -1;
    }
    /// With record: the next sound heard is said, onset() then gives its position.
    bool arm() {
        m_onset.reset();
        return command("arm");
    }
    std::optional<qint64> sent() {
        readLines();
        return m_sent;
    }
    std::optional<qint64> onset() {
        readLines();
        return m_onset;
    }
    /// Takes the port away: "send" or "receive".
    bool remove(const QByteArray& port) { return command("remove " + port); }
    int quit() {
        m_process.write("quit\n");
        m_process.waitForFinished(10000);
        return m_process.exitCode();
    }
    void kill() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    /// Everything that arrived so far, each event as hex ("-" for an empty one).
    const QList<QByteArray>& received() {
        readLines();
        return m_received;
    }
    /// Waits until count events have arrived, at most timeoutMs.
    bool waitForReceived(qsizetype count, int timeoutMs = 10000) {
        return QTest::qWaitFor([&] { return received().size() >= count; }, timeoutMs);
    }

private:
    bool command(const QByteArray& line, int timeoutMs = 10000) {
        m_process.write(line + '\n');
        return waitForLine("ok", timeoutMs);
    }
    bool waitForLine(const QByteArray& wanted, int timeoutMs = 10000) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            readLines();
            if (m_answers.removeOne(wanted)) {
                return true;
            }
            if (m_process.state() == QProcess::NotRunning) {
                return false;
            }
            m_process.waitForReadyRead(50);
        }
        return false;
    }
    void readLines() {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            const QList<QByteArray> words = line.split(' ');
            // "sent POS" and "onset POS" say where; "recv HEX [POS]" what came.
            std::optional<qint64>* position = words[0] == "sent"    ? &m_sent
                                              : words[0] == "onset" ? &m_onset
                                                                    : nullptr;
            if (position && words.size() > 1) {
                *position = words[1].toLongLong();
            } else if (words[0] == "recv" && words.size() > 1) {
                m_received << words[1];
            } else {
                m_answers << line;
            }
        }
    }

    QString m_name;
    QString m_format;
    QString m_mode;
    QProcess m_process;
    std::optional<qint64> m_sent;
    std::optional<qint64> m_onset;
    QList<QByteArray> m_received;
    QList<QByteArray> m_answers;
};
