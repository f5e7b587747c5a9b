// The key field: what can be typed, how it is edited, the focus rule after a change, Escape,
// and that the key never shows through the widget.
#include "KeyEdit.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>

using namespace Qt::StringLiterals;
using veltra::KeyEdit;

namespace {

// Exactly 32 characters, as many as fill the field, in both cases so that a change of case would
// show. It ends in "89", and rows further down type that ending back to complete it again.
const QString kFullKey = u"0123456789abcdefABCDEF0123456789"_s;

// A window with the key field, another field and a button, so the focus has somewhere to go.
struct Host {
    // The window is the parent of the three widgets and destroys them; the pointers below only
    // refer to them.
    QWidget window;
    KeyEdit* key = nullptr;
    QLineEdit* other = nullptr;
    QPushButton* button = nullptr;
    QStringList errors;
    int clicks = 0;

    // The key field is created first, so Tab leads from it to the other fields. The handlers
    // capture this, so a Host has to stay where it was made.
    Host() {
        auto* layout = new QVBoxLayout(&window);
        key = new KeyEdit(&window);
        other = new QLineEdit(&window);
        button = new QPushButton(u"Button"_s, &window);
        layout->addWidget(key);
        layout->addWidget(other);
        layout->addWidget(button);
        key->setErrorReporter([this](const QString& message) { errors << message; });
        QObject::connect(button, &QPushButton::clicked, &window, [this] { ++clicks; });
        window.show();
        window.activateWindow();
    }
    // Has to succeed before a test works with the focus: a widget in an inactive window gets the
    // keyboard focus only once that window becomes active.
    bool ready() { return QTest::qWaitForWindowActive(&window); }
    void focusKey() {
        key->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
    }
};

// True when `shown` gives away nothing of the key: no letter or digit at all.
bool revealsNothing(const QString& shown) {
    for (const QChar c : shown) {
        // Goes by Unicode, not just ASCII, so a letter or digit of another script fails too. An
        // empty text passes.
        if (c.isLetterOrNumber())
            return false;
    }
    return true;
}

// Types text as key presses, letters beyond ASCII included.
void type(QWidget* w, const QString& text) {
    for (const QChar c : text) {
        // keyClicks is for plain ASCII. Other characters go as a key event that carries the
        // character as its text, with the code of its upper case as the key: U+00E4 is sent with
        // key 0xC4, while U+00DF has no single upper case and keeps its own code.
        if (c.unicode() < 128)
            QTest::keyClicks(w, QString(c));
        else
            QTest::sendKeyEvent(QTest::Click, w, Qt::Key(c.toUpper().unicode()), QString(c), Qt::NoModifier);
    }
}

// The display position just after the first `filled` positions.
int after(int filled) {
    // One separator is counted for each group filled: after(6) is 6 + 1 = 7, and after(4) is 5,
    // already behind the separator. The full key is the exception, since no separator follows the
    // last group: 32 + 8 would be one too many.
    return filled == KeyEdit::kPositions ? KeyEdit::kDisplayLength : filled + filled / KeyEdit::kGroupSize;
}

// The text the field should show when its first `filled` positions are taken. Slot 5 lands on
// display position 5 + 5 / 4 = 6. Separators and empty positions are both blanks here, so this
// fits only keys without gaps.
QString masked(int filled) {
    QString s(KeyEdit::kDisplayLength, u' ');
    for (int slot = 0; slot < filled; ++slot)
        s[slot + slot / 4] = KeyEdit::kPlaceholder;
    return s;
}

} // namespace

