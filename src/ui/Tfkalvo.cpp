/*
 * Puts a fixed-size window in front of a link engine: the fields supply address, key and message
 * entries, and the engine's signals come back as log lines, button states and error boxes. The
 * constructor builds the widgets, then loads stored values, then connects the signals. FormCreate
 * has to follow, since it starts the engine and applies the selected message kind to the fields.
 * Calls into the engine that can fail run inside guarded(), which passes failures to showError,
 * and the window's log lines go through loglineAs to both the log file and the pane.
 */
#include "Tfkalvo.h"

#include "Error.h"
#include "KeyEdit.h"
#include "KindDefaults.h"
#include "LogPane.h"
#include "OutboxWindow.h"
#include "StatusBar.h"
#include "WindowSettings.h"

#include <QAction>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QShortcut>
#include <QTextDocument>
#include <array>
#include <exception>

using namespace Qt::StringLiterals;

namespace veltra {

const QString Tfkalvo::kCaption = u"Veltra AES Simulator"_s;

namespace {

// Heights of the regions, top to bottom; "Meldung" takes what the others leave.
constexpr int kConnectionHeight = 137;
constexpr int kLogHeight = 343;
constexpr int kStatusHeight = 19;
// Being the remainder, this changes with each height above, while the fields inside the group keep
// their fixed coordinates. A taller log therefore cuts into the room for the lowest fields.
constexpr int kMessageHeight = Tfkalvo::kClientHeight - kConnectionHeight - kLogHeight - kStatusHeight;

constexpr int kFieldHeight = 23;
constexpr int kLabelHeight = 15;
constexpr int kLabelGap = 3;

// Replaces whatever the user typed, also in a field that is being disabled. That matters because
// messageEntries() reads disabled fields too.
void setField(QLineEdit* field, bool enabled, const char16_t* text) {
    field->setEnabled(enabled);
    field->setText(kindFieldText(text));
}

bool isHexKey(const QString& text) {
    if (text.size() != KeyEdit::kPositions)
        return false;
    for (const QChar c : text) {
        // Compared with the ASCII ranges by hand, because QChar::isDigit() would also accept the
        // digits of other scripts.
        const char16_t u = c.unicode();
        const bool hex = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        if (!hex)
            return false;
    }
    return true;
}

void installFontSubstitutes() {
    // The window is drawn in Segoe UI; where that is not installed, the closest sans fonts of the
    // system stand in for it with the same metrics the layout was made for.
    static const bool done = [] {
        // The substitution table belongs to the whole process and each call adds to it, so the
        // static initialiser limits this to one run however many windows are created.
        QFont::insertSubstitutions(u"Segoe UI"_s, {u"Noto Sans"_s, u"Open Sans"_s, u"DejaVu Sans"_s});
        return true;
    }();
    Q_UNUSED(done);
}

} // namespace

Tfkalvo::Tfkalvo(Clock& clock, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      logFile_(clock), engine_(clock) {
    // Comes before setFont() below, so that the substitutes are registered by the time the family
    // is looked up.
    installFontSubstitutes();
    setObjectName(u"fkalvo"_s);
    setWindowTitle(kCaption);
    setFont(QFont(u"Segoe UI"_s, 9));
    setFixedSize(kClientWidth, kClientHeight);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    // Group frames as on the classic desktop: a thin line with the caption set into it, the
    // children positioned from the group's top-left corner.
    setStyleSheet(u"QGroupBox { border: 1px solid palette(mid); border-radius: 3px; margin-top: 7px; }"
                  u"QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
                  u" left: 7px; padding: 0px 2px; }"_s);

    // The box must not run an event loop of its own inside the handler that failed: a timer's
    // handler would stay inside it, and the link would stop polling until it is closed.
    errorBox_ = [this](const QString& message) {
        auto* box = new QMessageBox(QMessageBox::Critical, kCaption, message, QMessageBox::Ok, this);
        // open() returns at once and leaves the box on screen, so the box cannot live on the
        // stack. It deletes itself when closed, or goes with this window, its parent, if that is
        // destroyed first.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };

    buildConnectionGroup();
    buildMessageGroup();

    logMemo_ = new LogPane(this);
    logMemo_->setObjectName(u"logMemo"_s);
    logMemo_->setGeometry(0, kConnectionHeight + kMessageHeight, kClientWidth, kLogHeight);
    logMemo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    logMemo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logMemo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    logMemo_->setTabChangesFocus(true);
    logMemo_->setErrorReporter([this](const QString& message) { showError(message); });

    statusBar_ = new StatusBar(this);
    statusBar_->setGeometry(0, kClientHeight - kStatusHeight, kClientWidth, kStatusHeight);
    statusBar_->setErrorReporter([this](const QString& message) { showError(message); });

    // These four calls need the widgets built above: the tab chain ends at the log pane, the
    // stored key and settings are written into the fields, and the outbox action is added to the
    // log pane's menu.
    buildTabOrder();
    readDefaultKey();
    restoreSettings();
    buildShortcuts();
    connect(&logFile_, &LogFile::failed, this, [this](const QString& message) { logline(message); });

    // Connected before FormCreate() starts the engine, so that lines and failures from the start
    // itself already arrive here.
    connect(&engine_, &LinkEngine::logLine, this, &Tfkalvo::loglineAs);
    connect(&engine_, &LinkEngine::linkStateChanged, this, &Tfkalvo::applyLinkState);
    connect(&engine_, &LinkEngine::failure, this, &Tfkalvo::showError);

    connect(btnConnect_, &QPushButton::clicked, this, &Tfkalvo::btnConnectClick);
    connect(btnDisconnect_, &QPushButton::clicked, this, &Tfkalvo::btnDisconnectClick);
    connect(btnClear_, &QPushButton::clicked, this, &Tfkalvo::btnClearClick);
    connect(btnSend_, &QPushButton::clicked, this, &Tfkalvo::btnSendClick);
    // Connected after the design's selection is in place, so the window opens with the design's
    // texts until the creation applies the kind.
    connect(messageTypeButtons_, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        // A change of selection emits the signal twice, once for the button left and once for the
        // one taken. Only the latter refills the fields.
        if (checked)
            guarded([this] { rgMessageTypeClick(); });
    });
}

// Defaulted here, where OutboxWindow is a complete type, as deleting outboxWindow_ requires.
Tfkalvo::~Tfkalvo() = default;

QLineEdit* Tfkalvo::addField(QWidget* parent, const QString& name, const QString& label, const QString& text,
                             int x, int y, int width) {
    // The object name selects the widget class. buildConnectionGroup() casts the result for
    // "edKey" to KeyEdit without a check, so the name must stay the same in both places.
    auto* field = name == u"edKey"_s ? new KeyEdit(parent) : new QLineEdit(parent);
    field->setObjectName(name);
    field->setGeometry(x, y, width, kFieldHeight);
    if (!text.isEmpty())
        field->setText(text);

    auto* caption = new QLabel(label, parent);
    caption->setObjectName(name + u"Label"_s);
    caption->setBuddy(field);
    caption->adjustSize();
    // The caption keeps the width that adjustSize() found but gets a fixed height and sits above
    // the field. For a field at y = 33 its top is 33 - 3 - 15 = 15, so a field needs at least 18
    // pixels above it.
    caption->setGeometry(x, y - kLabelGap - kLabelHeight, caption->width(), kLabelHeight);
    return field;
}

QPushButton* Tfkalvo::addButton(QWidget* parent, const QString& name, const QString& caption, int x, int y,
                                int width, int height) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    button->setGeometry(x, y, width, height);
    button->setAutoDefault(false);
    return button;
}

QGroupBox* Tfkalvo::addRadioGroup(QWidget* parent, const QString& name, const QString& caption,
                                  const QStringList& items, int selected, QButtonGroup*& group, int x, int y,
                                  int width, int height) {
    auto* box = new QGroupBox(caption, parent);
    box->setObjectName(name);
    box->setGeometry(x, y, width, height);
    // The box owns the group; the caller receives the pointer through the reference parameter.
    // Button ids are the item indexes from 0, which callers read back with checkedId().
    group = new QButtonGroup(box);
    group->setExclusive(true);
    // The items share the space below the caption evenly, one column.
    constexpr int top = 18;
    constexpr int bottom = 4;
    // Integer division, with the rest left empty at the bottom: height 169 with six items gives
    // 147 / 6 = 24 and 3 pixels over, height 81 with two items gives 59 / 2 = 29 and 1 over. The
    // list must not be empty, or this divides by zero.
    const int itemHeight = (height - top - bottom) / int(items.size());
    for (int i = 0; i < items.size(); ++i) {
        auto* radio = new QRadioButton(items.at(i), box);
        radio->setObjectName(name + u"Item"_s + QString::number(i));
        radio->setGeometry(6, top + i * itemHeight, width - 8, itemHeight);
        group->addButton(radio, i);
        if (i == selected)
            radio->setChecked(true);
    }
    // As in a classic radio group, Tab reaches the group at its selected item only; the arrow
    // keys move between the items.
    auto tabStopOnSelection = [group] {
        // The lambda holds a copy of the pointer, not the reference parameter, so it stays usable
        // after this function has returned. Unselected items keep ClickFocus and can still be
        // reached with the mouse.
        for (QAbstractButton* b : group->buttons())
            b->setFocusPolicy(b->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
    };
    // Run once by hand, because the initial selection was made before the signal was connected.
    tabStopOnSelection();
    connect(group, &QButtonGroup::idToggled, box, tabStopOnSelection);
    return box;
}

void Tfkalvo::buildConnectionGroup() {
    gbConnection_ = new QGroupBox(u"Verbindung"_s, this);
    gbConnection_->setObjectName(u"gbVerbindung"_s);
    gbConnection_->setGeometry(0, 0, kClientWidth, kConnectionHeight);
    QWidget* g = gbConnection_;

    edIP_ = addField(g, u"edIP"_s, u"Ziel-IP"_s, u"127.0.0.1"_s, 16, 33, 121);
    edKey_ = static_cast<KeyEdit*>(addField(g, u"edKey"_s, u"Schlüssel"_s, QString(), 168, 33, 275));
    edKey_->setErrorReporter([this](const QString& message) { showError(message); });
    btnClear_ = addButton(g, u"btnClear"_s, u"Clear"_s, 441, 32, 57, 25);
    btnConnect_ = addButton(g, u"btnConnect"_s, u"Verbinden"_s, 512, 32);
    edPort_ = addField(g, u"edPort"_s, u"Ziel-Port"_s, u"16002"_s, 16, 88, 121);
    btnDisconnect_ = addButton(g, u"btnDisconnect"_s, u"Trennen"_s, 512, 63);
    // Together with the disabled "Senden" this is the state of a closed link. It has to be set
    // here because applyLinkState() runs only when the engine reports a change.
    btnDisconnect_->setEnabled(false);
}

void Tfkalvo::buildMessageGroup() {
    gbMessage_ = new QGroupBox(u"Meldung"_s, this);
    gbMessage_->setObjectName(u"gbMeldung"_s);
    gbMessage_->setGeometry(0, kConnectionHeight, kClientWidth, kMessageHeight);
    QWidget* g = gbMessage_;

    btnSend_ = addButton(g, u"btnSend"_s, u"Senden"_s, 548, 16);
    btnSend_->setEnabled(false);
    // An item's position is its id, which is cast to MessageKind and also stored by
    // saveSettings(). Inserting or moving an item therefore changes what existing settings select.
    rgMessageType_ =
        addRadioGroup(g, u"rgMessageType"_s, u"Meldungsart"_s,
                      {u"Routine"_s, u"Verbindungsmeldung"_s, u"Zustandsänderung"_s, u"Ereignismeldung"_s,
                       u"Erzeuge Zustandsänderung"_s, u"Erzeuge Ereignismeldung"_s},
                      int(MessageKind::MakeState), messageTypeButtons_, 16, 24, 185, 169);
    edID_ = addField(g, u"edID"_s, u"ID-Nummer"_s, u"5078"_s, 216, 33, 185);
    edWeg_ = addField(g, u"edWeg"_s, u"Verbindungsweg"_s, u"1"_s, 407, 33, 57);
    edLine_ = addField(g, u"edLine"_s, u"Linie"_s, u"2"_s, 216, 83, 57);
    edEvent_ = addField(g, u"edEvent"_s, u"Ereignis"_s, u"Einbruch"_s, 279, 83, 105);
    rgStatus_ = addRadioGroup(g, u"rgStatus"_s, u"Status"_s,
                              {u"Anstehend / Disconnect"_s, u"Rückstellung / Connect"_s}, 0, statusButtons_,
                              216, 112, 185, 81);

    // A child of the message group, so its position counts from that group's corner, and the three
    // fields inside count from the corner of this box.
    gbOriginal_ = new QGroupBox(u"Original"_s, g);
    gbOriginal_->setObjectName(u"gbOriginal"_s);
    gbOriginal_->setGeometry(407, 62, 216, 131);
    edRecType_ = addField(gbOriginal_, u"edRecType"_s, u"Empfängertyp"_s, u"8"_s, 16, 34, 81);
    edOrigEvent_ = addField(gbOriginal_, u"edOrigEvent"_s, u"Original-Ereignis"_s, QString(), 112, 34, 96);
    edOriginalmeldung_ =
        addField(gbOriginal_, u"edOriginalmeldung"_s, u"Originalmeldung"_s, QString(), 16, 80, 185);

    edPID_ = addField(g, u"edPID"_s, u"PID (Protkoll-ID - Jobnummer)"_s, u"6755403736086333"_s, 32, 216, 250);
    edEID_ = addField(g, u"edEID"_s, u"EID (Ereignis-ID)"_s, u"6755403736079287"_s, 322, 216, 250);
    edEPID_ = addField(g, u"edEPID"_s, u"EPID (Protkoll-ID des übergeordneten Jobs)"_s, u"6755403736085352"_s,
                       32, 261, 250);
    edMID_ = addField(g, u"edMID"_s, u"MID (Meldungs-ID)"_s, u"6755403736141676"_s, 322, 261, 250);
}

void Tfkalvo::buildTabOrder() {
    QList<QWidget*> chain{btnConnect_, btnDisconnect_, edIP_, edKey_, edPort_, btnClear_, btnSend_};
    // All the radio buttons are chained although Tab stops only at the checked one, so the group
    // keeps its place in the order when the selection moves.
    for (QAbstractButton* b : messageTypeButtons_->buttons())
        chain << b;
    chain << edID_;
    for (QAbstractButton* b : statusButtons_->buttons())
        chain << b;
    chain << edLine_ << edEvent_ << edWeg_ << edRecType_ << edOrigEvent_ << edOriginalmeldung_ << edPID_
          << edEID_ << edEPID_ << edMID_ << logMemo_;
    // Each call places the second widget directly after the first, so the pairs must be linked
    // from front to back.
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain.at(i - 1), chain.at(i));
}

void Tfkalvo::readDefaultKey() {
    QSettings settings(u"Veltra"_s, u"AES Simulator"_s);
    QString key = settings.value(u"DefaultKey"_s).toString();
    if (!key.isEmpty()) {
        // setKeyText() is tried only for text that passes the digit test, and its refusal is
        // handled the same way. The warning does not include the rejected value, so a mistyped key
        // stays out of the program's output.
        if (!isHexKey(key) || !edKey_->setKeyText(key)) {
            edKey_->setKeyText(QString());
            qWarning(
                "The default key in the settings is not 32 hexadecimal digits; the key field starts empty.");
        }
        key.fill(QChar(0));
    }
}

void Tfkalvo::restoreSettings() {
    const WindowSettings s = WindowSettings::load();
    if (!s.address.isEmpty())
        edIP_->setText(s.address);
    if (!s.port.isEmpty())
        edPort_->setText(s.port);
    // Before the kind's handler is connected: the creation applies the kind.
    if (QAbstractButton* kind = messageTypeButtons_->button(s.messageKind))
        kind->setChecked(true);
    // Without a stored position the placement is left to the window system.
    if (s.position)
        move(*s.position);
    if (s.logLines > 0)
        logMemo_->setMaximumLines(s.logLines);
}

// Takes only the address, port, kind and position from the window; the key and the message fields
// are not passed on for storing.
void Tfkalvo::saveSettings() const {
    WindowSettings s;
    s.address = edIP_->text();
    s.port = edPort_->text();
    s.messageKind = messageTypeButtons_->checkedId();
    s.position = pos();
    s.save();
}

void Tfkalvo::closeEvent(QCloseEvent* event) {
    saveSettings();
    // The outbox window has no parent and would stay open by itself. With Qt's default of quitting
    // after the last window closes, it would also keep the program running.
    if (outboxWindow_)
        outboxWindow_->close();
    QWidget::closeEvent(event);
}

void Tfkalvo::buildShortcuts() {
    // Ctrl+Return sends as "Senden" does, while "Senden" is enabled. Ctrl+S ("Log speichern...")
    // is the log pane's own. Ctrl+O opens the outbox view, also from the log pane's menu.
    showOutboxAction_ = new QAction(u"Outbox anzeigen"_s, this);
    showOutboxAction_->setObjectName(u"actShowOutbox"_s);
    showOutboxAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    showOutboxAction_->setShortcutContext(Qt::WindowShortcut);
    connect(showOutboxAction_, &QAction::triggered, this, [this] { guarded([this] { showOutbox(); }); });
    addAction(showOutboxAction_);
    // The menu gets the same action object as the window, so the shortcut and the menu entry run
    // one handler.
    logMemo_->addMenuAction(showOutboxAction_);

    // Qt distinguishes the main Return key from Enter on the keypad, so both are registered.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // The shortcuts belong to the window and fire whatever the button's state, so the
            // state is checked here.
            if (btnSend_->isEnabled())
                btnSendClick();
        });
    }
}

