/*
 * Turns a sequence of calls into indented JSON, and puts finished reports on disk. Every value and
 * key passes beforeValue(), which decides on comma, line break and indentation from counts_, one
 * counter per open container, and afterKey_, set by key() and used up by the next value. The bytes
 * gather in buffer_, and drain() hands them on when the limit is reached. Nothing checks the
 * nesting, so the caller must close what it opens and follow each key with one value.
 * writeReportFile() is independent of the class and lets its callback fill the file.
 */
#include "JsonStreamWriter.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSaveFile>
#include <QVariant>

#include <cmath>

using namespace Qt::StringLiterals;

namespace veltra::runner {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Qt leaves a surrogate alone as \uXXXX and pairs as UTF-8; such text is rare enough in a
// report to be handed to Qt itself, so its bytes are Qt's by construction.
QByteArray escapedByQt(QStringView text) {
    const QByteArray json = QJsonDocument(QJsonArray{text.toString()}).toJson(QJsonDocument::Compact);
    // Cuts the two leading and two trailing characters, brackets and quotes; putString() writes
    // the quotes itself.
    return json.sliced(2, json.size() - 4); // ["..."]
}

} // namespace

JsonStreamWriter::JsonStreamWriter(QIODevice* device, qsizetype bufferSize)
    : device_(device), limit_(std::max<qsizetype>(bufferSize, 64)) {
    // A short put may pass the limit before it drains, so the spare 64 bytes keep such a step from
    // growing the buffer.
    buffer_.reserve(limit_ + 64);
}

JsonStreamWriter::~JsonStreamWriter() {
    // The device must still be alive here, and a failure goes unreported; call flush() beforehand
    // to learn of it.
    flush();
}

void JsonStreamWriter::drain() {
    // After one failed or short write ok_ stays false and nothing more is sent, yet the buffer is
    // still emptied so that it cannot pile up.
    if (ok_ && !buffer_.isEmpty())
        ok_ = device_->write(buffer_) == buffer_.size();
    buffer_.resize(0);
}

bool JsonStreamWriter::flush() {
    drain();
    return ok_;
}

void JsonStreamWriter::indent(qsizetype levels) {
    static constexpr char kBlanks[] = "                                                                ";
    qsizetype n = 4 * levels;
    while (n > 0) {
        const qsizetype step = std::min<qsizetype>(n, sizeof(kBlanks) - 1);
        put(kBlanks, step);
        n -= step;
    }
}

// Array elements and object members: ",\n" between them, each on its own indented line.
void JsonStreamWriter::beforeValue() {
    // The key has already written comma and indentation and was counted as the element, so its
    // value adds none.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (counts_.empty())
        return;
    // The first element needs no line break: the opening bracket has written it.
    if (counts_.back()++ > 0)
        put(",\n", 2);
    indent(qsizetype(counts_.size()));
}

void JsonStreamWriter::key(QLatin1StringView name) {
    bool plain = true;
    for (const char c : name)
        plain = plain && uchar(c) >= 0x20 && uchar(c) < 0x80 && c != '"' && c != '\\';
    if (!plain) {
        key(QStringView(QString(name)));
        return;
    }
    beforeValue();
    put('"');
    put(name.data(), name.size());
    put("\": ", 3);
    afterKey_ = true;
}

void JsonStreamWriter::key(QStringView name) {
    beforeValue();
    putString(name);
    put(": ", 2);
    afterKey_ = true;
}

void JsonStreamWriter::beginObject() {
    beforeValue();
    put("{\n", 2);
    counts_.push_back(0);
}

void JsonStreamWriter::beginArray() {
    beforeValue();
    put("[\n", 2);
    counts_.push_back(0);
}

void JsonStreamWriter::close(char bracket) {
    // An empty container already has the line break from its opening bracket. The level is popped
    // before indenting, so the bracket lines up with the line that opened it.
    if (counts_.back() > 0)
        put('\n');
    counts_.pop_back();
    indent(qsizetype(counts_.size()));
    put(bracket);
    if (counts_.empty())
        put('\n'); // the document's end
}

void JsonStreamWriter::endObject() {
    close('}');
}

void JsonStreamWriter::endArray() {
    close(']');
}

void JsonStreamWriter::value(qint64 v) {
    beforeValue();
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    // Negated as unsigned, because the smallest qint64 has no positive counterpart; the do loop
    // makes 0 print one digit.
    quint64 u = v < 0 ? 0 - quint64(v) : quint64(v);
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        *--p = '-';
    put(p, end - p);
}

void JsonStreamWriter::value(bool v) {
    beforeValue();
    if (v)
        put("true", 4);
    else
        put("false", 5);
}

