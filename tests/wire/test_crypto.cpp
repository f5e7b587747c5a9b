/*
 * Exercises the AES cipher, the Base64 coder, key parsing and the error type against published
 * vectors, Qt's own encoder and deliberately damaged input. makeCipher supplies a keyed cipher
 * whose output is Base64 text holding a 16-byte IV followed by the cipher blocks, so tests decode
 * that text when they need to look at or alter single bytes. Failures come back either as an
 * ECryptoPack exception or as a return code, and codeOf and messageOf turn the exceptions into
 * plain values that can be compared. No cipher is shared between tests, so their order does not
 * matter.
 */
#include "Base64.h"
#include "ECryptoPack.h"
#include "HexToBytes.h"
#include "TAESEncryption.h"

#include <QtTest>

#include <cstring>
#include <memory>

using namespace Qt::StringLiterals;
using namespace veltra;

// Data rows are stored as metatypes, which is how a key length gets from a row of the vector table
// to QFETCH.
Q_DECLARE_METATYPE(veltra::TAESKeyLength)
Q_DECLARE_METATYPE(veltra::TAESType)

namespace {

// Kept as hex text because makeCipher takes hex and converts it itself: 32 digits become the 16
// key bytes. The IV and the plain text are already raw bytes.
const QByteArray kNistKey128 = "2b7e151628aed2a6abf7158809cf4f3c"_ba;
const QByteArray kNistIv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
// 64 bytes, exactly four blocks, so the padding has to add a whole fifth block.
const QByteArray kNistPlain = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172a"
                                                  "ae2d8a571e03ac9c9eb76fac45af8e51"
                                                  "30c81c46a35ce411e5fbc1191a0a52ef"
                                                  "f69f2445df4f9b17ad2b417be66c3710");

// The program's configuration of the cipher.
std::unique_ptr<TAESEncryption> makeCipher(const QByteArray& keyHex = kNistKey128,
                                           TAESKeyLength length = TAESKeyLength::kl128) {
    auto c = std::make_unique<TAESEncryption>();
    // Both settings must be made before Encrypt works; unselectedSettings shows a fresh object
    // refusing until the output is Base64 and the text mode is noUni.
    c->setOutputFormat(TConvertType::base64);
    c->setUnicode(TUnicode::noUni);
    // The length comes before the key because Setkey checks the key against it: a 24-byte key
    // handed over while the setting is still 16 bytes would be refused.
    c->SetkeyLength(length);
    c->Setkey(HexToBytes(keyHex));
    return c;
}

// Replaces the random IV with a known one, so that the output can be compared with fixed vectors.
// The lambda keeps its own copy of `iv`, so the caller's array need not outlive the call.
void fixIv(TAESEncryption& c, const QByteArray& iv) {
    c.setIvSourceForTesting([iv](unsigned char* out, int n) {
        // The copy below moves n bytes, so an IV of any other size has to be refused first. A
        // false return makes the encryption fail with -12, as randomFailure shows.
        if (n != iv.size())
            return false;
        std::memcpy(out, iv.constData(), static_cast<size_t>(n));
        return true;
    });
}

// Cipher text (Base64) whose decrypted blocks are exactly `blocks` (no padding added), so that
// the last byte the reader sees can be chosen freely.
QByteArray cipherOfRawBlocks(const QByteArray& blocks) {
    // The blocks must come in whole units of 16 bytes, since without padding other lengths are
    // refused. The key is the default one, so a plain makeCipher() can read the result.
    auto c = makeCipher();
    c->setPaddingMode(TPaddingMode::nopadding);
    return c->encryptBytes(blocks);
}

// Runs `f` and gives the code of the ECryptoPack it throws. An exception of any other type passes
// through and is not turned into a code.
int codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ECryptoPack& e) {
        return e.Code();
    }
    // 0 could not mark "no exception", because an error built from a message text carries code 0.
    return 1; // no exception: never a code of the cipher
}

QString messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ECryptoPack& e) {
        return e.message();
    }
    // setkey and unselectedSettings compare against this exact text, so a change here has to be
    // made there too.
    return u"<no exception>"_s;
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot with the added `_data` suffix first
// to fill the rows, so the two names must stay in step.
class TestCrypto : public QObject {
    Q_OBJECT

private slots:
    void publishedCbcVectors_data();
    void publishedCbcVectors();
    void paddingBlockIsPkcs7();

    void base64Rfc4648_data();
    void base64Rfc4648();
    void base64AgreesWithQt();
    void base64LenientAccepts_data();
    void base64LenientAccepts();
    void base64Rejects_data();
    void base64Rejects();

    void sizesAndRoundTrip_data();
    void sizesAndRoundTrip();
    void textToBytes_data();
    void textToBytes();
    void decryptedBytesAreLatin1Characters();
    void twoEncryptionsDiffer();

    void decryptCodes_data();
    void decryptCodes();
    void base64FailureRaisesAtOnce();

