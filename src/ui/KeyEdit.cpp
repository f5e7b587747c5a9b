#include "KeyEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace veltra {

const QChar KeyEdit::kPlaceholder = QChar(0x2022); // bullet
const QString KeyEdit::kInputError =
    u"Ungültiger Eingabewert. Benutzen Sie die Esc-Taste, um die Änderungen rückgängig zu machen."_s;

KeyEdit::KeyEdit(QWidget* parent) : QLineEdit(parent) {
    setMaxLength(kDisplayLength);
    setDragEnabled(false);
    setAcceptDrops(false);
    setContextMenuPolicy(Qt::PreventContextMenu);
    setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                        Qt::ImhPreferLatin);
    refresh(0);
}

KeyEdit::~KeyEdit() {
    if (filterInstalled_)
        qApp->removeEventFilter(this);
    wipe(slots_);
    wipe(onFocus_);
}

void KeyEdit::wipe(Slots& s) {
    // Through a volatile pointer, so that clearing a copy that is about to die is not dropped.
    volatile char16_t* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
}

int KeyEdit::slotAt(int displayPos) {
    if (displayPos < 0 || displayPos >= kDisplayLength)
        return -1;
    if ((displayPos + 1) % (kGroupSize + 1) == 0)
        return -1;
    return displayPos - displayPos / (kGroupSize + 1);
}

int KeyEdit::displayPosOf(int slot) {
    return slot + slot / kGroupSize;
}

int KeyEdit::firstUnfilledDisplayPos() const {
    for (int s = 0; s < kPositions; ++s) {
        if (!filled(slots_[s]))
            return displayPosOf(s);
    }
    return -1;
}

void KeyEdit::refuse() {
    QApplication::beep();
    emit inputRefused();
}

bool KeyEdit::acceptable(QChar c) {
    // The key is written in hexadecimal digits; the field takes the letters and digits of ASCII.
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}

QString KeyEdit::keyText() const {
    int end = kPositions;
    while (end > 0 && !filled(slots_[end - 1]))
        --end;
    QString text(end, u' ');
    for (int s = 0; s < end; ++s) {
        if (filled(slots_[s]))
            text[s] = QChar(slots_[s]);
    }
    return text;
}

bool KeyEdit::setKeyText(const QString& text) {
    Slots next{};
    int count = 0;
    bool ok = true;
    for (const QChar c : text) {
        if (c == u' ')
            continue;
        if (!acceptable(c) || count == kPositions) {
            ok = false;
            break;
        }
        next[count++] = c.unicode();
    }
    wipe(slots_);
    if (ok)
        slots_ = next;
    wipe(next);
    onFocus_ = slots_;
    changed_ = false;
    refresh(0);
    return ok;
}

int KeyEdit::filledCount() const {
    int n = 0;
    for (const char16_t c : slots_)
        n += filled(c) ? 1 : 0;
    return n;
}

bool KeyEdit::blocksLeaving() const {
    return changed_ && !isComplete();
}

void KeyEdit::setErrorReporter(std::function<void(const QString&)> reporter) {
    reporter_ = std::move(reporter);
}

bool KeyEdit::checkInput() {
    if (!blocksLeaving())
        return true;
    reportInputError();
    return false;
}

void KeyEdit::reportInputError() {
    if (reporting_)
        return;
    reporting_ = true;
    QApplication::beep();
    if (reporter_)
        reporter_(kInputError);
    else
        QMessageBox::critical(window(), window()->windowTitle(), kInputError);
    reporting_ = false;
    if (!hasFocus() && isVisible())
        setFocus(Qt::OtherFocusReason);
}

void KeyEdit::refresh(int cursor) {
    QString shown(kDisplayLength, u' ');
    for (int s = 0; s < kPositions; ++s) {
        if (filled(slots_[s]))
            shown[displayPosOf(s)] = kPlaceholder;
    }
    QLineEdit::setText(shown);
    setCursorPosition(cursor);
}

void KeyEdit::markChanged() {
    changed_ = true;
}

void KeyEdit::clearRange(int fromDisplay, int toDisplay) {
    for (int p = fromDisplay; p < toDisplay; ++p) {
        const int s = slotAt(p);
        if (s >= 0 && filled(slots_[s])) {
            slots_[s] = 0;
            markChanged();
        }
    }
}

void KeyEdit::typeText(const QString& text) {
    int cursor = cursorPosition();
    if (hasSelectedText()) {
        const int start = selectionStart();
        clearRange(start, start + selectionLength());
        cursor = start;
    }
    bool refused = false;
    for (const QChar c : text) {
        if (!acceptable(c)) {
            refused = true;
            break;
        }
        int p = cursor;
        while (p < kDisplayLength && slotAt(p) < 0)
            ++p;
        if (p >= kDisplayLength) {
            refused = true; // no position left behind the cursor
            break;
        }
        const int s = slotAt(p);
        if (slots_[s] != c.unicode()) {
            slots_[s] = c.unicode();
            markChanged();
        }
        cursor = p + 1;
        if (cursor < kDisplayLength && slotAt(cursor) < 0)
            ++cursor; // past the separator, as a masked field does
    }
    refresh(cursor);
    if (refused)
        refuse();
}

