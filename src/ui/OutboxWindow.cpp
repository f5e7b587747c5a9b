#include "OutboxWindow.h"

#include "OutboxModel.h"

#include <QCache>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace veltra {

namespace {

// Paints a cell as plain text on its state colour. The style's item painting lays out the text
// of every cell anew on each paint, which makes a repaint of the table cost milliseconds; here
// each distinct text is laid out once and kept (a bounded cache: times and ids repeat from
// paint to paint while rows move up).
class CellPainter : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const bool selected = option.state & QStyle::State_Selected;
        if (selected) {
            painter->fillRect(option.rect, option.palette.brush(QPalette::Highlight));
        } else if (const QVariant background = index.data(Qt::BackgroundRole); background.isValid()) {
            painter->fillRect(option.rect, background.value<QBrush>());
        }
        const QString text = index.data(Qt::DisplayRole).toString();
        if (text.isEmpty())
            return;
        const QStaticText* laidOut = texts_.object(text);
        if (!laidOut) {
            auto prepared = new QStaticText(text);
            prepared->setTextFormat(Qt::PlainText);
            prepared->prepare(QTransform(), option.font);
            texts_.insert(text, prepared);
            laidOut = prepared;
        }
        const QSizeF size = laidOut->size();
        const QRect area = option.rect.adjusted(kMargin, 0, -kMargin, 0);
        const bool right = index.data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight;
        const qreal x = right ? area.right() + 1 - size.width() : area.left();
        const qreal y = area.top() + (area.height() - size.height()) / 2;
        const bool clip = size.width() > area.width();
        if (clip) {
            painter->save();
            painter->setClipRect(area);
        }
        painter->setFont(option.font);
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawStaticText(QPointF(x, y), *laidOut);
        if (clip)
            painter->restore();
    }

private:
    static constexpr int kMargin = 4;
    static constexpr qsizetype kCachedTexts = 4096;
    // Least recently used texts go first, one for each new one once the cache is full, so that
    // no paint frees thousands of laid out texts at once (dropping a whole generation of them
    // held a paint for milliseconds). The hash keeps its size once full: it never rehashes.
    mutable QCache<QString, QStaticText> texts_{kCachedTexts};
};

} // namespace

const QString OutboxWindow::kCaption = u"Veltra AES Simulator – Outbox"_s;

OutboxWindow::OutboxWindow(LinkEngine& engine, QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(u"fOutbox"_s);
    setWindowTitle(kCaption);

    model_ = new OutboxModel(engine, this);

    openOnly_ = new QCheckBox(u"nur offene"_s, this);
    openOnly_->setObjectName(u"cbOpenOnly"_s);
    export_ = new QPushButton(u"Als CSV exportieren..."_s, this);
    export_->setObjectName(u"btnExportCsv"_s);
    export_->setAutoDefault(false);

    table_ = new QTableView(this);
    table_->setObjectName(u"tvOutbox"_s);
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->setItemDelegate(new CellPainter(table_));
    // Fixed row heights and column widths: a batch of new rows then costs no measuring.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table_->horizontalHeader()->setStretchLastSection(true);
    // Each column as wide as its caption or its widest content, whichever is wider; measured
    // once here, never over the rows.
    const QFontMetrics metrics = fontMetrics();
    const QString time = u"00.00.0000 00:00:00.000"_s;
    const QString widest[OutboxModel::ColumnCount] = {u"0000000"_s,
                                                      u"Erzeuge Zustandsänderung"_s,
                                                      u"0000000000"_s,
                                                      u"Einbruch Einbruch"_s,
                                                      time,
                                                      time,
                                                      time,
                                                      time,
                                                      u"000000"_s,
                                                      u"000000"_s,
                                                      time,
                                                      u"empfangen"_s};
    int total = 0;
    for (int c = 0; c < OutboxModel::ColumnCount; ++c) {
        const QString caption = model_->headerData(c, Qt::Horizontal).toString();
        const int width =
            std::max(metrics.horizontalAdvance(widest[c]), metrics.horizontalAdvance(caption)) + 16;
        table_->setColumnWidth(c, width);
        total += width;
    }
    resize(total + 40, 420);
    table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    auto* bar = new QHBoxLayout;
    bar->addWidget(openOnly_);
    bar->addStretch(1);
    bar->addWidget(export_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(table_, 1);

    repaintInterval_.setTimerType(Qt::PreciseTimer);
    repaintInterval_.setSingleShot(true);
    connect(&repaintInterval_, &QTimer::timeout, this, &OutboxWindow::repaintIntervalEnded);
    connect(model_, &QAbstractItemModel::dataChanged, this, &OutboxWindow::modelChanged);
    connect(model_, &QAbstractItemModel::rowsInserted, this, &OutboxWindow::modelChanged);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, &OutboxWindow::modelChanged);
    connect(model_, &QAbstractItemModel::modelReset, this, &OutboxWindow::modelChanged);

    // A switch of the filter is the user's: shown at once, not held by a running interval.
    connect(openOnly_, &QCheckBox::toggled, this, [this](bool on) {
        releaseRepaints();
        model_->setOpenOnly(on);
    });
    connect(export_, &QPushButton::clicked, this, &OutboxWindow::exportCsv);
    table_->viewport()->installEventFilter(this); // its paints, for the model's batches

    model_->startFill();
}