    void keyFromText_data();
    void keyFromText();
    void setkey_data();
    void setkey();
    void setkeyWipesHandedOverBytes();
    void setIv();
    void unselectedSettings();
    void noPadding();
    void randomFailure();

    void errorMessages_data();
    void errorMessages();
    void messageConstructorKeepsCodeZero();

    void tamperBitFlips();
    void tamperTruncation();
    void wrongKey();
};

// ---- published vectors ------------------------------------------------------------------------

void TestCrypto::publishedCbcVectors_data() {
    // The cipher column holds just the four data blocks. IV and padding block are not part of it,
    // so the test cuts them off before comparing.
    QTest::addColumn<TAESKeyLength>("length");
    QTest::addColumn<QByteArray>("keyHex");
    QTest::addColumn<QByteArray>("cipher");

    QTest::addRow("CBC-AES128") << TAESKeyLength::kl128 << kNistKey128
                                << QByteArray::fromHex("7649abac8119b246cee98e9b12e9197d"
                                                       "5086cb9b507219ee95db113a917678b2"
                                                       "73bed6b8e3c1743b7116e69e22229516"
                                                       "3ff1caa1681fac09120eca307586e1a7");
    QTest::addRow("CBC-AES192") << TAESKeyLength::kl192
                                << "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"_ba
                                << QByteArray::fromHex("4f021db243bc633d7178183a9fa071e8"
                                                       "b4d9ada9ad7dedf4e5e738763f69145a"
                                                       "571b242012fb7ae07fa9baac3df102e0"
                                                       "08b0e27988598881d920a9e64f5615cd");
    QTest::addRow("CBC-AES256") << TAESKeyLength::kl256
                                << "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"_ba
                                << QByteArray::fromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"
                                                       "9cfc4e967edb808d679f777bc6702c7d"
                                                       "39f23369a9d9bacfa530e26304231461"
                                                       "b2eb05e2c39be9fcda6c19078c6a9d1b");
}

void TestCrypto::publishedCbcVectors() {
    QFETCH(TAESKeyLength, length);
    QFETCH(QByteArray, keyHex);
    QFETCH(QByteArray, cipher);

    auto c = makeCipher(keyHex, length);
    fixIv(*c, kNistIv);
    const QByteArray out = base64::decodeLenient(c->encryptBytes(kNistPlain));
    QCOMPARE(out.size(), 16 + 64 + 16); // IV, four blocks, one whole padding block
    QCOMPARE(out.left(16).toHex(), kNistIv.toHex());
    QCOMPARE(out.mid(16, 64).toHex(), cipher.toHex());
    // Reading the message back also proves that the padding block is removed: 96 bytes go in and
    // 64 come out.
    QCOMPARE(c->decryptBytes(base64::encode(out)), kNistPlain);

    // The reused context takes each message's own IV: chaining on from C1 must give C2..C4.
    fixIv(*c, cipher.left(16));
    // CBC mixes each plain block with the cipher block before it, so with C1 as the IV the second
    // plain block meets the same input as in the first message. mid(16, 48) skips the IV and
    // leaves out the new padding block.
    const QByteArray tail = base64::decodeLenient(c->encryptBytes(kNistPlain.mid(16)));
    QCOMPARE(tail.mid(16, 48).toHex(), cipher.mid(16).toHex());
}

void TestCrypto::paddingBlockIsPkcs7() {
    // Read back without padding removal, the last block of each length must be p bytes of value p.
    auto enc = makeCipher();
    auto raw = makeCipher();
    raw->setPaddingMode(TPaddingMode::nopadding);
    // The lengths sit on both sides of the block edges at 16 and 32, where the padding size jumps.
    for (int len : {0, 1, 11, 15, 16, 17, 31, 32}) {
        const QByteArray plain(len, 'x');
        const QByteArray padded = raw->decryptBytes(enc->encryptBytes(plain));
        // For 11 bytes p is 5, for 15 it is 1, and for 16 it is 16, not 0: a text that fills its
        // blocks still gets a padding block, or its own last byte would be taken for the count.
        const int p = 16 - len % 16;
        QCOMPARE(padded, plain + QByteArray(p, static_cast<char>(p)));
    }
}

// ---- Base64 -----------------------------------------------------------------------------------

void TestCrypto::base64Rfc4648_data() {
    // Lengths 0 to 6 go twice through the three possible group endings: two "=" after one spare
    // byte, one after two, none after a full group of three.
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("text");
    QTest::addRow("empty") << ""_ba
                           << ""_ba;
    QTest::addRow("f") << "f"_ba
                       << "Zg=="_ba;
    QTest::addRow("fo") << "fo"_ba
                        << "Zm8="_ba;
    QTest::addRow("foo") << "foo"_ba
                         << "Zm9v"_ba;
    QTest::addRow("foob") << "foob"_ba
                          << "Zm9vYg=="_ba;
    QTest::addRow("fooba") << "fooba"_ba
                           << "Zm9vYmE="_ba;
    QTest::addRow("foobar") << "foobar"_ba
                            << "Zm9vYmFy"_ba;
}

