// The print layout of a page, run in the program's own script world of the
// page (toolkit/print_layout.h tells how it is called). Loaded from the
// program's resources; checked by a script checker in the test suite.

// Removes what an earlier layout left, and stops a layout still running: no
// step of it runs after this.
function vantrelPrintUndo(doc) {
  var state = window.vantrelPrintState;
  if (state && !state.done) state.cancelled = true;
  var style = doc.getElementById('vantrel-print-fit');
  if (style) style.remove();
  for (const e of doc.querySelectorAll('.vantrel-band, .vantrel-measure')) e.remove();
  for (const e of doc.querySelectorAll(
           '[data-vantrel-fit],[data-vantrel-banded],[data-vantrel-break],[data-vantrel-paged]')) {
    e.removeAttribute('data-vantrel-fit');
    e.removeAttribute('data-vantrel-banded');
    e.removeAttribute('data-vantrel-break');
    e.removeAttribute('data-vantrel-paged');
  }
  // What a layout kept on the page's own tables (the next print, on other
  // paper, measures them afresh).
  for (const t of doc.querySelectorAll('table')) {
    delete t.vantrelZoom;
    delete t.vantrelCaption;
    delete t.vantrelEdges;
    delete t.vantrelHeights;
  }
  window.vantrelPrintState = null;
  if (typeof gc === 'function') gc();
}

