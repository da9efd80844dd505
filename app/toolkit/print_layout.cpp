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
  for (const e of doc.querySelectorAll('.vantrel-band, .vantrel-measure')) e.remove();
  for (const e of doc.querySelectorAll('[data-vantrel-fit],[data-vantrel-banded]')) {
    e.removeAttribute('data-vantrel-fit');
    e.removeAttribute('data-vantrel-banded');
  }
}
)JS";

// The layout. Widths are CSS pixels of the layout with the body as wide as
// the printed area; a table's grid (its cells by row and column, rowspan and
// colspan resolved) gives the columns' edges, where bands may be cut, and
// the cells each band keeps. The page itself is never laid out at another
// width (on a large page each such layout takes as long as the page's
// own): a table and its copies are measured in a box of their own beside
// the table, out of the flow and contained (what is in it is laid out
// alone, nothing else of the page with it), as wide as the table's place
// in a body of the printed width.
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

  // The cells by row and column as the table model places them: a rowspan
  // ends with its section (thead, tbody, tfoot), and rowspan=0 reaches the
  // end of it.
  function gridOf(t) {
    var rows = Array.from(t.rows), taken = [], cells = [], count = 0;
    var ends = new Array(rows.length);  // past the last row of each row's section
    for (var r = rows.length - 1; r >= 0; --r)
      ends[r] = r + 1 < rows.length && rows[r + 1].parentElement === rows[r].parentElement ? ends[r + 1] : r + 1;
    rows.forEach(function (tr, r) {
      taken[r] = taken[r] || [];
      var c = 0;
      Array.from(tr.cells).forEach(function (td) {
        while (taken[r][c]) ++c;
        var rs = td.rowSpan > 0 ? Math.min(td.rowSpan, ends[r] - r) : ends[r] - r;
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

  // The <colgroup>s of t for the columns a band keeps (keeps(k)): each
  // <col> (or <colgroup> without any) spans the kept columns of its own;
  // cols[k] is the <col> copy that stands for column k alone, if any.
  function columnsOf(t, keeps, copy, cols) {
    var k = 0;
    function kept(from, span) {
      var n = 0;
      for (var i = from; i < from + span; ++i) if (keeps(i)) ++n;
      return n;
    }
    for (const group of t.querySelectorAll(':scope > colgroup')) {
      var groupCopy = group.cloneNode(false), list = group.querySelectorAll(':scope > col');
      if (!list.length) {
        var n = kept(k, group.span);
        k += group.span;
        if (!n) continue;
        groupCopy.span = n;
        copy.appendChild(groupCopy);
        continue;
      }
      for (const col of list) {
        var m = kept(k, col.span);
        if (m) {
          var colCopy = groupCopy.appendChild(col.cloneNode(false));
          colCopy.span = m;
          if (col.span === 1) cols[k] = colCopy;
        }
        k += col.span;
      }
      if (groupCopy.children.length) copy.appendChild(groupCopy);
    }
    return k > 0;
  }

  // Copies of t, one per band (not yet in the page), each with the
  // caption, the header columns, the band's columns and their <col>
  // widths; the cells cut by a band keep the columns it holds. A copy is
  // built of the cells it keeps (a large table is not copied whole for each
  // band), in the table's own sections, so the rows of its <thead> head
  // every printed page of it.
  // Header columns wider than their share of the paper are narrowed to
  // widths[k] (null: as they are), their text wrapped.
  function build(t, g, h, bands, caption, mark, widths) {
    var wraps = [], rows = Array.from(t.rows);
    bands.forEach(function (band) {
      var wrap = doc.createElement('div');
      for (const e of caption) wrap.appendChild(e.cloneNode(true));
      var copy = t.cloneNode(false);
      copy.removeAttribute('id');
      copy.setAttribute('data-vantrel-fit', mark);
      if (t.caption) copy.appendChild(t.caption.cloneNode(true));
      var keeps = function (k) { return k < h || (k >= band[0] && k < band[1]); };
      var cols = [];
      if (!columnsOf(t, keeps, copy, cols) && widths) {
        var group = copy.appendChild(doc.createElement('colgroup'));
        for (var k = 0; k < h; ++k) cols[k] = group.appendChild(doc.createElement('col'));
      }
      if (widths)
        for (var k = 0; k < h; ++k)
          if (cols[k]) cols[k].style.width = widths[k] + 'px';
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
          if (keeps(k)) ++kept;
        if (!kept) continue;
        var cell = rowCopies[c.row].appendChild(c.el.cloneNode(true));
        if (kept !== c.cs) cell.colSpan = kept;
        // A rowspan past its section would reach into the next one.
        if (cell.rowSpan !== c.rs) cell.rowSpan = c.rs;
        if (widths && c.col + c.cs <= h) {
          var w = 0;
          for (var k = c.col; k < c.col + c.cs; ++k) w += widths[k];
          cell.style.boxSizing = 'border-box';
          cell.style.width = w + 'px';
          cell.style.whiteSpace = 'normal';
          cell.style.overflowWrap = 'anywhere';
        }
      }
      wrap.appendChild(copy);
      wraps.push(wrap);
    });
    return wraps;
  }

  // Splits the body rows of the copies taller than limit pixels (the
  // copies laid out in a measuring box) into rows of at most that height,
  // each cell cut at the line breaks (<br>) of its own text; the row-header
  // cells (the first h columns) are repeated in each. The engine paints the
  // heading rows it repeats on every page over the rest of a row that runs
  // on from the page before, so no row may be taller than a page. Rows that
  // a rowspan crosses stay whole. All is read first, then the rows are
  // split: the box is laid out once.
  function splitTallRows(wraps, h, limit) {
    // One range for all the reads: each live range is kept up to date
    // through every change of the page, and the rows are split after.
    var range = doc.createRange(), cuts = [];
    for (const wrap of wraps) {
      var copy = wrap.lastElementChild, g = gridOf(copy), rows = Array.from(copy.rows);
      var crossed = new Array(rows.length).fill(false), cellsOf = rows.map(function () { return []; });
      for (const c of g.cells) {
        cellsOf[c.row].push(c);
        if (c.rs > 1) for (var y = c.row; y < c.row + c.rs; ++y) crossed[y] = true;
      }
      rows.forEach(function (tr, r) {
        if (crossed[r] || tr.parentElement.tagName !== 'TBODY' || tr.getBoundingClientRect().height <= limit) return;
        // Each data cell's runs of child nodes, cut after a <br> where the
        // run so far would pass the limit.
        var runs = [], most = 1;
        for (const c of cellsOf[r]) {
          var list = [[]];
          if (c.col >= h) {
            var top = c.el.getBoundingClientRect().top, from = top;
            for (const node of Array.from(c.el.childNodes)) {
              range.selectNode(node);
              var box = range.getBoundingClientRect();
              if (box.height > 0 && box.bottom - from > limit && list[list.length - 1].length) {
                list.push([]);
                from = box.top;
              }
              list[list.length - 1].push(node);
            }
          }
          runs.push(list);
          most = Math.max(most, list.length);
        }
        if (most >= 2) cuts.push({tr: tr, cells: cellsOf[r], runs: runs, most: most});
      });
    }
    range.detach();
    for (const cut of cuts) {
      var after = cut.tr;
      for (var i = 1; i < cut.most; ++i) {
        var row = cut.tr.cloneNode(false);
        cut.cells.forEach(function (c, k) {
          if (c.col < h) {
            row.appendChild(c.el.cloneNode(true));
            return;
          }
          var cell = row.appendChild(c.el.cloneNode(false));
          for (const node of cut.runs[k][i] || []) cell.appendChild(node);
        });
        after.after(row);
        after = row;
      }
    }
  }

  // The width of the content box of e.
  function contentWidth(e) {
    var s = getComputedStyle(e);
    return e.getBoundingClientRect().width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) -
           parseFloat(s.borderLeftWidth) - parseFloat(s.borderRightWidth);
  }

  // A measuring box right after t, as wide as t's parent in a body of
  // width w (the parent keeps its distance to the body's sides). It stands
  // in a holder out of the flow, contained and clipped to nothing: the
  // screen shows none of it, nor does the page grow by it.
  function measuringBox(t, w, insets) {
    var holder = doc.createElement('div'), box = doc.createElement('div');
    holder.className = 'vantrel-measure';
    holder.style.cssText = 'position:absolute;width:0;height:0;overflow:hidden;contain:strict;visibility:hidden;' +
                           'margin:0;padding:0;border:0';
    box.style.cssText = 'margin:0;padding:0;border:0;width:' + Math.max(w - insets, 1) + 'px';
    holder.appendChild(box);
    t.after(holder);
    return box;
  }

  // Lays out one table wider than the paper on the screen, a part at a
  // time (a generator: it yields between its parts, each of them short,
  // the share of the table done so far). Returns the rules of its zoom,
  // none where it fits the paper (mark names it in the rules). Banded, its
  // bands take the place of the table and of its caption in print, each
  // band with a copy of the caption and kept whole on a page where it fits,
  // so a caption or the column headings never stand alone at the foot of a
  // page.
  function* layoutTable(t, marks) {
    // The table as wide as it is in a body of the printed width: a copy in
    // a measuring box.
    var parent = t.parentElement, insets = parent === body ? 0 : contentWidth(body) - contentWidth(parent);
    var box = measuringBox(t, avail, insets), probe = box.appendChild(t.cloneNode(true));
    var need = probe.getBoundingClientRect().right - left;
    if (need <= avail) {
      box.parentElement.remove();
      return '';
    }
    yield 0.2;
    var mark = marks();
    var zoom = avail / need * 0.98, least = (minPx + 0.01) / smallestFont(t);
    if (zoom >= least) {
      box.parentElement.remove();
      t.setAttribute('data-vantrel-fit', mark);
      return '[data-vantrel-fit="' + mark + '"]{zoom:' + zoom + '}';
    }
    var rule = '[data-vantrel-fit="' + mark + '"]{zoom:' + least + '}' +
               '.vantrel-band{break-inside:avoid;page-break-inside:avoid}';
    var g = gridOf(t);
    if (g.count < 2) {
      box.parentElement.remove();
      t.setAttribute('data-vantrel-fit', mark);
      return rule;
    }
    // The columns' edges and the height of the heading rows, read from the
    // copy (its cells stand in the same order as the table's).
    var x = edgesOf(gridOf(probe)), thead = probe.tHead ? probe.tHead.getBoundingClientRect().height : 0;
    box.parentElement.remove();
    yield 0.4;
    // The room of a band, with the margin the zoomed tables keep. The row
    // headers take at most 40% of it: wider ones are narrowed in the bands,
    // each column in proportion, their text wrapped.
    var room = avail / least * 0.98, h = headerColumns(g);
    var heads = x[h] - x[0], share = room * 0.4, widths = null;
    if (heads > share) {
      widths = [];
      for (var k = 0; k < h; ++k) widths.push(Math.max(Math.floor((x[k + 1] - x[k]) * share / heads), 24));
      heads = widths.reduce(function (a, b) { return a + b; }, 0);
    }
    var budget = room - heads - 4, caption = captionOf(t), wraps = null;
    box = measuringBox(t, room, insets);
    for (var attempt = 0; attempt < 4; ++attempt) {
      wraps = build(t, g, h, split(g, x, h, budget), caption, mark, widths);
      for (const wrap of wraps) box.appendChild(wrap);
      // The widest of the copies.
      var most = 0;
      for (const wrap of wraps) most = Math.max(most, wrap.lastElementChild.getBoundingClientRect().right - left);
      if (most <= room || attempt === 3) break;
      for (const wrap of wraps) wrap.remove();
      budget -= most - room + 4;
      yield 0.5 + attempt * 0.1;
    }
    yield 0.8;
    // A printed page is at least about 0.65 times as high as it is wide (A4
    // and Letter across, with margins): a row of the copies stays within
    // half of that, less the heading rows.
    splitTallRows(wraps, h, Math.max(avail * 0.65 * 0.5 / least - thead, 100));
    // The copies go after the table, hidden on the screen.
    var after = t;
    for (const wrap of wraps) {
      wrap.className = 'vantrel-band';
      after.after(wrap);
      after = wrap;
    }
    box.parentElement.remove();
    t.setAttribute('data-vantrel-banded', mark);
    for (const e of caption) e.setAttribute('data-vantrel-banded', mark);
    return rule;
  }

  // The tables are worked in steps of about kStepMs milliseconds, each run
  // by the program (PrintLayoutStepScript: timers do not run while the
  // page's scripts are off), the renderer free between them (it paints,
  // answers the program and takes the undo script); a table with much to
  // do goes on in the next step. The screen never shows the printing
  // layout: the bands are hidden there, the measuring boxes show nothing.
  var kStepMs = 100;
  var left = body.getBoundingClientRect().left;
  // Only a table wider than the paper on the screen can be wider than the
  // paper in a body as wide as the paper (a table narrower on the screen
  // either fits the screen's width, then the paper's too, or stands at its
  // least width there): the others are passed over.
  var tables = Array.from(doc.querySelectorAll('table')).filter(function (t) {
    return !(t.parentElement && t.parentElement.closest('table')) && t.getBoundingClientRect().right - left > avail;
  });
  var state = {done: false, cancelled: false, progress: 0, tables: 0,
               elements: doc.getElementsByTagName('*').length, worked: 0, step: null};
  window.vantrelPrintState = state;
  var next = 0, rules = '', style = null, current = null, part = 0;
  function marks() {
    if (!style) {
      style = doc.createElement('style');
      style.id = 'vantrel-print-fit';
      style.textContent = '.vantrel-band{display:none}';
      (doc.head || body).appendChild(style);
    }
    return String(state.tables++);
  }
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
    var start = performance.now(), ok = false;
    try {
      while (current || next < tables.length) {
        if (!current) {
          var t = tables[next++];
          part = 0;
          if (!t.isConnected) continue;
          current = layoutTable(t, marks);
        }
        var r = current.next();
        if (r.done) {
          rules += r.value;
          current = null;
          part = 0;
        } else {
          part = r.value;
        }
        if (performance.now() - start >= kStepMs) break;
      }
      ok = true;
    } finally {
      // A table the layout fails on ends it: the page is printed as far as
      // it was laid out.
      if (!ok) {
        current = null;
        next = tables.length;
        for (const e of doc.querySelectorAll('.vantrel-measure')) e.remove();
      }
      state.progress = Math.floor(1000 * (next - (current ? 1 - part : 0)) / tables.length);
      if (!current && next >= tables.length) finish();
      state.worked = performance.now() - start;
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
    " elements: s.elements, worked: s.worked}; })()";

}  // namespace

QString PrintLayoutStepScript() {
  return QString::fromLatin1(kState).arg(QStringLiteral(" if (!s.done && !s.cancelled) s.step();"));
}

QString PrintLayoutStateScript() { return QString::fromLatin1(kState).arg(QString()); }

QString PrintLayoutUndoScript() {
  return QString::fromUtf8(kUndo) + QStringLiteral("vantrelPrintUndo(document); 1;");
}

}  // namespace toolkit