void TestCrypto::base64Rfc4648() {
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, text);
    QCOMPARE(base64::encode(plain), text);
    QCOMPARE(base64::decodeLenient(text), plain);
}

void TestCrypto::base64AgreesWithQt() {
    // Every byte value in every position of the last group, at every length up to 70.
    QByteArray bytes;
    // 73 is odd, so the low byte does not repeat within 256 steps and the 70 values are all
    // different.
    for (int i = 0; i < 70; ++i)
        bytes.append(static_cast<char>((i * 73 + 41) & 0xFF));
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(static_cast<char>(i));
    for (const QByteArray& src : {bytes, all}) {
        // `<=` takes in the empty prefix as well as the whole array, so the 256-byte source is
        // tried at 257 lengths.
        for (qsizetype n = 0; n <= src.size(); ++n) {
            const QByteArray b = src.left(n);
            const QByteArray text = base64::encode(b);
            QCOMPARE(text, b.toBase64());
            QCOMPARE(base64::decodeLenient(text), b);
        }
    }
}

void TestCrypto::base64LenientAccepts_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("plain");
    QTest::addRow("both = missing") << "Zg"_ba
                                    << "f"_ba;
    QTest::addRow("one = missing") << "Zg="_ba
                                   << "f"_ba;
    QTest::addRow("single = missing") << "Zm8"_ba
                                      << "fo"_ba;
    QTest::addRow("after full groups") << "Zm9vYg"_ba
                                       << "foob"_ba;
    // "+" stands for 62 and "/" for 63, so the bits are 111110 111111 111110 111111, which regroup
    // into the bytes fb ff bf.
    QTest::addRow("all alphabet") << "+/+/"_ba << QByteArray::fromHex("fbffbf");
}

void TestCrypto::base64LenientAccepts() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, plain);
    QCOMPARE(base64::decodeLenient(text), plain);
}

void TestCrypto::base64Rejects_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addRow("plain JSON") << R"({"cmd":100})"_ba;
    QTest::addRow("|") << "Zm9v|A=="_ba;
    QTest::addRow("}") << "Zm9vYg}="_ba;
    QTest::addRow("~") << "~m9v"_ba;
    QTest::addRow("DEL") << "Zm9\x7f"_ba;
    QTest::addRow("blank") << "Zm 9v"_ba;
    QTest::addRow("line break") << "Zm9v\nYg=="_ba;
    QTest::addRow("CR LF at end") << "Zm9v\r\n"_ba;
    // The explicit length of 8 keeps the part after the NUL. Without it the array would end at
    // "Zm9v", which is valid and would be accepted.
    QTest::addRow("NUL") << QByteArray("Zm9v\0Yg=", 8);
    QTest::addRow("url alphabet -") << "Zm-v"_ba;
    QTest::addRow("url alphabet _") << "Zm_v"_ba;
    QTest::addRow("high byte") << "Zm9\xe4"_ba;
    // The decoder forgives missing "=", but not misplaced or surplus ones; the rows from here on
    // probe each such place.
    QTest::addRow("= first") << "=Zm9"_ba;
    QTest::addRow("= in second place") << "Z=9v"_ba;
    QTest::addRow("= before a letter") << "Zm=v"_ba;
    QTest::addRow("= inside") << "Zg==Zm9v"_ba;
    // Five characters are one full group and one more, whose 6 bits cannot fill a byte.
    QTest::addRow("one char left over") << "Zm9vY"_ba;
    QTest::addRow("only =") << "===="_ba;
    QTest::addRow("too many =") << "Zm9v===="_ba;
}

void TestCrypto::base64Rejects() {
    QFETCH(QByteArray, text);
    // decodeLenient reports bad text by throwing, so a wrongly accepted row would show up here as
    // 1.
    QCOMPARE(codeOf([&] { base64::decodeLenient(text); }), -18);
}

// ---- encryption and decryption ----------------------------------------------------------------

void TestCrypto::sizesAndRoundTrip_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chars");
    QTest::addColumn<int>("equals"); // trailing "=" characters

    // The size follows from IV plus padded text. 11 characters pad to 16 bytes, with the IV 32,
    // which is 10 groups of three and 2 spare bytes: 44 characters with one "=". 16 characters pad
    // to 32, with the IV 48, which is 16 full groups: 64 characters and no "=".
    QTest::addRow("empty") << QString() << 44 << 1;
    QTest::addRow("poll, 11") << uR"({"cmd":100})"_s << 44 << 1;
    QTest::addRow("15") << QString(15, u'a') << 44 << 1;
    QTest::addRow("16") << QString(16, u'b') << 64 << 0;
    QTest::addRow("17") << QString(17, u'c') << 64 << 0;
    // 300 pads to 304, with the IV 320 bytes: 106 full groups and 2 spare bytes, so 107 * 4 = 428
    // characters and one "=".
    QTest::addRow("300") << QString(300, u'd') << 428 << 1;
    QTest::addRow("all Latin-1") << [] {
        QString s;
        // The counter must be wider than 8 bits, or it would wrap before reaching 256 and the loop
        // would never end.
        for (char16_t c = 0; c < 256; ++c)
            s.append(QChar(c));
        return s;
    }() << 384 << 0;
}

