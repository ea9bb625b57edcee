#pragma once

// The exact JACK peer (tests/support/exact_peer/exact_peer.c) run as a child process: one JACK
// client with the MIDI ports "<name>:out" and "<name>:in". It sends chosen events in one process
// cycle each at chosen frame offsets, floods numbered note-ons, and records every arrival with
// its absolute frame, byte for byte. The program's path comes from VELMORO_EXACT_PEER, which the
// test bed sets. Every call blocks (no event loop needed) until the peer has answered, and
// returns false or nothing when it failed; lastError() then says why.
//
//     ExactJackPeer sender("sender"), receiver("receiver");
//     QVERIFY2(sender.start() && receiver.start(), qPrintable(sender.lastError()));
//     QVERIFY(sender.connectOut(receiver.inputPort()));
//     const auto frame = sender.sendCycle({{0, QByteArray::fromHex("903c64")}});
//     QVERIFY(receiver.waitForReceived(1));
//     QCOMPARE(receiver.received()[0].absFrame, *frame);

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

class ExactJackPeer {
public:
    /// One event of a cycle: its frame offset in the cycle and its bytes (it may be empty).
    struct TimedEvent {
        quint32 offset = 0;
        QByteArray bytes;
    };

    /// An event that reached the peer's input, at the absolute frame it arrived on.
    struct Arrival {
        quint32 absFrame = 0;
        QByteArray bytes;
        bool operator==(const Arrival&) const = default;
    };

    struct FloodResult {
        quint64 sent = 0;
        quint64 refused = 0;
        quint64 xruns = 0;
    };

    /// Counts over every arrival since the last recordLines()/recordCount(). Floods number their
    /// note-ons 0, 1, 2, ... (wrapping at 16384), each flood from 0 again, so a record call goes
    /// before each; missing counts the skipped numbers that never came, so numbers lost after
    /// the last one received show only in received.
    struct Stats {
        quint64 received = 0;
        quint64 repeats = 0;
        quint64 gaps = 0;
        quint64 missing = 0;
        quint64 disorder = 0;
        quint64 xruns = 0;
        quint64 overflow = 0;
        quint64 other = 0;  // arrivals that are no flood note-on
        /// Nothing repeated, skipped, reordered or dropped, and no xrun.
        bool clean() const {
            return repeats == 0 && gaps == 0 && missing == 0 && disorder == 0 && xruns == 0 &&
                   overflow == 0;
        }
        QString toString() const {
            return QStringLiteral(
                       "received=%1 repeats=%2 gaps=%3 missing=%4 disorder=%5 xruns=%6 "
                       "overflow=%7 other=%8")
                .arg(received)
                .arg(repeats)
                .arg(gaps)
                .arg(missing)
                .arg(disorder)
                .arg(xruns)
                .arg(overflow)
                .arg(other);
        }
    };

    /// program: the peer's executable; by default VELMORO_EXACT_PEER.
    explicit ExactJackPeer(QString name, QString program = {})
        : m_name(std::move(name)), m_program(std::move(program)) {
        if (m_program.isEmpty()) {
            m_program = QProcessEnvironment::systemEnvironment().value(
                QStringLiteral("VELMORO_EXACT_PEER"));
        }
    }
    ~ExactJackPeer() { quit(); }
    ExactJackPeer(const ExactJackPeer&) = delete;
    ExactJackPeer& operator=(const ExactJackPeer&) = delete;

    QString name() const { return m_name; }
    QString outputPort() const { return m_name + QStringLiteral(":out"); }
    QString inputPort() const { return m_name + QStringLiteral(":in"); }
    quint32 sampleRate() const { return m_sampleRate; }
    quint32 bufferSize() const { return m_bufferSize; }
    QString lastError() const { return m_error; }

