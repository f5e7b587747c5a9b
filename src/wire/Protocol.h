#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace veltra {

class TAESEncryption;
class Tminijson;

// What both ends of the link share: the command numbers of the "cmd" member, the frame end, and
// how one outgoing frame is made. The simulator, the bundled peer and the tests' fake NSL all
// take them from here.
namespace protocol {

// The "cmd" member of every message.
enum class Cmd : qint32 {
    Poll = 100,       // the simulator's keep-alive
    PollAnswer = 101, // the NSL's answer to a poll
    Message = 102,    // one outbox row
    Receipt = 103,    // the NSL took a message ("trid")
    Ack = 104,        // the NSL's asynchronous acknowledgement ("trid", "quittime")
};

constexpr qint32 number(Cmd cmd) {
    return static_cast<qint32>(cmd);
}

// Every frame ends with ETX; no other byte of a frame is ETX (the JSON text escapes control
// characters, the cipher text is Base64).
inline constexpr char kEtx = '\x03';

// The "cmd" member of a message (0 when there is none).
qint32 cmdOf(const Tminijson& json);
bool isCmd(const Tminijson& json, Cmd cmd);

// A message holding only its command, e.g. the poll {"cmd":100}.
Tminijson message(Cmd cmd);
// A message with its command and "trid" (receipts, acknowledgements).
Tminijson message(Cmd cmd, qint32 trid);

// One outgoing frame, step by step: the JSON text in the link's code page, then encrypted when
// a keyed cipher is given, then ETX.
struct OutgoingFrame {
    QByteArray plain;   // the text in the link's code page
    QByteArray payload; // what goes on the wire before ETX: `plain`, or its cipher text (Base64)
    QByteArray bytes;   // payload and ETX
    bool encrypted = false;
};

// The text in the link's code page (characters outside it become "?").
QByteArray encodeText(const QString& jsonText);
// The frame of text already in the code page. `crypt` may be null or hold no key: the frame is
// then plain. Raises ECryptoPack when encryption fails.
OutgoingFrame sealFrame(QByteArray plain, TAESEncryption* crypt);
// Both steps at once.
OutgoingFrame encodeFrame(const QString& jsonText, TAESEncryption* crypt);

// The link's cipher: AES-128-CBC, random IV, PKCS#7, Base64 text, one byte per character. Sets
// the settings and then the key; an empty key leaves the key as it was. The key bytes are
// wiped afterwards. Raises ECryptoPack for a key of the wrong length (the key stays as it was).
void setUpLinkCipher(TAESEncryption& crypt, QByteArray&& key = {});

} // namespace protocol

using protocol::Cmd;

} // namespace veltra
