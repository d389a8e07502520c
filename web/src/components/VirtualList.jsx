import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';

// A list that scrolls inside its own box and has only the rows in view (and a
// few beyond) in the document; spacing above and below the drawn rows stands
// for the others, so the scroll bar and the rows look as they would with all
// of them drawn. Its rows are all alike (one line each), so the height of one
// serves for all and where row i lies is plain arithmetic: a list of 18,000
// rows costs what one of 20 does, also to mount. `rowHeight` and `gap` are the
// rows' usual height and the list's gap in CSS pixels; the height of the rows
// is measured once they are drawn, and again whenever a drawn row or the box
// changes size (as when a font arrives). `maxHeight` is the box's greatest
// height, taken for its height while it is not laid out. `renderRow(index,
// style)` draws one row, which must carry `data-index` and `style={style}`.
//
// The spacing is the margin of the first and the last drawn row, inside what
// the box scrolls. Padding on the box itself would not do: its height limit
// counts padding (border-box sizing), so the box would grow to the height of
// every row, all of them would count as in view, and a list of 18,000 rows
// would draw all 18,000 at once.
export default function VirtualList({ className, count, rowHeight, gap, maxHeight, overscan = 6, renderRow }) {
  const listRef = useRef(null);
  const [rowSize, setRowSize] = useState(rowHeight);
  const [boxHeight, setBoxHeight] = useState(maxHeight);
  // The scroll offset the drawn rows were chosen for; a scroll that keeps the
  // same rows in view does not change it.
  const [offset, setOffset] = useState(0);
  const pitch = rowSize + gap;

  const rangeAt = (at) => {
    const first = Math.min(Math.max(0, count - 1), Math.max(0, Math.floor(at / pitch) - overscan));
    const last = Math.min(count - 1, Math.ceil((at + boxHeight) / pitch) - 1 + overscan);
    return [first, Math.max(first, last)];
  };
  const [first, last] = count > 0 ? rangeAt(offset) : [0, -1];

  const onScroll = () => {
    const at = listRef.current.scrollTop;
    const [f, l] = rangeAt(at);
    if (f !== first || l !== last) setOffset(at);
  };

  // The box's height (less than maxHeight when the rows do not fill it), the
  // rows' height and the scroll offset, as laid out.
  const measure = useCallback(() => {
    const box = listRef.current;
    if (!box) return;
    const height = box.clientHeight;
    setBoxHeight(height > 0 ? height : maxHeight);
    const row = box.firstElementChild;
    const size = row ? row.getBoundingClientRect().height : 0;
    if (size > 0) setRowSize(size);
    setOffset(box.scrollTop);
  }, [maxHeight]);

  // One observer for the box and its first drawn row.
  const observer = useRef(null);
  const observed = useRef(null);
  useLayoutEffect(() => {
    if (typeof ResizeObserver !== 'undefined') observer.current = new ResizeObserver(measure);
    measure();
    return () => {
      observer.current?.disconnect();
      observer.current = null;
      observed.current = null;
    };
  }, [measure]);
  useLayoutEffect(() => {
    const box = listRef.current;
    const row = box.firstElementChild;
    if (row === observed.current) return;
    observed.current = row;
    if (!observer.current) {
      measure();
      return;
    }
    observer.current.disconnect();
    observer.current.observe(box);
    if (row) observer.current.observe(row);
  });

  const above = first * pitch;
  const below = Math.max(0, (count - 1 - last) * pitch);
  // The same objects while the figures stay, so that a memoised row is not
  // drawn again for a style that did not change.
  const top = useMemo(() => (above > 0 ? { marginTop: above } : undefined), [above]);
  const bottom = useMemo(() => (below > 0 ? { marginBottom: below } : undefined), [below]);
  const both = useMemo(() => (top || bottom ? { ...top, ...bottom } : undefined), [top, bottom]);
  const rows = [];
  for (let index = first; index <= last; index += 1) {
    const style = index === first ? (index === last ? both : top) : index === last ? bottom : undefined;
    rows.push(renderRow(index, style));
  }
  return (
    <ul ref={listRef} className={className} onScroll={onScroll}>
      {rows}
    </ul>
  );
}
