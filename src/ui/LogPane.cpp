#include "LogPane.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QSaveFile>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace Qt::StringLiterals;

namespace veltra {

const QString LogPane::kHeader = u"Log:"_s;

namespace {

// The block state that marks a poll line.
constexpr int kPollLine = 1;

// A document turns each of these into a paragraph break; a line normalised to '\n' tells by
// its count of '\n' how many blocks it takes.
bool breaksParagraph(QChar c) {
    return c == u'\r' || c == QChar::ParagraphSeparator;
}

// Frame markers of the document have no business in a plain log line.
bool isFrameMarker(QChar c) {
    return c.unicode() == 0xFDD0 || c.unicode() == 0xFDD1;
}

// Whether `text` holds a paragraph break other than '\n' or a frame marker. One vectorised
// search per character sought is far quicker than testing each character of a line.
bool hasOddCharacter(QStringView text) {
    for (const char16_t c : {u'\r', char16_t(QChar::ParagraphSeparator), u'\xFDD0', u'\xFDD1'}) {
        if (text.contains(QChar(c)))
            return true;
    }
    return false;
}

// Runs `edit` on the document without an undo record. Switching undo off also forgets the
// operator's earlier edits: an undo can then never reach across a line of the program.
template <typename Edit> void withoutUndo(QTextDocument* doc, Edit&& edit) {
    const bool undo = doc->isUndoRedoEnabled();
    doc->setUndoRedoEnabled(false);
    edit();
    doc->setUndoRedoEnabled(undo);
}

} // namespace

// The pane's scroll bar repaints only when what it shows changes. Each batch sets the range,
// the page step and the value, and each of these repaints a plain scroll bar (its gradients are
// filled by Qt's pool of threads, which the loop then waits for); once the pane holds many
// lines the handle stays at its smallest at the bottom, and none of it changes what is seen.
// While the pane puts a batch in, the bar is held: the steps in between (a range that grew
// before the value follows it) are not shown, only the end state if it differs.
class LogPane::SteadyScrollBar : public QScrollBar {
public:
    SteadyScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent) {}

    void hold() { held_ = true; }
    void release() {
        held_ = false;
        if (look() != painted_)
            update();
    }

protected:
    void sliderChange(SliderChange change) override {
        if (change == SliderRangeChange || change == SliderValueChange || change == SliderStepsChange) {
            if (held_ || look() == painted_)
                return;
        }
        QScrollBar::sliderChange(change);
    }
    void paintEvent(QPaintEvent* event) override {
        painted_ = look();
        QScrollBar::paintEvent(event);
    }

private:
    // What a change of range, page step or value can change in the picture: the handle, and
    // whether the value stands at either end (a style may draw an arrow disabled there).
    struct Look {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        bool operator==(const Look&) const = default;
    };
    Look look() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
                value() == minimum(), value() == maximum()};
    }
    Look painted_;
    bool held_ = false;
};

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent) {
#ifdef __GLIBC__
    // The document keeps its text in one store of megabytes that it copies anew whenever old
    // lines go. glibc raises its mmap threshold to the size of the largest block freed, after
    // which such stores come from the heap and their freed space stays resident in its holes
    // (the resident memory then wanders by tens of megabytes). A fixed threshold of 1 MiB keeps
    // them mapped, so a freed store goes back to the system at once. Set once per process.
    static const bool fixedThreshold = mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;
    Q_UNUSED(fixedThreshold);
#endif
    // Latin text needs no shaping: each character maps to its glyph directly, which spares
    // the shaper on every line laid out and painted (kerning pairs go). Scripts that need
    // shaping are still shaped. Only this attribute is set: the pane keeps its window's font.
    QFont plain;
    plain.setStyleStrategy(QFont::PreferNoShaping);
    setFont(plain);
    auto* steady = new SteadyScrollBar(Qt::Vertical, this);
    steady->setObjectName(verticalScrollBar()->objectName());
    setVerticalScrollBar(steady);
    setPlainText(kHeader);

    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(kFlushIntervalMs);
    connect(&flushTimer_, &QTimer::timeout, this, &LogPane::flush);

    saveAction_ = new QAction(u"Log speichern..."_s, this);
    saveAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    saveAction_->setShortcutContext(Qt::WindowShortcut);
    connect(saveAction_, &QAction::triggered, this, &LogPane::save);
    addAction(saveAction_); // so that its shortcut works anywhere in the window

    clearAction_ = new QAction(u"Log leeren"_s, this);
    connect(clearAction_, &QAction::triggered, this, &LogPane::clearLog);

    hidePollsAction_ = new QAction(u"Polls ausblenden"_s, this);
    hidePollsAction_->setCheckable(true);
    connect(hidePollsAction_, &QAction::toggled, this, &LogPane::setPollsHidden);
}

