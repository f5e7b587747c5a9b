/*
 * Turns the command line into a ParseResult: a status, the options and a text to show.
 * parsePeerOptions lets Qt split the arguments, deals with help and version, refuses stray and
 * repeated ones, and then checks the values with the helpers above it; the first problem ends the
 * work. Nothing here prints or exits, so the caller must look at the status and use the options
 * only when it is Ok. Key text is turned into bytes by parseKeyText, and wipeSecret clears buffers
 * that held it.
 */
#include "PeerOptions.h"

#include "HexToBytes.h"
#include "Version.h"

#include <QCommandLineParser>
#include <QFile>

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;

namespace veltra::nslpeer {

namespace {

// The text repeats figures that are set elsewhere, such as the default of listenBacklog and the
// command numbers, so a change there has to be made here too.
const QString kDescription = uR"(A stand-in for the NSL that the Veltra AES Simulator talks to.

It listens for TCP connections, serves any number of clients at once and answers like an NSL:
  {"cmd":100}          poll             -> {"cmd":101}
  {"cmd":102,...}      message          -> {"cmd":103,"trid":N} at once, then
                                            {"cmd":104,"trid":N,"quittime":"<local time>"}
                                            after --ack-delay milliseconds
Every frame is ended by the byte ETX (0x03) and written in Windows-1252. With --key every
frame is AES-128-CBC cipher text in Base64 (a random IV in front), exactly as the simulator
sends it after a connect with the same key; of a decrypted text, the ten characters after its
first "}" are dropped, as the simulator does. Lines longer than 100000 bytes without an ETX are
discarded. Other commands and unreadable frames are printed and not answered.

Every frame received and sent is printed with a timestamp:
  <  the JSON text received      >  the JSON text sent
  << the cipher text received    >> the cipher text sent (only with --key)
With --json each event is one JSON object per line instead, with the members "time",
"event" (listening, connected, received, sent, error, closed, stopped), "client", and
"text", "payload", "cmd", "trid", "from", "reason", "message" where they apply.

Fault injection: --silent (the simulator reports "Receiverausfall" after 7 seconds),
--no-receipt, --no-ack, --close-after N.

Many clients: the open-file limit is raised to its hard limit at start (one descriptor per
client), the listen queue holds 4096 connections (the kernel caps it at net.core.somaxconn),
and a client gets one frame handled per turn of the event loop, so one that floods cannot hold
up the others. When descriptors run out, the peer says so once and the new connections wait.

SIGINT and SIGTERM stop the peer cleanly (exit code 0). Bad arguments: exit code 2.
A listening address that cannot be used: exit code 1.)"_s;

// The range includes both ends, and out is left alone on failure. Base 10 is fixed, so "010" is
// ten and "0x10" is refused. A sign is accepted: "+5" gives 5.
bool parseWholeNumber(const QString& text, qint64 min, qint64 max, qint64& out) {
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok, 10);
    if (!ok || v < min || v > max)
        return false;
    out = v;
    return true;
}

} // namespace

bool parseListenAddress(const QString& text, QHostAddress& address, quint16& port, QString& error) {
    // The last colon separates the port, because an IPv6 address has colons of its own:
    // "[::1]:16002" splits into "[::1]" and "16002".
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon < 0) {
        error = u"--listen needs ADDR:PORT, for example 127.0.0.1:16002, not \"%1\""_s.arg(text);
        return false;
    }
    QString host = text.left(colon).trimmed();
    const QString portText = text.mid(colon + 1).trimmed();
    qint64 p = 0;
    // The digit test refuses a port such as "+80", which parseWholeNumber would take as 80.
    if (portText.isEmpty() || !parseWholeNumber(portText, 0, 65535, p) ||
        !std::all_of(portText.cbegin(), portText.cend(), [](QChar c) { return c.isDigit(); })) {
        error = u"--listen: the port \"%1\" is not a number from 0 to 65535"_s.arg(portText);
        return false;
    }
    QHostAddress a;
    if (host == u"*") {
        a = QHostAddress(QHostAddress::Any);
    } else if (host.compare(u"localhost", Qt::CaseInsensitive) == 0) {
        a = QHostAddress(QHostAddress::LocalHost);
    } else {
        // Without brackets the split is ambiguous: "::1" alone would be cut into host ":" and port
        // "1". Such input is refused rather than guessed at.
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
        else if (host.contains(u':')) {
            error = u"--listen: write an IPv6 address in brackets, for example [::1]:16002"_s;
            return false;
        }
        // setAddress reads literal addresses only and looks up no host names.
        if (host.isEmpty() || !a.setAddress(host)) {
            error = u"--listen: \"%1\" is not an IP address (use an address, localhost or *)"_s.arg(host);
            return false;
        }
    }
    // The results are written only after all checks, so a failed call leaves the caller's address
    // and port as they were.
    address = a;
    port = static_cast<quint16>(p);
    return true;
}