void TestCrypto::sizesAndRoundTrip() {
    QFETCH(QString, text);
    QFETCH(int, chars);
    QFETCH(int, equals);

    auto c = makeCipher();
    const QString enc = c->Encrypt(text);
    QCOMPARE(enc.size(), chars);
    int trailing = 0;
    while (trailing < enc.size() && enc.at(enc.size() - 1 - trailing) == u'=')
        ++trailing;
    QCOMPARE(trailing, equals);
    // The decoder refuses line breaks, so the encoder must not wrap long texts.
    QVERIFY(!enc.contains(u'\n'));

    QCOMPARE(c->Decrypt(enc), text);
    // The preset value makes it visible that the two-argument form really writes its result, even
    // when that result is an empty text.
    QString out = u"untouched"_s;
    QCOMPARE(c->Decrypt(enc, out), 0);
    QCOMPARE(out, text);
    // Stripped of its "=" padding the text still decrypts.
    QCOMPARE(c->Decrypt(enc.left(enc.size() - trailing)), text);
    // The byte form agrees with the text form.
    QCOMPARE(c->decryptBytes(enc.toLatin1()), text.toLatin1());
}

void TestCrypto::textToBytes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("decrypted");
    QTest::addRow("a umlaut stays one byte") << u"K\u00e4se"_s << u"K\u00e4se"_s;
    // Encrypt maps the euro sign to the single byte 0x80, while Decrypt gives each byte the
    // character with the same number, so U+0080 comes back. Such characters do not survive the
    // round trip.
    QTest::addRow("euro sign to its code page byte") << u"5 \u20ac"_s << u"5 \u0080"_s;
    QTest::addRow("quotes of 0x93/0x94") << u"\u201cx\u201d"_s << u"\u0093x\u0094"_s;
    // The first and last letters have no byte in the code page and each becomes "?", whereas
    // U+00F3 has one and is kept.
    QTest::addRow("outside the code page") << u"\u0141\u00f3d\u017a"_s << u"?\u00f3d?"_s;
}

void TestCrypto::textToBytes() {
    QFETCH(QString, text);
    QFETCH(QString, decrypted);
    auto c = makeCipher();
    QCOMPARE(c->Decrypt(c->Encrypt(text)), decrypted);
}

void TestCrypto::decryptedBytesAreLatin1Characters() {
    // No code page on the way back: 0xE4 is U+00E4, 0x80 is U+0080, 0 stays.
    auto c = makeCipher();
    // encryptBytes skips the conversion from text, so the characters that come out depend on
    // Decrypt alone.
    const QByteArray bytes = QByteArray::fromHex("e48000ff9f41");
    const QString text = c->Decrypt(QString::fromLatin1(c->encryptBytes(bytes)));
    QCOMPARE(text, u"\u00e4\u0080"_s + QChar(u'\0') + u"\u00ff\u009fA"_s);
}

void TestCrypto::twoEncryptionsDiffer() {
    auto c = makeCipher();
    const QString text = uR"({"cmd":102,"trid":1})"_s;
    const QString a = c->Encrypt(text);
    const QString b = c->Encrypt(text);
    QVERIFY(a != b);
    // 22 Base64 characters carry 132 bits: the 128 bits of the IV and the first 4 of the cipher
    // block after it.
    QVERIFY(a.left(22) != b.left(22)); // the IV differs
    QCOMPARE(c->Decrypt(a), text);
    QCOMPARE(c->Decrypt(b), text);
}

