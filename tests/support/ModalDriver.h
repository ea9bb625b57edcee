#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>

/// The test function and data row now running, so a helper can tell when its test is over.
inline QByteArray currentTestName() {
    return QByteArray(QTest::currentTestFunction()) + '/' + QByteArray(QTest::currentDataTag());
}

/// Runs `step` on the modal window once one is up, then clicks its button named `buttonName`.
/// For code under test that shows a dialog modally and waits for the user. When no modal window
/// comes before the test that asked is over, it gives up: a later test's dialog is not its own.
inline void whenModal(const QString& buttonName, std::function<void(QWidget*)> step = {}) {
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout,
                     [timer, buttonName, step = std::move(step), test = currentTestName()] {
                         if (currentTestName() != test) {
                             timer->stop();
                             timer->deleteLater();
                             return;
                         }
                         QWidget* modal = QApplication::activeModalWidget();
                         if (!modal || !modal->isVisible()) {
                             return;
                         }
                         timer->stop();
                         timer->deleteLater();
                         if (step) {
                             step(modal);
                         }
                         if (auto* button = modal->findChild<QAbstractButton*>(buttonName)) {
                             QTest::mouseClick(button, Qt::LeftButton);
                         }
                     });
    timer->start();
}