QByteArray parseKeyText(const QString& text, QString& error) {
    QString digits;
    // With the full length reserved, append does not reallocate, so the digits are not left behind
    // in an outgrown buffer that wipeSecret cannot reach.
    digits.reserve(text.size());
    for (const QChar c : text) {
        // Only the space character is skipped; a tab counts as a wrong character. Eight groups of
        // four make the 32 digits, which give 16 bytes.
        if (c == u' ')
            continue;
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex) {
            error = u"the key must be 32 hexadecimal digits (0-9, A-F); it holds another character"_s;
            return {};
        }
        digits.append(c);
    }
    if (digits.size() != 32) {
        // The message gives the count and not the text, so a mistyped key does not end up on the
        // screen.
        error = u"the key must be exactly 32 hexadecimal digits, not %1"_s.arg(digits.size());
        wipeSecret(digits);
        return {};
    }
    QByteArray key = keyFromText(digits);
    wipeSecret(digits);
    return key;
}

void wipeSecret(QByteArray& secret) {
    // Calling data() on a shared array would first make a private copy, so the wipe would hit that
    // copy and miss the original. OPENSSL_cleanse is used because a plain memset on a buffer about
    // to be dropped may be optimised away.
    if (!secret.isEmpty() && secret.isDetached())
        OPENSSL_cleanse(secret.data(), static_cast<size_t>(secret.size()));
    secret.truncate(0);
}

void wipeSecret(QString& secret) {
    // The size counts UTF-16 units, hence the factor: 32 digits take 64 bytes.
    if (!secret.isEmpty() && secret.isDetached())
        OPENSSL_cleanse(secret.data(), static_cast<size_t>(secret.size()) * sizeof(QChar));
    secret.truncate(0);
}