void JsonStreamWriter::value(double v) {
    if (!std::isfinite(v)) {
        null();
        return;
    }
    // A double put into a QJsonObject or QJsonArray is kept as an integer when it is one.
    if (v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
        // 3.0 goes out as 3 and -0.0 as 0; the upper bound is exclusive because 2^63 itself does
        // not fit qint64.
        value(qint64(v));
        return;
    }
    beforeValue();
    put(QByteArray::number(v, 'g', QLocale::FloatingPointShortest));
}

void JsonStreamWriter::null() {
    beforeValue();
    put("null", 4);
}

void JsonStreamWriter::value(QLatin1StringView text) {
    for (const char c : text) {
        if (uchar(c) < 0x20 || uchar(c) >= 0x80 || c == '"' || c == '\\') {
            value(QString(text));
            return;
        }
    }
    beforeValue();
    put('"');
    put(text.data(), text.size());
    put('"');
}

void JsonStreamWriter::value(QStringView text) {
    beforeValue();
    putString(text);
}

void JsonStreamWriter::putString(QStringView text) {
    put('"');
    // Worst case 6 bytes per character (\u00XX); reserved once so the loop writes unchecked.
    const qsizetype start = buffer_.size();
    // Bypasses put(), so the limit is not checked until the closing quote: a long text can grow
    // the buffer well past it for a while.
    buffer_.resize(start + 6 * text.size());
    char* out = buffer_.data() + start;
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (c < 0x80) {
            if (c >= 0x20 && c != '"' && c != '\\') {
                *out++ = char(c);
                continue;
            }
            *out++ = '\\';
            switch (c) {
            case '"':
                *out++ = '"';
                break;
            case '\\':
                *out++ = '\\';
                break;
            case 0x8:
                *out++ = 'b';
                break;
            case 0xc:
                *out++ = 'f';
                break;
            case 0xa:
                *out++ = 'n';
                break;
            case 0xd:
                *out++ = 'r';
                break;
            case 0x9:
                *out++ = 't';
                break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = kHex[c >> 4];
                *out++ = kHex[c & 0xf];
            }
        } else if (QChar::isSurrogate(c)) {
            // Drops what this text has written so far, keeps the opening quote and starts over
            // with the whole text.
            buffer_.resize(start);
            put(escapedByQt(text));
            put('"');
            return;
        } else if (c < 0x800) {
            *out++ = char(0xc0 | (c >> 6));
            *out++ = char(0x80 | (c & 0x3f));
        } else {
            *out++ = char(0xe0 | (c >> 12));
            *out++ = char(0x80 | ((c >> 6) & 0x3f));
            *out++ = char(0x80 | (c & 0x3f));
        }
    }
    // Cuts off the unused part of the reservation: U+00E9 took two bytes, 0xc3 0xa9, of its six.
    buffer_.resize(out - buffer_.data());
    put('"');
}

void JsonStreamWriter::value(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        null();
        return;
    case QJsonValue::Bool:
        value(v.toBool());
        return;
    case QJsonValue::Double: {
        // Integers and doubles stay what the value holds: 1e6 read from a file is a double.
        const QVariant held = v.toVariant();
        if (held.userType() == QMetaType::LongLong) {
            value(held.toLongLong());
        } else if (!std::isfinite(v.toDouble())) {
            null();
        } else {
            // Not value(double), which would write this 1e6 as an integer.
            beforeValue();
            put(QByteArray::number(v.toDouble(), 'g', QLocale::FloatingPointShortest));
        }
        return;
    }
    case QJsonValue::String:
        value(v.toString());
        return;
    case QJsonValue::Array:
        beginArray();
        for (const QJsonValue& e : v.toArray())
            value(e);
        endArray();
        return;
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        beginObject();
        // QJsonObject iterates in key order, which is the order the output needs.
        for (auto it = o.begin(); it != o.end(); ++it) {
            key(it.key());
            value(it.value());
        }
        endObject();
        return;
    }
    }
}

QString writeReportFile(const QString& path, const std::function<bool(QIODevice&)>& write) {
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        // A device or a pipe cannot be replaced by renaming (and must not be): written in place.
        QFile f(path);
        // The flush makes a late write error count as a failure too.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !write(f) || !f.flush())
            return f.errorString();
        return QString();
    }
    QSaveFile f(path);
    f.setDirectWriteFallback(true); // a writable file in a folder that is not: written in place
    if (!f.open(QIODevice::WriteOnly))
        return f.errorString();
    if (!write(f) || !f.commit()) {
        // Read before cancelWriting(), which sets an error text of its own.
        const QString why = f.errorString();
        f.cancelWriting();
        return why;
    }
    return QString();
}

} // namespace veltra::runner
