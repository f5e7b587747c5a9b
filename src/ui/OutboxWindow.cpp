#include "OutboxWindow.h"

#include "OutboxModel.h"

#include <QCache>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QGlyphRun>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QSaveFile>
#include <QScrollBar>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <vector>

using namespace Qt::StringLiterals;

namespace veltra {

namespace {

// Texts made of digits and the separators of times and numbers, drawn from glyphs measured once
// per font. Laying out a text (QStaticText, QTextLayout) shapes it anew, and while rows stream in
// that is most of a repaint's cost: every row that comes into view brings times never shown
// before. In the usual fonts these characters stand one after the other at fixed advances,
// whatever their neighbours; that is checked once per font on a text that holds every pair of
// them and the forms the view shows. Where it does not hold (digits kerned, contextual forms, a
// fallback font), covers() says no and every text is laid out on its own.
class NumeralGlyphs {
public:
    // Measures `font` when it is not the one measured last; false when its numerals cannot be
    // placed one after the other.
    bool useFont(const QFont& font) {
        if (!measured_ || font != font_) {
            font_ = font;
            measured_ = true;
            usable_ = measure();
        }
        return usable_;
    }

    // True when `text` has only the characters measured (and no space at its end, which a laid
    // out text leaves out of its width).
    bool covers(QStringView text) const {
        if (text.isEmpty() || text.back() == u' ')
            return false;
        for (QChar c : text) {
            if (slot(c) < 0)
                return false;
        }
        return true;
    }

    // Places the glyphs of `text` (which covers() takes) and returns its width.
    qreal lay(QStringView text) {
        glyphs_.clear();
        positions_.clear();
        qreal x = 0;
        for (QChar c : text) {
            const int s = slot(c);
            glyphs_.push_back(glyph_[std::size_t(s)]);
            positions_.emplace_back(x, ascent_);
            x += advance_[std::size_t(s)];
        }
        return x;
    }
    // The height of a laid out line of the font.
    qreal height() const { return height_; }
    // Draws the text placed last with its top left at `topLeft`, in the painter's pen.
    void drawLaid(QPainter* painter, const QPointF& topLeft) const {
        QGlyphRun run;
        run.setRawFont(raw_);
        run.setRawData(glyphs_.data(), positions_.data(), int(glyphs_.size()));
        painter->drawGlyphRun(topLeft, run);
    }

private:
    static constexpr char16_t kCharacters[] = u"0123456789.:- ";
    static constexpr int kCount = int(std::size(kCharacters)) - 1;

    static int slot(QChar c) {
        for (int i = 0; i < kCount; ++i) {
            if (c.unicode() == kCharacters[i])
                return i;
        }
        return -1;
    }

    bool measure() {
        raw_ = QRawFont::fromFont(font_);
        if (!raw_.isValid())
            return false;
        // Every ordered pair of the characters, and times and numbers as the view shows them;
        // ending in a digit, since a laid out line leaves a space at its end out of its width.
        QString probe;
        for (int a = 0; a < kCount; ++a) {
            for (int b = 0; b < kCount; ++b)
                probe += QChar(kCharacters[a]) + QChar(kCharacters[b]);
        }
        probe += u"06.12.2026 21:52:21.123 31.01.1999 00:59:48.706 -1234567890"_s;
        // Laid out as QStaticText lays out a line.
        QTextLayout layout(probe, font_);
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.setCacheEnabled(true);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLeadingIncluded(true);
        line.setPosition(QPointF(0, 0));
        const bool oneLine = !layout.createLine().isValid();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        if (!oneLine || line.textLength() != probe.size() || runs.size() != 1 || runs[0].rawFont() != raw_)
            return false;
        const QList<quint32> glyphs = runs[0].glyphIndexes();
        const QList<QPointF> positions = runs[0].positions();
        if (glyphs.size() != probe.size() || positions.size() != probe.size() || positions[0].x() != 0)
            return false;
        ascent_ = positions[0].y();
        std::array<bool, kCount> seen{};
        for (qsizetype i = 0; i < probe.size(); ++i) {
            const auto s = std::size_t(slot(probe[i]));
            const qreal next = i + 1 < probe.size() ? positions[i + 1].x() : line.naturalTextWidth();
            const qreal advance = next - positions[i].x();
            if (positions[i].y() != ascent_)
                return false;
            if (!seen[s]) {
                seen[s] = true;
                glyph_[s] = glyphs[i];
                advance_[s] = advance;
            } else if (glyph_[s] != glyphs[i] || advance_[s] != advance) {
                return false; // the character's glyph or place depends on its neighbours
            }
        }
        QStaticText sample(u"0"_s);
        sample.setTextFormat(Qt::PlainText);
        sample.prepare(QTransform(), font_);
        height_ = sample.size().height();
        return true;
    }

