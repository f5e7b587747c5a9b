#pragma once

#include "DateTime.h"
#include "Error.h"

#include <QString>

namespace veltra {

// Raised by Tminijson::getdatetime when a field of a present date-time text does not convert.
class EConvertError : public Error {
public:
    using Error::Error;
};

// One flat JSON object, kept as the text of its members without the outer braces.
// Writers append members; readers search the text for a member's name and never fail,
// except getdatetime on a malformed present value. Positions and lengths count 16-bit
// characters, as QString does. A record read from a received text shares that text and reads
// its members in place; the first write makes a text of its own.
class Tminijson {
public:
    static constexpr int kMaxReceivedLength = 500000;

    Tminijson() = default;                    // an empty record
    explicit Tminijson(const QString& ajson); // a record from a received text

    QString tostring() const;
    QString members() const; // the stored text between the braces
    QStringView membersView() const { return QStringView(xjson).sliced(xjsonfrom, xjsonlength); }
    // Room for `n` characters of members, so that a record written member by member grows once.
    void reserve(qsizetype n);
    // Empties the record; a text of its own keeps its room for the next members.
    void clear();

    // Writes whole members straight into the record's text, for a record of fixed shape that is
    // written often (the cmd 102 message): the text the add...() calls would give, without their
    // work per member. A name is written as given, so it must be one that needs no cleaning;
    // texts are masked as addstring() masks them. `room` bounds the characters written (each
    // member: its name, 4 characters, and its value: a text's length and 2, 20 for a number,
    // 5 for a boolean). The record ends where the writing ended once the writer is gone.
    class MemberWriter {
    public:
        MemberWriter(Tminijson& json, qsizetype room);
        ~MemberWriter();
        MemberWriter(const MemberWriter&) = delete;
        MemberWriter& operator=(const MemberWriter&) = delete;
        void name(QStringView name); // "name": behind a comma when members come before it
        void integer(qint64 value);
        void text(QStringView value);
        void boolean(bool value);

    private:
        Tminijson& json_;
        char16_t* begin_;
        char16_t* p_;
        char16_t* end_;
    };

    void addstring(const QString& aname, const QString& avalue);
    void addjson(const QString& aname, const QString& avalue);
    void addinteger(const QString& aname, qint32 avalue);
    void addint64(const QString& aname, qint64 avalue);
    void addfloat(const QString& aname, double avalue);
    void adddatetime(const QString& aname, TDateTime avalue);
    void addboolean(const QString& aname, bool avalue);

    QString getstring(const QString& aname) const;
    QString getjson(const QString& aname) const;
    qint32 getinteger(const QString& aname) const;
    qint64 getint64(const QString& aname) const;
    double getfloat(const QString& aname) const;
    TDateTime getdatetime(const QString& aname) const; // throws EConvertError
    bool getboolean(const QString& aname) const;

    // The number text that addfloat writes (15 significant digits, "." always, NAN/INF).
    static QString floatText(double value);
    // The date-time text that adddatetime writes ("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%dZ").
    static QString dateTimeText(TDateTime value);

private:
    // 0-based index into xjson of the first character of the named member's value, or -1.
    qsizetype findvalue(const QString& aname) const;
    // The text from a found value position up to the next comma or the end.
    QStringView plainvalue(qsizetype pos) const;
    // Makes room for `n` more characters at the end and returns where they go.
    char16_t* grow(qsizetype n);
    // Appends the separating comma when needed, then a quote, the cleaned name, a quote and a
    // colon, and `extra` characters of room for the value; returns where the value goes.
    char16_t* beginMember(const QString& aname, qsizetype extra);
    // Appends a member whose value is plain ASCII text.
    void addAsciiMember(const QString& aname, const char* value, qsizetype n);

    // Gives the record a text of its own that holds exactly its members, before a write.
    void ownText();
    // The members are all of xjson (made here, or taken over), not a part of a shared text.
    bool ownsText() const { return xjsonfrom == 0 && xjsonlength == xjson.size(); }

    QString xjson;             // holds the members at xjsonfrom (a received text is shared whole)
    qsizetype xjsonfrom = 0;   // where the members start in xjson
    qsizetype xjsonlength = 0; // how many characters they take
};

// Replaces each of  " , / : [ \ ] { }  by a blank; the length stays.
QString cleanname(const QString& text);
// Replaces each double quote by DEL (code 127).
QString maskquotes(const QString& text);

// The integer rules of the record's readers: leading blanks skipped, optional sign, decimal
// digits or a hexadecimal form ("$", "x", "X", "0x", "0X"), nothing after the digits, in range.
bool tryStrToInt(const QString& text, qint32& out);
bool tryStrToInt64(const QString& text, qint64& out);

} // namespace veltra
