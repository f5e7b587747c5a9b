#pragma once
// Small helpers shared by the fuzz targets.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace veltra::fuzz {

// A broken property is a finding: say which one and stop, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const QString& detail = {}) {
    std::fprintf(stderr, "property broken: %s %s\n", what, detail.toUtf8().constData());
    std::abort();
}

inline void check(bool ok, const char* what, const QString& detail = {}) {
    if (!ok)
        fail(what, detail);
}

inline QByteArray bytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// Texts come off the link as one character per byte; typed texts can hold any 16-bit character.
// The first byte of the input chooses the reading, the rest is the text.
inline QString text(const QByteArray& in) {
    if (in.isEmpty())
        return {};
    const QByteArray rest = in.mid(1);
    switch (static_cast<unsigned char>(in.at(0)) % 3) {
    case 0:
        return QString::fromLatin1(rest);
    case 1:
        return QString::fromUtf8(rest);
    default:
        return QString(reinterpret_cast<const QChar*>(rest.constData()), rest.size() / 2);
    }
}

} // namespace veltra::fuzz