    QFont font_;
    bool measured_ = false;
    bool usable_ = false;
    QRawFont raw_;
    std::array<quint32, kCount> glyph_{};
    std::array<qreal, kCount> advance_{};
    qreal ascent_ = 0; // the baseline below the top of a line
    qreal height_ = 0;
    std::vector<quint32> glyphs_; // of the text placed last
    std::vector<QPointF> positions_;
};

// Paints a cell as plain text on its state colour. The style's item painting lays out the text
// of every cell anew on each paint, which makes a repaint of the table cost milliseconds; here
// times and numbers are drawn from measured glyphs, and each other distinct text is laid out
// once and kept (a bounded cache: kinds, ids, events and states repeat from row to row).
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
        const QStaticText* laidOut = nullptr;
        QSizeF size;
        if (numerals_.useFont(option.font) && numerals_.covers(text)) {
            size = QSizeF(numerals_.lay(text), numerals_.height());
        } else {
            laidOut = texts_.object(text);
            if (!laidOut) {
                auto prepared = new QStaticText(text);
                prepared->setTextFormat(Qt::PlainText);
                prepared->prepare(QTransform(), option.font);
                texts_.insert(text, prepared);
                laidOut = prepared;
            }
            size = laidOut->size();
        }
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
        if (laidOut)
            painter->drawStaticText(QPointF(x, y), *laidOut);
        else
            numerals_.drawLaid(painter, QPointF(x, y));
        if (clip)
            painter->restore();
    }

private:
    static constexpr int kMargin = 4;
    static constexpr qsizetype kCachedTexts = 4096;
    mutable NumeralGlyphs numerals_;
    // Least recently used texts go first, one for each new one once the cache is full, so that
    // no paint frees thousands of laid out texts at once (dropping a whole generation of them
    // held a paint for milliseconds). The hash keeps its size once full: it never rehashes.
    mutable QCache<QString, QStaticText> texts_{kCachedTexts};
};

// The column captions. Each layout of the table after rows come or go asks for the captions'
// size hint, which Qt measures anew from the captions' texts; they never change, so the hint is
// kept until the font, the style or the captions do.
class CaptionHeader : public QHeaderView {
public:
    explicit CaptionHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
        // As the table's own header is set up.
        setSectionsClickable(true);
        setHighlightSections(true);
    }

    QSize sizeHint() const override {
        if (!hint_.isValid())
            hint_ = QHeaderView::sizeHint();
        return hint_;
    }

    void setModel(QAbstractItemModel* model) override {
        if (this->model())
            disconnect(this->model(), nullptr, this, nullptr);
        hint_ = {};
        QHeaderView::setModel(model);
        if (!model)
            return;
        const auto forget = [this] { hint_ = {}; };
        connect(model, &QAbstractItemModel::headerDataChanged, this, forget);
        connect(model, &QAbstractItemModel::modelReset, this, forget);
        connect(model, &QAbstractItemModel::columnsInserted, this, forget);
        connect(model, &QAbstractItemModel::columnsRemoved, this, forget);
        connect(model, &QAbstractItemModel::layoutChanged, this, forget);
    }

