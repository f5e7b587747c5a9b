#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <functional>
#include <vector>

namespace veltra::runner {

// Writes JSON straight to a device, value by value, in exactly the bytes
// QJsonDocument::toJson(QJsonDocument::Indented) gives for the same document: four blanks per
// level, "key": value, empty containers as "[\n<indent>]", the document closed by "}\n", Qt's
// string escapes and number formats. Reports of many thousand records go out without ever
// holding the document: only a buffer of `bufferSize` bytes is kept.
//
// Qt writes an object's members sorted by key (code unit order); the caller writes them in that
// order.
class JsonStreamWriter {
public:
    explicit JsonStreamWriter(QIODevice* device, qsizetype bufferSize = 256 * 1024);
    JsonStreamWriter(const JsonStreamWriter&) = delete;
    JsonStreamWriter& operator=(const JsonStreamWriter&) = delete;
    ~JsonStreamWriter(); // flushes what is left

    // Containers: as the document, as an array element, or after key().
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();

    // A member's name inside an object; the next call writes its value.
    void key(QLatin1StringView name);
    void key(QStringView name);
    void key(const QString& name) { key(QStringView(name)); }

    void value(qint64 v);
    void value(int v) { value(qint64(v)); }
    void value(quint32 v) { value(qint64(v)); }
    void value(bool v);
    void value(double v); // Qt's shortest round-trip form; NaN and infinities as null
    void value(QStringView text);
    void value(const QString& text) { value(QStringView(text)); }
    void value(QLatin1StringView text);
    void value(const QJsonValue& v); // any value, containers included
    void null();

    template <typename K, typename T> void member(const K& name, const T& v) {
        key(name);
        value(v);
    }
    void nullMember(QLatin1StringView name) {
        key(name);
        null();
    }

    // Hands the buffer to the device. False once any write to the device failed.
    bool flush();
    bool ok() const { return ok_; }

private:
    void beforeValue();
    void indent(qsizetype levels);
    void put(char c) {
        buffer_.append(c);
        if (buffer_.size() >= limit_)
            drain();
    }
    void put(const char* text, qsizetype n) {
        buffer_.append(text, n);
        if (buffer_.size() >= limit_)
            drain();
    }
    void put(QByteArrayView bytes) { put(bytes.data(), bytes.size()); }
    void drain();
    void putString(QStringView text); // quoted and escaped
    void close(char bracket);

    QIODevice* device_;
    QByteArray buffer_;
    qsizetype limit_;
    bool ok_ = true;
    bool afterKey_ = false;
    std::vector<qsizetype> counts_; // per open container: the elements written so far
};

// Writes PATH through `write` and reports why it failed, else an empty string. A new or regular
// file is replaced only once the whole report is written (a temporary file next to it renamed
// at the end), so a failed write never leaves a cut-off report behind and keeps an earlier one;
// devices and pipes (/dev/stdout) are written directly.
QString writeReportFile(const QString& path, const std::function<bool(QIODevice&)>& write);

} // namespace veltra::runner