OutboxWindow* Tfkalvo::showOutbox() {
    if (!outboxWindow_) {
        // Created at first use and kept for later calls. Nothing is missed by opening it late,
        // since the view fills itself from the engine's outbox when constructed.
        outboxWindow_ = std::make_unique<OutboxWindow>(engine_);
        outboxWindow_->setErrorReporter([this](const QString& message) { showError(message); });
    }
    // show() changes nothing for a window that is already visible behind others; raise() and
    // activateWindow() bring it to the front.
    outboxWindow_->show();
    outboxWindow_->raise();
    outboxWindow_->activateWindow();
    return outboxWindow_.get();
}

void Tfkalvo::setErrorBox(std::function<void(const QString&)> box) {
    errorBox_ = std::move(box);
}

void Tfkalvo::showError(const QString& message) {
    // An empty function is allowed as the error box, and messages are then dropped silently.
    if (errorBox_)
        errorBox_(message);
}

template <typename Fn> bool Tfkalvo::guarded(Fn&& fn) {
    // A failure must not travel through Qt's event dispatch: it ends the handler and goes to the
    // error box, and the event loop goes on.
    return veltra::guarded(
        std::forward<Fn>(fn), [this](const QString& m) { showError(m); }, u"Unbekannter Fehler"_s);
}

