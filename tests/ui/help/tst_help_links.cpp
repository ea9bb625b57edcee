// Where the program finds its manual: under its own prefix, installed or in the build tree, and
// nowhere else.

#include "help/HelpLinks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class HelpLinksTest : public QObject {
    Q_OBJECT

private slots:
    void installed_manual_is_found_next_to_the_executable();
    void a_missing_manual_is_not_looked_for_elsewhere();
    void build_tree_keeps_a_copy_of_the_manual_beside_the_program();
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

void HelpLinksTest::a_missing_manual_is_not_looked_for_elsewhere() {
    // Nothing of the source tree or of the machine that built the program stands in: the
    // answer stays the installed place.
    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
    QCOMPARE(manualPath(prefix.filePath(QStringLiteral("bin"))),
             prefix.filePath(QStringLiteral("share/doc/velmoro/manual.html")));
}

void HelpLinksTest::build_tree_keeps_a_copy_of_the_manual_beside_the_program() {
    QFile copy(manualPath(qEnvironmentVariable("VELMORO_BINARY_DIR") + QStringLiteral("/app")));
    QVERIFY2(copy.open(QIODevice::ReadOnly), qPrintable(copy.fileName()));
    QFile source(qEnvironmentVariable("VELMORO_SOURCE_DIR") + QStringLiteral("/docs/manual.html"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), source.readAll());
}

QTEST_GUILESS_MAIN(HelpLinksTest)
#include "tst_help_links.moc"
