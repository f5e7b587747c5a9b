#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <functional>

class QCheckBox;
class QPushButton;
class QTableView;

namespace veltra {

class LinkEngine;
class OutboxModel;

// The outbox view: a second window with one row per outbox row, following the engine live.
// "nur offene" shows only the rows not yet acknowledged; "Als CSV exportieren..." writes the
// rows as shown to a file.
class OutboxWindow : public QWidget {
    Q_OBJECT
public:
    static const QString kCaption; // "Veltra AES Simulator – Outbox"
    // While the outbox changes, the table is painted at most once per this interval: the first
    // change paints at once, the ones after it together when the interval ends.
    static constexpr int kRepaintIntervalMs = 50;

    // Starts following `engine` and fills itself once from the engine's outbox.
    explicit OutboxWindow(LinkEngine& engine, QWidget* parent = nullptr);
    ~OutboxWindow() override;

    OutboxModel* model() const { return model_; }
    QTableView* table() const { return table_; }
    QCheckBox* openOnlyBox() const { return openOnly_; }
    QPushButton* exportButton() const { return export_; }

    // Writes the shown rows to `path`; a failure goes to the error reporter. True when written.
    bool exportTo(const QString& path);
    // "Als CSV exportieren...": asks for the file, then exports.
    void exportCsv();

    // Where failures go (a message box unless replaced; tests record them).
    void setErrorReporter(std::function<void(const QString&)> reporter);
    // What asks for the file (a file dialog unless replaced); empty means cancelled.
    void setExportFileChooser(std::function<QString()> chooser);

private:
    void modelChanged();
    void repaintIntervalEnded();
    void releaseRepaints();
    void setRepaintsHeld(bool held);

    OutboxModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QCheckBox* openOnly_ = nullptr;
    QPushButton* export_ = nullptr;
    std::function<void(const QString&)> reporter_;
    std::function<QString()> chooser_;
    QTimer repaintInterval_;
    bool held_ = false;
    bool changedWhileHeld_ = false;
    QElapsedTimer releasedAt_; // when an interval ended without changes (its release repaints)
};

} // namespace veltra
