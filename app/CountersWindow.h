// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window "Varno Counters": a state line, a table with one row per loaded
// range (rate, last period, total) and a chart of each chosen range's rate
// over the last ten minutes. It shows the counters model, which the history
// tick fills once a period; it reads nothing itself, and while hidden it is
// not refreshed at all. A second tab, History, shows the daily totals of the
// last 30 days and the quota months' use, from what the tray hands it.

#include <QAbstractTableModel>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct THistorySummary;
class QBarCategoryAxis;
class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QPushButton;
class QTabWidget;
class QTableView;
class QValueAxis;
class TCountersModel;

// The table's rows over the counters model. The first column's check box
// says whether the range is drawn in the chart.
class TCountersTableModel : public QAbstractTableModel {
public:
    enum Column { ColNumber, ColName, ColRate, ColPeriod, ColTotal, ColumnCount };
    // Ranges drawn when a new set of ranges is loaded; more lines than this
    // make the chart unreadable, the user adds them with the check boxes.
    static constexpr int ChartedAtFirst = 8;

    explicit TCountersTableModel(const TCountersModel& counters, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Takes the model's figures: new rows after other ranges were loaded,
    // new figures otherwise.
    void Refresh();
    bool Charted(int row) const { return row >= 0 && std::size_t(row) < FCharted.size() && FCharted[std::size_t(row)]; }
    // The rows as tab-separated text with exact figures (bytes, bytes per
    // second), for a spreadsheet; all rows when `rows` is empty.
    QString CopyText(const std::vector<int>& rows) const;

    std::function<void()> OnChartedChanged;

private:
    const TCountersModel& FCounters;
    uint64_t FGeneration = 0;
    std::vector<bool> FCharted;
    // The names the check boxes were chosen for: a Start with the same
    // ranges keeps the choice.
    std::vector<std::string> FNames;
};

class TfVarnoCounters : public QWidget {
public:
    explicit TfVarnoCounters(const TCountersModel& counters, QWidget* parent = nullptr);
    ~TfVarnoCounters() override;

    // A click on the tray icon: open the window, raise it when it is behind
    // others, hide it when it is in front.
    void Toggle();
    // Shows the model's figures; the tray calls it once a period while the
    // window is visible.
    void Refresh();
    // Copies the selected rows (all when none is selected) to the clipboard.
    void CopyRows();

    // The History tab: one bar per range and day, one line per quota.
    void ShowHistory(const THistorySummary& Summary);
    bool HistoryShown() const;

    // The window's Exit: ends the program as the menu's Exit does.
    std::function<void()> OnExit;
    // The History tab came to the front: it wants a fresh summary.
    std::function<void()> OnHistoryWanted;

    QLabel* lState;
    QLabel* lHint;
    QTableView* tvRanges;
    QChartView* cvRates;
    QTabWidget* twPages;
    QChartView* cvHistory;
    QLabel* lQuotas;
    QPushButton* bExit;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void RebuildChart();
    void RefreshChart();

    const TCountersModel& FCounters;
    TCountersTableModel* FTable;
    QChart* FChart;
    QValueAxis* FAxisX;
    QValueAxis* FAxisY;
    QChart* FHistoryChart;
    // One series per range, null for those not drawn.
    std::vector<QLineSeries*> FSeries;
    uint64_t FChartGeneration = ~uint64_t(0);
    // A click on the tray icon takes the focus from the window on some
    // desktops before the click arrives: a window that lost it just before
    // counts as in front.
    std::chrono::steady_clock::time_point FDeactivated{};
};