// Every test builds its own field, so no key, error or focus carries over from one to the next.
// Only the clipboard is shared, and the tests that look at it set it first.
class TestKeyEdit : public QObject {
    Q_OBJECT
private slots:
    void typingTakesLettersAndDigitsOnly_data();
    void typingTakesLettersAndDigitsOnly();
    void editing_data();
    void editing();
    void programTextFillsFromTheFirstPosition_data();
    void programTextFillsFromTheFirstPosition();
    void pasteAndInputMethod();
    void focusRuleAfterAChange_data();
    void focusRuleAfterAChange();
    void focusTakenByOtherMeansComesBack();
    void enterRunsTheCheck();
    void escapeRestoresTheKeyOfTheVisit();
    void clearingByProgramSkipsTheCheck();
    void keyNeverShows();
    void clickPutsTheCursorWhereTypingGoesOn_data();
    void clickPutsTheCursorWhereTypingGoesOn();
    void whatCannotBePlacedBeeps();
};

void TestKeyEdit::typingTakesLettersAndDigitsOnly_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("keyText");
    QTest::newRow("hex digits") << u"00ff"_s << u"00ff"_s;
    QTest::newRow("case kept") << u"AbCdEf"_s << u"AbCdEf"_s;
    QTest::newRow("any letter of ASCII") << u"xyzG"_s << u"xyzG"_s;
    QTest::newRow("punctuation and blanks ignored") << u"ab -_.!cd"_s << u"abcd"_s;
    QTest::newRow("letters beyond ASCII ignored") << u"a\u00e4\u00dfb"_s << u"ab"_s;
    // Shown as four placeholders, a blank and two more; the separator is not part of the key text.
    QTest::newRow("separator skipped while typing") << u"123456"_s << u"123456"_s;
    QTest::newRow("full key") << kFullKey << kFullKey;
    // Once all positions are taken, further characters are dropped and do not overwrite the last
    // one.
    QTest::newRow("past the last position ignored") << kFullKey + u"FF"_s << kFullKey;
}

void TestKeyEdit::typingTakesLettersAndDigitsOnly() {
    QFETCH(QString, typed);
    QFETCH(QString, keyText);
    Host h;
    QVERIFY(h.ready());
    h.focusKey();
    type(h.key, typed);
    QCOMPARE(h.key->keyText(), keyText);
    // The display is checked by length alone, which is enough because each row fills the field
    // from the left without a gap.
    QCOMPARE(h.key->text(), masked(int(keyText.size())));
}

// The key text gives an emptied position between filled ones as a blank, but leaves out empty
// positions at the end. Separators are not in it, so a blank in the expected text is always a gap.
void TestKeyEdit::editing_data() {
    QTest::addColumn<QString>("start"); // set by the program, cursor then at 0
    QTest::addColumn<int>("cursor");    // display position
    QTest::addColumn<QString>("keys");  // B = Backspace, D = Delete, S = select all; else typed
    QTest::addColumn<QString>("keyText");
    QTest::addColumn<int>("cursorAfter");
    QTest::newRow("type over the first") << u"abcd"_s << 0 << u"Z"_s << u"Zbcd"_s << 1;
    // The field holds "abcd efgh" in display terms. X replaces d at 3, the separator at 4 is
    // passed over, Y replaces e at 5, and the cursor ends at 6.
    QTest::newRow("type over across a separator") << u"abcdefgh"_s << 3 << u"XY"_s << u"abcXYfgh"_s << 6;
    QTest::newRow("type on a separator goes to the next position")
        << u"abcdefgh"_s << 4 << u"X"_s << u"abcdXfgh"_s << 6;
    QTest::newRow("backspace at the end") << u"abcd"_s << 4 << u"B"_s << u"abc"_s << 3;
    // The cursor stands at 5, just behind the separator at 4. Backspace passes over it and empties
    // d at 3, where the cursor then stays.
    QTest::newRow("backspace behind a separator") << u"abcdefgh"_s << 5 << u"B"_s << u"abc efgh"_s << 3;
    QTest::newRow("backspace at the start does nothing") << u"abcd"_s << 0 << u"B"_s << u"abcd"_s << 0;
    QTest::newRow("delete leaves a gap, no shifting") << u"abcdefgh"_s << 1 << u"D"_s << u"a cdefgh"_s << 1;
    // The separator itself cannot be deleted: e at 5 is emptied instead, and the cursor stays at
    // 4.
    QTest::newRow("delete on a separator empties the next")
        << u"abcdefgh"_s << 4 << u"D"_s << u"abcd fgh"_s << 4;
    QTest::newRow("all selected, backspace") << kFullKey << 0 << u"SB"_s << QString() << 0;
    QTest::newRow("all selected, typing replaces") << kFullKey << 0 << u"S7"_s << u"7"_s << 1;
}