void Tfkalvo::FormCreate(const QString& outboxDir) {
    // The log file first, so that it holds every line of the run. Without a folder there is no
    // outbox and no log file.
    const bool logFileOpen = outboxDir.isEmpty() || logFile_.open(outboxDir);
    // When the start fails, the rest is skipped: the kind is not applied, "Initialisiert" is not
    // logged, and a log file that could not be opened is not mentioned either.
    if (!guarded([&] { engine_.start(outboxDir); }))
        return;
    // restoreSettings() selected the kind before the toggle handler was connected, so its field
    // settings are applied by hand here.
    rgMessageTypeClick();
    // The flag is also true when no folder was given, so this reports only an open that was tried
    // and failed.
    if (!logFileOpen) {
        logline(u"Logdatei "_s + QDir::toNativeSeparators(QDir(outboxDir).filePath(LogFile::kFileName)) +
                u" kann nicht geschrieben werden ("_s + logFile_.errorString() +
                u"); das Log steht nur in diesem Fenster"_s);
    }
    logline(u"Initialisiert"_s);
}

void Tfkalvo::logline(const QString& text) {
    loglineAs(text, LogLineKind::Normal);
}

void Tfkalvo::loglineAs(const QString& text, LogLineKind kind) {
    // The clock is read once, so the file and the pane carry the same time for a line. The file
    // receives the text without its kind, which only the pane is given.
    const TDateTime now = engine_.clock().now();
    logFile_.write(now, text);
    logMemo_->appendLine(stamp_.format(toQDateTime(now)) % u' ' % text, kind);
}