void TestCrypto::decryptCodes_data() {
    QTest::addColumn<QString>("cipher");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    // Fifteen known letters leave one byte free in the block, the one the reader takes as the
    // padding count.
    const QByteArray fifteen = "ABCDEFGHIJKLMNO"_ba;
    auto lastByte = [&](char b) { return QString::fromLatin1(cipherOfRawBlocks(fifteen + b)); };

    // An IV with no cipher block after it is accepted as an empty text. Its 16 bytes give 24
    // characters ending in "==", which is why the next row chops two.
    QTest::addRow("IV only: empty text")
        << QString::fromLatin1(QByteArray(16, '\x5a').toBase64()) << 0 << QString();
    QTest::addRow("IV only, = stripped")
        << QString::fromLatin1(QByteArray(16, '\x5a').toBase64()).chopped(2) << 0 << QString();
    // 20 and 40 are not multiples of 16, so these fail on length, before any padding is looked at.
    QTest::addRow("20 bytes") << QString::fromLatin1(QByteArray(20, '\x01').toBase64()) << -207 << QString();
    QTest::addRow("40 bytes") << QString::fromLatin1(QByteArray(40, '\x01').toBase64()) << -207 << QString();
    QTest::addRow("nothing at all") << QString() << -207 << QString();
    QTest::addRow("last byte 0 drops nothing") << lastByte('\0') << 0 << QString::fromLatin1(fifteen + '\0');
    // The count 5 drops "LMNO" and the count byte itself, leaving 11 letters. The dropped letters
    // are not 5, so just the last byte is judged, not the whole padding.
    QTest::addRow("last byte 5") << lastByte('\x05') << 0 << QString::fromLatin1(fifteen.left(11));
    QTest::addRow("last byte 16 drops the block") << lastByte('\x10') << 0 << QString();
    // A count above 16 would reach past the last block, so 17 is the smallest value that is
    // refused.
    QTest::addRow("last byte 17") << lastByte('\x11') << -208 << QString();
    QTest::addRow("last byte 255") << lastByte('\xff') << -208 << QString();
    // The first block ends in "P" and the second is 15 filler bytes plus the count 16, so the
    // whole second block goes and all 16 letters stay.
    QTest::addRow("16 after a full block")
        << QString::fromLatin1(cipherOfRawBlocks(fifteen + 'P' + QByteArray(15, 'z') + '\x10')) << 0
        << QString::fromLatin1(fifteen + 'P');
}

void TestCrypto::decryptCodes() {
    QFETCH(QString, cipher);
    QFETCH(int, code);
    QFETCH(QString, text);

    auto c = makeCipher();
    QString out = u"untouched"_s;
    // The same cipher text goes through each form: this one returns the code, the one-argument
    // form and decryptBytes throw it. A code of 0 corresponds to no exception, which codeOf gives
    // as 1.
    QCOMPARE(c->Decrypt(cipher, out), code);
    // On failure `out` must keep its old value, so a caller cannot pick up half-decrypted text.
    QCOMPARE(out, code == 0 ? text : u"untouched"_s);
    QCOMPARE(codeOf([&] { c->Decrypt(cipher); }), code == 0 ? 1 : code);
    if (code != 0)
        QCOMPARE(codeOf([&] { c->decryptBytes(cipher.toLatin1()); }), code);
}

void TestCrypto::base64FailureRaisesAtOnce() {
    auto c = makeCipher();
    QString out = u"untouched"_s;
    // U+0141 has the low byte 0x41, the letter "A". Cutting characters down to their low byte
    // would turn this text into the valid "Zm9vAA==", so the row catches such a narrowing.
    for (const QString& s : {uR"({"cmd":103,"trid":1})"_s, u"Zm9v\u0141A=="_s, u"ab cd"_s}) {
        // Bad Base64 is thrown even by the form that returns its other errors as a code, so
        // callers of that form need a catch as well.
        QCOMPARE(codeOf([&] { c->Decrypt(s, out); }), -18);
        QCOMPARE(messageOf([&] { c->Decrypt(s); }), u"error : the string is not a base64 string"_s);
    }
    QCOMPARE(out, u"untouched"_s);
}

// ---- key --------------------------------------------------------------------------------------

void TestCrypto::keyFromText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("key");
    QTest::addRow("upper case") << u"2B7E151628AED2A6ABF7158809CF4F3C"_s
                                << QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    QTest::addRow("lower case") << u"2b7e151628aed2a6abf7158809cf4f3c"_s
                                << QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    QTest::addRow("zero and high bytes")
        << u"00FF80007F0000000000000000000001"_s << QByteArray::fromHex("00ff80007f0000000000000000000001");
    // Taken in pairs: "G1" gives 01, "zZ" gives 00, "1g" gives 10 and "0x" gives 00. Invalid
    // characters still use up their place and do not shift the digits after them.
    QTest::addRow("letters beyond F count 0") << u"G1zZ1g0x"_s << QByteArray::fromHex("01001000");
    QTest::addRow("other characters count 0") << u" 1-\u00e4F\u20ac"_s << QByteArray::fromHex("0100f0");
    // "ab" makes one byte and the single "c" has no partner, so it adds nothing.
    QTest::addRow("odd last digit ignored") << u"abc"_s << QByteArray::fromHex("ab");
    QTest::addRow("empty") << QString() << QByteArray();
}

void TestCrypto::keyFromText() {
    QFETCH(QString, text);
    QFETCH(QByteArray, key);
    // The test slot of the same name hides the function inside this class, so the namespace has to
    // be written out.
    QCOMPARE(veltra::keyFromText(text).toHex(), key.toHex());
}