void TestKeyEdit::editing() {
    QFETCH(QString, start);
    QFETCH(int, cursor);
    QFETCH(QString, keys);
    QFETCH(QString, keyText);
    QFETCH(int, cursorAfter);
    Host h;
    QVERIFY(h.ready());
    QVERIFY(h.key->setKeyText(start));
    h.focusKey();
    // Set after the focus is taken, so that whatever taking it by Tab does to cursor or selection
    // has no effect on the row.
    h.key->setCursorPosition(cursor);
    for (const QChar k : keys) {
        if (k == u'B')
            QTest::keyClick(h.key, Qt::Key_Backspace);
        else if (k == u'D')
            QTest::keyClick(h.key, Qt::Key_Delete);
        else if (k == u'S')
            QTest::keySequence(h.key, QKeySequence::SelectAll);
        else
            QTest::keyClicks(h.key, QString(k));
    }
    QCOMPARE(h.key->keyText(), keyText);
    QCOMPARE(h.key->cursorPosition(), cursorAfter);
    // Edits fill or empty positions but leave the length of the display as it is.
    QCOMPARE(h.key->text().size(), KeyEdit::kDisplayLength);
}

void TestKeyEdit::programTextFillsFromTheFirstPosition_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("keyText");
    QTest::newRow("full key") << kFullKey << true << kFullKey;
    QTest::newRow("grouped with blanks") << u"0123 4567 89ab"_s << true << u"0123456789ab"_s;
    QTest::newRow("short") << u"ABC"_s << true << u"ABC"_s;
    QTest::newRow("empty") << QString() << true << QString();
    // A refused text does not leave the former key in place: the field is empty afterwards.
    QTest::newRow("too long") << kFullKey + u"0"_s << false << QString();
    QTest::newRow("other characters") << u"0123-4567"_s << false << QString();
}

void TestKeyEdit::programTextFillsFromTheFirstPosition() {
    QFETCH(QString, text);
    QFETCH(bool, taken);
    QFETCH(QString, keyText);
    KeyEdit key;
    // Gives the field something to lose, so that the rows show the old key gone whether the new
    // text is taken or refused.
    QVERIFY(key.setKeyText(u"FFFF"_s));
    QCOMPARE(key.setKeyText(text), taken);
    QCOMPARE(key.keyText(), keyText);
    QCOMPARE(key.text(), masked(int(keyText.size())));
}

void TestKeyEdit::pasteAndInputMethod() {
    Host h;
    QVERIFY(h.ready());
    h.focusKey();

    QApplication::clipboard()->setText(u"0123 4567"_s);
    QTest::keySequence(h.key, QKeySequence::Paste);
    QCOMPARE(h.key->keyText(), u"01234567"_s);

    QApplication::clipboard()->setText(u"89-ab"_s); // refused as a whole
    // Pasting takes all or nothing: the 89 in front of the hyphen is not placed either. The input
    // method below differs, as it keeps what came before the character that does not fit.
    QTest::keySequence(h.key, QKeySequence::Paste);
    QCOMPARE(h.key->keyText(), u"01234567"_s);

    QInputMethodEvent commit;
    commit.setCommitString(u"c!d"_s); // taken up to the first character that does not fit
    QCoreApplication::sendEvent(h.key, &commit);
    QCOMPARE(h.key->keyText(), u"01234567c"_s);
    QCOMPARE(h.key->text(), masked(9));
}

