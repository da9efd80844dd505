#include "toolkit/print_layout.h"

namespace toolkit {

namespace {

// Removes what an earlier layout left, and stops a layout still running: no
// step of it runs after this.
const char* const kUndo = R"JS(
function vantrelPrintUndo(doc) {
  var state = window.vantrelPrintState;
  if (state && !state.done) state.cancelled = true;
  var style = doc.getElementById('vantrel-print-fit');
  if (style) style.remove();
  for (const e of doc.querySelectorAll('.vantrel-band')) e.remove();
  for (const e of doc.querySelectorAll('[data-vantrel-fit],[data-vantrel-banded]')) {
    e.removeAttribute('data-vantrel-fit');
    e.removeAttribute('data-vantrel-banded');
  }
}
)JS";

// The layout. Widths are CSS pixels of the screen layout with the body as
// wide as the printed area; a table's grid (its cells by row and column,
// rowspan and colspan resolved) gives the columns' edges, where bands may be
// cut, and the cells each band keeps.
const char* const kLayout = R"JS(
function vantrelPrintLayout(width, minPx) {
  var doc = document, body = doc.body;
  vantrelPrintUndo(doc);
  if (!body) return 0;
  var avail = Math.max(width - 16, 1);

  // The smallest text of the table, in pixels.
  function smallestFont(t) {
    var least = Infinity;
    for (const e of [t, ...t.querySelectorAll('*')]) {
      var text = false;
      for (const c of e.childNodes)
        if (c.nodeType === 3 && /\S/.test(c.data)) { text = true; break; }
      if (!text) continue;
      var s = parseFloat(getComputedStyle(e).fontSize);
      if (s > 0 && s < least) least = s;
    }
    return least === Infinity ? 16 : least;
  }

  function gridOf(t) {
    var rows = Array.from(t.rows), taken = [], cells = [], count = 0;
    rows.forEach(function (tr, r) {
      taken[r] = taken[r] || [];
      var c = 0;
      Array.from(tr.cells).forEach(function (td) {
        while (taken[r][c]) ++c;
        var rs = Math.min(td.rowSpan > 0 ? td.rowSpan : rows.length - r, rows.length - r);
        var cs = Math.max(1, td.colSpan);
        for (var y = r; y < r + rs; ++y) {
          taken[y] = taken[y] || [];
          for (var x = c; x < c + cs; ++x) taken[y][x] = 1;
        }
        cells.push({el: td, row: r, col: c, rs: rs, cs: cs});
        c += cs;
        count = Math.max(count, c);
      });
    });
    return {cells: cells, count: count};
  }

  // x[k]: the left edge of column k, x[count] the right edge of the last.
  function edgesOf(g) {
    var x = new Array(g.count + 1).fill(null);
    for (const c of g.cells) {
      var r = c.el.getBoundingClientRect(), e = c.col + c.cs;
      if (x[c.col] === null || r.left < x[c.col]) x[c.col] = r.left;
      if (x[e] === null || r.right > x[e]) x[e] = r.right;
    }
    if (x[0] === null) x[0] = 0;
    for (var k = 1; k <= g.count; ++k) {
      if (x[k] !== null) continue;
      var j = k + 1;
      while (j <= g.count && x[j] === null) ++j;
      x[k] = j > g.count ? x[k - 1] : x[k - 1] + (x[j] - x[k - 1]) / (j - k + 1);
    }
    return x;
  }

  // The row-header columns: header cells all the way down, or the leading
  // cells of the first row that span the rows of its header; else the first
  // column, which labels the rows.
  function headerColumns(g) {
    var th = 0;
    for (; th < g.count; ++th) {
      var all = true, any = false;
      for (const c of g.cells) {
        if (c.col > th || th >= c.col + c.cs) continue;
        any = true;
        if (c.el.tagName !== 'TH') { all = false; break; }
      }
      if (!all || !any) break;
    }
    var lead = 0;
    for (const c of g.cells) {
      if (c.row !== 0 || c.col !== lead || c.rs < 2) break;
      lead += c.cs;
    }
    var h = Math.max(th, lead);
    if (h === 0) h = 1;
    return Math.min(h, g.count - 1);
  }

  // The caption: a <caption> goes with the copies; else the paragraphs
  // right before the table.
  function captionOf(t) {
    var list = [];
    if (t.caption) return list;
    for (var e = t.previousElementSibling; e && list.length < 4; e = e.previousElementSibling) {
      if (e.tagName === 'TABLE' || e.classList.contains('vantrel-band') || e.querySelector('table')) break;
      list.unshift(e);
    }
    return list;
  }

  // Runs of columns [from, to) after the h header columns, each at most
  // budget wide; a run ends where the fewest spanning cells are cut, as long
  // as it stays at least half the budget wide.
  function split(g, x, h, budget) {
    var cut = new Array(g.count + 1).fill(0);
    for (const c of g.cells)
      for (var k = c.col + 1; k < c.col + c.cs; ++k) ++cut[k];
    var bands = [], a = h;
    while (a < g.count) {
      var b = a + 1;
      while (b < g.count && x[b + 1] - x[a] <= budget) ++b;
      if (b < g.count) {
        var best = b;
        for (var k = b - 1; k > a && x[k] - x[a] >= budget / 2; --k)
          if (cut[k] < cut[best]) best = k;
        b = best;
      }
      bands.push([a, b]);
      a = b;
    }
    return bands;
  }

  // Copies of t after it, one per band, each with the header columns and
  // the band's columns; the cells cut by a band keep the columns it holds.
  // A copy is built of the cells it keeps (a large table is not copied
  // whole for each band), in the table's own sections.
  function build(t, g, h, bands, caption, mark) {
    var after = t, wraps = [], rows = Array.from(t.rows);
    bands.forEach(function (band, i) {
      var wrap = doc.createElement('div');
      wrap.className = 'vantrel-band';
      if (i > 0) for (const e of caption) wrap.appendChild(e.cloneNode(true));
      var copy = t.cloneNode(false);
      copy.removeAttribute('id');
      copy.setAttribute('data-vantrel-fit', mark);
      if (t.caption) copy.appendChild(t.caption.cloneNode(true));
      var section = null, sectionCopy = null, rowCopies = [];
      rows.forEach(function (tr) {
        var parent = copy;
        if (tr.parentElement !== t) {
          if (tr.parentElement !== section) {
            section = tr.parentElement;
            sectionCopy = copy.appendChild(section.cloneNode(false));
          }
          parent = sectionCopy;
        }
        rowCopies.push(parent.appendChild(tr.cloneNode(false)));
      });
      for (const c of g.cells) {
        var kept = 0;
        for (var k = c.col; k < c.col + c.cs; ++k)
          if (k < h || (k >= band[0] && k < band[1])) ++kept;
        if (!kept) continue;
        var cell = rowCopies[c.row].appendChild(c.el.cloneNode(true));
        if (kept !== c.cs) cell.colSpan = kept;
      }
      wrap.appendChild(copy);
      after.after(wrap);
      after = wrap;
      wraps.push(wrap);
    });
    return wraps;
  }

  // The widest of the copies laid out in a body of the given width.
  function widest(wraps, w) {
    body.style.width = w + 'px';
    var left = body.getBoundingClientRect().left, most = 0;
    for (const wrap of wraps) wrap.style.display = 'block';
    for (const wrap of wraps) most = Math.max(most, wrap.lastElementChild.getBoundingClientRect().right - left);
    for (const wrap of wraps) wrap.style.display = '';
    body.style.width = avail + 'px';
    return most;
  }

  // Lays out one table wider than the paper (mark names it in the rules);
  // returns the rules of its zoom.
  function layoutTable(t, mark) {
    var need = t.getBoundingClientRect().right - left;
    var zoom = avail / need * 0.98, least = (minPx + 0.01) / smallestFont(t);
    if (zoom >= least) {
      t.setAttribute('data-vantrel-fit', mark);
      return '[data-vantrel-fit="' + mark + '"]{zoom:' + zoom + '}';
    }
    var rule = '[data-vantrel-fit="' + mark + '"]{zoom:' + least + '}';
    var g = gridOf(t);
    if (g.count < 2) {
      t.setAttribute('data-vantrel-fit', mark);
      return rule;
    }
    // The room of a band, with the margin the zoomed tables keep.
    var x = edgesOf(g), room = avail / least * 0.98, h = headerColumns(g);
    while (h > 0 && x[h] - x[0] > room * 0.4) --h;
    var budget = room - (x[h] - x[0]) - 4, caption = captionOf(t);
    for (var attempt = 0; attempt < 4; ++attempt) {
      var wraps = build(t, g, h, split(g, x, h, budget), caption, mark);
      var most = widest(wraps, room);
      if (most <= room || attempt === 3) break;
      for (const wrap of wraps) wrap.remove();
      budget -= most - room + 4;
    }
    t.setAttribute('data-vantrel-banded', mark);
    return rule;
  }

  // The tables are worked in steps of about kStepMs milliseconds, each run
  // by the program (PrintLayoutStepScript: timers do not run while the
  // page's scripts are off), the renderer free between them (it paints,
  // answers the program and takes the undo script). The body has the
  // printed width only inside a step, and the bands made so far are hidden
  // from the screen before a step ends: the screen never shows the
  // printing layout.
  var kStepMs = 200;
  var keep = body.style.width, left = body.getBoundingClientRect().left;
  // Only a table wider than the paper on the screen can be wider than the
  // paper in a body as wide as the paper (a table narrower on the screen
  // either fits the screen's width, then the paper's too, or stands at its
  // least width there): the others are passed over without a layout at the
  // printed width, which costs as much as the whole page's layout.
  var tables = Array.from(doc.querySelectorAll('table')).filter(function (t) {
    return !(t.parentElement && t.parentElement.closest('table')) && t.getBoundingClientRect().right - left > avail;
  });
  var state = {done: false, cancelled: false, progress: 0, tables: 0,
               elements: doc.getElementsByTagName('*').length, step: null};
  window.vantrelPrintState = state;
  var next = 0, rules = '', style = null;
  function finish() {
    if (state.tables) {
      style.textContent = '.vantrel-band{display:none}@media print{[data-vantrel-banded]{display:none}' +
                          '.vantrel-band{display:block}' + rules + '}';
    }
    state.progress = 1000;
    state.done = true;
  }
  function step() {
    if (state.cancelled || window.vantrelPrintState !== state) return;
    var start = performance.now(), worked = false;
    body.style.width = avail + 'px';
    try {
      left = body.getBoundingClientRect().left;
      while (next < tables.length) {
        var t = tables[next++];
        if (t.isConnected && t.getBoundingClientRect().right - left > avail) {
          if (!style) {
            style = doc.createElement('style');
            style.id = 'vantrel-print-fit';
            style.textContent = '.vantrel-band{display:none}';
            (doc.head || body).appendChild(style);
          }
          rules += layoutTable(t, String(state.tables++));
        }
        if (performance.now() - start >= kStepMs) break;
      }
      worked = true;
    } finally {
      body.style.width = keep;
      // A table the layout fails on ends it: the page is printed as far as
      // it was laid out.
      if (!worked) next = tables.length;
      state.progress = Math.floor(1000 * next / tables.length);
      if (next >= tables.length) finish();
    }
  }
  state.step = step;
  if (!tables.length) finish();
  return 0;
}
)JS";

}  // namespace

QString PrintLayoutScript(double width, double minFontPx) {
  return QString::fromUtf8(kUndo) + QString::fromUtf8(kLayout) +
         QStringLiteral("window.vantrelPrintState = null; vantrelPrintLayout(%1, %2);").arg(width, 0, 'f', 1).arg(minFontPx, 0, 'f', 2);
}

namespace {

// The state of the layout started last, as an object; null when none.
const char* const kState =
    "(function () { var s = window.vantrelPrintState; if (!s) return null;%1"
    " return {done: s.done, cancelled: s.cancelled, progress: s.progress, tables: s.tables,"
    " elements: s.elements}; })()";

}  // namespace

QString PrintLayoutStepScript() {
  return QString::fromLatin1(kState).arg(QStringLiteral(" if (!s.done && !s.cancelled) s.step();"));
}

QString PrintLayoutStateScript() { return QString::fromLatin1(kState).arg(QString()); }

QString PrintLayoutUndoScript() {
  return QString::fromUtf8(kUndo) + QStringLiteral("vantrelPrintUndo(document); 1;");
}

}  // namespace toolkit