    /// Starts the peer and waits until its client is active.
    bool start(int timeoutMs = 10000) {
        if (m_program.isEmpty()) {
            return fail(QStringLiteral("VELMORO_EXACT_PEER is not set; run this through ctest"));
        }
        m_process.setProgram(m_program);
        m_process.setArguments({QStringLiteral("--name"), m_name});
        // Its diagnostics (libjack's among them) go to the test's own stderr.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(timeoutMs)) {
            return fail(
                QStringLiteral("%1 did not start: %2").arg(m_program, m_process.errorString()));
        }
        const std::optional<QString> ready = nextAnswer(timeoutMs);
        const QStringList words = ready ? ready->split(u' ') : QStringList();
        if (words.size() < 3 || words[0] != QStringLiteral("ready")) {
            return fail(QStringLiteral("the peer %1 did not become ready: %2")
                            .arg(m_name, ready.value_or(m_error)));
        }
        m_sampleRate = words[1].toUInt();
        m_bufferSize = words[2].toUInt();
        return true;
    }

    /// Connects the peer's output to port.
    bool connectOut(const QString& port) { return expectOk(QStringLiteral("connect-out ") + port); }
    /// Connects port to the peer's input.
    bool connectIn(const QString& port) { return expectOk(QStringLiteral("connect-in ") + port); }

    /// Sends the events in one process cycle; returns that cycle's first absolute frame, so an
    /// event's own frame is that plus its offset. Offsets must not decrease.
    std::optional<quint32> sendCycle(const std::vector<TimedEvent>& events, int timeoutMs = 5000) {
        const std::vector<quint32> frames = sendCycles({events}, timeoutMs);
        if (frames.size() != 1) {
            return std::nullopt;
        }
        return frames[0];
    }

    /// Sends each list in a cycle of its own, in order, handing them all to the peer at once
    /// so that they can take consecutive cycles. Returns the frames of those that were sent; fewer
    /// than the cycles given means one failed.
    std::vector<quint32> sendCycles(const std::vector<std::vector<TimedEvent>>& cycles,
                                    int timeoutMs = 5000) {
        QByteArray lines;
        for (const std::vector<TimedEvent>& events : cycles) {
            lines += "cycle";
            for (const TimedEvent& event : events) {
                lines += ' ' + QByteArray::number(event.offset) + ':' + event.bytes.toHex();
            }
            lines += '\n';
        }
        std::vector<quint32> frames;
        if (!write(lines)) {
            return frames;
        }
        bool failed = false;
        for (std::size_t i = 0; i < cycles.size(); ++i) {
            const std::optional<QString> answer = nextAnswer(timeoutMs);
            const QStringList words = answer ? answer->split(u' ') : QStringList();
            if (words.size() == 3 && words[0] == QStringLiteral("sent")) {
                if (!failed) {
                    frames.push_back(words[2].toUInt());
                }
            } else {
                if (!failed) {
                    fail(QStringLiteral("cycle %1 was not sent: %2")
                             .arg(i + 1)
                             .arg(answer.value_or(m_error)));
                }
                failed = true;
                if (!answer) {
                    break;
                }
            }
        }
        return frames;
    }

    /// Lets the next cycles pass with nothing sent; returns once they have.
    bool idle(int cycles, int timeoutMs = 5000) {
        return expectOk(QStringLiteral("idle %1").arg(cycles), timeoutMs);
    }

    /// Sends eventsPerCycle note-ons (status 0x90 | channel, number k in the two data bytes) in
    /// each of cycles cycles, evenly spread over the cycle.
    std::optional<FloodResult> flood(int eventsPerCycle, int cycles, int channel = 0,
                                     int timeoutMs = 60000) {
        if (!startFlood(eventsPerCycle, cycles, channel)) {
            return std::nullopt;
        }
        return waitForFlood(timeoutMs);
    }

    /// Starts a flood as flood() does and returns at once, while it runs; waitForFlood() gives
    /// its result. A command sent before the flood has ended is answered after it.
    bool startFlood(int eventsPerCycle, int cycles, int channel = 0) {
        return write(QStringLiteral("flood %1 %2 %3\n")
                         .arg(eventsPerCycle)
                         .arg(cycles)
                         .arg(channel)
                         .toUtf8());
    }

    /// Waits for the end of the flood startFlood() began.
    std::optional<FloodResult> waitForFlood(int timeoutMs = 60000) {
        const std::optional<QString> answer =
            expectAnswer(nextAnswer(timeoutMs), "flooded", QStringLiteral("flood failed: "));
        if (!answer) {
            return std::nullopt;
        }
        FloodResult result;
        result.sent = field(*answer, "sent");
        result.refused = field(*answer, "refused");
        result.xruns = field(*answer, "xruns");
        return result;
    }

    /// Arrivals are kept one by one (the default) and received() lists them.
    bool recordLines() { return expectOk(QStringLiteral("record lines")); }
    /// Arrivals are only counted (for floods); stats() gives the counts.
    bool recordCount() { return expectOk(QStringLiteral("record count")); }

    /// Everything received so far in lines mode, in order.
    const std::vector<Arrival>& received() {
        readOutput();
        return m_received;
    }
    void clearReceived() {
        readOutput();
        m_received.clear();
    }

    /// Waits until count arrivals in all were received in lines mode.
    bool waitForReceived(std::size_t count, int timeoutMs = 5000) {
        QDeadlineTimer deadline(timeoutMs);
        while (received().size() < count) {
            if (!waitForOutput(deadline)) {
                return fail(
                    QStringLiteral("%1 of %2 events arrived").arg(m_received.size()).arg(count));
            }
        }
        return true;
    }

    /// The counts. Everything that arrived before the call is in them (and, in lines mode, in
    /// received() too).
    std::optional<Stats> stats(int timeoutMs = 5000) {
        const std::optional<QString> answer = expectAnswer(
            command(QStringLiteral("stats"), timeoutMs), "stats", QStringLiteral("no stats: "));
        if (!answer) {
            return std::nullopt;
        }
        Stats stats;
        stats.received = field(*answer, "received");
        stats.repeats = field(*answer, "repeats");
        stats.gaps = field(*answer, "gaps");
        stats.missing = field(*answer, "missing");
        stats.disorder = field(*answer, "disorder");
        stats.xruns = field(*answer, "xruns");
        stats.overflow = field(*answer, "overflow");
        stats.other = field(*answer, "other");
        return stats;
    }

    /// Polls stats() until at least count arrivals were counted; the last counts either way.
    std::optional<Stats> waitForStats(quint64 count, int timeoutMs = 5000) {
        QDeadlineTimer deadline(timeoutMs);
        while (true) {
            std::optional<Stats> counts = stats();
            if (!counts || counts->received >= count || deadline.hasExpired()) {
                return counts;
            }
            QThread::msleep(5);
        }
    }

    /// The largest event one cycle can carry (JACK's MIDI port buffer sets it).
    std::optional<std::size_t> maxEventSize() {
        const std::optional<QString> answer = expectAnswer(command(QStringLiteral("limits")),
                                                           "limits", QStringLiteral("no limits: "));
        if (!answer) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(field(*answer, "max_event"));
    }

    /// Sends a raw command line and returns the peer's answer to it.
    std::optional<QString> command(const QString& line, int timeoutMs = 5000) {
        if (!write(line.toUtf8() + '\n')) {
            return std::nullopt;
        }
        return nextAnswer(timeoutMs);
    }

    /// Unregisters the peer's input or output port; its client and the other port stay.
    bool unregisterPort(bool input) {
        return expectOk(input ? QStringLiteral("unregister in") : QStringLiteral("unregister out"));
    }

    /// Closes the peer's client with jack_client_close alone, as a program that ends its session
    /// without deactivating first; the process stays until quit().
    bool closeClient() { return expectOk(QStringLiteral("close-client")); }

    /// Ends the peer (its client closes) and returns its exit code; -1 if it crashed or had to be
    /// killed.
    int quit(int timeoutMs = 5000) {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.write("quit\n");
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(timeoutMs)) {
                m_process.kill();
                m_process.waitForFinished(2000);
            }
            readOutput();
        }
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    /// Ends the peer at once, as a program that crashes or is killed does: nothing is closed,
    /// and its ports go with its process.
    void kill() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    bool fail(const QString& error) {
        m_error = error;
        return false;
    }

    /// The answer if its first word is the one expected; otherwise nothing, and lastError() says
    /// what came instead after the failure's words.
    std::optional<QString> expectAnswer(const std::optional<QString>& answer, const char* word,
                                        const QString& failure) {
        if (!answer || !answer->startsWith(QLatin1String(word) + QLatin1Char(' '))) {
            fail(failure + answer.value_or(m_error));
            return std::nullopt;
        }
        return answer;
    }

    bool write(const QByteArray& bytes) {
        if (m_process.state() != QProcess::Running) {
            return fail(QStringLiteral("the peer %1 is not running").arg(m_name));
        }
        m_process.write(bytes);
        while (m_process.bytesToWrite() > 0) {
            if (!m_process.waitForBytesWritten(5000)) {
                return fail(QStringLiteral("cannot write to the peer %1").arg(m_name));
            }
        }
        return true;
    }

    bool expectOk(const QString& line, int timeoutMs = 5000) {
        const std::optional<QString> answer = command(line, timeoutMs);
        if (answer != QStringLiteral("ok")) {
            return fail(line + QStringLiteral(": ") + answer.value_or(m_error));
        }
        return true;
    }

    static quint64 field(const QString& answer, const char* key) {
        const QString prefix = QString::fromLatin1(key) + u'=';
        for (const QString& word : answer.split(u' ')) {
            if (word.startsWith(prefix)) {
                return word.mid(prefix.size()).toULongLong();
            }
        }
        return 0;
    }

    /// Reads what the peer printed: arrivals are kept, everything else is an answer.
    void readOutput() {
        m_output += m_process.readAllStandardOutput();
        qsizetype start = 0;
        qsizetype end;
        while ((end = m_output.indexOf('\n', start)) >= 0) {
            const QByteArray line = m_output.mid(start, end - start);
            start = end + 1;
            if (line.startsWith("recv ")) {
                const QList<QByteArray> words = line.split(' ');
                Arrival arrival;
                arrival.absFrame = words.value(1).toUInt();
                const QByteArray hex = words.value(2);
                arrival.bytes = hex == "-" ? QByteArray() : QByteArray::fromHex(hex);
                m_received.push_back(arrival);
            } else {
                m_answers.push_back(QString::fromUtf8(line));
            }
        }
        m_output.remove(0, start);
    }

    bool waitForOutput(const QDeadlineTimer& deadline) {
        if (deadline.hasExpired() || m_process.state() != QProcess::Running) {
            return false;
        }
        m_process.waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 50)));
        return true;
    }

    std::optional<QString> nextAnswer(int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        while (true) {
            readOutput();
            if (!m_answers.empty()) {
                QString answer = m_answers.front();
                m_answers.pop_front();
                if (answer == QStringLiteral("shutdown")) {
                    fail(QStringLiteral("the JACK server went away"));
                    return std::nullopt;
                }
                return answer;
            }
            if (!waitForOutput(deadline)) {
                fail(m_process.state() == QProcess::Running
                         ? QStringLiteral("the peer %1 did not answer in %2 ms")
                               .arg(m_name)
                               .arg(timeoutMs)
                         : QStringLiteral("the peer %1 has ended").arg(m_name));
                return std::nullopt;
            }
        }
    }

    const QString m_name;
    QString m_program;
    QProcess m_process;
    QByteArray m_output;
    std::deque<QString> m_answers;
    std::vector<Arrival> m_received;
    QString m_error;
    quint32 m_sampleRate = 0;
    quint32 m_bufferSize = 0;
};