void TestKeyEdit::focusRuleAfterAChange_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("keys"); // B = Backspace; else typed
    QTest::addColumn<bool>("byClick"); // leave by clicking the button, else by Tab
    QTest::addColumn<bool>("blocked");
    QTest::newRow("full, unchanged, Tab") << kFullKey << QString() << false << false;
    QTest::newRow("full, unchanged, click") << kFullKey << QString() << true << false;
    // An incomplete key alone does not hold the focus; it takes a change made by the operator as
    // well.
    QTest::newRow("partial from the program, unchanged") << u"ABCD"_s << QString() << false << false;
    QTest::newRow("empty, unchanged") << QString() << QString() << true << false;
    QTest::newRow("one deleted, Tab") << kFullKey << u"B"_s << false << true;
    QTest::newRow("one deleted, click") << kFullKey << u"B"_s << true << true;
    QTest::newRow("deleted and typed back") << kFullKey << u"B9"_s << false << false;
    QTest::newRow("partly typed, click") << QString() << u"abcd"_s << true << true;
    // The program sets 30 characters and the two typed ones complete the 32, so leaving is
    // allowed.
    QTest::newRow("partial from the program, typed full")
        << u"0123456789abcdefABCDEF01234567"_s << u"89"_s << false << false;
    // Emptying the field by hand counts as an incomplete change and blocks, unlike emptying it by
    // program.
    QTest::newRow("everything deleted") << u"AB"_s << u"BB"_s << false << true;
}

void TestKeyEdit::focusRuleAfterAChange() {
    QFETCH(QString, start);
    QFETCH(QString, keys);
    QFETCH(bool, byClick);
    QFETCH(bool, blocked);
    Host h;
    QVERIFY(h.ready());
    QVERIFY(h.key->setKeyText(start));
    h.focusKey();
    // Puts the cursor behind the last filled position, so that typing goes on from there and
    // Backspace takes the last character. For the 30 characters that is 30 + 7 = 37.
    h.key->setCursorPosition(after(int(start.size())));
    for (const QChar k : keys) {
        if (k == u'B')
            QTest::keyClick(h.key, Qt::Key_Backspace);
        else
            QTest::keyClicks(h.key, QString(k));
    }
    const QString before = h.key->keyText();
    if (byClick)
        QTest::mouseClick(h.button, Qt::LeftButton);
    else
        QTest::keyClick(h.key, Qt::Key_Tab);
    QCoreApplication::processEvents();

    if (blocked) {
        QVERIFY(h.key->hasFocus());
        // Exactly one message per attempt to leave, by Tab as well as by click.
        QCOMPARE(h.errors, QStringList{KeyEdit::kInputError});
        QCOMPARE(h.clicks, 0); // the click that would have taken the focus is held back
    } else {
        QVERIFY(!h.key->hasFocus());
        QVERIFY(h.errors.isEmpty());
        QCOMPARE(h.clicks, byClick ? 1 : 0);
    }
    QCOMPARE(h.key->keyText(), before);
}

void TestKeyEdit::focusTakenByOtherMeansComesBack() {
    Host h;
    QVERIFY(h.ready());
    QVERIFY(h.key->setKeyText(kFullKey));
    h.focusKey();
    QTest::keyClick(h.key, Qt::Key_Delete);
    // A direct setFocus comes without a key press or click that the field could hold back, so here
    // it has to get the focus back after losing it.
    h.other->setFocus(Qt::OtherFocusReason);
    QCoreApplication::processEvents();
    QVERIFY(h.key->hasFocus());
    QCOMPARE(h.errors, QStringList{KeyEdit::kInputError});

    // Another window taking the focus is no leaving: the edit goes on when it comes back.
    QWidget popup;
    popup.show();
    popup.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&popup));
    h.window.activateWindow();
    QVERIFY(h.ready());
    QVERIFY(h.key->hasFocus());
    // Still the one message from before: the change of windows added none.
    QCOMPARE(h.errors.size(), 1);
    // The key from the start of the visit is still known after the refused leaving and the change
    // of windows.
    QTest::keyClick(h.key, Qt::Key_Escape);
    QCOMPARE(h.key->keyText(), kFullKey);
}

