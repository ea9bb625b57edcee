#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

/// Runs `step` on the modal window once one is up, then clicks its button named `buttonName`.
/// For code under test that shows a dialog modally and waits for the user.
inline void whenModal(const QString& buttonName, std::function<void(QWidget*)> step = {}) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, buttonName, step] {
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