void TestCrypto::setkey_data() {
    QTest::addColumn<QString>("keyText");
    QTest::addColumn<QString>("message"); // empty: accepted
    QTest::addColumn<bool>("oldKeyStays");

    QTest::addRow("empty: no effect") << QString() << QString() << true;
    // 30 characters make 15 bytes and 34 make 17, one short of and one beyond the 16 that the
    // length setting asks for.
    QTest::addRow("30 characters") << u"2b7e151628aed2a6abf7158809cf4f"_s
                                   << u"Keylength incorrect, must be 16"_s << true;
    QTest::addRow("34 characters") << u"000102030405060708090a0b0c0d0e0f10"_s
                                   << u"Keylength incorrect, must be 16"_s << true;
    QTest::addRow("new full key") << u"000102030405060708090A0B0C0D0E0F"_s << QString() << false;
}

void TestCrypto::setkey() {
    QFETCH(QString, keyText);
    QFETCH(QString, message);
    QFETCH(bool, oldKeyStays);

    auto c = makeCipher();
    QVERIFY(c->hasKey());
    const QString msg = messageOf([&] { c->Setkey(veltra::keyFromText(keyText)); });
    QCOMPARE(msg, message.isEmpty() ? u"<no exception>"_s : message);
    // The second call repeats the first, which must not change the outcome. Errors built from a
    // message have code 0, and 1 means that nothing was thrown.
    QCOMPARE(codeOf([&] { c->Setkey(veltra::keyFromText(keyText)); }), message.isEmpty() ? 1 : 0);

    // Whichever key the cipher now holds, a cipher with that key reads what it writes.
    auto old = makeCipher();
    const QString text = uR"({"cmd":100})"_s;
    const QString enc = c->Encrypt(text);
    QString viaOld;
    const int oldCode = old->Decrypt(enc, viaOld);
    // A zero code is not enough here: under a wrong key the last byte still passes as a padding
    // count now and then, so the text has to match too.
    QCOMPARE(oldCode == 0 && viaOld == text, oldKeyStays);
    if (!oldKeyStays)
        QCOMPARE(makeCipher(keyText.toLatin1())->Decrypt(enc), text);
}

void TestCrypto::setkeyWipesHandedOverBytes() {
    // Starting from a different key makes the later round trip prove that Setkey really switched
    // to the new one.
    auto c = makeCipher("000102030405060708090a0b0c0d0e0f"_ba);
    QByteArray key = HexToBytes(kNistKey128);
    c->Setkey(std::move(key));
    // `key` is read after the move on purpose: Setkey overwrites the caller's bytes in place and
    // keeps the length, so no copy of the key is left with the caller.
    QCOMPARE(key, QByteArray(16, '\0'));
    // The cipher kept its own copy of the bytes.
    QCOMPARE(makeCipher()->Decrypt(c->Encrypt(u"x"_s)), u"x"_s);

    QByteArray shortKey = HexToBytes("0102030405"_ba);
    // A refused key is wiped as well, so the zeroing must also happen on the path that throws.
    QCOMPARE(codeOf([&] { c->Setkey(std::move(shortKey)); }), 0);
    QCOMPARE(shortKey, QByteArray(5, '\0'));
}

void TestCrypto::setIv() {
    auto c = makeCipher();
    // An empty IV is accepted without an exception, while 15 and 17 characters are refused.
    c->SetIV(QString());
    QCOMPARE(messageOf([&] { c->SetIV(QString(15, u'x')); }), u"IV length incorrect, must be 16"_s);
    QCOMPARE(messageOf([&] { c->SetIV(QString(17, u'x')); }), u"IV length incorrect, must be 16"_s);
    c->SetIV(QString(16, u'x'));
    // The IV setting does not touch the random IV of the program's mode.
    QVERIFY(c->Encrypt(u"a"_s) != c->Encrypt(u"a"_s));
}

