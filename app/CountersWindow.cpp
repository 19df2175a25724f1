// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/CountersWindow.h"

#include "app/CountersModel.h"
#include "app/TrayIcon.h"
#include "history/HistorySummary.h"
#include "platform/ByteText.h"
#include "platform/Printable.h"

#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLegend>
#include <QLineSeries>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

// Texts pass through as they are; callers that show names in rich text escape them themselves.
QString Text(const std::string& s) { return QString::fromStdString(s); }

// For example, 1536 becomes "1536 bytes", the unrounded figure behind "1.5 KiB".
QString Exact(int64_t bytes) { return QString("%1 bytes").arg(bytes); }

// A range's entry in a chart's legend. Qt Charts draws legend labels as
// rich text: a name from the ranges file is escaped so that it shows as
// written, never as a heading or an image to load.
QString LegendText(int number, const std::string& name)
{
    // The number is 1-based, as in the table's # column, so the legend and the table name the same
    // range alike.
    return QString::number(number) + ' ' + Text(PrintableText(name)).toHtmlEscaped();
}

} // namespace

// Holds the counters by reference, so they must outlive this model. FCharted holds one chart flag
// per row, and FNames holds the names that those flags belong to.
TCountersTableModel::TCountersTableModel(const TCountersModel& counters, QObject* parent)
    : QAbstractTableModel(parent), FCounters(counters)
{
}

int TCountersTableModel::rowCount(const QModelIndex& parent) const
{
    // The row count follows FCharted, not the counters. The view therefore sees rows appear or
    // vanish only inside Refresh's model reset.
    return parent.isValid() ? 0 : int(FCharted.size());
}

int TCountersTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TCountersTableModel::data(const QModelIndex& index, int role) const
{
    // Both counts are checked, because the counters may already hold other rows before Refresh has
    // run.
    if (!index.isValid() || index.row() >= rowCount() || index.row() >= FCounters.RangeCount())
        return {};
    const TRangeFigures& row = FCounters.Row(index.row());
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case ColNumber: return index.row() + 1;
        case ColName: return Text(row.Name);
        case ColRate: return Text(FormatRate(row.Rate));
        case ColPeriod: return Text(FormatAmount(double(row.PeriodAmount)));
        case ColTotal: return Text(FormatAmount(double(row.TotalAmount)));
        }
        break;
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
        // The exact figures behind the rounded ones.
        switch (column) {
        case ColNumber: return Charted(index.row()) ? QString("Drawn in the chart") : QString("Not drawn in the chart");
        // For example, a rate of 1234.56 reads "1234.6 bytes per second".
        case ColRate: return QString("%1 bytes per second").arg(row.Rate, 0, 'f', 1);
        case ColPeriod: return Exact(row.PeriodAmount);
        case ColTotal: return Exact(row.TotalAmount);
        }
        break;
    case Qt::CheckStateRole:
        if (column == ColNumber)
            return Charted(index.row()) ? Qt::Checked : Qt::Unchecked;
        break;
    case Qt::TextAlignmentRole:
        if (column != ColName)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        break;
    }
    return {};
}

bool TCountersTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Only the # column's check box is writable. With the view's edit triggers off, a check box
    // toggle is the only way in.
    if (role != Qt::CheckStateRole || index.column() != ColNumber || index.row() < 0 || index.row() >= rowCount())
        return false;
    // Anything but fully checked, a partial check included, takes the range out of the chart.
    FCharted[std::size_t(index.row())] = value.toInt() == Qt::Checked;
    // The tooltip and description roles are listed because their text depends on the flag.
    emit dataChanged(index, index, {Qt::CheckStateRole, Qt::ToolTipRole, Qt::AccessibleDescriptionRole});
    if (OnChartedChanged)
        OnChartedChanged();
    return true;
}