void TestKeyEdit::enterRunsTheCheck() {
    Host h;
    QVERIFY(h.ready());
    h.focusKey();
    QTest::keyClicks(h.key, u"abc"_s);
    QTest::keyClick(h.key, Qt::Key_Return);
    QCOMPARE(h.errors.size(), 1);
    QVERIFY(h.key->hasFocus());

    // Adds the 29 characters missing after "abc". The check run by Enter then passes, so the count
    // of errors stays at one.
    QTest::keyClicks(h.key, kFullKey.mid(3));
    QTest::keyClick(h.key, Qt::Key_Enter);
    QCOMPARE(h.errors.size(), 1);
    QTest::keyClick(h.key, Qt::Key_Tab);
    QVERIFY(!h.key->hasFocus());
}

void TestKeyEdit::escapeRestoresTheKeyOfTheVisit() {
    Host h;
    QVERIFY(h.ready());
    QVERIFY(h.key->setKeyText(kFullKey));
    h.focusKey();
    // Moves to the end without selecting, so that Backspace takes one character and not a whole
    // selection.
    h.key->end(false);
    QTest::keyClick(h.key, Qt::Key_Backspace);
    QTest::keyClick(h.key, Qt::Key_Tab);
    QCOMPARE(h.errors.size(), 1);
    QVERIFY(h.key->hasFocus());

    QTest::keyClick(h.key, Qt::Key_Escape);
    QCOMPARE(h.key->keyText(), kFullKey);
    QTest::keyClick(h.key, Qt::Key_Tab);
    QVERIFY(!h.key->hasFocus());
    QCOMPARE(h.errors.size(), 1);

    // A second visit starts from what the first one left: a full key typed anew.
    h.focusKey();
    QTest::keySequence(h.key, QKeySequence::SelectAll);
    QTest::keyClicks(h.key, u"ffffffffffffffffffffffffffffffff"_s);
    // Leaving with a full key ends the visit. The next one starts from the new key, so Escape
    // below brings back the row of f and not the key set at first.
    QTest::keyClick(h.key, Qt::Key_Tab);
    h.focusKey();
    QTest::keyClick(h.key, Qt::Key_Backspace);
    QTest::keyClick(h.key, Qt::Key_Escape);
    QCOMPARE(h.key->keyText(), u"ffffffffffffffffffffffffffffffff"_s);
}

void TestKeyEdit::clearingByProgramSkipsTheCheck() {
    Host h;
    QVERIFY(h.ready());
    QVERIFY(h.key->setKeyText(kFullKey));
    h.focusKey();
    QTest::keyClick(h.key, Qt::Key_Delete);
    QVERIFY(h.key->blocksLeaving());
    // Setting the text by program also ends the state in which the field blocks leaving, so an
    // empty field can be left without a message.
    QVERIFY(h.key->setKeyText(QString()));
    QVERIFY(!h.key->blocksLeaving());
    QTest::keyClick(h.key, Qt::Key_Tab);
    QVERIFY(!h.key->hasFocus());
    QVERIFY(h.errors.isEmpty());
    QCOMPARE(h.key->keyText(), QString());
}