protected:
    bool event(QEvent* event) override {
        switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::LanguageChange:
            hint_ = {};
            break;
        default:
            break;
        }
        return QHeaderView::event(event);
    }

private:
    mutable QSize hint_;
};

// The table, its grid lines filled in as rectangles one pixel wide. Qt strokes them as lines, pixel
// by pixel, which cost as much as all the cells' texts together; the lines here are the same,
// at the same places (the rows' and columns' ends in each part painted, and the left or top
// edge where a header is hidden).
class OutboxTable : public QTableView {
public:
    // `painted` hears of each paint of the cells, with its duration.
    OutboxTable(QWidget* parent, std::function<void(qint64 durationNs)> painted)
        : QTableView(parent), painted_(std::move(painted)) {
        setGridStyle(Qt::NoPen); // Qt keeps the lines' room in each cell, the lines are drawn here
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QElapsedTimer clock;
        clock.start();
        QTableView::paintEvent(event);
        paintGrid(event->region());
        painted_(clock.nsecsElapsed());
    }

private:
    std::function<void(qint64)> painted_;

    void paintGrid(const QRegion& painted) {
        QHeaderView* columns = horizontalHeader();
        QHeaderView* rows = verticalHeader();
        if (!showGrid() || columns->count() == 0 || rows->count() == 0 || !itemDelegate())
            return;
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        const QColor colour = QColor::fromRgba(
            static_cast<QRgb>(style()->styleHint(QStyle::SH_Table_GridLineColor, &option, this)));
        const QPoint offset = dirtyRegionOffset();
        const bool rightToLeft = isRightToLeft();
        const int lastX = columns->length() - columns->offset() - (rightToLeft ? 0 : 1);
        const int lastY = rows->length() - rows->offset() - 1;
        QPainter painter(viewport());
        const auto line = [&](int x1, int y1, int x2, int y2) {
            painter.fillRect(QRect(QPoint(x1, y1), QPoint(x2, y2)).normalized(), colour);
        };
        for (QRect area : painted.translated(offset)) {
            area.setBottom(std::min(area.bottom(), lastY));
            if (rightToLeft)
                area.setLeft(std::max(area.left(), viewport()->width() - lastX));
            else
                area.setRight(std::min(area.right(), lastX));
            if (!area.isValid())
                continue;
            int left = columns->visualIndexAt(area.left());
            int right = columns->visualIndexAt(area.right());
            if (rightToLeft)
                std::swap(left, right);
            if (left == -1)
                left = 0;
            if (right == -1)
                right = columns->count() - 1;
            int bottom = rows->visualIndexAt(area.bottom());
            if (bottom == -1)
                bottom = rows->count() - 1;
            const int top = rows->visualIndexAt(area.top());
            if (top == -1 || top > bottom)
                continue;
            for (int visual = top; visual <= bottom; ++visual) {
                const int row = rows->logicalIndex(visual);
                if (rows->isSectionHidden(row))
                    continue;
                const int y = rowViewportPosition(row) + offset.y() + rowHeight(row) - 1;
                line(area.left(), y, area.right(), y);
            }
            for (int visual = left; visual <= right; ++visual) {
                const int column = columns->logicalIndex(visual);
                if (columns->isSectionHidden(column))
                    continue;
                int x = columnViewportPosition(column) + offset.x();
                if (!rightToLeft)
                    x += columnWidth(column) - 1;
                line(x, area.top(), x, area.bottom());
            }
        }
    }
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

    // Its paints, for the model's batches.
    table_ = new OutboxTable(this, [this](qint64 durationNs) { model_->viewPainted(durationNs); });
    table_->setObjectName(u"tvOutbox"_s);
    table_->setHorizontalHeader(new CaptionHeader(table_));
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