ParseResult parsePeerOptions(const QStringList& arguments) {
    ParseResult result;
    QCommandLineParser parser;
    parser.setApplicationDescription(kDescription);
    // Makes "-silent" mean the same as "--silent" instead of a row of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({u"h"_s, u"help"_s}, u"Show this help and exit."_s);
    const QCommandLineOption version(u"version"_s, u"Show the version and exit."_s);
    const QCommandLineOption listen(
        u"listen"_s,
        u"Listen on ADDR:PORT (default 127.0.0.1:16002). ADDR is an IP address, [IPv6], localhost "
        u"or * for every address; PORT 0 lets the system choose. The bound address is printed as "
        u"\"listening on ADDR:PORT\"."_s,
        u"ADDR:PORT"_s);
    const QCommandLineOption key(
        u"key"_s,
        u"Encrypt and decrypt every frame with this AES-128 key: 32 hexadecimal digits (blanks "
        u"between groups allowed), the key the simulator's key field holds."_s,
        u"HEX"_s);
    const QCommandLineOption keyFile(
        u"key-file"_s,
        u"Read the key from the first line of FILE instead, so it does not show in the process "
        u"list."_s,
        u"FILE"_s);
    const QCommandLineOption ackDelay(
        u"ack-delay"_s,
        u"Send the acknowledgement (cmd 104) this many milliseconds after the receipt (default "
        u"1000, 0 to 3600000)."_s,
        u"MS"_s);
    const QCommandLineOption silent(u"silent"_s, u"Never answer anything (receiver failure)."_s);
    const QCommandLineOption noReceipt(u"no-receipt"_s, u"Send no receipts (cmd 103)."_s);
    const QCommandLineOption noAck(u"no-ack"_s, u"Send no acknowledgements (cmd 104)."_s);
    const QCommandLineOption closeAfter(
        u"close-after"_s,
        u"Close each connection right after its N-th received message (N from 1): the immediate "
        u"answer to that message still goes out, acknowledgements not yet sent are dropped."_s,
        u"N"_s);
    const QCommandLineOption json(u"json"_s, u"Print one JSON object per event instead of text lines."_s);
    parser.addOptions(
        {help, version, listen, key, keyFile, ackDelay, silent, noReceipt, noAck, closeAfter, json});

    // Returns a copy of result, whose options may already be partly filled when a later check
    // fails.
    auto fail = [&result](const QString& message) {
        result.status = ParseResult::Status::Error;
        result.text = message;
        return result;
    };

    // parse() only reports errors, whereas process() would print them and end the program.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    // Answered before the values are checked, so --help works next to a bad --listen. An unknown
    // option has already failed above.
    if (parser.isSet(help)) {
        result.status = ParseResult::Status::Help;
        result.text = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        result.status = ParseResult::Status::Version;
        result.text = u"veltra-nsl-peer "_s + build::kVersion;
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(u"unexpected argument \"%1\""_s.arg(parser.positionalArguments().constFirst()));
    // value() returns the last of several values, so without this check a repeated option would
    // silently override the earlier one.
    for (const QCommandLineOption* o : {&listen, &key, &keyFile, &ackDelay, &closeAfter}) {
        if (parser.values(*o).size() > 1)
            return fail(u"--%1 is given more than once"_s.arg(o->names().constLast()));
    }

    PeerOptions& opt = result.options;
    QString error;
    if (parser.isSet(listen) && !parseListenAddress(parser.value(listen), opt.address, opt.port, error))
        return fail(error);

    if (parser.isSet(key) && parser.isSet(keyFile))
        return fail(u"give either --key or --key-file, not both"_s);
    if (parser.isSet(key)) {
        opt.key = parseKeyText(parser.value(key), error);
        // An empty key stands for a plain link, so a bad key must end here; carrying on would run
        // the peer without encryption.
        if (opt.key.isEmpty())
            return fail(u"--key: "_s + error);
    } else if (parser.isSet(keyFile)) {
        QFile f(parser.value(keyFile));
        if (!f.open(QIODevice::ReadOnly))
            return fail(u"--key-file: cannot read \"%1\": %2"_s.arg(f.fileName(), f.errorString()));
        // Every buffer that held the key's digits is wiped before it is let go.
        QByteArray content = f.read(4096);
        // Without a newline the whole content counts as the first line. trimmed() also removes the
        // carriage return of a Windows line end, and working on a view avoids one more copy of the
        // digits.
        const qsizetype end = content.indexOf('\n');
        QString firstLine =
            QString::fromLatin1(QByteArrayView(content).first(end < 0 ? content.size() : end).trimmed());
        wipeSecret(content);
        opt.key = parseKeyText(firstLine, error);
        wipeSecret(firstLine);
        if (opt.key.isEmpty())
            return fail(u"--key-file: "_s + error);
    }

    qint64 n = 0;
    if (parser.isSet(ackDelay)) {
        // The upper limit also makes the cast to int below lossless.
        if (!parseWholeNumber(parser.value(ackDelay), 0, PeerOptions::kMaxAckDelayMs, n))
            return fail(u"--ack-delay: \"%1\" is not a number of milliseconds from 0 to %2"_s.arg(
                parser.value(ackDelay), QString::number(PeerOptions::kMaxAckDelayMs)));
        opt.ackDelayMs = static_cast<int>(n);
    }
    if (parser.isSet(closeAfter)) {
        // Starts at 1 because 0 in closeAfter means never.
        if (!parseWholeNumber(parser.value(closeAfter), 1, std::numeric_limits<int>::max(), n))
            return fail(
                u"--close-after: \"%1\" is not a whole number from 1"_s.arg(parser.value(closeAfter)));
        opt.closeAfter = static_cast<int>(n);
    }
    opt.silent = parser.isSet(silent);
    opt.noReceipt = parser.isSet(noReceipt);
    opt.noAck = parser.isSet(noAck);
    opt.json = parser.isSet(json);
    // The status starts as Error and becomes Ok only here, after every check has passed.
    result.status = ParseResult::Status::Ok;
    return result;
}

} // namespace veltra::nslpeer