void TestKeyEdit::keyNeverShows() {
    Host h;
    QVERIFY(h.ready());
    // Half of the key comes from the program and half is typed, so that both ways in are covered
    // by the checks below.
    QVERIFY(h.key->setKeyText(kFullKey.left(16)));
    h.focusKey();
    h.key->setCursorPosition(after(16));
    QTest::keyClicks(h.key, kFullKey.mid(16));
    QCOMPARE(h.key->keyText(), kFullKey);

    QTest::keySequence(h.key, QKeySequence::SelectAll);
    // A known text on the clipboard, with everything in the field selected, shows whether Copy or
    // Cut puts anything there.
    QApplication::clipboard()->setText(u"unchanged"_s);
    QTest::keySequence(h.key, QKeySequence::Copy);
    QTest::keySequence(h.key, QKeySequence::Cut);

    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(h.key);
    QVERIFY(access);
    // The ways to read the widget from outside: its text and selection, what an input method is
    // told, and what a screen reader gets.
    const QStringList views{
        h.key->text(),
        h.key->displayText(),
        h.key->selectedText(),
        h.key->inputMethodQuery(Qt::ImSurroundingText).toString(),
        h.key->inputMethodQuery(Qt::ImCurrentSelection).toString(),
        access->text(QAccessible::Value),
        access->text(QAccessible::Name),
    };
    for (const QString& view : views)
        QVERIFY2(revealsNothing(view), qPrintable(view));
    QCOMPARE(h.key->text(), masked(32));
    QCOMPARE(QApplication::clipboard()->text(), u"unchanged"_s);
    QCOMPARE(h.key->keyText(), kFullKey); // cutting took nothing out
}

void TestKeyEdit::clickPutsTheCursorWhereTypingGoesOn_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("clickAt"); // display position clicked
    QTest::addColumn<int>("cursor");
    QTest::newRow("empty, clicked in the middle") << QString() << 20 << 0;
    QTest::newRow("empty, clicked at the end") << QString() << KeyEdit::kDisplayLength << 0;
    // Six characters end at display position 7, so a click at 30 is brought back to there. A click
    // within the filled part, as in the next row, stays where it was.
    QTest::newRow("partly filled, clicked beyond") << u"abcdef"_s << 30 << after(6);
    QTest::newRow("partly filled, clicked within") << u"abcdef"_s << 2 << 2;
    QTest::newRow("partly filled, clicked at its end") << u"abcdef"_s << after(6) << after(6);
    QTest::newRow("full, clicked anywhere") << kFullKey << 25 << 25;
}

void TestKeyEdit::clickPutsTheCursorWhereTypingGoesOn() {
    QFETCH(QString, start);
    QFETCH(int, clickAt);
    QFETCH(int, cursor);
    Host h;
    QVERIFY(h.ready());
    QVERIFY(h.key->setKeyText(start));
    // The point of a display position: where the cursor would be drawn there.
    const int current = h.key->cursorPosition();
    // The cursor is moved only to measure the point and then put back, so that the click alone
    // accounts for where it ends up.
    h.key->setCursorPosition(clickAt);
    const QPoint at = h.key->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
    h.key->setCursorPosition(current);
    QTest::mouseClick(h.key, Qt::LeftButton, {}, at);
    QCOMPARE(h.key->cursorPosition(), cursor);
    QVERIFY(h.key->hasFocus());
}

void TestKeyEdit::whatCannotBePlacedBeeps() {
    Host h;
    QVERIFY(h.ready());
    h.focusKey();
    // Listens to the signal, not to any sound. The counts below add up over the whole test.
    QSignalSpy refused(h.key, &KeyEdit::inputRefused);
    type(h.key, u"ab"_s);
    QCOMPARE(refused.size(), 0);
    type(h.key, u"-"_s); // not a letter or digit
    QCOMPARE(refused.size(), 1);
    QInputMethodEvent commit;
    commit.setCommitString(u"c!d"_s);
    QCoreApplication::sendEvent(h.key, &commit);
    // One signal for the whole commit, although both the mark and the d after it were left out.
    QCOMPARE(refused.size(), 2);
    QVERIFY(h.key->setKeyText(kFullKey));
    h.key->setCursorPosition(KeyEdit::kDisplayLength);
    type(h.key, u"0"_s); // no position left
    QCOMPARE(refused.size(), 3);
    QCOMPARE(h.key->keyText(), kFullKey);
}

// Supplies a main with a QApplication, which widgets need. The include that follows is required
// because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestKeyEdit)
#include "test_keyedit.moc"
