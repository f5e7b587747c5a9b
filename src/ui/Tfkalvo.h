#pragma once

#include "Clock.h"
#include "LinkEngine.h"
#include "LogFile.h"
#include "LogLineKind.h"
#include "LogStamp.h"
#include "MessageEntries.h"

#include <QWidget>
#include <functional>
#include <memory>

class QAction;
class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace veltra {

class KeyEdit;
class LogPane;
class OutboxWindow;
class StatusBar;

// The operator window: the connection entries, the message entries, the log pane and the status
// bar. It reads its fields into plain values, calls the link engine and shows what the engine
// reports (log lines, the link's state on its four buttons, failures). Every control carries its name as its
// objectName.
class Tfkalvo : public QWidget {
    Q_OBJECT
public:
    static const QString kCaption; // "Veltra AES Simulator"
    static constexpr int kClientWidth = 651;
    static constexpr int kClientHeight = 791;

    explicit Tfkalvo(Clock& clock = SystemClock::instance(), QWidget* parent = nullptr);
    ~Tfkalvo() override;

    // Creation: opens the log file and prepares the engine and the outbox in `outboxDir`, applies
    // the selected message kind and logs "Initialisiert". A failure of the engine is shown in
    // the error box and ends the creation there; the window stays usable. A log file that
    // cannot be written is reported by one line in the pane.
    void FormCreate(const QString& outboxDir);

    // Logs a line: into the pane with the regional stamp, one blank and the text, and into the
    // log file.
    void logline(const QString& text);
    // The same, for a source that says whether the line belongs to the polls (the engine).
    void loglineAs(const QString& text, LogLineKind kind);

    // Handlers of the buttons and of "Meldungsart".
    void btnConnectClick();
    void btnDisconnectClick();
    void btnClearClick();
    void btnSendClick();
    void rgMessageTypeClick();

    // The "Meldung" entries as they stand.
    MessageEntries messageEntries() const;

    // Where failures that escape a handler are shown: the standard error box unless replaced.
    void setErrorBox(std::function<void(const QString&)> box);
    void showError(const QString& message);

    LinkEngine& engine() { return engine_; }
    const LogStamp& logStamp() const { return stamp_; }
    LogPane* logPane() const { return logMemo_; }
    LogFile& logFile() { return logFile_; }

    // The outbox view (Ctrl+O, "Outbox anzeigen" in the log pane's menu): made when first asked
    // for, then shown and raised.
    OutboxWindow* showOutbox();
    OutboxWindow* outboxWindow() const { return outboxWindow_.get(); }
    QAction* showOutboxAction() const { return showOutboxAction_; }

protected:
    // Keeps what is safe to keep for the next start (never the key).
    void closeEvent(QCloseEvent* event) override;

private:
    void buildConnectionGroup();
    void buildMessageGroup();
    void buildTabOrder();
    void applyLinkState(LinkState state);
    void readDefaultKey();
    void restoreSettings();
    void saveSettings() const;
    void buildShortcuts();
    template <typename Fn> bool guarded(Fn&& fn);

    QLineEdit* addField(QWidget* parent, const QString& name, const QString& label, const QString& text,
                        int x, int y, int width);
    QPushButton* addButton(QWidget* parent, const QString& name, const QString& caption, int x, int y,
                           int width = 75, int height = 25);
    QGroupBox* addRadioGroup(QWidget* parent, const QString& name, const QString& caption,
                             const QStringList& items, int selected, QButtonGroup*& group, int x, int y,
                             int width, int height);

    // Declared before the engine, so they outlast anything it logs while it goes.
    LogFile logFile_;
    LinkEngine engine_;
    LogStamp stamp_;
    std::function<void(const QString&)> errorBox_;
    // After the engine: the view follows the engine and goes first.
    std::unique_ptr<OutboxWindow> outboxWindow_;
    QAction* showOutboxAction_ = nullptr;

    QGroupBox* gbConnection_ = nullptr;
    QGroupBox* gbMessage_ = nullptr;
    QGroupBox* gbOriginal_ = nullptr;
    QLineEdit* edIP_ = nullptr;
    KeyEdit* edKey_ = nullptr;
    QPushButton* btnClear_ = nullptr;
    QPushButton* btnConnect_ = nullptr;
    QLineEdit* edPort_ = nullptr;
    QPushButton* btnDisconnect_ = nullptr;
    QPushButton* btnSend_ = nullptr;
    QGroupBox* rgMessageType_ = nullptr;
    QButtonGroup* messageTypeButtons_ = nullptr;
    QLineEdit* edID_ = nullptr;
    QLineEdit* edWeg_ = nullptr;
    QLineEdit* edLine_ = nullptr;
    QLineEdit* edEvent_ = nullptr;
    QGroupBox* rgStatus_ = nullptr;
    QButtonGroup* statusButtons_ = nullptr;
    QLineEdit* edRecType_ = nullptr;
    QLineEdit* edOrigEvent_ = nullptr;
    QLineEdit* edOriginalmeldung_ = nullptr;
    QLineEdit* edPID_ = nullptr;
    QLineEdit* edEID_ = nullptr;
    QLineEdit* edEPID_ = nullptr;
    QLineEdit* edMID_ = nullptr;
    LogPane* logMemo_ = nullptr;
    StatusBar* statusBar_ = nullptr;
};

} // namespace veltra