void Tfkalvo::btnConnectClick() {
    guarded([this] {
        // The copy of the key made for the engine is cleared however the call ends.
        struct Wiped {
            QString text;
            ~Wiped() { text.fill(QChar(0)); }
        } key{edKey_->keyText()};
        engine_.connectTo(key.text, edIP_->text(), edPort_->text());
    });
}

void Tfkalvo::btnDisconnectClick() {
    // No button is touched here; the buttons follow once the engine emits linkStateChanged.
    guarded([this] { engine_.disconnectFromNsl(); });
}

void Tfkalvo::btnClearClick() {
    edKey_->setKeyText(QString());
}

void Tfkalvo::btnSendClick() {
    // The entries are collected inside the guarded call, so a failure there is reported like one
    // from the engine.
    guarded([this] { engine_.compose(messageEntries()); });
}

void Tfkalvo::rgMessageTypeClick() {
    const KindFieldSettings* settings = kindFieldSettings(messageTypeButtons_->checkedId());
    // An id without settings leaves the fields as they are.
    if (!settings)
        return;
    const KindFieldSettings& k = *settings;
    setField(edLine_, k.lineOn, k.line);
    setField(edEvent_, k.eventOn, k.event);
    setField(edOrigEvent_, k.origEventOn, k.origEvent);
    // Only enabled or disabled; unlike the text fields, the status keeps the user's selection when
    // the kind changes.
    rgStatus_->setEnabled(k.statusOn);
    setField(edRecType_, k.recTypeOn, k.recType);
    setField(edOriginalmeldung_, k.originalmeldungOn, k.originalmeldung);
}