LogPane::~LogPane() = default;

QString LogPane::shownLine(const QString& line) {
    QString out = line;
    const bool cut = out.size() > kMaximumLineLength;
    if (cut) {
        qsizetype keep = kMaximumLineLength;
        if (out.at(keep - 1).isHighSurrogate())
            --keep;
        const qsizetype left = out.size() - keep;
        out.truncate(keep);
        out += u" … ["_s + QString::number(left) + u" Zeichen ausgelassen]"_s;
    }
    if (hasOddCharacter(out)) {
        out.replace(u"\r\n"_s, u"\n"_s);
        for (QChar& c : out) {
            if (breaksParagraph(c))
                c = u'\n';
            else if (isFrameMarker(c))
                c = QChar::ReplacementCharacter;
        }
    }
    return out;
}

void LogPane::appendLine(const QString& line, LogLineKind kind) {
    queue_.push_back({shownLine(line), kind == LogLineKind::Poll});
    // What would be dropped from the top right away need not wait.
    while (queue_.size() > std::size_t(maximumLines_))
        queue_.pop_front();
    if (!flushTimer_.isActive())
        flushTimer_.start();
}

int LogPane::lineCount() const {
    return document()->blockCount() - 1;
}

void LogPane::flush() {
    flushTimer_.stop();
    if (queue_.empty())
        return;
    flushTimer_.setInterval(flushIntervalAfter(qsizetype(queue_.size())));
    QTextDocument* doc = document();
    QScrollBar* bar = verticalScrollBar();
    const bool atBottom = !isVisible() || bar->value() >= bar->maximum();
    // (the bar is looked up each time: whoever owns the pane may have put in a bar of its own)
    SteadyScrollBar* steady = dynamic_cast<SteadyScrollBar*>(bar);
    if (steady)
        steady->hold();

    QString text;
    qsizetype size = 0;
    for (const Queued& q : queue_)
        size += q.text.size() + 1;
    text.reserve(size);
    std::vector<std::pair<int, int>> polls; // first block (counted from the first new one), blocks
    int blocks = 0;
    for (const Queued& q : queue_) {
        text += u'\n';
        text += q.text;
        const int n = q.text.contains(u'\n') ? 1 + int(q.text.count(u'\n')) : 1;
        if (q.poll)
            polls.emplace_back(blocks, n);
        blocks += n;
    }
    queue_.clear();

    withoutUndo(doc, [&] {
        // Make room first, so the document never holds more than it may.
        const int before = doc->lineCount();
        if (lineCount() + blocks > maximumHeldLines())
            trimTo(maximumLines_ - blocks);
        const int trimmedLines = before - doc->lineCount();

        const int firstNew = doc->blockCount();
        // Inside an edit block the cursor does not measure where its column lies (which lays out
        // and shapes the line it stands in) after each step; the pane's own cursor is elsewhere.
        // The insertion is an edit block of its own: joined with the trim above, the change
        // would span the whole document and every line would be laid out anew.
        QTextCursor cursor(doc);
        cursor.beginEditBlock();
        cursor.setPosition(doc->characterCount() - 1);
        cursor.insertText(text);
        keepShapesAtTheEnd(blocks); // before the edit ends, where the new lines are laid out
        cursor.endEditBlock();

        bool hid = false;
        for (const auto& [first, count] : polls) {
            QTextBlock block = doc->findBlockByNumber(firstNew + first);
            for (int i = 0; i < count && block.isValid(); ++i, block = block.next()) {
                block.setUserState(kPollLine);
                if (pollsHidden_) {
                    block.setVisible(false);
                    hid = true;
                }
            }
        }
        if (hid) {
            // The layout learns of the hidden blocks from a change that spans them and one more.
            const int from = doc->findBlockByNumber(firstNew - 1).position();
            doc->markContentsDirty(from, doc->characterCount() - from);
        }
        // The lines dropped from the top must not move what the operator is reading.
        if (!atBottom && trimmedLines > 0)
            bar->setValue(bar->value() - trimmedLines);
    });
    if (atBottom)
        scrollToBottom(blocks);
    if (steady)
        steady->release();
}

