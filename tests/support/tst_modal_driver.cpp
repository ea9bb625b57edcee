// whenModal answers the dialog of the test that asked for it, and only that one.
#include "ModalDriver.h"

#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {
/// A modal dialog whose "CmdOk" accepts it; it rejects itself after a while when nobody clicks.
int runDialog() {
    QDialog dialog;
    auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
    ok->setObjectName(QStringLiteral("CmdOk"));
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    QTimer::singleShot(300, &dialog, &QDialog::reject);
    return dialog.exec();
}
}  // namespace

class ModalDriverTest : public QObject {
    Q_OBJECT

private slots:
    void clicks_the_named_button_of_the_dialog_that_comes_data() {
        QTest::addColumn<int>("row");
        QTest::newRow("first row") << 1;
        QTest::newRow("second row") << 2;
    }
    void clicks_the_named_button_of_the_dialog_that_comes() {
        int steps = 0;
        whenModal(QStringLiteral("CmdOk"), [&](QWidget*) { ++steps; });
        QCOMPARE(runDialog(), int(QDialog::Accepted));
        QCOMPARE(steps, 1);
    }

    void a_dialog_that_never_comes_leaves_the_driver_waiting_in_its_own_test() {
        whenModal(QStringLiteral("CmdOk"), [this](QWidget*) { ++m_strayClicks; });
        QTest::qWait(20);  // a quiet moment: the driver is still waiting as the test ends
    }
    void the_next_test_dialog_is_not_answered_by_that_driver() {
        QCOMPARE(runDialog(), int(QDialog::Rejected));
        QCOMPARE(m_strayClicks, 0);
        QTRY_VERIFY(QCoreApplication::instance()->findChildren<QTimer*>().isEmpty());
    }

private:
    int m_strayClicks = 0;
};

QTEST_MAIN(ModalDriverTest)
#include "tst_modal_driver.moc"
