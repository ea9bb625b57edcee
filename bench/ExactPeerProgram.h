#pragma once

// The exact JACK peer a benchmark drives: VELMORO_EXACT_PEER (./bench.sh sets it), or else the
// one built in the same build tree, found from the benchmark's own path (bench/<name>/<program>).

#include <QFileInfo>
#include <QString>

inline QString exactPeerProgram(const char* argv0) {
    QString program = qEnvironmentVariable("VELMORO_EXACT_PEER");
    if (program.isEmpty()) {
        program = QFileInfo(QString::fromLocal8Bit(argv0)).absolutePath() +
                  QStringLiteral("/../../tests/support/exact_peer/exact_peer");
    }
    return program;
}