int LogPane::blocksInView() const {
    // Counted from the end until the view is full, each block taken as the lines its length
    // fills at an average character width (rounded down, so rather a block too many than one
    // missed, which would be shaped twice), then the block above, where the first shown line may
    // begin, and one to spare. A layout made for a block that is never laid out only takes memory.
    const QFontMetrics metrics = fontMetrics();
    const qreal charsPerLine = qMax(1.0, qreal(viewport()->width()) / qMax(1, metrics.averageCharWidth()));
    int lines = viewport()->height() / qMax(1, metrics.lineSpacing()) + 1;
    int blocks = 0;
    for (QTextBlock b = document()->lastBlock(); b.isValid() && lines > 0; b = b.previous(), ++blocks) {
        if (b.isVisible())
            lines -= qMax(1, int(b.length() / charsPerLine));
    }
    return blocks + 2;
}

void LogPane::keepShapesAtTheEnd(int newBlocks) {
    // A line's layout forgets its glyphs once laid out, and painting the line shapes it again.
    // The lines at the end, which are laid out to be shown next, keep them until they leave
    // the end of the document; those further up forget theirs again (see forgetShapes()), so
    // only a screenful of lines holds glyphs at any time. (The operator's typing lets the end
    // forget first; text put in by the mouse alone may leave a screenful of blocks keeping
    // theirs, each at most its own line's glyphs, until they are dropped with the old lines.)
    QTextDocument* doc = document();
    const int total = doc->blockCount();
    const int keep = qMin(blocksInView(), total);
    const int previous = qMin(total, newBlocks + shapedAtEnd_); // new ones and those kept before
    QTextBlock b = doc->lastBlock();
    for (int i = 0; i < keep && b.isValid(); ++i, b = b.previous())
        b.layout()->setCacheEnabled(true);
    const int firstOld = qMax(keep, newBlocks); // the kept ones now beyond the end's screenful
    if (previous > firstOld)
        forgetShapes(doc->findBlockByNumber(total - 1 - firstOld), previous - firstOld);
    shapedAtEnd_ = keep;
}

void LogPane::forgetShapes(QTextBlock last, int count) {
    // A block's layout takes its text from the block, not from the layout's own text: setting
    // that (empty, as it is) just drops the glyphs and the lines, and the line is laid out
    // again should it be shown.
    for (int i = 0; i < count && last.isValid(); ++i, last = last.previous()) {
        QTextLayout* layout = last.layout();
        layout->setCacheEnabled(false);
        layout->setText(QString());
    }
}

void LogPane::forgetShapesAtTheEnd() {
    forgetShapes(document()->lastBlock(), shapedAtEnd_);
    shapedAtEnd_ = 0;
}

void LogPane::scrollToBottom(int newBlocks) {
    // A few new lines scroll the view by a few lines: it moves what is shown and paints just
    // the new lines, which it lays out anyway.
    if (newBlocks * fontMetrics().lineSpacing() < viewport()->height()) {
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
        return;
    }
    // A batch of a screenful or more repaints the whole view in any case. With the viewport's
    // updates off the pane moves its first shown line without measuring the distance scrolled,
    // which would lay out every line passed on the way (each line of the batch, shaped only to
    // be scrolled past). The lines that will show are laid out first, so that a wrapped line
    // counts as the lines it takes and the bar is set to the final end of the range.
    QAbstractTextDocumentLayout* layout = document()->documentLayout();
    qreal height = 0;
    const qreal wanted = viewport()->height();
    int beyond = 2; // and the lines just above, where the first shown line may begin
    for (QTextBlock b = document()->lastBlock(); b.isValid() && beyond > 0; b = b.previous()) {
        if (b.isVisible())
            height += layout->blockBoundingRect(b).height();
        if (height >= wanted)
            --beyond;
    }
    QWidget* view = viewport();
    const bool updates = view->updatesEnabled();
    view->setUpdatesEnabled(false);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    view->setUpdatesEnabled(updates);
}