void TestCrypto::unselectedSettings() {
    // A fresh component (hex output, UTF-8 text) is not the program's configuration.
    TAESEncryption fresh;
    QVERIFY(!fresh.hasKey());
    fresh.Setkey(HexToBytes(kNistKey128));
    QVERIFY(fresh.hasKey());
    QVERIFY(!messageOf([&] { fresh.Encrypt(u"a"_s); }).contains(u"<no exception>"_s));
    fresh.setOutputFormat(TConvertType::base64);
    // Base64 output alone is not sufficient; the default text mode still makes Encrypt throw.
    QVERIFY(!messageOf([&] { fresh.Encrypt(u"a"_s); }).contains(u"<no exception>"_s));
    fresh.setUnicode(TUnicode::noUni);
    // Kept until the end of the test: decrypting it again after the refused calls shows that the
    // key is still in place.
    const QString enc = fresh.Encrypt(u"a"_s);
    QCOMPARE(fresh.Decrypt(enc), u"a"_s);

    for (TAESType t : {TAESType::atECB, TAESType::atOFB, TAESType::atCTR}) {
        fresh.setType(t);
        // The mode is checked when the cipher is used, not in setType, and in both directions.
        QCOMPARE(codeOf([&] { fresh.Encrypt(u"a"_s); }), -209);
        QCOMPARE(codeOf([&] { fresh.Decrypt(enc); }), -209);
    }
    fresh.setType(TAESType::atCBC);
    QCOMPARE(fresh.Decrypt(enc), u"a"_s);

    // No key: a clear error instead of a cipher text under no key.
    auto none = std::make_unique<TAESEncryption>();
    none->setOutputFormat(TConvertType::base64);
    none->setUnicode(TUnicode::noUni);
    QCOMPARE(messageOf([&] { none->Encrypt(u"a"_s); }), u"No key set"_s);
    QCOMPARE(messageOf([&] { none->Decrypt(enc); }), u"No key set"_s);

    // A key length setting that no longer fits the key held.
    fresh.SetkeyLength(TAESKeyLength::kl256);
    QCOMPARE(messageOf([&] { fresh.Encrypt(u"a"_s); }), u"Keylength incorrect, must be 32"_s);
    fresh.SetkeyLength(TAESKeyLength::kl128);
    QCOMPARE(fresh.Decrypt(enc), u"a"_s);
}

void TestCrypto::noPadding() {
    auto c = makeCipher();
    c->setPaddingMode(TPaddingMode::nopadding);
    QCOMPARE(codeOf([&] { c->Encrypt(QString(11, u'a')); }), -211);
    const QString enc = c->Encrypt(QString(32, u'a'));
    QCOMPARE(enc.size(), 64); // 48 bytes: IV and two blocks, no padding block
    QCOMPARE(c->Decrypt(enc), QString(32, u'a'));
    // The mode may change on a live cipher: the same 32 characters now get a padding block, which
    // the reader takes off again.
    c->setPaddingMode(TPaddingMode::PKCS7);
    QCOMPARE(c->Decrypt(c->Encrypt(QString(32, u'a'))), QString(32, u'a'));
}

void TestCrypto::randomFailure() {
    auto c = makeCipher();
    c->setIvSourceForTesting([](unsigned char*, int) { return false; });
    // When the IV cannot be produced, encryption must stop; going on with an unfilled IV would
    // hide the failure from the caller.
    QCOMPARE(codeOf([&] { c->Encrypt(u"a"_s); }), -12);
    QCOMPARE(messageOf([&] { c->encryptBytes("a"_ba); }), u"error : the generation of random int fails!"_s);
    // An empty function removes the failing source, and encryption works again on the same object.
    c->setIvSourceForTesting({});
    QCOMPARE(c->Decrypt(c->Encrypt(u"a"_s)), u"a"_s);
}

// ---- error texts ------------------------------------------------------------------------------

void TestCrypto::errorMessages_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    const QString null = u"error : a pointer is NULL!"_s;
    const QString malloc = u"error : a malloc FAILS!"_s;
    const QString file = u"error : a file fails to open!"_s;
    const QString unknown = u"unknown error!"_s;
    QTest::addRow("-1") << -1 << null;
    QTest::addRow("-201") << -201 << null;
    QTest::addRow("-2") << -2 << malloc;
    QTest::addRow("-302") << -302 << malloc;
    QTest::addRow("-3") << -3 << file;
    QTest::addRow("-203") << -203 << file;
    QTest::addRow("-12") << -12 << u"error : the generation of random int fails!"_s;
    QTest::addRow("-18") << -18 << u"error : the string is not a base64 string"_s;
    QTest::addRow("-206") << -206 << u"error : AES uses key size 128, 192 or 256 bits!"_s;
    QTest::addRow("-207") << -207
                          << u"error : in AES, the cipher text must have a length multiple of 128 bits!"_s;
    QTest::addRow("-208")
        << -208
        << u"error : in AES, the cipher text cannot be decrypted because the padding is not correct!"_s;
    QTest::addRow("-209") << -209 << u"error : in AES, the mode must be ECB, CBC, OFB CTR, MAC or GCM!"_s;
    QTest::addRow("-211")
        << -211
        << u"error : in AES with no padding, the length of the clear text must be a multiple of 16 bytes!"_s;
    // 201 is unknown although -201 is not, so the sign counts. Likewise -112 does not fall back to
    // the text of -12, and 0 and 1 have no text of their own.
    QTest::addRow("0") << 0 << unknown;
    QTest::addRow("1") << 1 << unknown;
    QTest::addRow("201") << 201 << unknown;
    QTest::addRow("-210") << -210 << unknown;
    QTest::addRow("-112") << -112 << unknown;
    QTest::addRow("-4") << -4 << unknown;
}

