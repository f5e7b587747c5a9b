#pragma once
// Small helpers shared by the fuzz targets.

#include "HexToBytes.h"
#include "Protocol.h"
#include "TAESEncryption.h"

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

// The receive procedure's cut, written plainly: the ten characters after the first right brace
// go (all that follow, when fewer remain).
inline QString cutAfterFirstBrace(const QString& text) {
    const qsizetype brace = text.indexOf(u'}');
    return brace < 0 ? text : text.left(brace + 1) + text.mid(brace + 11);
}

// The key of every keyed link in the fuzz targets.
inline QByteArray linkKey() {
    return HexToBytes(QByteArrayLiteral("00112233445566778899AABBCCDDEEFF"));
}

// A cipher set up as the link sets up its own, holding linkKey(); one for the whole run. Its IVs
// come from a counter instead of the system's generator, so that a run can be repeated.
inline TAESEncryption& linkCipher() {
    static TAESEncryption* const cipher = [] {
        auto* c = new TAESEncryption;
        protocol::setUpLinkCipher(*c, linkKey());
        c->setIvSourceForTesting([](unsigned char* out, int n) {
            static unsigned char next = 0;
            for (int i = 0; i < n; ++i)
                out[i] = next++;
            return true;
        });
        return c;
    }();
    return *cipher;
}

} // namespace veltra::fuzz