void LogPane::trimTo(int keep) {
    const int excess = lineCount() - qMax(0, keep);
    if (excess <= 0)
        return;
    QTextDocument* doc = document();
    const QTextBlock header = doc->firstBlock();
    const QTextBlock lastGone = doc->findBlockByNumber(excess);
    QTextCursor cursor(doc);
    withoutUndo(doc, [&] {
        // An edit block spares laying out the first and the last line dropped just to place the
        // cursor (see flush()).
        cursor.beginEditBlock();
        cursor.setPosition(header.position() + header.length() - 1);
        cursor.setPosition(lastGone.position() + lastGone.length() - 1, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cursor.endEditBlock();
    });
}

void LogPane::setMaximumLines(int lines) {
    maximumLines_ = qMax(1, lines);
    while (queue_.size() > std::size_t(maximumLines_))
        queue_.pop_front();
    trimTo(maximumLines_ - int(queue_.size()));
}

void LogPane::setPollsHidden(bool hidden) {
    if (hidden != hidePollsAction_->isChecked()) {
        const QSignalBlocker block(hidePollsAction_);
        hidePollsAction_->setChecked(hidden);
    }
    if (hidden == pollsHidden_)
        return;
    pollsHidden_ = hidden;
    QTextDocument* doc = document();
    QScrollBar* bar = verticalScrollBar();
    const bool atBottom = !isVisible() || bar->value() >= bar->maximum();
    bool any = false;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        if (b.userState() == kPollLine) {
            b.setVisible(!hidden);
            any = true;
        }
    }
    if (any)
        doc->markContentsDirty(0, doc->characterCount());
    if (atBottom)
        bar->setValue(bar->maximum());
    viewport()->update();
}

void LogPane::clearLog() {
    queue_.clear();
    flushTimer_.stop();
    shapedAtEnd_ = 0;
    setPlainText(kHeader);
}

QString LogPane::shownText() const {
    QString text;
    bool first = true;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
        if (!b.isVisible())
            continue;
        if (!first)
            text += u'\n';
        text += b.text();
        first = false;
    }
    return text;
}

bool LogPane::saveTo(const QString& path) {
    flush();
    QSaveFile file(path);
    bool ok = file.open(QIODevice::WriteOnly);
    if (ok) {
        const QByteArray bytes = (shownText() + u'\n').toUtf8();
        ok = file.write(bytes) == bytes.size() && file.commit();
    }
    if (!ok) {
        reportError(u"Das Log konnte nicht gespeichert werden: "_s + QDir::toNativeSeparators(path) +
                    u"\n"_s + file.errorString());
    }
    return ok;
}

void LogPane::save() {
    flush();
    const QString path =
        chooser_ ? chooser_()
                 : QFileDialog::getSaveFileName(this, u"Log speichern"_s, u"aes-simulator-log.txt"_s,
                                                u"Textdateien (*.txt);;Alle Dateien (*)"_s);
    if (!path.isEmpty())
        saveTo(path);
}

void LogPane::setErrorReporter(std::function<void(const QString&)> reporter) {
    reporter_ = std::move(reporter);
}

void LogPane::setSaveFileChooser(std::function<QString()> chooser) {
    chooser_ = std::move(chooser);
}

void LogPane::reportError(const QString& message) {
    if (reporter_)
        reporter_(message);
}

void LogPane::addMenuAction(QAction* action) {
    windowActions_.append(action);
}

QMenu* LogPane::createContextMenu(const QPoint& position) {
    QMenu* menu = createStandardContextMenu(position);
    QAction* first = menu->actions().value(0);
    menu->insertAction(first, saveAction_);
    menu->insertAction(first, clearAction_);
    menu->insertAction(first, hidePollsAction_);
    for (QAction* action : windowActions_)
        menu->insertAction(first, action);
    menu->insertSeparator(first);
    return menu;
}

void LogPane::keyPressEvent(QKeyEvent* event) {
    flush();
    forgetShapesAtTheEnd(); // the operator's edits move what lies at the end
    QPlainTextEdit::keyPressEvent(event);
}

void LogPane::inputMethodEvent(QInputMethodEvent* event) {
    flush();
    forgetShapesAtTheEnd(); // the operator's edits move what lies at the end
    QPlainTextEdit::inputMethodEvent(event);
}

void LogPane::contextMenuEvent(QContextMenuEvent* event) {
    flush();
    forgetShapesAtTheEnd(); // the operator's edits move what lies at the end
    QMenu* menu = createContextMenu(event->pos());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace veltra