void TestCrypto::errorMessages() {
    QFETCH(int, code);
    QFETCH(QString, message);
    QCOMPARE(ECryptoPack::messageFor(code), message);
    const ECryptoPack e(code);
    QCOMPARE(e.Code(), code);
    QCOMPARE(e.message(), message);
    // what() has to carry UTF-8, or the conversion back would not give the same text.
    QCOMPARE(QString::fromUtf8(e.what()), message);
}

void TestCrypto::messageConstructorKeepsCodeZero() {
    const ECryptoPack e(u"Keylength incorrect, must be 16 \u00e4"_s);
    QCOMPARE(e.Code(), 0);
    QCOMPARE(e.message(), u"Keylength incorrect, must be 16 \u00e4"_s);
}

// ---- damaged cipher texts ---------------------------------------------------------------------

void TestCrypto::tamperBitFlips() {
    auto c = makeCipher();
    const QString text = uR"({"cmd":103,"trid":12345,"aes":20,"x":1})"_s; // 40 bytes: 3 blocks
    const QByteArray cipher = base64::decodeLenient(c->Encrypt(text).toLatin1());
    // Padding fills the text up to 48 bytes and the IV adds 16.
    QCOMPARE(cipher.size(), 64);
    for (qsizetype i = 0; i < cipher.size() * 8; ++i) {
        QByteArray bad = cipher;
        // Bit i lives in byte i / 8 at position i % 8; bit 130, for example, is bit 2 of byte 16,
        // the first byte after the IV.
        bad[i / 8] = static_cast<char>(bad[i / 8] ^ (1 << (i % 8)));
        QString out;
        // Re-encoding the damaged bytes keeps the Base64 valid and the length whole, so -208 is
        // the one error that can remain. A flip in the IV changes the same bit of the first text
        // block, and one in a later block garbles that block's text.
        const int code = c->Decrypt(QString::fromLatin1(base64::encode(bad)), out);
        if (code == 0)
            QVERIFY2(out != text, qPrintable(u"bit %1 went unnoticed"_s.arg(i)));
        else
            QCOMPARE(code, -208);
    }
}

void TestCrypto::tamperTruncation() {
    auto c = makeCipher();
    const QString text = uR"({"cmd":104,"trid":7,"txt":"Quittung"})"_s;
    const QString enc = c->Encrypt(text);
    const QByteArray cipher = base64::decodeLenient(enc.toLatin1());
    // Makes sure that the loop below really meets cuts that drop nothing but "=".
    QVERIFY(enc.endsWith(u'='));

    // Cut the Base64 text: only dropping "=" keeps the message.
    for (qsizetype n = 0; n < enc.size(); ++n) {
        const QString cut = enc.left(n);
        QString out;
        // Either the return value or the caught exception replaces this, since bad Base64 is
        // thrown and other errors are returned.
        int code = 1;
        try {
            code = c->Decrypt(cut, out);
        } catch (const ECryptoPack& e) {
            code = e.Code();
        }
        // True when the part cut off has no character other than "=". The 64 bytes encode to 86
        // characters and "==", so this holds for cuts at 86 and 87.
        const bool onlyPadding = !enc.mid(n).contains(QRegularExpression(u"[^=]"_s));
        if (onlyPadding) {
            QCOMPARE(code, 0);
            QCOMPARE(out, text);
        } else {
            // The cut position decides the outcome: 85 characters leave one over and give -18,
            // while 84 decode to 63 bytes and give -207.
            QVERIFY2(code == -18 || code == -207 || code == -208 || (code == 0 && out != text),
                     qPrintable(u"cut at %1 gave %2"_s.arg(n).arg(code)));
        }
    }
    // Cut the cipher bytes: whole blocks give other text or a padding error, the rest -207.
    for (qsizetype n = 0; n < cipher.size(); ++n) {
        QString out;
        const int code = c->Decrypt(QString::fromLatin1(base64::encode(cipher.left(n))), out);
        // Zero is a multiple of 16 but has no room for an IV, so it needs its own condition.
        if (n % 16 != 0 || n == 0)
            QCOMPARE(code, -207);
        else
            QVERIFY(code == -208 || (code == 0 && out != text));
    }
}

void TestCrypto::wrongKey() {
    auto writer = makeCipher();
    auto reader = makeCipher("000102030405060708090a0b0c0d0e0f"_ba);
    const QString text = uR"({"cmd":100})"_s;
    int failures = 0;
    for (int i = 0; i < 64; ++i) {
        QString out;
        const int code = reader->Decrypt(writer->Encrypt(text), out);
        // A wrong key is not detected as such: if the garbled last byte happens to be 0 to 16,
        // decryption reports success with other text.
        QVERIFY(code == -208 || (code == 0 && out != text));
        failures += code == -208;
    }
    // Values 17 to 255 are refused, 239 of 256, so 64 tries without one refusal are practically
    // impossible even though the IVs are random.
    QVERIFY(failures > 0); // about 239 of 256 fail the padding check
}

// The test class is declared in a source file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestCrypto)
#include "test_crypto.moc"
