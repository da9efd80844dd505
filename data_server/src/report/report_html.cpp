/*
 * Renders a report's header keys and result maps as one HTML table, appended piece by piece to a
 * caller's string. WriteHtml runs a temporary HtmlWriter, whose Write must first settle the layout
 * flags and keys, because the heading and body code both take their spans from them. Corner and
 * ColumnHeaders then share the first heading row. Body walks the row keys, keeps the current one
 * in cur_, has LookupRow find a whole row of cells and has DataCells spread them over the text
 * lines in pending_. Failure codes from element texts and user statistics leave as _com_error.
 */
#include "report_html.h"

#include <cmath>

#include "com/com_error.h"
#include "ks_interfaces/ks_enums.h"
#include "report_text.h"

namespace tessel::report {
namespace {

// The comparison is unsigned, so an id with its top bit set, negative as a LONG, ranks above the
// ids without it.
bool IsUserStatistic(LONG id) { return static_cast<std::uint32_t>(id) >= static_cast<std::uint32_t>(STAT_USER_BEGIN); }

// Holds references to the definition, results, headers and output string, so all of them must
// outlive the writer. The work strings and key vectors are members so that their storage is reused
// from cell to cell.
class HtmlWriter {
 public:
  HtmlWriter(const ReportDefinition& def, const Results& results, const Headers& headers, UserStatisticSource* users,
             std::u16string& out)
      : def_(def), results_(results), headers_(headers), users_(users), out_(out) {}

  void Write();

 private:
  void Layout();
  void Corner();
  void ColumnHeaders();
  void Body();
  // The data cells of column key c of the current row key for statistic
  // variable statVar, from the cells LookupRow found.
  void DataCells(std::size_t statVar, std::size_t c);
  // Looks up, for every column key, the cell of the current row key in
  // statistic map statVar, and its row and column totals when percentages
  // are shown: a whole row at once.
  void LookupRow(std::size_t statVar);

  void Text(std::u16string_view s) { out_.append(s); }
  void Number(unsigned long long v) { AppendUnsigned(out_, v); }
  void Escaped(std::u16string_view s) { AppendEscaped(out_, s); }
  // The text of element e at variable position pos.
  std::u16string_view ElementOf(int pos, const KeyElement& e, bool* isTotal);
  // The returned view points into name_ and holds only until the next VariableName call; ElementOf
  // does the same with text_. Copy or append the text before asking for another one.
  std::u16string_view VariableName(ReportVariable* v);
  // First position of an axis from which totals stand in for percentages.
  int PercentFrom(int first, int count) const;

  const ReportDefinition& def_;
  const Results& results_;
  const Headers& headers_;
  UserStatisticSource* users_;
  std::u16string& out_;

  // Effective layout.
  bool abs_ = false, pr_ = false, pc_ = false;
  // At most one of these two is true. Both are false only with fewer than two statistics, when no
  // name is needed to tell the values apart.
  bool statNamesInRows_ = false, statNamesInCols_ = false;
  bool statVarRows_ = false, statVarCols_ = false;
  std::size_t nS_ = 0;
  std::size_t statVarRepeat_ = 1;  // R: statistic-variable blocks of columns
  std::vector<ReportKey> rowKeys_, colKeys_;
  std::size_t colUnits_ = 1;  // column keys, 1 without column variables
  std::size_t span_ = 1;      // data columns of one statistic-variable block

