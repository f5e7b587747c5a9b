#pragma once

#include <QLineEdit>
#include <QString>
#include <array>
#include <functional>

namespace veltra {

// The key field: eight groups of four letters or digits. The key itself is kept here and never
// put into the line edit: the text the widget holds and shows (text(), displayText(), the
// accessibility and input-method views, selections, drags) is only the masked form, a
// placeholder for each entered character and a blank for each unfilled position and separator.
//
// Editing works like a masked field: typing fills the position at the cursor (over what was
// there) and moves on, skipping the separators; Backspace and Delete empty a position without
// moving the others; a selection is emptied as a whole. Only letters and digits are taken, their
// case kept. A character that is not taken, or finds no position left, beeps: nothing typed is
// dropped without a sound. A click puts the cursor where it lands within the entered part, and
// at the first unfilled position when it lands beyond it. After the operator has changed the field, the focus
// cannot leave it while any position is unfilled: it beeps, reports the input error and keeps the focus.
// Enter runs the same check; Escape restores the key the field held when it got the focus.
class KeyEdit : public QLineEdit {
    Q_OBJECT
public:
    static constexpr int kGroups = 8;
    static constexpr int kGroupSize = 4;
    static constexpr int kPositions = kGroups * kGroupSize;         // 32
    static constexpr int kDisplayLength = kPositions + kGroups - 1; // 39
    static const QChar kPlaceholder;
    static const QString kInputError;

    explicit KeyEdit(QWidget* parent = nullptr);
    ~KeyEdit() override;

    // The characters entered, without the separating blanks and without unfilled positions at
    // the end (an unfilled position inside stays a blank): 32 characters when the field is full.
    QString keyText() const;

    // Sets the key from text that the program supplies: its letters and digits fill the
    // positions from the first one, without the input check. Returns false, leaving the field
    // empty, when the text holds anything else than letters, digits and the separating blanks
    // or more than 32 characters.
    bool setKeyText(const QString& text);

    int filledCount() const;
    bool isComplete() const { return filledCount() == kPositions; }
    // True when the operator changed the field since it got the focus and it is partly filled:
    // the focus may not leave it now.
    bool blocksLeaving() const;

    // Where the input error goes (the window's error box; tests record it).
    void setErrorReporter(std::function<void(const QString&)> reporter);

    // Runs the input check as when the focus is about to leave: true when the field may be left;
    // otherwise beeps, reports the input error and keeps the focus here.
    bool checkInput();

signals:
    // Typed or pasted input was refused (the field beeped).
    void inputRefused();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using Slots = std::array<char16_t, kPositions>; // 0 for an unfilled position

    static int slotAt(int displayPos);   // -1 for a separator
    int firstUnfilledDisplayPos() const; // -1 when the field is full
    void refuse();
    static int displayPosOf(int slot);
    static bool acceptable(QChar c);
    static bool filled(char16_t c) { return c != 0; }
    static void wipe(Slots& s);

    void typeText(const QString& text);
    void clearRange(int fromDisplay, int toDisplay); // [from, to) in display positions
    void refresh(int cursor);
    void markChanged();
    bool wouldTakeFocus(QWidget* target) const;
    void reportInputError();

    Slots slots_{};
    Slots onFocus_{}; // the key when the field got the focus, for Escape
    bool changed_ = false;
    bool filterInstalled_ = false;
    bool reporting_ = false;
    std::function<void(const QString&)> reporter_;
};

} // namespace veltra
