#include "EngineRecorder.h"

using namespace Qt::StringLiterals;

namespace veltra::test {

EngineRecorder::EngineRecorder(LinkEngine& engine) {
    connect(&engine, &LinkEngine::logLine, this, [this](const QString& text) { lines.append(text); });
    connect(&engine, &LinkEngine::failure, this, [this](const QString& m) { failures.append(m); });
    connect(&engine, &LinkEngine::buttonsChanged, this, [this](const LinkButtons& b) { buttons.append(b); });
}

int EngineRecorder::count(const QString& line) const {
    return static_cast<int>(lines.count(line));
}

QStringList EngineRecorder::startingWith(const QString& prefix) const {
    QStringList out;
    for (const QString& l : lines) {
        if (l.startsWith(prefix))
            out.append(l);
    }
    return out;
}

QStringList EngineRecorder::sentJson() const {
    QStringList out;
    for (const QString& l : lines) {
        if (l.startsWith(u"> alive >"_s))
            out.append(l.mid(9));
        else if (l.startsWith(u'>') && !l.startsWith(u">>"_s))
            out.append(l.mid(1));
    }
    return out;
}

void EngineRecorder::clear() {
    lines.clear();
    failures.clear();
    buttons.clear();
}

} // namespace veltra::test