Qt::ItemFlags TCountersTableModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // Only the # column offers a check box.
    if (index.isValid() && index.column() == ColNumber)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant TCountersTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole) {
        switch (section) {
        case ColNumber: return QString("#");
        case ColName: return QString("Range");
        case ColRate: return QString("Rate");
        case ColPeriod: return QString("Last period");
        case ColTotal: {
            const auto since = FCounters.CountingSince();
            // Before any Start or clear, the time is the epoch, and the header says plain "Total".
            if (since == TCountersModel::TWallTime{})
                return QString("Total");
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count();
            // Local time of day: a clear at 14:05:09 shows "Total since 14:05:09".
            return QString("Total since %1").arg(QDateTime::fromMSecsSinceEpoch(ms).toString("HH:mm:ss"));
        }
        }
    }
    if (role == Qt::ToolTipRole) {
        switch (section) {
        case ColNumber: return QString("The range's number; the check box draws it in the chart");
        case ColRate: return QString("Over the last period (about a second)");
        case ColPeriod: return QString("Counted in the last period");
        case ColTotal: return QString("Counted since the last Clear All Counts or Start");
        }
    }
    return {};
}

void TCountersTableModel::Refresh()
{
    // A new generation or a different row count needs a full reset. Plain updates cannot add or
    // remove rows.
    if (FGeneration != FCounters.Generation() || int(FCharted.size()) != FCounters.RangeCount()) {
        beginResetModel();
        FGeneration = FCounters.Generation();
        std::vector<std::string> names;
        for (int i = 0; i < FCounters.RangeCount(); ++i)
            names.push_back(FCounters.Row(i).Name);
        // Every Start replaces the rows and so raises the generation. Keeping the flags while the
        // names are unchanged lets chart choices survive a restart with the same ranges file.
        if (names != FNames) {
            FNames = std::move(names);
            FCharted.assign(FNames.size(), false);
            // With other ranges, only the first ChartedAtFirst rows start out charted.
            for (int i = 0; i < std::min(FCounters.RangeCount(), ChartedAtFirst); ++i)
                FCharted[std::size_t(i)] = true;
        }
        endResetModel();
        // New rows mean new series. After the reset the views reread everything, so the partial
        // update below is not needed.
        if (OnChartedChanged)
            OnChartedChanged();
        return;
    }
    // Only the figure columns change between ticks; names and numbers stay.
    if (rowCount() > 0)
        emit dataChanged(index(0, ColRate), index(rowCount() - 1, ColTotal));
    // The Total header carries the time of the last clear, which can change without a reset.
    emit headerDataChanged(Qt::Horizontal, ColTotal, ColTotal);
}

QString TCountersTableModel::CopyText(const std::vector<int>& rows) const
{
    QString text = "Range\tName\tRate (bytes/s)\tLast period (bytes)\tTotal (bytes)\n";
    // Joined, not QString::arg'ed: a name holding "%3" must stay a name. A
    // name that looks like a formula stays text; the figures stay numbers.
    auto line = [&](int r) {
        const TRangeFigures& row = FCounters.Row(r);
        text += QString::number(r + 1) + '\t' + Text(SpreadsheetText(row.Name)) + '\t' +
                QString::number(row.Rate, 'f', 1) + '\t' + QString::number(row.PeriodAmount) + '\t' +
                QString::number(row.TotalAmount) + '\n';
    };
    // Rows that the table does not yet show are not copied, even if the counters already hold
    // them.
    const int count = std::min(rowCount(), FCounters.RangeCount());
    if (rows.empty()) {
        for (int r = 0; r < count; ++r)
            line(r);
    } else {
        // Given rows are copied in the given order; rows out of range are skipped.
        for (int r : rows)
            if (r >= 0 && r < count)
                line(r);
    }
    return text;
}

