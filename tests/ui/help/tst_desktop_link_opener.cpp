// The desktop's opener judged by how xdg-open ends: a stand-in first on PATH ends as it is told
// to, and the opener says so only when it failed, without waiting for it to end.

#include "help/DesktopLinkOpener.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {
/// A directory put first on PATH for as long as it lives, holding an xdg-open stand-in that
/// records what it is given, waits for the file "go" when there is a file "wait", then ends
/// with the exit code in the file "code" (or is killed when that says "kill").
struct StandIn {
    QTemporaryDir dir;
    QByteArray oldPath = qgetenv("PATH");

    StandIn() {
        QFile script(dir.filePath(QStringLiteral("xdg-open")));
        if (!script.open(QIODevice::WriteOnly)) {
            return;
        }
        const QByteArray d = dir.path().toUtf8();
        script.write(
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" >> '" +
            d +
            "/opened'\n"
            "if [ -e '" +
            d +
            "/wait' ]; then\n"
            "  while [ ! -e '" +
            d +
            "/go' ]; do sleep 0.02; done\n"
            "fi\n"
            "code=$(cat '" +
            d +
            "/code')\n"
            "[ \"$code\" = kill ] && kill -9 $$\n"
            "exit \"$code\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", d + ":" + oldPath);
    }
    ~StandIn() { qputenv("PATH", oldPath); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    void write(const QString& name, const QByteArray& contents) const {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    QByteArray opened() const {
        QFile file(dir.filePath(QStringLiteral("opened")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

/// Every reason the opener gave, in order.
struct Failures {
    std::shared_ptr<QStringList> reasons = std::make_shared<QStringList>();
    LinkOpener::Failed callback() const {
        return [reasons = reasons](const QString& reason) { *reasons << reason; };
    }
};
}  // namespace

class DesktopLinkOpenerTest : public QObject {
    Q_OBJECT

private slots:
    void opener_reports_only_what_xdg_open_could_not_open_data();
    void opener_reports_only_what_xdg_open_could_not_open();
    void opener_returns_before_xdg_open_ends();
};

void DesktopLinkOpenerTest::opener_reports_only_what_xdg_open_could_not_open_data() {
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("opened") << QByteArray("0") << QString();
    QTest::newRow("no method available")
        << QByteArray("3")
        << QStringLiteral("xdg-open found no program that opens it (exit code 3).");
    QTest::newRow("the action failed")
        << QByteArray("4")
        << QStringLiteral("The program xdg-open chose could not open it (exit code 4).");
    QTest::newRow("an exit code of its own")
        << QByteArray("9") << QStringLiteral("xdg-open ended with exit code 9.");
    QTest::newRow("killed") << QByteArray("kill")
                            << QStringLiteral("xdg-open stopped before it was done.");
}

void DesktopLinkOpenerTest::opener_reports_only_what_xdg_open_could_not_open() {
    QFETCH(QByteArray, code);
    QFETCH(QString, reason);
    StandIn standIn;
    QVERIFY(standIn.dir.isValid());
    standIn.write(QStringLiteral("code"), code);
    Failures failures;
    DesktopLinkOpener opener;
    const QUrl address(QStringLiteral("https://example.org/a%20page?x=1"));

    opener.open(address, failures.callback());

    QTRY_COMPARE(standIn.opened(), QByteArray("https://example.org/a%20page?x=1\n"));
    if (reason.isEmpty()) {
        QTest::qWait(300);  // a report would have come by now
        QCOMPARE(*failures.reasons, QStringList());
    } else {
        QTRY_COMPARE(*failures.reasons, QStringList{reason});
    }
}

void DesktopLinkOpenerTest::opener_returns_before_xdg_open_ends() {
    StandIn standIn;
    QVERIFY(standIn.dir.isValid());
    standIn.write(QStringLiteral("code"), "3");
    standIn.write(QStringLiteral("wait"), "");
    Failures failures;
    DesktopLinkOpener opener;

    opener.open(QUrl(QStringLiteral("mailto:velmoro@example.org")), failures.callback());

    // xdg-open is still waiting for its go, so the window thread is not.
    QTRY_COMPARE(standIn.opened(), QByteArray("mailto:velmoro@example.org\n"));
    QTest::qWait(100);
    QVERIFY(failures.reasons->isEmpty());
    standIn.write(QStringLiteral("go"), "");
    QTRY_COMPARE(failures.reasons->size(), 1);
}

QTEST_GUILESS_MAIN(DesktopLinkOpenerTest)
#include "tst_desktop_link_opener.moc"