MessageEntries Tfkalvo::messageEntries() const {
    MessageEntries e;
    // The radio buttons' ids are the kinds, in the order of the items.
    e.messageType = static_cast<MessageKind>(messageTypeButtons_->checkedId());
    // 0 is "Anstehend / Disconnect" and 1 is "Rückstellung / Connect", the order of the items in
    // buildMessageGroup().
    e.status = statusButtons_->checkedId();
    // The texts are passed on exactly as they stand in the fields, disabled ones included, with no
    // checking at this point.
    e.originalmeldung = edOriginalmeldung_->text();
    e.recType = edRecType_->text();
    e.id = edID_->text();
    e.event = edEvent_->text();
    e.origEvent = edOrigEvent_->text();
    e.weg = edWeg_->text();
    e.line = edLine_->text();
    e.pid = edPID_->text();
    e.eid = edEID_->text();
    e.epid = edEPID_->text();
    e.mid = edMID_->text();
    return e;
}

void Tfkalvo::applyLinkState(LinkState state) {
    // While an attempt is under way the buttons stay as they are on a closed link: the engine
    // ignores a second "Verbinden" then.
    const bool up = state == LinkState::Up;
    btnConnect_->setEnabled(!up);
    btnDisconnect_->setEnabled(up);
    btnSend_->setEnabled(up);
    // Keeps the key field from being emptied with the button while the link is up.
    btnClear_->setEnabled(!up);
}

} // namespace veltra