// The layout. Widths are CSS pixels of the layout with the body as wide as
// the printed area; a table's grid (its cells by row and column, rowspan and
// colspan resolved) gives the columns' edges, where bands may be cut, and
// the cells each band keeps. The page itself is never laid out at another
// width (on a large page each such layout takes as long as the page's
// own): a table and its copies are measured in a box of their own beside
// the table, out of the flow and contained (what is in it is laid out
// alone, nothing else of the page with it), as wide as the table's place
// in a body of the printed width.
function vantrelPrintLayout(width, minPx, height) {
  var doc = document, body = doc.body;
  vantrelPrintUndo(doc);
  if (!body) return 0;
  var avail = Math.max(width - 16, 1);
  // The room for rows on a printed page (its height less the body's
  // margins), with a margin for the rounding of the engine's own breaks.
  var pageRoom = height > 0 ? Math.max(height - 16, 100) * 0.94 : 0;

  // The work is done in steps of about kStepMs milliseconds (below). What
  // needs a layout is laid out in measuring boxes, a part at a time. The
  // work of a layout is counted in the nodes of the cells laid out (a cell,
  // its elements and its children: a cell of many lines weighs more); a
  // part is of about kLayoutMs milliseconds at the pace measured so far,
  // never more than kPartWeight, and a step ends once it has laid out that
  // much. A table that weighs more is never laid out whole: its cells are
  // measured alone, a part at a time, and its columns come from a copy made
  // of the few cells that give them their widths (measureCells).
  var kStepMs = 100, kLayoutMs = 40, kPartWeight = 2000;
  var laidOut = 0;      // the weight laid out in this step
  var msPerUnit = 0.04;  // the pace of the last layout
  // After a layout of weight w begun at `since`: the pace follows a slower
  // layout at once, a faster one by degrees.
  function measured(w, since) {
    laidOut += w;
    if (w < 100) return;
    var pace = Math.max((performance.now() - since) / w, 0.0002);
    msPerUnit = pace > msPerUnit ? pace : 0.8 * msPerUnit + 0.2 * pace;
  }
  // The weight the next part lays out: what is left of the step's.
  function partWeight() {
    return Math.max(1, Math.min(kPartWeight - laidOut, Math.floor(kLayoutMs / msPerUnit)));
  }
  // The weight of a cell.
  function weightOf(e) {
    return 1 + e.childNodes.length + e.getElementsByTagName('*').length;
  }
  // The weight of a table's copy (its cells).
  function tableWeight(t) {
    var w = 0;
    for (const e of t.querySelectorAll('td,th')) w += e.vantrelWeight || weightOf(e);
    return w;
  }

  // The smallest text of the table, in pixels, into result.font (a
  // generator, in parts of elements).
  function* smallestFont(t, result) {
    var least = Infinity, all = t.querySelectorAll('*');
    for (var i = -1; i < all.length; ++i) {
      var e = i < 0 ? t : all[i], text = false;
      for (const c of e.childNodes)
        if (c.nodeType === 3 && /\S/.test(c.data)) { text = true; break; }
      if (text) {
        var s = parseFloat(getComputedStyle(e).fontSize);
        if (s > 0 && s < least) least = s;
      }
      if ((i & 255) === 255) yield;
    }
    result.font = least === Infinity ? 16 : least;
  }

  // The cells of g.rows by row and column as the table model places them
  // (a generator, in parts of rows): a rowspan ends with its section (thead,
  // tbody, tfoot), and rowspan=0 reaches the end of it. g.cells in the
  // order of the rows, each row's in the order of its columns; the cells of
  // row r are g.cells[g.starts[r], g.starts[r + 1]); g.spans the indexes of
  // the cells that span rows; g.weight the weight of all cells (with
  // `weigh`, else 0).
  function newGrid(t) {
    return {rows: Array.from(t.rows), cells: [], count: 0, starts: [], spans: [], weight: 0};
  }
  function* gridParts(g, weigh) {
    var rows = g.rows, taken = [];
    var ends = new Array(rows.length);  // past the last row of each row's section
    for (var r = rows.length - 1; r >= 0; --r)
      ends[r] = r + 1 < rows.length && rows[r + 1].parentElement === rows[r].parentElement ? ends[r + 1] : r + 1;
    for (var r = 0; r < rows.length; ++r) {
      taken[r] = taken[r] || [];
      g.starts.push(g.cells.length);
      var c = 0;
      for (const td of rows[r].cells) {
        while (taken[r][c]) ++c;
        var rs = td.rowSpan > 0 ? Math.min(td.rowSpan, ends[r] - r) : ends[r] - r;
        var cs = Math.max(1, td.colSpan);
        for (var y = r; y < r + rs; ++y) {
          taken[y] = taken[y] || [];
          for (var x = c; x < c + cs; ++x) taken[y][x] = 1;
        }
        if (rs > 1) g.spans.push(g.cells.length);
        var w = weigh ? weightOf(td) : 0;
        g.weight += w;
        g.cells.push({el: td, row: r, col: c, rs: rs, cs: cs, w: w});
        c += cs;
        g.count = Math.max(g.count, c);
      }
      taken[r] = null;
      if ((r & 15) === 15) yield;
    }
    g.starts.push(g.cells.length);
  }
  function gridOf(t) {
    var g = newGrid(t);
    for (const _ of gridParts(g));
    return g;
  }

  // x[k]: the left edge of column k, x[count] the right edge of the last.
  // With `order` (the grid of the table itself, where g is that of a copy
  // made of some of its cells), each edge is read from g's cells and taken
  // in the order in which the table's own cells meet it, as the table's own
  // edges are; the cells that only fill a row of such a copy have none.
  function edgesOf(g, order) {
    var x = new Array(g.count + 1).fill(null);
    if (!order) {
      for (const c of g.cells) {
        var r = c.el.getBoundingClientRect(), e = c.col + c.cs;
        if (x[c.col] === null || r.left < x[c.col]) x[c.col] = r.left;
        if (x[e] === null || r.right > x[e]) x[e] = r.right;
      }
    } else {
      var lefts = new Array(g.count + 1).fill(null), rights = new Array(g.count + 1).fill(null);
      for (const c of g.cells) {
        if (c.el.vantrelGap) continue;
        var r = c.el.getBoundingClientRect(), e = c.col + c.cs;
        if (lefts[c.col] === null || r.left < lefts[c.col]) lefts[c.col] = r.left;
        if (rights[e] === null || r.right > rights[e]) rights[e] = r.right;
      }
      for (const c of order.cells) {
        var l = lefts[c.col], e = c.col + c.cs, r = rights[e];
        if (l !== null && (x[c.col] === null || l < x[c.col])) x[c.col] = l;
        if (r !== null && (x[e] === null || r > x[e])) x[e] = r;
      }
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
    // Under a <thead>, the leading cells of the first body row that span
    // rows, and the column right of them: the levels of the row headers.
    var body = 0;
    for (var r = 0; r < g.rows.length && g.rows[0].parentElement.tagName === 'THEAD'; ++r) {
      if (g.rows[r].parentElement.tagName !== 'TBODY') continue;
      for (var i = g.starts[r]; i < g.starts[r + 1]; ++i) {
        var c = g.cells[i];
        if (c.col !== body || c.rs < 2) break;
        body += c.cs;
      }
      if (body) ++body;
      break;
    }
    var h = Math.max(th, lead, body);
    if (h === 0) h = 1;
    return Math.min(h, g.count - 1);
  }

  // The room the caption `list` (laid out) takes above the table t, the
  // margins of its paragraphs with it: from the top of its first margin to
  // the top of the table.
  function captionRoom(list, t) {
    // (An element that takes no room, a <style> say, counts for nothing.)
    var first = list.find(function (e) { return e.getClientRects().length > 0; });
    if (!first) return 0;
    return Math.max(t.getBoundingClientRect().top - first.getBoundingClientRect().top +
                    parseFloat(getComputedStyle(first).marginTop), 0);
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
  // every printed page of it. Header columns wider than their share of the
  // paper are narrowed to widths[k] (null: as they are), their text
  // wrapped. Returns {wraps, rows: the row copies of each band, keeps,
  // fill}: the copies are made with their rows, and fill(from, to) puts the
  // cells g.cells[from, to) into them (in order, a part at a time).
  //
  // A copy for measuring holds some rows only: those of sel (indexes of
  // rows, ascending), each cell that covers one of them standing in the
  // first one, spanning those it covers, and after them, in bodies of their
  // own, the rows `made` (see measureCells): rows of cells taken from
  // anywhere in the table, each one row high and standing for a cell as
  // wide as it (lightCopy), the columns that none of them covers filled
  // with empty cells of no width of their own. fill() then puts all cells
  // at once. Each cell stands in its own columns, as in the table.
  function copiesOf(t, g, h, bands, caption, mark, widths, sel, made) {
    var out = {wraps: [], rows: [], keeps: []}, before = null;
    if (sel) {
      // before[r]: the rows of sel before row r.
      before = new Int32Array(g.rows.length + 1);
      for (var r = 0, k = 0; r < g.rows.length; ++r) {
        before[r] = k;
        if (k < sel.length && sel[k] === r) ++k;
      }
      before[g.rows.length] = sel.length;
    }
    var copies = [];
    bands.forEach(function (band) {
      var wrap = doc.createElement('div');
      for (const e of caption) wrap.appendChild(e.cloneNode(true));
      var copy = t.cloneNode(false);
      copy.removeAttribute('id');
      if (mark !== null) copy.setAttribute('data-vantrel-fit', mark);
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
      var section = null, sectionCopy = null, rowCopies = [], count = sel ? sel.length : g.rows.length;
      for (var i = 0; i < count; ++i) {
        var tr = g.rows[sel ? sel[i] : i], parent = copy;
        if (tr.parentElement !== t) {
          if (tr.parentElement !== section) {
            section = tr.parentElement;
            sectionCopy = copy.appendChild(section.cloneNode(false));
          }
          parent = sectionCopy;
        }
        rowCopies.push(parent.appendChild(tr.cloneNode(false)));
      }
      wrap.appendChild(copy);
      copies.push(copy);
      out.wraps.push(wrap);
      out.rows.push(rowCopies);
      out.keeps.push(keeps);
    });
    // The copy of cell i for band b spanning rs rows; null where the band
    // keeps none of its columns.
    function cellCopy(i, b, rs) {
      var c = g.cells[i], keeps = out.keeps[b], kept = 0;
      for (var k = c.col; k < c.col + c.cs; ++k)
        if (keeps(k)) ++kept;
      if (!kept) return null;
      var cell = c.el.cloneNode(true);
      // A copy for measuring knows its cell (not the copies printed: a
      // property of a node's own keeps its script object alive with it).
      if (sel) {
        cell.vantrelCell = i;
        if (c.w) cell.vantrelWeight = c.w;
      }
      if (kept !== c.cs) cell.colSpan = kept;
      // A rowspan past its section would reach into the next one.
      if (cell.rowSpan !== rs) cell.rowSpan = rs;
      if (widths && c.col + c.cs <= h) {
        var w = 0;
        for (var k = c.col; k < c.col + c.cs; ++k) w += widths[k];
        cell.style.boxSizing = 'border-box';
        cell.style.width = w + 'px';
        cell.style.whiteSpace = 'normal';
        cell.style.overflowWrap = 'anywhere';
      }
      return cell;
    }
    // A cell of made row m in place of its cell i for band b: of the same
    // kind (a copy without its content) and as wide at the least and at the
    // greatest width: its content is blocks of no height, the first as
    // wide as the cell's content at its least, the others making up the
    // rest, with a line break allowed between them. Where the header
    // columns are narrowed (the text wrapped anywhere), the cell itself.
    function lightCopy(m, k, b) {
      var i = m.cells[k], c = g.cells[i], size = m.content[k];
      if ((widths && c.col < h) || !(size.least > 0)) return cellCopy(i, b, 1);
      var keeps = out.keeps[b], kept = 0;
      for (var x = c.col; x < c.col + c.cs; ++x)
        if (keeps(x)) ++kept;
      if (!kept) return null;
      var cell = c.el.cloneNode(false);
      cell.vantrelCell = i;
      if (kept !== c.cs) cell.colSpan = kept;
      if (cell.rowSpan !== 1) cell.rowSpan = 1;
      cell.style.setProperty('white-space', 'normal', 'important');
      cell.style.setProperty('text-indent', '0', 'important');
      function piece(w) {
        var e = cell.appendChild(doc.createElement('span'));
        e.style.cssText = 'display:inline-block!important;height:0!important;margin:0!important;padding:0!important;' +
                          'border:0!important;vertical-align:top!important;width:' + w + 'px!important';
      }
      piece(size.least);
      for (var rest = size.most - size.least; rest > 0; rest -= size.least) {
        cell.appendChild(doc.createElement('wbr'));
        piece(Math.min(rest, size.least));
      }
      cell.vantrelWeight = weightOf(cell);
      return cell;
    }
    function gap() {
      var cell = doc.createElement('td');
      cell.style.cssText = 'padding:0!important;border-style:none!important;width:auto!important;' +
                           'min-width:0!important;max-width:none!important';
      cell.vantrelGap = true;
      return cell;
    }
    out.fill = function (from, to) {
      if (!sel) {
        for (var i = from; i < to; ++i)
          for (var b = 0; b < bands.length; ++b) {
            var cell = cellCopy(i, b, g.cells[i].rs);
            if (cell) out.rows[b][g.cells[i].row].appendChild(cell);
          }
        return;
      }
      // The cells of the rows kept and those that reach into them from
      // rows before, each row's in the order of their columns.
      var placed = [];
      function place(i) {
        var c = g.cells[i], rs = before[c.row + c.rs] - before[c.row];
        if (rs) placed.push({i: i, at: before[c.row], col: c.col, rs: rs});
      }
      for (const r of sel)
        for (var i = g.starts[r]; i < g.starts[r + 1]; ++i) place(i);
      for (const i of g.spans)
        if (before[g.cells[i].row + 1] === before[g.cells[i].row]) place(i);
      placed.sort(function (p, q) { return p.at - q.at || p.col - q.col; });
      for (const p of placed)
        for (var b = 0; b < bands.length; ++b) {
          var cell = cellCopy(p.i, b, p.rs);
          if (cell) out.rows[b][p.at].appendChild(cell);
        }
      if (!made || !made.length) return;
      copies.forEach(function (copy, b) {
        var keeps = out.keeps[b], bodies = new Map();
        for (const m of made) {
          // In a copy of the row's own body, after the rows kept.
          var body = bodies.get(m.tr.parentElement);
          if (!body) bodies.set(m.tr.parentElement, body = copy.appendChild(m.tr.parentElement.cloneNode(false)));
          var row = body.appendChild(m.tr.cloneNode(false)), k = 0;
          m.cells.forEach(function (i, at) {
            for (; k < g.cells[i].col; ++k)
              if (keeps(k)) row.appendChild(gap());
            var cell = lightCopy(m, at, b);
            if (cell) row.appendChild(cell);
            k = g.cells[i].col + g.cells[i].cs;
          });
          for (; k < g.count; ++k)
            if (keeps(k)) row.appendChild(gap());
        }
      });
    };
    return out;
  }

  // Rows made of the cells `chosen` (indexes of cells of the table's
  // bodies): each cell goes into the first row made for cells of rows like
  // its own (the same classes and style, in the same body) where its
  // columns are free. Each {tr: such a row, cells: indexes in the order of
  // their columns}.
  function madeRows(g, chosen) {
    var kinds = new Map(), rows = [];
    chosen.sort(function (p, q) { return g.cells[p].col - g.cells[q].col || p - q; });
    for (const i of chosen) {
      var c = g.cells[i], tr = g.rows[c.row];
      var key = tr.className + '\n' + (tr.getAttribute('style') || ''), body = kinds.get(tr.parentElement);
      if (!body) kinds.set(tr.parentElement, body = new Map());
      var list = body.get(key);
      if (!list) body.set(key, list = []);
      var row = null;
      for (const m of list) {
        var free = true;
        for (var k = c.col; k < c.col + c.cs && free; ++k) free = !m.taken[k];
        if (free) { row = m; break; }
      }
      if (!row) {
        row = {tr: tr, cells: [], taken: new Uint8Array(g.count)};
        list.push(row);
        rows.push(row);
      }
      for (var k = c.col; k < c.col + c.cs; ++k) row.taken[k] = 1;
      row.cells.push(i);
    }
    return rows;
  }

  // Splits the body rows of the copies taller than limit pixels (the
  // copies laid out in a measuring box) into rows of at most that height,
  // each cell cut between its lines wherever they stand (cutPoints); the
  // row-header cells (the first h columns) are repeated in each piece, and
  // a cell that spans rows (from this row or one above) spans the pieces
  // too. The engine paints the heading rows it repeats on every page over
  // the rest of a row that runs on from the page before, so no row may be
  // taller than a page. All is read first, then the rows are split: the
  // box is laid out once.
  function splitTallRows(wraps, h, limit) {
    var range = doc.createRange(), cuts = [];
    for (const wrap of wraps) {
      var copy = wrap.lastElementChild, g = gridOf(copy);
      var cellsOf = g.rows.map(function () { return []; });
      for (const c of g.cells) cellsOf[c.row].push(c);
      g.rows.forEach(function (tr, r) {
        if (tr.parentElement.tagName !== 'TBODY') return;
        var cut = cutOf(tr, cellsOf[r], h, limit, range);
        if (cut) cuts.push({cut: cut, grid: g, row: r});
      });
    }
    range.detach();
    var grown = new Map();
    for (const c of cuts) {
      spanPieces(c.grid, c.row, c.cut.most - 1, function (i) { return c.grid.cells[i].el; }, grown);
      applyCut(c.cut, Array.from(c.cut.tr.cells), h);
    }
    growSpans(grown);
  }

  // The cells of grid g spanning rows across row r, which is cut into
  // `more` more pieces: each is given (by el(i), the element of cell i, or
  // null) the pieces to span in `grown` (element: [its rowspan, more]).
  function spanPieces(g, r, more, el, grown) {
    for (const i of g.spans) {
      var c = g.cells[i];
      if (c.row > r || c.row + c.rs <= r) continue;
      var e = el(i);
      if (!e || e.rowSpan === 0) continue;
      var was = grown.get(e);
      grown.set(e, [c.rs, (was ? was[1] : 0) + more]);
    }
  }
  function growSpans(grown) {
    for (const [e, span] of grown) e.rowSpan = span[0] + span[1];
  }

  // Where the content of a cell laid out is cut so that each piece is at
  // most limit high: the points before which the pieces after the first
  // begin, each at the start of a line. The content is read a child node
  // at a time, a node whose box ends within the piece taken whole; one that
  // goes past it is read within: a text node word by word, an element by
  // its child nodes (an image, a control, a table inside as a whole). A
  // point is {path: the indexes of the child nodes from the cell down,
  // offset: in the text node it names, or -1 for before the node}: the
  // same in every copy of the cell. One live range for all the reads.
  var kWhole = /^(IMG|SVG|CANVAS|VIDEO|IFRAME|OBJECT|EMBED|INPUT|SELECT|TEXTAREA|BUTTON|TABLE)$/;
  function cutPoints(cell, limit, range) {
    var points = [], from = cell.getBoundingClientRect().top;
    // The line being read: the point before it, its top; the lowest
    // bottom of what is read; the top of the piece's first line.
    var line = null, lineTop = 0, bottom = -Infinity, first = null;
    function read(box, point) {
      if (!(box.height > 0)) return;
      if (box.top >= bottom - 1) {
        line = point;
        lineTop = box.top;
        if (first === null) first = lineTop;
      }
      if (box.bottom - from > limit && lineTop > first) {
        points.push(line);
        from = first = lineTop;
      }
      bottom = Math.max(bottom, box.bottom);
    }
    function walk(node, path) {
      var kids = node.childNodes;
      for (var n = 0; n < kids.length; ++n) {
        var k = kids[n];
        range.selectNode(k);
        var box = range.getBoundingClientRect();
        if (!(box.height > 0)) continue;
        var p = path.concat(n);
        if (box.bottom - from <= limit || (k.nodeType !== 3 && (!k.firstChild || kWhole.test(k.tagName.toUpperCase())))) {
          read(box, {path: p, offset: -1});
        } else if (k.nodeType === 3) {
          var word = /\S+/g, m;
          while ((m = word.exec(k.data))) {
            range.setStart(k, m.index);
            range.setEnd(k, m.index + m[0].length);
            read(range.getBoundingClientRect(), {path: p, offset: m.index});
          }
        } else {
          walk(k, p);
        }
      }
    }
    walk(cell, []);
    return points;
  }

  // How the row tr (laid out) is cut when it is taller than limit: for each
  // of its cells ({el, col, rs}) the points where its pieces begin
  // (cutPoints: none for the row headers, the first h columns, and for a
  // cell spanning rows); null when the row stays whole. A generator: it
  // yields after each cell (a cell of many lines takes a while to read),
  // the page not changed meanwhile.
  function* cutParts(tr, cells, h, limit, range) {
    if (tr.getBoundingClientRect().height <= limit) return null;
    var points = [], most = 1;
    for (const c of cells) {
      if (points.length) yield;
      var list = c.col >= h && c.rs === 1 ? cutPoints(c.el, limit, range) : [];
      points.push(list);
      most = Math.max(most, list.length + 1);
    }
    return most >= 2 ? {tr: tr, points: points, most: most, cols: cells.map(function (c) { return c.col; }),
                        spans: cells.map(function (c) { return c.rs > 1; })} : null;
  }
  function cutOf(tr, cells, h, limit, range) {
    var parts = cutParts(tr, cells, h, limit, range), r = parts.next();
    while (!r.done) r = parts.next();
    return r.value;
  }

  // Cuts a row as cut says, `cells` its cells (as cut read them, in a copy
  // of the same cells): what follows each point of a cell goes into a row
  // of its own after it, with copies of the row-header cells, which stand
  // at the top of each piece (above its first lines, on the page that
  // holds them); a cell spanning rows stays in the first. Each piece after
  // the first is marked: it begins a page of its own (paginate), so no
  // page holds two pieces of one row.
  function applyCut(cut, cells, h) {
    var tr = cells.length ? cells[0].parentElement : null;
    if (!tr) return;
    var range = doc.createRange();
    // The content of each piece, taken out of the cell from its last point
    // back (the earlier points stay where they were).
    var pieces = cells.map(function (el, k) {
      var list = [], points = cut.points[k];
      for (var j = points.length - 1; j >= 0; --j) {
        var node = el;
        for (const n of points[j].path) node = node && node.childNodes[n];
        if (!node) continue;
        if (points[j].offset < 0) range.setStartBefore(node);
        else range.setStart(node, Math.min(points[j].offset, node.length));
        range.setEnd(el, el.childNodes.length);
        list[j + 1] = range.extractContents();
      }
      return list;
    });
    range.detach();
    cells.forEach(function (el, k) {
      if (cut.cols[k] < h && !cut.spans[k]) el.style.verticalAlign = 'top';
    });
    var after = tr;
    for (var i = 1; i < cut.most; ++i) {
      var row = tr.cloneNode(false);
      row.setAttribute('data-vantrel-piece', '');
      cells.forEach(function (el, k) {
        if (cut.spans[k]) return;
        if (cut.cols[k] < h) {
          row.appendChild(el.cloneNode(true));
          return;
        }
        var cell = row.appendChild(el.cloneNode(false));
        if (pieces[k][i]) cell.appendChild(pieces[k][i]);
      });
      after.after(row);
      after = row;
    }
  }

  // Widths of columns read from a copy laid out, fixed for print: the
  // engine's printed text runs a little wider than the screen's, so each
  // column gets a little room to spare, in proportion, as far as `room`
  // (the paper's width, in the same units) has it: a line the copy holds
  // on one line does not wrap in print.
  function withSpare(widths, room) {
    var sum = widths.reduce(function (a, w) { return a + w; }, 0);
    var spare = Math.max(0, Math.min(0.03 * sum + 2 * widths.length, room - sum));
    return widths.map(function (w) { return w + spare * w / Math.max(sum, 1); });
  }

  // The copy of a band with the columns `widths` on every page: the runs
  // of a band are tables of their own (paginate), each would otherwise be
  // laid out for its own rows (a run that carries a continuation mark with
  // a wider header column).
  function fixBand(copy, widths) {
    for (const e of copy.querySelectorAll(':scope > colgroup, :scope > col')) e.remove();
    var group = doc.createElement('colgroup'), sum = 0;
    for (const w of widths) {
      group.appendChild(doc.createElement('col')).style.width = w + 'px';
      sum += w;
    }
    copy.insertBefore(group, copy.querySelector(':scope > thead, :scope > tbody, :scope > tfoot, :scope > tr'));
    copy.style.tableLayout = 'fixed';
    copy.style.width = sum + 'px';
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

  // The cells of a large table measured alone, in parts (a generator):
  // each is laid out as a block of its own, at its least width and at its
  // greatest (the width of its content on one line between its own line
  // breaks), with its own classes and styles, among copies of its own row,
  // section and table. Returns {rows, made, heights, unbounded}: the rows
  // of the sections other than the bodies, and rows made (madeRows) of
  // the cells of the bodies that give the columns their widths: for each
  // column (and span, and kind of cell: tag, classes, style, width and its
  // row's classes and style) the widest cell at either width, and the first
  // cells that begin and end in each column. A copy of just these rows
  // gives each column the same least and greatest width as the whole
  // table, so the same widths at any width, and the same edges. Also each
  // cell's height at its least width (the most it takes in any column at
  // least that wide), and whether its height may grow with its width (an
  // image, a control...).
  function* measureCells(t, g, box, from, to) {
    box.style.width = '100000px';
    var n = g.rows.length, kinds = new Map(), rows = [], begins = [], ends = [];
    var heights = new Float64Array(g.cells.length), unbounded = new Uint8Array(g.cells.length);
    var least = new Float64Array(g.cells.length), most = new Float64Array(g.cells.length);
    var oneLine = new Float64Array(g.cells.length);
    // Styles given inline and important (above any of the page's own), in
    // one go.
    function force(e, styles) {
      var own = e.getAttribute('style');
      e.setAttribute('style', own ? own + ';' + styles : styles);
      return e;
    }
    var asBlock = 'display:block!important;width:auto!important;min-width:0!important;max-width:none!important;' +
                  'margin:0!important';
    // A copy of t with the cells `list` (copies of the cells, or empty
    // ones), each in a copy of its row, for measuring: the table, its
    // sections and rows laid out as blocks, the cells as blocks in a line,
    // `width` wide.
    function cellTable(list, width, empty) {
      var copy = force(t.cloneNode(false), asBlock), section = null, sectionCopy = null, row = null, made = [];
      var asCell = 'display:inline-block!important;vertical-align:top!important;float:none!important;' +
                   'min-width:0!important;max-width:none!important;width:' + width + '!important';
      var last = -1;
      for (const i of list) {
        var c = g.cells[i];
        if (c.row !== last) {
          var tr = g.rows[c.row], parent = copy;
          if (tr.parentElement !== t) {
            if (tr.parentElement !== section) {
              section = tr.parentElement;
              sectionCopy = copy.appendChild(force(section.cloneNode(false), asBlock));
            }
            parent = sectionCopy;
          }
          row = parent.appendChild(force(tr.cloneNode(false), asBlock));
          last = c.row;
        }
        var cell = row.appendChild(force(c.el.cloneNode(!empty), asCell));
        cell.vantrelCell = i;
        made.push(cell);
      }
      return {table: copy, cells: made};
    }
    function kindOf(c) {
      var e = c.el, tr = e.parentElement;
      return c.col + ' ' + c.cs + ' ' + e.tagName + ' ' + e.className + ' ' + (e.getAttribute('style') || '') + ' ' +
             (e.getAttribute('width') || '') + ' ' + e.noWrap + ' ' + tr.className + ' ' +
             (tr.getAttribute('style') || '') + ' ' + tr.parentElement.className;
    }
    for (var r = 0; r < n; ++r)
      if (g.rows[r].parentElement.tagName !== 'TBODY') rows.push(r);
    // The cells of the bodies, in parts of about a part's weight. A cell of
    // one word (a number, say) is as wide at its least as at its greatest:
    // it is laid out once; any other twice.
    var oneWord = /^[0-9A-Za-z\u0400-\u04ff.,:;%+\u2116\u00b0]+$/;
    function wordOnly(e) {
      return e.childNodes.length === 1 && e.firstChild.nodeType === 3 && oneWord.test(e.firstChild.data);
    }
    var i = 0, total = g.cells.length;
    while (i < total) {
      var list = [], wordy = [], weight = 0, limit = partWeight();
      for (; i < total; ++i) {
        var c = g.cells[i];
        if (g.rows[c.row].parentElement.tagName !== 'TBODY') continue;
        var twice = !wordOnly(c.el), w = twice ? 2 * c.w : c.w;
        if (list.length && weight + w > limit) break;
        list.push(i);
        if (twice) wordy.push(i);
        weight += w;
      }
      if (!list.length) continue;
      var low = cellTable(list, 'min-content', false), high = cellTable(wordy, 'max-content', false);
      box.appendChild(low.table);
      box.appendChild(high.table);
      var since = performance.now(), wide = new Map();
      for (const e of high.cells) wide.set(e.vantrelCell, e.getBoundingClientRect());
      for (var k = 0; k < list.length; ++k) {
        var j = list[k], c = g.cells[j], a = low.cells[k].getBoundingClientRect(), b = wide.get(j) || a;
        heights[j] = a.height;
        least[j] = a.width;
        most[j] = Math.max(a.width, b.width);
        oneLine[j] = Math.min(a.height, b.height);
        var key = kindOf(c), kind = kinds.get(key);
        if (!kind) kinds.set(key, kind = {least: j, most: j});
        if (least[j] > least[kind.least]) kind.least = j;
        if (most[j] > most[kind.most]) kind.most = j;
        if (begins[c.col] === undefined) begins[c.col] = j;
        if (ends[c.col + c.cs] === undefined) ends[c.col + c.cs] = j;
      }
      for (const e of low.table.querySelectorAll('img,svg,canvas,video,iframe,object,embed,input,select,textarea,button')) {
        var cell = e.closest('td,th');
        while (cell && cell.vantrelCell === undefined) cell = cell.parentElement.closest('td,th');
        if (cell) unbounded[cell.vantrelCell] = 1;
      }
      measured(weight, since);
      box.textContent = '';
      yield from + (to - from) * i / total;
    }
    var chosen = new Set();
    for (const kind of kinds.values()) {
      chosen.add(kind.least);
      chosen.add(kind.most);
    }
    for (const j of begins.concat(ends))
      if (j !== undefined) chosen.add(j);
    // The chosen cells empty: what a cell takes besides its content.
    var list = Array.from(chosen).sort(function (p, q) { return p - q; }), own = new Map();
    var empty = cellTable(list, 'min-content', true);
    box.appendChild(empty.table);
    list.forEach(function (j, k) { own.set(j, empty.cells[k].getBoundingClientRect().width); });
    box.textContent = '';
    var made = madeRows(g, list);
    for (const m of made)
      m.content = m.cells.map(function (j) {
        return {least: least[j] - own.get(j), most: most[j] - own.get(j)};
      });
    return {rows: rows, made: made, heights: heights, unbounded: unbounded, most: most, oneLine: oneLine};
  }

  // Fills a table's copies made with their rows only, a few cells at a
  // time, telling the progress from `from` to `to`.
  function* fillCopies(whole, g, from, to) {
    for (var i = 0; i < g.cells.length;) {
      var end = Math.min(i + 32, g.cells.length);
      whole.fill(i, end);
      i = end;
      yield from + (to - from) * i / g.cells.length;
    }
  }

  // Each row's height at most, for the page breaks (paginate): a row at the
  // height of its highest cell, each cell on one line where the width
  // widthOf(i) gives it (the widths its column has on every page) holds
  // that line with room to spare, else at its least width; a row cut from
  // one (whose height may grow) at the limit, when one is given.
  function rowHeightsAtMost(g, cells, limit, widthOf) {
    var most = new Float64Array(g.rows.length).fill(0);
    for (var i = 0; i < g.cells.length; ++i) {
      var c = g.cells[i];
      if (c.rs !== 1) continue;
      var line = widthOf && widthOf(i) >= cells.most[i] + 2;
      var height = cells.unbounded[i] && limit ? limit : (line ? cells.oneLine[i] : cells.heights[i]) + 2;
      most[c.row] = Math.max(most[c.row], height);
    }
    return most;
  }

  // Splits the tall rows of the copies `whole` of a large table (see
  // splitTallRows), measured in parts (a generator): only rows that may be
  // taller than limit (a cell at its least width taller than half of it,
  // or one whose height may grow; every row where the header columns are
  // narrowed) are laid out, a band's rows at a time, in a copy of the band
  // with the rows that give the columns their widths (cells, see
  // measureCells), so each row as wide as in the whole copy. Returns the
  // rows of the copies that were cut (each now the first of its pieces).
  function* splitTallRowsInParts(t, g, h, bands, whole, cells, widths, fixed, limit, box, from, to) {
    // (A row crossed by a cell spanning rows is tall by a cell of its own
    // or not at all: the spanning cell is never cut.)
    var n = g.rows.length, candidates = [], crossed = new Uint8Array(n);
    for (const i of g.spans)
      for (var y = g.cells[i].row; y < g.cells[i].row + g.cells[i].rs; ++y) crossed[y] = 1;
    for (var r = 0; r < n; ++r) {
      if (g.rows[r].parentElement.tagName !== 'TBODY') continue;
      var tall = widths !== null && !crossed[r];
      for (var i = g.starts[r]; i < g.starts[r + 1] && !tall; ++i)
        tall = g.cells[i].rs === 1 && (cells.unbounded[i] || cells.heights[i] > limit / 2);
      if (tall) candidates.push(r);
    }
    var cuts = [], range = doc.createRange();
    for (var b = 0; b < bands.length; ++b) {
      var rows = candidates, keeps = whole.keeps[b], at = 0;
      if (!rows.length) continue;
      // What each part lays out besides its rows: the rows that give the
      // columns their widths.
      var base = copiesOf(t, g, h, [bands[b]], [], null, widths, cells.rows, cells.made);
      base.fill(0, 0);
      base = tableWeight(base.wraps[0].lastElementChild);
      while (at < rows.length) {
        var part = [], weight = base, most = partWeight();
        while (at < rows.length) {
          var r = rows[at], w = 0;
          for (var i = g.starts[r]; i < g.starts[r + 1]; ++i) {
            var c = g.cells[i], kept = false;
            for (var k = c.col; k < c.col + c.cs; ++k) kept = kept || keeps(k);
            if (kept) w += c.w;
          }
          if (part.length && weight + w > most) break;
          part.push(r);
          weight += w;
          ++at;
        }
        var sel = Array.from(new Set(cells.rows.concat(part))).sort(function (p, q) { return p - q; });
        var copies = copiesOf(t, g, h, [bands[b]], [], null, widths, sel, cells.made);
        copies.fill(0, g.cells.length);
        if (fixed) fixBand(copies.wraps[0].lastElementChild, fixed[b]);
        box.appendChild(copies.wraps[0]);
        var since = performance.now();
        copies.rows[0][0].getBoundingClientRect();
        measured(weight, since);
        // The rows read in parts of cells; the copy stays laid out. A row
        // of the copy also holds the cells spanning into it from rows left
        // out: only its own are read, as the whole copy's row holds them.
        for (const r of part) {
          var tr = copies.rows[0][sel.indexOf(r)], list = [];
          for (const el of tr.cells) {
            var c = g.cells[el.vantrelCell];
            if (c.row === r) list.push({el: el, col: c.col, rs: c.rs});
          }
          var cut = yield* cutParts(tr, list, h, limit, range);
          if (cut) cuts.push({cut: cut, b: b, r: r});
        }
        box.textContent = '';
        yield from + (to - from) * (b + at / rows.length) / bands.length;
      }
    }
    range.detach();
    // The element of cell i in band b's copy: its row's cells are those the
    // band keeps, in their order.
    function elementOf(i, b) {
      var c = g.cells[i], keeps = whole.keeps[b], k = 0;
      for (var j = g.starts[c.row]; j <= i; ++j) {
        var d = g.cells[j], kept = false;
        for (var x = d.col; x < d.col + d.cs; ++x) kept = kept || keeps(x);
        if (!kept) {
          if (j === i) return null;
          continue;
        }
        if (j === i) return whole.rows[b][c.row].cells[k] || null;
        ++k;
      }
      return null;
    }
    // The copies stand in the page already: a cut at a time.
    var grown = new Map(), done = [];
    for (const c of cuts) {
      spanPieces(g, c.r, c.cut.most - 1, function (i) { return elementOf(i, c.b); }, grown);
      var tr = whole.rows[c.b][c.r];
      applyCut(c.cut, Array.from(tr.cells), h);
      done.push(tr);
      yield;
    }
    growSpans(grown);
    return done;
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
    var g = newGrid(t);
    for (const _ of gridParts(g, true)) yield 0.05 * g.starts.length / Math.max(g.rows.length, 1);
    // A large table is measured in parts, then stands for itself in copies
    // of the cells that give its columns their widths.
    var large = g.weight > kPartWeight, cells = null;
    var parent = t.parentElement, insets = parent === body ? 0 : contentWidth(body) - contentWidth(parent);
    var box = measuringBox(t, avail, insets);
    if (large) {
      cells = yield* measureCells(t, g, box, 0.05, 0.45);
      box.style.width = Math.max(avail - insets, 1) + 'px';
    }
    // The table as wide as it is in a body of the printed width: a copy in
    // a measuring box.
    var probe = null, since = performance.now();
    if (large) {
      var proxy = copiesOf(t, g, 0, [[0, g.count]], [], null, null, cells.rows, cells.made);
      proxy.fill(0, g.cells.length);
      probe = proxy.wraps[0].lastElementChild;
      if (t.id) probe.id = t.id;
    } else {
      probe = t.cloneNode(true);
    }
    // A row header spanning rows may be cut by a page break and given again
    // with the continuation mark under it (paginate): its column is laid
    // out with room for the mark, which takes no height here. (A large
    // table's copy stands for its cells in cells of one row each.)
    for (const section of probe.tBodies)
      for (const cell of section.querySelectorAll(':scope > tr > td, :scope > tr > th')) {
        var spans = cell.vantrelCell !== undefined ? g.cells[cell.vantrelCell].rs : cell.rowSpan;
        if (spans < 2 || cell.querySelector('.clsContinued')) continue;
        var room = cell.appendChild(doc.createElement('span'));
        room.style.cssText = 'display:block;height:0;overflow:hidden;white-space:nowrap';
        room.textContent = kContinued;
      }
    // The caption before it, as it wraps on the paper.
    var caption = captionOf(t), captionCopies = caption.map(function (e) { return box.appendChild(e.cloneNode(true)); });
    box.appendChild(probe);
    var need = probe.getBoundingClientRect().right - left;
    measured(large ? tableWeight(probe) : g.weight, since);
    // (The caption is never zoomed: its height at the paper's width.) The
    // room it takes above the table, its paragraphs' margins with it: from
    // the top of its first margin to the top of the table.
    var captionHeight = captionRoom(captionCopies, probe);
    // A table printed as it is (zoomed or not) keeps what the paper gives
    // it, whatever the width of the window: its columns' edges, its rows'
    // heights (at most, for a large table: see measureCells) and its
    // caption's height, in the units of the table before its zoom, for the
    // page breaks and the columns of its runs (paginate).
    function keep(zoom) {
      t.vantrelCaption = captionHeight / zoom;
      t.vantrelEdges = edgesOf(gridOf(probe), large ? g : null);
      if (large) {
        // A cell's width: its columns' on the paper.
        var x = t.vantrelEdges;
        var most = rowHeightsAtMost(g, cells, undefined, function (i) {
          var c = g.cells[i];
          return x.length === g.count + 1 ? x[c.col + c.cs] - x[c.col] : 0;
        });
        var inProbe = new Map();
        Array.from(probe.rows).forEach(function (tr, k) {
          if (k < cells.rows.length) inProbe.set(cells.rows[k], tr);
        });
        t.vantrelHeights = Array.from(most, function (h, r) {
          return inProbe.has(r) ? inProbe.get(r).getBoundingClientRect().height : Math.max(h, 16);
        });
      } else {
        t.vantrelHeights = Array.from(probe.rows).map(function (tr) { return tr.getBoundingClientRect().height; });
      }
    }
    // A row taller than the room of a page under the heading rows and the
    // caption is cut into rows that fit (splitTallRows), each with the
    // cells that name it: the engine would split it, the rest of it on the
    // next page without its name and under the heading rows it repeats
    // there. The table is then printed as a copy laid out at the paper's
    // width (a small table's probe), cut, hidden on the screen; the table
    // hidden in print. A large table's copy is made whole, as a band of all
    // its columns, and its rows that may be too tall are measured in parts
    // (splitTallRowsInParts). Its columns are fixed to those the paper
    // gives the table before its rows are measured for the cut (the rows
    // are measured as they will print).
    function* cutTall(zoom, mark) {
      if (pageRoom <= 0 || g.count < 2) return;
      // The copy printed goes with a copy of the caption (the caption and
      // the first rows begin a page together, paginate), the table and its
      // caption hidden in print. Its columns as the paper gives them: its
      // runs are tables of their own.
      function hide() {
        var name = mark !== null ? mark : marks();
        t.setAttribute('data-vantrel-banded', name);
        for (const e of caption) e.setAttribute('data-vantrel-banded', name);
        var block = t.closest('.clsTableBlock');
        if (block) block.setAttribute('data-vantrel-paged', '');
      }
      var x = t.vantrelEdges, columns = [];
      for (var k = 0; k + 1 < x.length; ++k) columns.push(x[k + 1] - x[k]);
      columns = withSpare(columns, (avail - insets) / zoom);
      var thead = probe.tHead ? probe.tHead.getBoundingClientRect().height : 0;
      var limit = Math.max(pageRoom / zoom - thead - captionHeight / zoom, 50), tall = false;
      var h = headerColumns(g);
      if (large) {
        for (var i = 0; i < g.cells.length && !tall; ++i)
          tall = g.rows[g.cells[i].row].parentElement.tagName === 'TBODY' && cells.heights[i] > limit;
        if (!tall) return;
        var bands = [[h, g.count]], whole = copiesOf(t, g, h, bands, caption, mark, null, null), copy = whole.wraps[0].lastElementChild;
        whole.wraps[0].className = 'vantrel-band vantrel-building';
        t.after(whole.wraps[0]);
        fixBand(copy, columns);
        yield* fillCopies(whole, g, 0.5, 0.7);
        var cut = new Set(yield* splitTallRowsInParts(t, g, h, bands, whole, cells, null, [columns], limit, box, 0.7, 0.95));
        var most = rowHeightsAtMost(g, cells, limit), of = new Map();
        whole.rows[0].forEach(function (tr, r) { of.set(tr, r); });
        // (A row cut and its pieces: each at most the limit.)
        copy.vantrelHeights = Array.from(copy.rows).map(function (tr) {
          return of.has(tr) && !cut.has(tr) ? Math.max(most[of.get(tr)], 16) : limit;
        });
        copy.vantrelEdges = t.vantrelEdges;
        copy.vantrelCaption = t.vantrelCaption;
        if (mark !== null) copy.vantrelZoom = zoom;
        whole.wraps[0].classList.remove('vantrel-building');
        hide();
        return;
      }
      for (const tr of probe.rows)
        if (tr.parentElement.tagName === 'TBODY' && tr.getBoundingClientRect().height > limit) { tall = true; break; }
      if (!tall) return;
      fixBand(probe, columns);
      splitTallRows([box], h, limit);
      probe.vantrelHeights = Array.from(probe.rows).map(function (tr) { return tr.getBoundingClientRect().height; });
      probe.vantrelEdges = t.vantrelEdges;
      probe.vantrelCaption = t.vantrelCaption;
      probe.removeAttribute('id');
      if (mark !== null) {
        probe.setAttribute('data-vantrel-fit', mark);
        probe.vantrelZoom = zoom;
      }
      var wrap = doc.createElement('div');
      wrap.className = 'vantrel-band';
      for (const e of caption) wrap.appendChild(e.cloneNode(true));
      wrap.appendChild(probe);
      t.after(wrap);
      hide();
    }
    if (need <= avail) {
      keep(1);
      yield* cutTall(1, null);
      box.parentElement.remove();
      return '';
    }
    yield 0.5;
    var mark = marks(), font = {};
    yield* smallestFont(t, font);
    var zoom = avail / need * 0.98, least = (minPx + 0.01) / font.font;
    if (zoom >= least) {
      // Zoomed, the table has the room of the paper in its own units.
      box.style.width = Math.max(avail - insets, 1) / zoom + 'px';
      keep(zoom);
      yield* cutTall(zoom, mark);
      box.parentElement.remove();
      t.setAttribute('data-vantrel-fit', mark);
      t.vantrelZoom = zoom;
      return '[data-vantrel-fit="' + mark + '"]{zoom:' + zoom + '}';
    }
    var rule = '[data-vantrel-fit="' + mark + '"]{zoom:' + least + '}' +
               '.vantrel-band{break-inside:avoid;page-break-inside:avoid}';
    if (g.count < 2) {
      box.parentElement.remove();
      t.setAttribute('data-vantrel-fit', mark);
      t.vantrelZoom = least;
      return rule;
    }
    // The columns' edges and the height of the heading rows, read from the
    // copy (its cells stand in the same columns as the table's).
    var x = edgesOf(gridOf(probe), large ? g : null), thead = probe.tHead ? probe.tHead.getBoundingClientRect().height : 0;
    box.parentElement.remove();
    yield 0.55;
    // The room of a band, with the margin the zoomed tables keep. The row
    // headers take at most 40% of it: wider ones are narrowed in the bands,
    // each column in proportion, their text wrapped.
    var room = avail / least * 0.98, h = headerColumns(g);
    var heads = x[h] - x[0], share = room * 0.4, widths = null;
    // A column of row headers that span rows keeps room for the
    // continuation mark, which is never broken.
    var floors = new Array(h).fill(24);
    for (const i of g.spans) {
      var c = g.cells[i];
      if (c.cs === 1 && c.col < h && floors[c.col] === 24 && g.rows[c.row].parentElement.tagName === 'TBODY')
        floors[c.col] = Math.max(24, Math.ceil(markWidth(c.el)));
    }
    if (heads > share) {
      widths = [];
      for (var k = 0; k < h; ++k) widths.push(Math.max(Math.floor((x[k + 1] - x[k]) * share / heads), floors[k]));
      heads = widths.reduce(function (a, b) { return a + b; }, 0);
    } else {
      // The bands are laid out with the room the mark takes (fixBand).
      var floored = [], wider = false;
      for (var k = 0; k < h; ++k) {
        floored.push(Math.max(x[k + 1] - x[k], floors[k]));
        wider = wider || floored[k] > x[k + 1] - x[k];
      }
      if (wider) {
        widths = floored;
        heads = widths.reduce(function (a, b) { return a + b; }, 0);
      }
    }
    var budget = room - heads - 4, wraps = null, bands = null;
    box = measuringBox(t, room, insets);
    for (var attempt = 0; attempt < 4; ++attempt) {
      bands = split(g, x, h, budget);
      // A large table's copies are tried with the rows that give the
      // columns their widths.
      var made = copiesOf(t, g, h, bands, caption, mark, widths, large ? cells.rows : null, large ? cells.made : null);
      made.fill(0, g.cells.length);
      wraps = made.wraps;
      for (const wrap of wraps) box.appendChild(wrap);
      since = performance.now();
      // The widest of the copies.
      var most = 0;
      for (const wrap of wraps) most = Math.max(most, wrap.lastElementChild.getBoundingClientRect().right - left);
      var weight = 0;
      for (const wrap of wraps) weight += tableWeight(wrap.lastElementChild);
      measured(weight, since);
      if (most <= room || attempt === 3) break;
      for (const wrap of wraps) wrap.remove();
      budget -= most - room + 4;
      yield 0.6 + attempt * 0.02;
    }
    // Each band's columns as the copy laid them out, the row header columns
    // at least as wide as the continuation mark: every page of the band
    // gets them (fixBand), whether or not it carries a mark.
    var fixed = wraps.map(function (wrap) {
      var e = edgesOf(gridOf(wrap.lastElementChild)), list = [];
      for (var k = 0; k + 1 < e.length; ++k) list.push(k < h ? Math.max(e[k + 1] - e[k], floors[k]) : e[k + 1] - e[k]);
      return withSpare(list, room);
    });
    yield 0.7;
    // A row of the copies stays within the room of a page under the
    // band's heading rows and the caption (on the first page), in the
    // copies' units. (Without the page's height: a printed page is at least
    // about 0.65 times as high as it is wide, office paper across with
    // margins, and a row stays within half of that.)
    var bandHead = 0;
    for (const wrap of wraps) {
      var head = wrap.lastElementChild.tHead;
      if (head) bandHead = Math.max(bandHead, head.getBoundingClientRect().height);
    }
    // (Zoomed out, the engine's lines may come out a little longer than
    // those of the copies: a row keeps a tenth of the room to spare.)
    var limit = pageRoom > 0 ? Math.max(0.85 * ((pageRoom - captionHeight) / least - bandHead), 50)
                             : Math.max(avail * 0.65 * 0.5 / least - thead, 100);
    if (large) {
      // The copies whole, never laid out: made with their rows first, put
      // in their place hidden (marked as being built, so that a layout
      // that fails leaves none behind), then filled a few cells at a time.
      for (const wrap of wraps) wrap.remove();
      var whole = copiesOf(t, g, h, bands, caption, mark, widths, null), after = t;
      whole.wraps.forEach(function (wrap, b) { fixBand(wrap.lastElementChild, fixed[b]); });
      for (const wrap of whole.wraps) {
        wrap.className = 'vantrel-band vantrel-building';
        after.after(wrap);
        after = wrap;
      }
      yield 0.7;
      yield* fillCopies(whole, g, 0.7, 0.8);
      var cut = new Set(yield* splitTallRowsInParts(t, g, h, bands, whole, cells, widths, fixed, limit, box, 0.8, 0.95));
      // A cell's width: its column's, the least over the bands that print
      // it (the row headers are in each band).
      var most = rowHeightsAtMost(g, cells, limit, function (i) {
        var c = g.cells[i], w = Infinity;
        bands.forEach(function (band, b) {
          var at = c.col < h ? c.col : c.col >= band[0] && c.col < band[1] ? h + c.col - band[0] : -1;
          if (at < 0 || at + c.cs > fixed[b].length) return;
          var sum = 0;
          for (var k = at; k < at + c.cs; ++k) sum += fixed[b][k];
          w = Math.min(w, sum);
        });
        return w === Infinity ? 0 : w;
      });
      for (var b = 0; b < whole.wraps.length; ++b) {
        whole.wraps[b].classList.remove('vantrel-building');
        whole.wraps[b].lastElementChild.vantrelCaption = captionHeight / least;
        var copy = whole.wraps[b].lastElementChild, of = new Map();
        whole.rows[b].forEach(function (tr, r) { of.set(tr, r); });
        copy.vantrelHeights = Array.from(copy.rows).map(function (tr) {
          return of.has(tr) && !cut.has(tr) ? Math.max(most[of.get(tr)], 16) : limit;
        });
        copy.vantrelZoom = least;
      }
    } else {
      wraps.forEach(function (wrap, b) { fixBand(wrap.lastElementChild, fixed[b]); });
      splitTallRows(wraps, h, limit);
      // Each copy's rows as they are laid out, for the page breaks; the
      // caption as it wraps on the paper (it is not zoomed), in the units of
      // the zoomed copies.
      for (const wrap of wraps) {
        var copy = wrap.lastElementChild;
        copy.vantrelCaption = captionHeight / least;
        copy.vantrelHeights = Array.from(copy.rows).map(function (tr) { return tr.getBoundingClientRect().height; });
        copy.vantrelZoom = least;
      }
      // The copies go after the table, hidden on the screen.
      var after = t;
      for (const wrap of wraps) {
        wrap.className = 'vantrel-band';
        after.after(wrap);
        after = wrap;
      }
    }
    box.parentElement.remove();
    t.setAttribute('data-vantrel-banded', mark);
    for (const e of caption) e.setAttribute('data-vantrel-banded', mark);
    return rule;
  }

  // The page breaks of a table whose row headers span rows (paginate): a
  // printed page names every row it shows. A table taller than a page is
  // printed from the top of a page, its rows in runs that fit a page each
  // (the engine repeats the heading rows of its <thead> on every page),
  // each run after the first beginning a page of its own; a row header that
  // spans rows of two runs is cut there, and the run after the break gets a
  // copy of it over the rows it still spans, marked as continued. The
  // heights are those printed (vantrelHeights, at most for a large table):
  // of the table laid out at the paper's width, or of the copies laid out
  // for a banded table, in the units of the table before its zoom
  // (vantrelZoom); never those of the screen, which may be narrower or
  // wider than the paper (they serve only a table not laid out). A table shown on the screen is printed as a copy of its
  // own, hidden on the screen, the table hidden in print.
  var kContinued = '(\u043f\u0440\u043e\u0434\u043e\u043b\u0436\u0435\u043d\u0438\u0435)';
  // The widths of a laid-out table's columns (its grid g), read from its
  // first body rows whose cells stand in one column each (in a table each
  // column is as wide as its widest cell); null where they do not give
  // every column.
  function columnWidths(g) {
    var rows = g.rows.length, first = -1;
    for (var r = 0; r < rows && first < 0; ++r)
      if (g.rows[r].parentElement.tagName === 'TBODY') first = r;
    if (first < 0) return null;
    var widths = new Array(g.count), found = 0;
    for (var r = first; r < rows && r < first + 50 && found < g.count; ++r) {
      for (var i = g.starts[r]; i < g.starts[r + 1]; ++i) {
        var c = g.cells[i];
        if (c.cs !== 1 || widths[c.col] !== undefined) continue;
        widths[c.col] = c.el.getBoundingClientRect().width;
        ++found;
      }
    }
    // (A table not laid out has no widths.)
    return found === g.count && widths.every(function (w) { return w > 0; }) ? widths : null;
  }
  // The runs of a table shown as it is (not in bands) keep its columns on
  // every page: each run would otherwise be as wide as its own rows need.
  // The widths are those the table has on the paper (vantrelEdges, laid out
  // at the paper's width: the window may be narrower or wider), else those
  // on the screen; the columns of row headers given again made as wide as
  // the continuation mark where the table still fits the paper. Widths that
  // would make the table wider than the paper are never fixed (the engine
  // would shrink the page and cut off what still does not fit); a table
  // with columns of its own is left as it is. (The runs of a band keep the
  // columns fixed for the band: fixBand.)
  function fixColumns(t, g, printed) {
    if (t.querySelector(':scope > colgroup, :scope > col')) return;
    var widths = null, x = t.vantrelEdges;
    if (x && x.length === g.count + 1) {
      widths = [];
      for (var k = 0; k < g.count; ++k) widths.push(x[k + 1] - x[k]);
    } else {
      widths = columnWidths(g);
    }
    if (!widths) return;
    var wider = widths.slice(), marked = {};
    for (const i of g.spans) {
      var c = g.cells[i];
      if (c.cs !== 1 || marked[c.col] || g.rows[c.row].parentElement.tagName !== 'TBODY') continue;
      marked[c.col] = true;
      wider[c.col] = Math.max(wider[c.col], markWidth(c.el));
    }
    function fits(list) {
      return list.reduce(function (a, w) { return a + w; }, 0) * (t.vantrelZoom || 1) <= avail;
    }
    if (fits(wider)) widths = wider;
    else if (!fits(widths)) return;
    var group = doc.createElement('colgroup'), sum = 0;
    for (const w of widths) {
      group.appendChild(doc.createElement('col')).style.width = w + 'px';
      sum += w;
    }
    printed.insertBefore(group, printed.tHead || printed.tBodies[0] || null);
    printed.style.tableLayout = 'fixed';
    printed.style.width = sum + 'px';
  }
  // The width a cell needs for the continuation mark on a line of its own
  // (measured in the cell on the screen, out of the table's layout).
  function markWidth(cell) {
    var probe = cell.appendChild(doc.createElement('span'));
    probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap';
    probe.textContent = kContinued;
    var w = probe.getBoundingClientRect().width, style = getComputedStyle(cell);
    probe.remove();
    return w + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight) +
           parseFloat(style.borderLeftWidth) + parseFloat(style.borderRightWidth) + 1;
  }
  function* paginate(list) {
    for (var n = 0; n < list.length; ++n) {
      var t = list[n];
      if (!t.isConnected) continue;
      var band = t.parentElement && t.parentElement.classList.contains('vantrel-band');
      var g = newGrid(t);
      for (const _ of gridParts(g)) yield (n + 0.5 * g.starts.length / Math.max(g.rows.length, 1)) / list.length;
      var spanned = false, pieces = false;
      for (const i of g.spans)
        if (g.rows[g.cells[i].row].parentElement.tagName === 'TBODY') { spanned = true; break; }
      for (const tr of g.rows) if ((pieces = tr.hasAttribute('data-vantrel-piece'))) break;
      if (!spanned && !pieces) continue;
      var heights = t.vantrelHeights || g.rows.map(function (tr) { return tr.getBoundingClientRect().height; });
      if (!heights || heights.length !== g.rows.length) continue;
      var room = pageRoom / (t.vantrelZoom || 1);
      var caption = 0;
      if (t.vantrelCaption !== undefined) caption = t.vantrelCaption;
      else if (!band) caption = captionRoom(captionOf(t), t);
      var head = 0, total = caption, first = -1;
      for (var r = 0; r < g.rows.length; ++r) {
        var section = g.rows[r].parentElement.tagName;
        if (section === 'THEAD') head += heights[r];
        else if (section === 'TBODY' && first < 0) first = r;
        total += heights[r];
      }
      if (first < 0 || total <= room) continue;
      // The runs: each as many rows as fit under the heading rows; each
      // piece of a cut row after its first begins a run (a page) of its own.
      var starts = [], used = caption + head;
      for (var r = first; r < g.rows.length; ++r) {
        if (g.rows[r].parentElement.tagName !== 'TBODY') continue;
        var piece = g.rows[r].hasAttribute('data-vantrel-piece');
        if (r > first && (piece || used + heights[r] > room) && used > head) {
          starts.push(r);
          used = head;
        }
        used += heights[r];
      }
      if (!starts.length) continue;
      yield (n + 0.6) / list.length;
      // The table printed: a band as it is, a shown table as its copy.
      var printed = t, breakAt = band ? t.parentElement : null;
      if (!band) {
        var wrap = doc.createElement('div');
        wrap.className = 'vantrel-band';
        printed = wrap.appendChild(t.cloneNode(true));
        printed.removeAttribute('id');
        t.after(wrap);
        t.setAttribute('data-vantrel-banded', marks());
        var before = captionOf(t);
        breakAt = before.length ? before[0] : wrap;
      }
      if (!band) fixColumns(t, g, printed);
      breakAt.setAttribute('data-vantrel-break', '');
      // The blocks that hold the runs, the copy's own and the report's, are
      // no longer kept whole on a page: one kept whole that holds a forced
      // break, or is taller than a page, is given a page of its own before
      // it (a blank page, or its caption left behind).
      printed.parentElement.setAttribute('data-vantrel-paged', '');
      var block = printed.closest('.clsTableBlock');
      if (block) block.setAttribute('data-vantrel-paged', '');
      var rows = Array.from(printed.rows);
      // The row headers cut by a break, by their columns (so that each copy
      // goes in before the cells right of it).
      var cut = g.spans.filter(function (i) { return g.rows[g.cells[i].row].parentElement.tagName === 'TBODY'; });
      cut.sort(function (p, q) { return g.cells[p].col - g.cells[q].col || p - q; });
      var cellsOf = rows.map(function (tr) { return Array.from(tr.cells); });
      for (const i of cut) {
        var c = g.cells[i], end = c.row + c.rs, el = cellsOf[c.row][i - g.starts[c.row]];
        var inside = starts.filter(function (r) { return r > c.row && r < end; });
        if (!inside.length) continue;
        el.rowSpan = inside[0] - c.row;
        inside.forEach(function (r, k) {
          var piece = el.cloneNode(true), to = k + 1 < inside.length ? inside[k + 1] : end;
          piece.rowSpan = to - r;
          // The mark on a line of its own, whole: a word broken inside
          // reads as two. (A header already marked, where a part of a
          // table begins, is marked once.)
          if (!piece.querySelector('.clsContinued, .vantrel-continued')) {
            var mark = piece.appendChild(doc.createElement('span'));
            mark.className = 'vantrel-continued';
            mark.style.cssText = 'display:block;white-space:nowrap';
            mark.textContent = kContinued;
          }
          // Before the first cell of the row right of the header's columns.
          var right = null;
          for (var j = g.starts[r]; j < g.starts[r + 1]; ++j)
            if (g.cells[j].col > c.col) { right = cellsOf[r][j - g.starts[r]]; break; }
          rows[r].insertBefore(piece, right);
        });
      }
      // Each run after the first in a table of its own (the engine breaks
      // pages before a block, not before a row), with the table's columns
      // and heading rows, on a page of its own.
      var after = printed;
      starts.forEach(function (r, k) {
        var to = k + 1 < starts.length ? starts[k + 1] : g.rows.length;
        var holder = doc.createElement('div'), run = holder.appendChild(printed.cloneNode(false));
        holder.setAttribute('data-vantrel-break', '');
        for (const e of printed.children)
          if (e.tagName === 'COLGROUP' || e.tagName === 'COL' || e.tagName === 'THEAD') run.appendChild(e.cloneNode(true));
        var section = null, copy = null;
        for (var y = r; y < to; ++y) {
          var tr = rows[y];
          if (tr.parentElement !== section) {
            section = tr.parentElement;
            copy = run.appendChild(section.cloneNode(false));
          }
          copy.appendChild(tr);
        }
        after.after(holder);
        after = holder;
      });
      for (const e of Array.from(printed.children))
        if (e.tagName === 'TBODY' && !e.rows.length) e.remove();
      yield (n + 1) / list.length;
    }
  }

  // The tables are worked in steps of about kStepMs milliseconds, each run
  // by the program (PrintLayoutStepScript: timers do not run while the
  // page's scripts are off), the renderer free between them (it paints,
  // answers the program and takes the undo script); a table with much to
  // do goes on in the next step. The screen never shows the printing
  // layout: the bands are hidden there, the measuring boxes show nothing.
  var left = body.getBoundingClientRect().left;
  // Every table of the page is laid out at the paper's width: the window
  // may be narrower than the paper or wider, and a table's columns, its
  // rows' heights and so its page breaks are those of the paper, whatever
  // the window's width.
  var tables = Array.from(doc.querySelectorAll('table')).filter(function (t) {
    return !(t.parentElement && t.parentElement.closest('table'));
  });
  var state = {done: false, cancelled: false, progress: 0, tables: 0,
               elements: doc.getElementsByTagName('*').length, worked: 0, step: null};
  window.vantrelPrintState = state;
  var next = 0, rules = '', style = null, current = null, part = 0;
  // The page breaks come after the tables' bands: paging runs them, paged
  // is their share done, pages says they are all done.
  var paging = null, paged = 0, pages = pageRoom <= 0;
  // The continuation mark is one word, never broken: not in the copies
  // measured, nor in print (where a narrowed header column would break it
  // anywhere).
  var kWholeMark = '{white-space:nowrap!important;overflow-wrap:normal!important}';
  function styled() {
    if (!style) {
      style = doc.createElement('style');
      style.id = 'vantrel-print-fit';
      style.textContent = '.vantrel-band{display:none}.vantrel-measure .clsContinued,.vantrel-band .clsContinued,' +
                          '.vantrel-continued' + kWholeMark;
      (doc.head || body).appendChild(style);
    }
  }
  function marks() {
    styled();
    return String(state.tables++);
  }
  function finish() {
    // A page the layout changed nothing of keeps nothing of it (a print
    // stopped in the engine keeps its page as it is until the engine ends).
    if (style && !doc.querySelector('.vantrel-band,[data-vantrel-banded],[data-vantrel-break],[data-vantrel-paged],' +
                                    '[data-vantrel-fit]')) {
      style.remove();
      style = null;
    }
    if (style) {
      style.textContent = '.vantrel-band{display:none}@media print{[data-vantrel-banded]{display:none}' +
                          '.vantrel-band{display:block}' + rules + '.clsContinued,.vantrel-continued' + kWholeMark +
                          '[data-vantrel-break]{break-before:page;page-break-before:always}' +
                          '[data-vantrel-paged]{break-inside:auto!important;page-break-inside:auto!important}}';
    }
    state.progress = 1000;
    state.done = true;
  }
  // The tables printed, in the order of the page: those shown that are not
  // banded, and the bands.
  function printedTables() {
    return Array.from(doc.querySelectorAll('table')).filter(function (t) {
      return !(t.parentElement && t.parentElement.closest('table')) && !t.hasAttribute('data-vantrel-banded') &&
             !t.closest('.vantrel-measure');
    });
  }
  function step() {
    if (state.cancelled || window.vantrelPrintState !== state) return;
    var start = performance.now(), ok = false;
    laidOut = 0;
    try {
      while (current || next < tables.length || !pages) {
        if (!current && next >= tables.length) {
          // The page breaks, once the bands are made.
          if (!paging) paging = paginate(printedTables());
          var p = paging.next();
          if (p.done) {
            pages = true;
            paged = 1;
          } else if (p.value !== undefined) {
            paged = p.value;
          }
          if (performance.now() - start >= kStepMs - kLayoutMs) break;
          continue;
        }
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
        } else if (r.value !== undefined) {
          part = r.value;
        }
        // A layout begun late in the step would take it past its time.
        if (performance.now() - start >= kStepMs - kLayoutMs || laidOut >= kPartWeight) break;
      }
      ok = true;
    } finally {
      // A table the layout fails on ends it: the page is printed as far as
      // it was laid out.
      if (!ok) {
        current = null;
        next = tables.length;
        pages = true;
        for (const e of doc.querySelectorAll('.vantrel-measure, .vantrel-building')) e.remove();
      }
      // The bands take most of the progress where there are any.
      var banded = tables.length ? (next - (current ? 1 - part : 0)) / tables.length : 1;
      var share = tables.length ? 0.9 : 0;
      state.progress = Math.floor(1000 * (share * banded + (1 - share) * paged));
      if (!current && next >= tables.length && pages) finish();
      state.worked = performance.now() - start;
    }
  }
  state.step = step;
  styled();
  if (!tables.length && pages) finish();
  return 0;
}