OutboxWindow::~OutboxWindow() = default;

// The table's cells and its scroll bar (whose range follows the rows) are held while an interval
// runs: a widget whose updates are off drops the updates asked for, but still paints what was
// marked before. So the change that starts an interval is painted as usual (the hold begins on
// the next turn, after the table has laid out the change), and the end of an interval marks the
// whole table once and holds again while changes go on.
void OutboxWindow::modelChanged() {
    changedWhileHeld_ = true;
    if (repaintInterval_.isActive())
        return;
    const qint64 sinceRelease = releasedAt_.isValid() ? releasedAt_.elapsed() : kRepaintIntervalMs;
    if (sinceRelease < kRepaintIntervalMs) {
        // The release that just ended a quiet interval repainted the table: this change waits
        // for the rest of an interval instead of painting again at once.
        setRepaintsHeld(true);
        repaintInterval_.start(int(kRepaintIntervalMs - sinceRelease));
        return;
    }
    repaintInterval_.start(0); // the hold begins
}

void OutboxWindow::repaintIntervalEnded() {
    if (!held_) {
        setRepaintsHeld(true);
    } else if (changedWhileHeld_) {
        setRepaintsHeld(false); // marks the whole table for the next paint
        setRepaintsHeld(true);
    } else {
        setRepaintsHeld(false); // idle again: what the user does paints at once
        releasedAt_.start();
        return;
    }
    changedWhileHeld_ = false;
    repaintInterval_.start(kRepaintIntervalMs);
}

void OutboxWindow::releaseRepaints() {
    repaintInterval_.stop();
    setRepaintsHeld(false);
}

void OutboxWindow::setRepaintsHeld(bool held) {
    if (held == held_)
        return;
    held_ = held;
    table_->viewport()->setUpdatesEnabled(!held);
    table_->verticalScrollBar()->setUpdatesEnabled(!held);
}

bool OutboxWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport() && event->type() == QEvent::Paint)
        model_->viewPainted();
    return QWidget::eventFilter(watched, event);
}

void OutboxWindow::setErrorReporter(std::function<void(const QString&)> reporter) {
    reporter_ = std::move(reporter);
}

void OutboxWindow::setExportFileChooser(std::function<QString()> chooser) {
    chooser_ = std::move(chooser);
}

bool OutboxWindow::exportTo(const QString& path) {
    model_->flush(); // what the outbox holds now
    QSaveFile file(path);
    QString reason;
    if (!file.open(QIODevice::WriteOnly))
        reason = file.errorString();
    else if (!model_->writeCsv(file) || !file.commit())
        reason = file.errorString();
    if (reason.isEmpty())
        return true;
    file.cancelWriting();
    const QString message = u"Die Outbox wurde nicht exportiert: "_s + QDir::toNativeSeparators(path) +
                            u" kann nicht geschrieben werden ("_s + reason + u")."_s;
    if (reporter_)
        reporter_(message);
    else
        QMessageBox::warning(this, kCaption, message);
    return false;
}

void OutboxWindow::exportCsv() {
    const QString path = chooser_
                             ? chooser_()
                             : QFileDialog::getSaveFileName(this, u"Als CSV exportieren"_s, u"outbox.csv"_s,
                                                            u"CSV-Dateien (*.csv);;Alle Dateien (*)"_s);
    if (!path.isEmpty())
        exportTo(path);
}

} // namespace veltra
