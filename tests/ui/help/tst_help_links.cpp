// Where the program finds its manual: next to an installed executable, or in the source tree
// when it runs from the build tree.

#include "HelpLinks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class HelpLinksTest : public QObject {
    Q_OBJECT

private slots:
    void installed_manual_is_found_next_to_the_executable();
    void build_tree_falls_back_to_the_source_manual();
};

void HelpLinksTest::installed_manual_is_found_next_to_the_executable() {
    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
    QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share/doc/velmoro")));
    QFile manual(prefix.filePath(QStringLiteral("share/doc/velmoro/manual.html")));
    QVERIFY(manual.open(QIODevice::WriteOnly));
    manual.close();

    QCOMPARE(manualPath(prefix.filePath(QStringLiteral("bin"))), manual.fileName());
}

void HelpLinksTest::build_tree_falls_back_to_the_source_manual() {
    QTemporaryDir build;
    QVERIFY(QDir(build.path()).mkpath(QStringLiteral("app")));
    const QString found = manualPath(build.filePath(QStringLiteral("app")));
    QCOMPARE(
        QFileInfo(found).canonicalFilePath(),
        QFileInfo(qEnvironmentVariable("VELMORO_SOURCE_DIR") + QStringLiteral("/docs/manual.html"))
            .canonicalFilePath());
}

QTEST_GUILESS_MAIN(HelpLinksTest)
#include "tst_help_links.moc"
