#pragma once

#include "LogLineKind.h"

#include <QPlainTextEdit>
#include <QString>
#include <QTextBlock>
#include <QTimer>
#include <deque>
#include <functional>
#include <limits>

class QAction;
class QMenu;

namespace veltra {

// The log pane: a text pane that shows the newest log lines under its first line "Log:".
//
// Lines are not put into the pane one by one: they wait, and a timer puts everything that has
// gathered into the pane at once, at most twenty times a second; while lines pour in (a batch of
// kBusyBatchLines or more, that is 500 lines a second and up) ten times a second, which halves
// the repaints of a view whose lines are all new each time. Laying out and painting is then
// done once per batch rather than once per line; the lines at the end keep the glyphs of their
// layout for the paint, and the scroll bar repaints only when its picture changes. When the view
// stood at the bottom, it stays there, so the newest line is in sight. The pane keeps the newest
// maximumLines() lines and drops older ones in steps (see maximumHeldLines()); a line longer
// than kMaximumLineLength characters is shown cut, with a note of how much was left out (the log
// file keeps it whole).
//
// The operator can type into the pane; an undo never takes back a line of the program.
// Poll lines can be hidden; the context menu saves the pane's text, clears the pane and toggles
// the poll lines, besides the usual editing entries.
class LogPane : public QPlainTextEdit {
    Q_OBJECT
public:
    static const QString kHeader; // "Log:"
    static constexpr int kDefaultMaximumLines = 20000;
    static constexpr int kMaximumLineLength = 4000;
    static constexpr int kFlushIntervalMs = 50;
    static constexpr int kBusyFlushIntervalMs = 100;
    static constexpr int kBusyBatchLines = 25;
    // How long lines wait for the batch after one of `lines` lines went in.
    static constexpr int flushIntervalAfter(qsizetype lines) {
        return lines >= kBusyBatchLines ? kBusyFlushIntervalMs : kFlushIntervalMs;
    }

    explicit LogPane(QWidget* parent = nullptr);
    ~LogPane() override;

    // Queues a line for the next batch.
    void appendLine(const QString& line, LogLineKind kind = LogLineKind::Normal);
    // Puts the queued lines into the pane now.
    void flush();
    qsizetype queuedLines() const { return queue_.size(); }
    // How long the next line waits at most before it is put in.
    int flushIntervalMs() const { return flushTimer_.interval(); }

    // The number of log lines kept (at least 1): the newest maximumLines() lines are always
    // there. Older ones are dropped from the top, not line by line but once the pane holds more
    // than maximumHeldLines(), down to maximumLines() again: each drop has a cost that grows
    // with the whole text (the document compacts its text store), so it is paid once per step.
    // Setting the bound drops down to it at once.
    void setMaximumLines(int lines);
    int maximumLines() const { return maximumLines_; }
    // The most lines the pane holds between two drops: maximumLines() and a sixteenth more
    // (a single batch of more lines than that is put in whole, then dropped down next time).
    int maximumHeldLines() const {
        return int(qMin<qint64>(std::numeric_limits<int>::max(), qint64(maximumLines_) + maximumLines_ / 16));
    }
    // The lines in the pane below its first line, hidden poll lines included.
    int lineCount() const;

    void setPollsHidden(bool hidden);
    bool pollsHidden() const { return pollsHidden_; }

    // "Log leeren": the pane goes back to its first line (queued lines go too).
    void clearLog();
    // The pane's text as it shows, without hidden lines.
    QString shownText() const;
    // Writes shownText() to `path` (UTF-8); a failure goes to the error reporter. True when saved.
    bool saveTo(const QString& path);
    // "Log speichern...": asks for the file, then saves.
    void save();

    // Where failures go (the window's error box; tests record them).
    void setErrorReporter(std::function<void(const QString&)> reporter);
    // What asks for the file to save to (a file dialog unless replaced); empty means cancelled.
    void setSaveFileChooser(std::function<QString()> chooser);

    QAction* saveAction() const { return saveAction_; }
    QAction* clearAction() const { return clearAction_; }
    QAction* hidePollsAction() const { return hidePollsAction_; }

    // Adds an entry of the window to the pane's own entries of the context menu.
    void addMenuAction(QAction* action);

    // The context menu: the pane's own entries, then the standard editing ones.
    QMenu* createContextMenu(const QPoint& position);

    // A line as the pane shows it: cut after kMaximumLineLength characters, with a note.
    static QString shownLine(const QString& line);

protected:
    // What the operator edits is the pane as it stands: the queued lines go in first.
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    class SteadyScrollBar;
    struct Queued {
        QString text;
        bool poll;
    };

    void trimTo(int keep);
    void scrollToBottom(int newBlocks);
    int blocksInView() const;
    void keepShapesAtTheEnd(int newBlocks);
    void forgetShapes(QTextBlock last, int count);
    void forgetShapesAtTheEnd();
    void reportError(const QString& message);

    std::deque<Queued> queue_;
    QTimer flushTimer_;
    int maximumLines_ = kDefaultMaximumLines;
    int shapedAtEnd_ = 0; // the blocks at the end whose layouts keep their glyphs
    bool pollsHidden_ = false;
    QAction* saveAction_ = nullptr;
    QAction* clearAction_ = nullptr;
    QAction* hidePollsAction_ = nullptr;
    QList<QAction*> windowActions_;
    std::function<void(const QString&)> reporter_;
    std::function<QString()> chooser_;
};

} // namespace veltra