void KeyEdit::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        if (changed_) {
            slots_ = onFocus_;
            changed_ = false;
            refresh(0);
        }
        event->accept();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        checkInput();
        event->accept();
        return;
    }
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
        int cursor = cursorPosition();
        if (hasSelectedText()) {
            cursor = selectionStart();
            clearRange(cursor, cursor + selectionLength());
        } else if (key == Qt::Key_Backspace) {
            int p = cursor - 1;
            while (p >= 0 && slotAt(p) < 0)
                --p;
            if (p >= 0) {
                clearRange(p, p + 1);
                cursor = p;
            }
        } else {
            int p = cursor;
            while (p < kDisplayLength && slotAt(p) < 0)
                ++p;
            clearRange(p, p + 1);
        }
        refresh(cursor);
        event->accept();
        return;
    }
    if (event == QKeySequence::Paste) {
        // A pasted key may carry the blanks between its groups; anything else refuses the paste.
        QString pasted = QApplication::clipboard()->text().remove(u' ');
        if (std::all_of(pasted.cbegin(), pasted.cend(), acceptable))
            typeText(pasted);
        else
            refuse();
        pasted.fill(QChar(0));
        event->accept();
        return;
    }
    const bool navigation = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Home ||
                            key == Qt::Key_End || event == QKeySequence::SelectAll;
    if (navigation) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    const QString text = event->text();
    if (!text.isEmpty() && text.at(0).isPrint() &&
        !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
        typeText(text); // only letters and digits are taken; anything else beeps
        event->accept();
        return;
    }
    // Copy, cut, undo and the word and line deletions of a plain line edit do not apply here;
    // everything else (shortcuts of the window) goes on to the parent.
    if (event == QKeySequence::Copy || event == QKeySequence::Cut || event == QKeySequence::Undo ||
        event == QKeySequence::Redo || event == QKeySequence::DeleteStartOfWord ||
        event == QKeySequence::DeleteEndOfWord || event == QKeySequence::DeleteEndOfLine ||
        event == QKeySequence::DeleteCompleteLine) {
        event->accept();
        return;
    }
    event->ignore();
}

void KeyEdit::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty())
        typeText(event->commitString());
    event->accept();
}

void KeyEdit::focusInEvent(QFocusEvent* event) {
    const Qt::FocusReason reason = event->reason();
    // Coming back from another window or a popup (such as the error box) is no new visit.
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && !changed_) {
        onFocus_ = slots_;
    }
    if (!filterInstalled_) {
        qApp->installEventFilter(this);
        filterInstalled_ = true;
    }
    QLineEdit::focusInEvent(event);
}

void KeyEdit::focusOutEvent(QFocusEvent* event) {
    const Qt::FocusReason reason = event->reason();
    QLineEdit::focusOutEvent(event);
    if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
        return; // the field keeps its visit; the check applies when the focus moves on within
    if (blocksLeaving()) {
        // The focus was taken by other means than a click or Tab (those are held back before
        // they move it): take it back once the move is complete.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (blocksLeaving() && !hasFocus()) {
                    reportInputError();
                    setFocus(Qt::OtherFocusReason);
                }
            },
            Qt::QueuedConnection);
        return;
    }
    changed_ = false;
    if (filterInstalled_) {
        qApp->removeEventFilter(this);
        filterInstalled_ = false;
    }
}

bool KeyEdit::focusNextPrevChild(bool next) {
    if (blocksLeaving()) {
        reportInputError();
        return true; // handled: the focus stays
    }
    return QLineEdit::focusNextPrevChild(next);
}

void KeyEdit::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        event->accept(); // no pasting of the selection clipboard
        return;
    }
    QLineEdit::mousePressEvent(event);
    // A click beyond the entered part would leave the cursor where typing cannot fill the
    // positions in order: it goes to the first unfilled position instead.
    if (event->button() == Qt::LeftButton && !(event->modifiers() & Qt::ShiftModifier) &&
        !hasSelectedText()) {
        const int firstUnfilled = firstUnfilledDisplayPos();
        if (firstUnfilled >= 0 && cursorPosition() > firstUnfilled)
            setCursorPosition(firstUnfilled);
    }
}

void KeyEdit::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void KeyEdit::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
}

bool KeyEdit::wouldTakeFocus(QWidget* target) const {
    for (QWidget* w = target; w; w = w->parentWidget()) {
        if (w == this)
            return false;
        if (w->isEnabled() && (w->focusPolicy() & Qt::ClickFocus))
            return true;
        if (w->isWindow())
            break;
    }
    return false;
}

bool KeyEdit::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) &&
        watched->isWidgetType()) {
        auto* target = static_cast<QWidget*>(watched);
        if (blocksLeaving() && target->window() == window() && wouldTakeFocus(target)) {
            reportInputError();
            return true; // the click would move the focus (and press a button): held back
        }
    }
    return QLineEdit::eventFilter(watched, event);
}

} // namespace veltra