  // Body sets the row positions, and LookupRow copies the key and fills in the column positions.
  // It also remembers which row header cells are still open through their rowspan.
  ReportKey cur_;  // row elements then column elements
  // The table lines of the current row key, collected side by side because absolute values and row
  // percentages of one column land on different lines. Body writes them out once all columns are
  // done.
  std::vector<std::u16string> pending_;
  // LookupRow: per column key, the keys and cells of the data cell and of
  // its row and column totals.
  std::vector<ReportKey> cellKeys_, rowTotalKeys_, colTotalKeys_;
  // Borrowed pointers to cells of the result map; null means that there is no cell, and DataCells
  // then prints a dash.
  std::vector<const ResultCell*> cells_, rowTotals_, colTotals_;
  std::u16string scratch_, text_, name_;
};

std::u16string_view HtmlWriter::ElementOf(int pos, const KeyElement& e, bool* isTotal) {
  HRESULT hr = ElementText(def_, results_, pos, e, &text_, isTotal);
  if (FAILED(hr)) COM_THROW(hr);
  return text_;
}

std::u16string_view HtmlWriter::VariableName(ReportVariable* v) {
  name_ = v->Name();
  return name_;
}

// Takes the first variable flagged RF_PERCENT, or the last one of the axis when none is flagged.
// With two unflagged column variables after one row variable it returns 2, so only the inner
// column variable is totalled and percentages are shares within the outer one. The axis must have
// a variable: count 0 would give first - 1.
int HtmlWriter::PercentFrom(int first, int count) const {
  for (int i = first; i < first + count; ++i)
    if (def_.vars[i].flags & RF_PERCENT) return i;
  return first + count - 1;
}

void HtmlWriter::Layout() {
  const LONG set = def_.settings;
  // Row percentages need column variables to total over, and column percentages need row
  // variables; without them the setting is ignored.
  pr_ = (set & SET_PER_ROW) && def_.colCount > 0;
  pc_ = (set & SET_PER_COL) && def_.rowCount > 0;
  // Absolute values also appear when no percentage is shown, and whenever both are. DataCells
  // counts on the latter: the two percentages of a cell need the two-line block that only abs_
  // with pr_ provides.
  abs_ = (set & SET_ABS) || !(pr_ || pc_) || (pr_ && pc_);
  nS_ = def_.statIds.size();
  // Columns win when both name settings are on, and are the default for two or more statistics
  // when neither is.
  statNamesInCols_ = (set & SET_STAT_NAME_COL) || (!(set & SET_STAT_NAME_ROW) && nS_ >= 2);
  statNamesInRows_ = (set & SET_STAT_NAME_ROW) && !statNamesInCols_;
  const bool statVars = !def_.statVars.empty();
  statVarRows_ = statVars && (set & SET_STATVAR_NAME_ROW);
  statVarCols_ = statVars && (set & SET_STATVAR_NAME_COL);
  statVarRepeat_ = statVarCols_ ? def_.statVars.size() : 1;

  // Header keys that do not fit the variables (never calculated, or
  // variables added since) give way to the key of totals alone.
  auto axisKeys = [&](const std::vector<ReportKey>& keys, int count) {
    std::vector<ReportKey> out;
    if (count == 0) return out;
    bool fits = headers_.built && !keys.empty();
    // One key of the wrong length rejects the whole axis, since the code below indexes each key by
    // variable position without further checks.
    for (const ReportKey& k : keys) fits = fits && k.size() == count;
    if (fits) return keys;
    ReportKey totals(count);
    for (int i = 0; i < count; ++i) totals[i] = KeyElement::Total();
    out.push_back(totals);
    return out;
  };
  rowKeys_ = axisKeys(headers_.rowKeys, def_.rowCount);
  colKeys_ = axisKeys(headers_.colKeys, def_.colCount);
  colUnits_ = def_.colCount > 0 ? colKeys_.size() : 1;
  // Two statistics named in columns, absolute values with column percentages and three column keys
  // give 2 * 2 * 3 = 12 data columns.
  span_ = (statNamesInCols_ ? nS_ : 1) * (abs_ && pc_ ? 2 : 1) * colUnits_;
  cur_ = ReportKey(def_.AxisCount());
}

void HtmlWriter::Corner() {
  // Counts the heading rows that ColumnHeaders will write: a name row and a value row per column
  // variable, plus one each for statistic variables, statistic names and the absolute/percent
  // labels. One column variable with the last two gives 2 + 1 + 1 = 4. The two methods must stay
  // in step, or the corner cells span the wrong number of rows.
  std::size_t h = (statVarCols_ ? 1 : 0) + 2 * static_cast<std::size_t>(def_.colCount) + (statNamesInCols_ ? 1 : 0) +
                  (abs_ && pc_ ? 1 : 0);
  if (h == 0) h = 1;  // the corner row alone
  if (statVarRows_) {
    Text(u"<td rowspan= ");
    Number(h);
    Text(u" class = \"clsVarName\">&nbsp;</td>\n");
  }
  for (int i = 0; i < def_.rowCount; ++i) {
    // With absolute values and row percentages each body line carries an extra label cell. The
    // last row variable's corner cell widens to cover that column, unless the statistic name cell
    // below does so.
    const bool wide = i == def_.rowCount - 1 && !statNamesInRows_ && abs_ && pr_;
    Text(u"<td rowspan = ");
    Number(h);
    Text(wide ? u" colspan = 2 class = \"clsVarName\">" : u" class = \"clsVarName\">");
    Escaped(VariableName(def_.vars[i].host));
    Text(u"</td>\n");
  }
  if (!statNamesInRows_) {
    // Without row variables there is no cell to widen, so the label column gets a corner cell of
    // its own.
    if (def_.rowCount == 0 && abs_ && pr_) {
      Text(u"<td rowspan = ");
      Number(h);
      Text(u" class = \"clsDataName\">&nbsp;</td>\n");
    }
  } else {
    Text(u"<td rowspan = ");
    Number(h);
    Text(abs_ && pr_ ? u" colspan= 2 class = \"clsStatName\">&nbsp;</td>\n"
                     : u" class = \"clsStatName\">&nbsp;</td>\n");
  }
}

void HtmlWriter::ColumnHeaders() {
  // Write has already opened the first row and Corner has put cells in it, so the first openRow
  // writes no tag.
  bool firstOpen = true;  // the first header row, holding the corner cells
  auto openRow = [&] {
    if (!firstOpen) Text(u"<tr>\n");
    firstOpen = false;
  };
  if (statVarCols_) {
    for (const StatVariable& s : def_.statVars) {
      Text(u"<td colspan = ");
      Number(span_);
      Text(u" class = \"clsVarName\">");
      Escaped(VariableName(s.host));
      Text(u"</td>\n");
    }
    Text(u"</tr>\n");
    firstOpen = false;
  }
  // Widths of the groups in the value row above, starting with the full block. Each variable's
  // name is repeated once per group: with two and then three values and one data column per key,
  // the name rows have cells of 6, then 3 and 3.
  std::vector<std::size_t> widths{span_};
  const std::size_t perKey = (statNamesInCols_ ? nS_ : 1) * (abs_ && pc_ ? 2 : 1);
  for (int c = 0; c < def_.colCount; ++c) {
    const int pos = def_.rowCount + c;
    openRow();
    scratch_.clear();
    std::u16string_view name = VariableName(def_.vars[pos].host);
    for (std::size_t w : widths) {
      scratch_.append(u"<td colspan = ");
      AppendUnsigned(scratch_, w);
      scratch_.append(u" class = \"clsVarName\">");
      AppendEscaped(scratch_, name);
      scratch_.append(u"</td>\n");
    }
    widths.clear();
    // The row is built for one statistic variable and pasted once for each, as their columns are
    // identical.
    for (std::size_t r = 0; r < statVarRepeat_; ++r) Text(scratch_);
    Text(u"</tr>");
    scratch_.clear();
    Text(u"<tr>");
    for (std::size_t k = 0; k < colKeys_.size();) {
      std::size_t end = k + 1;
      // Compares the outer variables too, so equal values under different parents stay separate
      // cells. Merging looks only at neighbours and so relies on the first variable varying
      // slowest.
      auto samePrefix = [&](const ReportKey& a, const ReportKey& b) {
        for (int i = 0; i <= c; ++i)
          if (!(a[i] == b[i])) return false;
        return true;
      };
      while (end < colKeys_.size() && samePrefix(colKeys_[end], colKeys_[k])) ++end;
      const std::size_t width = (end - k) * perKey;
      bool isTotal = false;
      std::u16string_view text = ElementOf(pos, colKeys_[k][c], &isTotal);
      scratch_.append(u"<td colspan = ");
      AppendUnsigned(scratch_, width);
      scratch_.append(isTotal ? u" class = \"clsTotalName\">" : u" class = \"clsValNameCol\">");
      AppendEscaped(scratch_, text);
      scratch_.append(u"</td>\n");
      widths.push_back(width);
      k = end;
    }
    for (std::size_t r = 0; r < statVarRepeat_; ++r) Text(scratch_);
    Text(u"</tr>");
    scratch_.clear();
  }
  if (statNamesInCols_) {
    openRow();
    scratch_.clear();
    for (LONG id : def_.statIds) {
      scratch_.append(abs_ && pc_ ? u"<td colspan = 2 class = \"clsStatName\">" : u"<td class = \"clsStatName\">");
      AppendEscaped(scratch_, def_.StatName(id));
      scratch_.append(u"</td>\n");
    }
    for (std::size_t r = 0; r < statVarRepeat_ * colUnits_; ++r) Text(scratch_);
    Text(u"</tr>\n");
  }
  if (abs_ && pc_) {
    openRow();
    const std::size_t pairs = statVarRepeat_ * colUnits_ * (statNamesInCols_ ? nS_ : 1);
    for (std::size_t i = 0; i < pairs; ++i)
      Text(u"<td class = \"clsAbsName\">абс.</td>\n<td class = \"clsColPerName\">%</td>\n");
    Text(u"</tr>\n");
  }
  // Still true exactly when Corner raised its height from 0 to 1. The row opened by Write must
  // still be filled and closed here.
  if (firstOpen) {
    // Nothing stands above the data columns: fill the corner row.
    Text(u"<td colspan = ");
    Number(span_ * statVarRepeat_);
    Text(u" class = \"clsVarName\">&nbsp;</td>\n</tr>\n");
  }
}

// Needs the row positions of cur_ to be set, and must run before DataCells for the same statistic
// variable.
void HtmlWriter::LookupRow(std::size_t statVar) {
  const std::size_t n = colUnits_;
  cellKeys_.resize(n);
  rowTotalKeys_.resize(pr_ ? n : 0);
  colTotalKeys_.resize(pc_ ? n : 0);
  // With one row variable and two unflagged column variables, the row total of (r, a, b) is (r, a,
  // total). With RF_PERCENT on the first column variable it is (r, total, total).
  const int rowPercentFrom = pr_ ? PercentFrom(def_.rowCount, def_.colCount) : 0;
  const int colPercentFrom = pc_ ? PercentFrom(0, def_.rowCount) : 0;
  for (std::size_t c = 0; c < n; ++c) {
    ReportKey& key = cellKeys_[c];
    key = cur_;
    for (int i = 0; i < def_.colCount; ++i) key[def_.rowCount + i] = colKeys_[c][i];
    // The row total: the column positions from the percentage level on set
    // to the total; the column total likewise over the rows.
    if (pr_) {
      rowTotalKeys_[c] = key;
      for (int i = rowPercentFrom; i < def_.AxisCount(); ++i) rowTotalKeys_[c][i] = KeyElement::Total();
    }
    if (pc_) {
      colTotalKeys_[c] = key;
      for (int i = colPercentFrom; i < def_.rowCount; ++i) colTotalKeys_[c][i] = KeyElement::Total();
    }
  }
  // Clearing to null first matters for the return below: a statistic variable without a result map
  // then shows dashes instead of the previous lookup's cells.
  cells_.assign(n, nullptr);
  rowTotals_.assign(rowTotalKeys_.size(), nullptr);
  colTotals_.assign(colTotalKeys_.size(), nullptr);
  if (statVar >= results_.maps.size()) return;
  const ResultMap& map = results_.maps[statVar];
  map.LookupBatch(cellKeys_.data(), n, cells_.data());
  map.LookupBatch(rowTotalKeys_.data(), rowTotalKeys_.size(), rowTotals_.data());
  map.LookupBatch(colTotalKeys_.data(), colTotalKeys_.size(), colTotals_.data());
}

// Appends this column's cells to the pending lines, so columns must be passed from left to right.
void HtmlWriter::DataCells(std::size_t statVar, std::size_t c) {
  const ResultCell* cell = cells_[c];
  const ResultCell* rowTotal = pr_ ? rowTotals_[c] : nullptr;
  const ResultCell* colTotal = pc_ ? colTotals_[c] : nullptr;
  // Only gives the references below something to bind to; a total's key is read only when its
  // percentage is shown.
  static const ReportKey kNoKey;
  const ReportKey& cellKey = cellKeys_[c];
  const ReportKey& rowTotalKey = pr_ ? rowTotalKeys_[c] : kNoKey;
  const ReportKey& colTotalKey = pc_ ? colTotalKeys_[c] : kNoKey;
  // User statistics of this data cell, its row total and column total,
  // fetched once each when first needed.
  StatValues ownUser, rowUser, colUser;
  bool ownFetched = false, rowFetched = false, colFetched = false;
  auto fetch = [&](const ReportKey& key, StatValues* into, bool* fetched) {
    if (!*fetched && users_) {
      HRESULT hr = users_->Fetch(statVar, key, into);
      if (FAILED(hr)) COM_THROW(hr);
    }
    *fetched = true;
  };
  // The value of statistic id in a result cell (and its user cell object).
  auto valueOf = [&](LONG id, const ResultCell* c, const ReportKey& key, StatValues* user, bool* fetched,
                     double* v) -> bool {
    // A missing cell ends the search before any user statistic is fetched for its key.
    if (!c) return false;
    if (!IsUserStatistic(id)) {
      if (!c->stats.Has(id)) return false;
      *v = c->stats.Get(id);
    } else {
      fetch(key, user, fetched);
      if (!user->Has(id)) return false;
      *v = user->Get(id);
    }
    // Infinities and NaN count as no value and end up as a dash.
    return std::isfinite(*v);
  };
  auto percent = [&](const char16_t* cls, bool has, double v, bool hasTotal, double t, int precision,
                     std::u16string& line) {
    // 3 out of a total of 12 gives 25. A zero or negative total gives a dash, and so does a
    // quotient that overflows because the total is tiny.
    const double p = has && hasTotal && t > 0 ? v / t * 100 : 0;
    if (!has || !hasTotal || !(t > 0) || !std::isfinite(p)) {
      line.append(u"<td class = \"");
      line.append(cls);
      line.append(u"\"> - </td>\n");
      return;
    }
    line.append(u"<td class = \"");
    line.append(cls);
    line.append(u"\">");
    AppendFixed(line, p, precision);
    line.append(u"%</td>");
  };

  std::size_t line = static_cast<std::size_t>(-1);
  for (LONG id : def_.statIds) {
    line = statNamesInCols_ ? 0 : line + 1;
    // Relies on pending_ holding at least one line, which Body ensures; with none, size() - 1
    // would wrap.
    if (line >= pending_.size()) line = pending_.size() - 1;
    const bool user = IsUserStatistic(id);
    const int precision = static_cast<int>(user ? def_.userPrecision : def_.precision);
    double v = 0;
    const bool has = valueOf(id, cell, cellKey, &ownUser, &ownFetched, &v);
    if (abs_) {
      std::u16string& out = pending_[line];
      if (!has) {
        out.append(u"<td class = \"clsDataName\"> - </td>\n");
      } else if (id == STAT_COUNT || id == STAT_WITH_DATA) {
        out.append(u"<td class = \"clsDataName\">");
        AppendFixed(out, v, 0);
        out.append(u"</td>\n");
      } else {
        out.append(u"<td class = \"clsDataName\">");
        AppendFixed(out, v, precision);
        out.append(id == STAT_SHARE ? u"%</td>" : u"</td>");
      }
    }
    if (pc_) {
      double t = 0;
      const bool hasT = valueOf(id, colTotal, colTotalKey, &colUser, &colFetched, &t);
      percent(u"clsColPerName", has, v, hasT, t, precision, pending_[line]);
    }
    // The row percentage goes under the absolute value, while the column percentage above stayed
    // beside it.
    if (abs_ && pr_ && line + 1 < pending_.size()) ++line;
    if (pr_) {
      double t = 0;
      const bool hasT = valueOf(id, rowTotal, rowTotalKey, &rowUser, &rowFetched, &t);
      percent(u"clsRowPerName", has, v, hasT, t, precision, pending_[line]);
      // Fills the place under the column percentage, so that the lower line has as many cells as
      // the upper one.
      if (pc_) pending_[line].append(u"<td class = \"clsRowPerName\">&nbsp;</td>\n");
    }
  }
}

void HtmlWriter::Body() {
  // Table lines per row key, the unit of every rowspan below: two statistics named in rows, with
  // absolute values and row percentages, take 4.
  const std::size_t perRowKey = (statNamesInRows_ ? nS_ : 1) * (abs_ && pr_ ? 2 : 1);
  const std::size_t rowUnits = def_.rowCount > 0 ? rowKeys_.size() : 1;
  const std::size_t blockHeight = rowUnits * perRowKey;
  const std::size_t blocks = statVarRows_ ? def_.statVars.size() : 1;
  std::size_t statVar = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    Text(u"<tr>\n");
    if (statVarRows_) {
      Text(u"<td rowspan=");
      Number(blockHeight);
      Text(u" class = \"clsVarName\">");
      Escaped(VariableName(def_.statVars[statVar].host));
      Text(u"</td>\n");
    }
    // Makes each block print its row headers again. An empty element must therefore differ from
    // every header element, or that header cell would be skipped.
    for (int i = 0; i < cur_.size(); ++i) cur_[i] = KeyElement{};
    for (std::size_t r = 0; r < rowUnits; ++r) {
      if (r > 0) Text(u"<tr>");
      // Row header cells of the variables whose element changes here.
      for (int i = 0; i < def_.rowCount; ++i) {
        const KeyElement& e = rowKeys_[r][i];
        // The cell opened for an earlier row key still spans this line, so writing another would
        // shift the row.
        if (e == cur_[i]) continue;
        std::size_t end = r + 1;
        auto samePrefix = [&](const ReportKey& a) {
          for (int t = 0; t <= i; ++t)
            if (!(a[t] == rowKeys_[r][t])) return false;
          return true;
        };
        while (end < rowKeys_.size() && samePrefix(rowKeys_[end])) ++end;
        cur_[i] = e;
        // A new outer value must reopen the inner header even if its element is unchanged: after
        // (1, 5), the key (2, 5) needs its own cell for 5. That cell in turn resets the next
        // variable.
        if (i + 1 < def_.rowCount) cur_[i + 1] = KeyElement{};
        bool isTotal = false;
        std::u16string_view text = ElementOf(i, e, &isTotal);
        Text(u"<td rowspan=");
        Number((end - r) * perRowKey);
        Text(isTotal ? u" class = \"clsTotalName\">" : u" class = \"clsValNameRow\">");
        Escaped(text);
        Text(u"</td>\n");
      }
      // The lines of this row key.
      for (std::u16string& p : pending_) p.clear();
      std::size_t lines = 0;
      if (!statNamesInRows_) {
        lines = abs_ && pr_ ? 2 : 1;
        pending_.resize(lines);
        if (abs_ && pr_) {
          pending_[0].assign(u"<td class = \"clsAbsName\">абс.</td>\n");
          pending_[1].assign(u"<tr>\n<td class = \"clsRowPerName\">%</td>\n");
        }
      } else {
        lines = nS_ * (abs_ && pr_ ? 2 : 1);
        // At least one line is kept even without statistics, so that the open row is still closed.
        pending_.resize(lines == 0 ? 1 : lines);
        std::size_t l = 0;
        for (LONG id : def_.statIds) {
          std::u16string& p = pending_[l++];
          if (abs_ && pr_) {
            p.assign(u"<td rowspan= 2 class = \"clsStatName\">");
            AppendEscaped(p, def_.StatName(id));
            p.append(u"</td>\n<td class = \"clsAbsName\">абс.</td>\n");
            pending_[l++].assign(u"<tr><td class = \"clsRowPerName\">%</td>\n");
          } else {
            p.assign(u"<td class = \"clsStatName\">");
            AppendEscaped(p, def_.StatName(id));
            p.append(u"</td>\n");
          }
        }
      }
      // The data cells.
      auto columns = [&](std::size_t s) {
        LookupRow(s);
        for (std::size_t c = 0; c < colUnits_; ++c) DataCells(s, c);
      };
      if (statVarCols_) {
        // Same order as the name cells in ColumnHeaders, which keeps each block under its
        // variable.
        for (std::size_t s = 0; s < def_.statVars.size(); ++s) columns(s);
      } else {
        columns(statVar);
      }
      for (std::size_t l = 0; l < pending_.size(); ++l) {
        // Adds the row tag only to lines that lack it, such as the first line of the second and
        // later statistics.
        if (l > 0 && pending_[l].compare(0, 4, u"<tr>") != 0) Text(u"<tr>");
        Text(pending_[l]);
        Text(u"</tr>");
      }
    }
    if (statVarRows_) ++statVar;
  }
}

void HtmlWriter::Write() {
  Layout();
  // Earlier contents of the string are dropped. If a later step throws, the string holds only part
  // of the table.
  out_.clear();
  // Room for the whole table at once: about 48 characters per data cell
  // and 64 per row of headers.
  const std::size_t rows = (def_.rowCount > 0 ? rowKeys_.size() : 1) * (statNamesInRows_ ? nS_ : 1) *
                           (abs_ && pr_ ? 2 : 1) * (statVarRows_ ? def_.statVars.size() : 1);
  const std::size_t perRow = span_ * statVarRepeat_ * (statNamesInCols_ ? 1 : nS_);
  out_.reserve(4096 + rows * (64 * static_cast<std::size_t>(def_.rowCount + 2) + 48 * perRow));
  // The heading rows in <thead>, so that they head every printed page of
  // the table; the corner cells span just them.
  Text(u"<table cellspacing=\"0\" class=\"clsReportTable\">\n<thead><tr>\n");
  Corner();
  ColumnHeaders();
  Text(u"</thead>\n<tbody>");
  Body();
  Text(u"</tbody>\n</table>\n");
}

}  // namespace

// html must not be null, as it is dereferenced at once. users may be null, in which case no user
// statistics are fetched.
void WriteHtml(const ReportDefinition& def, const Results& results, const Headers& headers, UserStatisticSource* users,
               std::u16string* html) {
  HtmlWriter(def, results, headers, users, *html).Write();
}

}  // namespace tessel::report