// The window shows the state line, then two tabs: the counters tab (the table above the rate chart
// in a splitter) and the history tab (daily bars and the quota lines). Below them sit the hint and
// Exit. Refresh pulls everything from the counters.
TfVarnoCounters::TfVarnoCounters(const TCountersModel& counters, QWidget* parent)
    : QWidget(parent), FCounters(counters)
{
    setObjectName("fVarnoCounters");
    setWindowTitle("Varno Counters");
    setWindowIcon(VarnoIcon());
    resize(720, 560);

    lState = new QLabel(this);
    lState->setObjectName("lState");
    // The labels show texts from files and errors: never as rich text.
    lState->setTextFormat(Qt::PlainText);
    // Wrapped, because an idle reason can carry a long libpcap message.
    lState->setWordWrap(true);
    lState->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lState->setAccessibleName("State");

    FTable = new TCountersTableModel(counters, this);
    tvRanges = new QTableView(this);
    tvRanges->setObjectName("tvRanges");
    tvRanges->setModel(FTable);
    tvRanges->setAccessibleName("Ranges");
    tvRanges->setAccessibleDescription("One row per loaded range: its rate, the last period's amount and the total");
    tvRanges->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Cells cannot be edited; the # column's check boxes still toggle through setData.
    tvRanges->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvRanges->verticalHeader()->hide();
    tvRanges->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tvRanges->horizontalHeader()->setSectionResizeMode(TCountersTableModel::ColName, QHeaderView::Stretch);
    tvRanges->setAlternatingRowColors(true);
    // Tab leaves the table rather than stepping through its cells.
    tvRanges->setTabKeyNavigation(false);

    FChart = new QChart();
    FChart->legend()->setAlignment(Qt::AlignBottom);
    FChart->setMargins(QMargins(4, 4, 4, 4));
    FAxisX = new QValueAxis();
    // Time runs from negative seconds up to 0 at the latest period; RefreshChart narrows the span
    // while the history is short.
    FAxisX->setRange(-TCountersModel::HistorySeconds, 0);
    FAxisX->setTickCount(7);
    FAxisX->setLabelFormat("%d");
    FAxisX->setTitleText("seconds (0 = last period)");
    FAxisY = new QValueAxis();
    FAxisY->setLabelFormat("%.1f");
    // A placeholder range until the first RefreshChart sets the unit and the height.
    FAxisY->setRange(0, 1);
    FAxisY->setTitleText("B/s");
    FChart->addAxis(FAxisX, Qt::AlignBottom);
    FChart->addAxis(FAxisY, Qt::AlignLeft);
    cvRates = new QChartView(FChart, this);
    cvRates->setObjectName("cvRates");
    cvRates->setRenderHint(QPainter::Antialiasing);
    cvRates->setAccessibleName("Rates of the last ten minutes");
    cvRates->setMinimumHeight(220);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(tvRanges);
    splitter->addWidget(cvRates);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 2);
    splitter->setSizes({170, 330});
    // Neither the table nor the chart can be dragged away to nothing.
    splitter->setChildrenCollapsible(false);

    bExit = new QPushButton("E&xit", this);
    bExit->setObjectName("bExit");
    bExit->setToolTip("Stop counting and end Varno, as Exit in the tray menu does");
    QObject::connect(bExit, &QPushButton::clicked, [this] {
        if (OnExit)
            OnExit();
    });
    auto* buttons = new QHBoxLayout();
    lHint = new QLabel(this);
    lHint->setObjectName("lHint");
    lHint->setTextFormat(Qt::PlainText);
    buttons->addWidget(lHint, 1);
    buttons->addWidget(bExit);

    FHistoryChart = new QChart();
    FHistoryChart->legend()->setAlignment(Qt::AlignBottom);
    FHistoryChart->setMargins(QMargins(4, 4, 4, 4));
    FHistoryChart->setTitle("Daily totals of the last 30 days");
    // Made without a parent; historyLayout and addTab place them inside the tab widget.
    cvHistory = new QChartView(FHistoryChart);
    cvHistory->setObjectName("cvHistory");
    cvHistory->setAccessibleName("Daily totals of the last 30 days");
    lQuotas = new QLabel();
    lQuotas->setObjectName("lQuotas");
    lQuotas->setTextFormat(Qt::PlainText);
    lQuotas->setWordWrap(true);
    lQuotas->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lQuotas->setAccessibleName("Quotas");
    auto* historyPage = new QWidget();
    auto* historyLayout = new QVBoxLayout(historyPage);
    historyLayout->addWidget(cvHistory, 1);
    historyLayout->addWidget(lQuotas);

    twPages = new QTabWidget(this);
    twPages->setObjectName("twPages");
    twPages->addTab(splitter, "&Counters");
    twPages->addTab(historyPage, "&History");
    // Switching to the History tab asks for a refresh at once, not only when one is due.
    QObject::connect(twPages, &QTabWidget::currentChanged, [this](int) {
        if (HistoryShown() && OnHistoryWanted)
            OnHistoryWanted();
    });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lState);
    layout->addWidget(twPages, 1);
    layout->addLayout(buttons);

    auto* copy = new QShortcut(QKeySequence::Copy, tvRanges);
    // The shortcut works anywhere in the window, so Copy copies the selected rows, or all rows,
    // even when the table lacks focus.
    copy->setContext(Qt::WindowShortcut);
    QObject::connect(copy, &QShortcut::activated, [this] { CopyRows(); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape goes through close, so without a tray closeEvent ends the program as Exit does.
    QObject::connect(escape, &QShortcut::activated, [this] { close(); });

    // A toggled check box changes which series exist, so the chart is rebuilt and then filled.
    FTable->OnChartedChanged = [this] {
        RebuildChart();
        RefreshChart();
    };
}

TfVarnoCounters::~TfVarnoCounters() = default;

// Hides the window when it is in front and raises it otherwise. A window that lost activation less
// than 500 ms ago still counts as in front. A click elsewhere, such as on the tray icon, that took
// activation just before this call then hides the window rather than raising it.
void TfVarnoCounters::Toggle()
{
    using namespace std::chrono_literals;
    const bool inFront =
        isActiveWindow() || (FDeactivated != std::chrono::steady_clock::time_point{}
                             && std::chrono::steady_clock::now() - FDeactivated < 500ms);
    if (isVisible() && !isMinimized() && inFront) {
        hide();
        return;
    }
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void TfVarnoCounters::Refresh()
{
    // Checked at every refresh, so the hint follows a tray that appears or vanishes.
    const bool noTray = !QSystemTrayIcon::isSystemTrayAvailable();
    lHint->setText(noTray ? "No system tray here: closing this window ends Varno, as Exit does."
                                                : "Closing this window leaves Varno counting in the tray.");
    lState->setText(Text(StateLine(FCounters.State())));
    FTable->Refresh();
    RefreshChart();
}

void TfVarnoCounters::RebuildChart()
{
    // removeAllSeries deletes the old series. FSeries is indexed by range, with null for ranges
    // not charted.
    FChart->removeAllSeries();
    FSeries.assign(std::size_t(FCounters.RangeCount()), nullptr);
    for (int i = 0; i < FCounters.RangeCount(); ++i) {
        if (!FTable->Charted(i))
            continue;
        auto* series = new QLineSeries();
        series->setName(LegendText(i + 1, FCounters.Row(i).Name));
        FChart->addSeries(series);
        series->attachAxis(FAxisX);
        series->attachAxis(FAxisY);
        FSeries[std::size_t(i)] = series;
    }
    FChartGeneration = FCounters.Generation();
}

void TfVarnoCounters::RefreshChart()
{
    if (FChartGeneration != FCounters.Generation() || int(FSeries.size()) != FCounters.RangeCount())
        RebuildChart();
    std::vector<std::vector<TRatePoint>> histories(FSeries.size());
    // Only charted ranges count toward the highest rate and the oldest point, so the axes fit what
    // is drawn.
    double highest = 0, oldest = 0;
    for (std::size_t i = 0; i < FSeries.size(); ++i) {
        if (!FSeries[i])
            continue;
        histories[i] = FCounters.History(int(i));
        for (const auto& p : histories[i])
            highest = std::max(highest, p.Rate);
        if (!histories[i].empty())
            oldest = std::max(oldest, histories[i].front().SecondsAgo);
    }
    // The time axis grows with the history, a minute at a time, up to ten
    // minutes: the first seconds are not squeezed into the right edge.
    const double span =
        std::min(TCountersModel::HistorySeconds, std::max(60.0, std::ceil(oldest / 60.0) * 60.0));
    FAxisX->setRange(-span, 0);
    // One unit for the whole axis, the one the highest rate reads best in,
    // up to the table's largest.
    const TByteUnit unit = ByteUnitOf(highest, TByteUnit::GiB);
    const double scale = ByteUnitSize(unit);
    for (std::size_t i = 0; i < FSeries.size(); ++i) {
        if (!FSeries[i])
            continue;
        QList<QPointF> points;
        points.reserve(qsizetype(histories[i].size()));
        for (const auto& p : histories[i])
            points.append(QPointF(-p.SecondsAgo, p.Rate / scale));
        FSeries[i]->replace(points);
    }
    FAxisY->setTitleText(QString(ByteUnitName(unit)) + "/s");
    // Adds 10 % headroom above the highest point. The floor of 1 keeps a usable range when every
    // rate is 0.
    FAxisY->setRange(0, std::max(1.0, highest / scale * 1.1));
    FAxisY->applyNiceNumbers();
}

// Index 1 is the History tab, the second one added in the constructor.
bool TfVarnoCounters::HistoryShown() const { return isVisible() && twPages->currentIndex() == 1; }

void TfVarnoCounters::ShowHistory(const THistorySummary& Summary)
{
    // The chart is rebuilt from scratch every time, axes included, since the days and the unit can
    // change.
    FHistoryChart->removeAllSeries();
    for (QAbstractAxis* axis : FHistoryChart->axes())
        FHistoryChart->removeAxis(axis);
    std::int64_t highest = 0;
    for (const auto& r : Summary.Ranges)
        for (std::int64_t b : r.Bytes)
            highest = std::max(highest, b);
    // Unlike the rate chart, no GiB cap is passed here.
    const TByteUnit unit = ByteUnitOf(double(highest));
    const double scale = ByteUnitSize(unit);
    auto* series = new QBarSeries();
    for (const auto& r : Summary.Ranges) {
        auto* set = new QBarSet(LegendText(r.Range, r.Name));
        for (std::int64_t b : r.Bytes)
            *set << double(b) / scale;
        series->append(set);
    }
    FHistoryChart->addSeries(series);
    auto* days = new QBarCategoryAxis();
    for (std::int64_t start : Summary.DayStarts)
        days->append(QDateTime::fromSecsSinceEpoch(start).toString("dd.MM"));
    auto* amounts = new QValueAxis();
    amounts->setTitleText(ByteUnitName(unit));
    amounts->setRange(0, std::max(1.0, double(highest) / scale * 1.1));
    amounts->applyNiceNumbers();
    FHistoryChart->addAxis(days, Qt::AlignBottom);
    FHistoryChart->addAxis(amounts, Qt::AlignLeft);
    series->attachAxis(days);
    series->attachAxis(amounts);

    auto size = [](std::int64_t bytes) { return Text(ByteText(double(bytes))); };
    QStringList lines;
    for (const auto& q : Summary.Quotas)
        // Joined, not QString::arg'ed after the name: a name holding "%3"
        // must stay a name.
        lines << QString::number(q.Range) + ' ' + Text(PrintableText(q.Name)) +
                     QString(": %1 of %2 (%3 %) since %4")
                         .arg(size(q.Used))
                         .arg(size(q.Quota))
                         .arg(q.Quota ? int(double(q.Used) * 100 / double(q.Quota)) : 0)
                         .arg(QDateTime::fromSecsSinceEpoch(q.MonthStart).toString("yyyy-MM-dd"));
    lQuotas->setText(lines.isEmpty() ? QString("No range has a monthly quota.") : lines.join("\n"));
}

void TfVarnoCounters::CopyRows()
{
    // selectedIndexes holds one index per cell; the set turns them into distinct rows in table
    // order. An empty selection makes CopyText copy every row.
    std::set<int> rows;
    if (auto* selection = tvRanges->selectionModel())
        for (const QModelIndex& index : selection->selectedIndexes())
            rows.insert(index.row());
    QApplication::clipboard()->setText(FTable->CopyText(std::vector<int>(rows.begin(), rows.end())));
}

void TfVarnoCounters::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Nothing was drawn while hidden.
    Refresh();
}

void TfVarnoCounters::closeEvent(QCloseEvent* event)
{
    // The close is always accepted; the window only hides.
    event->accept();
    // Without a tray the window is the program's only face: closed, the
    // program could neither be seen nor ended.
    if (!QSystemTrayIcon::isSystemTrayAvailable() && OnExit)
        OnExit();
}

void TfVarnoCounters::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Records when the window lost activation, for Toggle's 500 ms grace.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow())
        FDeactivated = std::chrono::steady_clock::now();
}
