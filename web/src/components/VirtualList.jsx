import { useCallback, useMemo, useRef } from 'react';
import { measureElement, observeElementRect, useVirtualizer } from '@tanstack/react-virtual';

// A list that scrolls inside its own box and has only the rows in view (and a
// few beyond) in the document; spacing above and below the drawn rows stands
// for the others, so the scroll bar and the rows look as they would with all
// of them drawn. `rowHeight` and `gap` are the rows' usual height and the
// list's gap in CSS pixels (rows are measured once drawn); `maxHeight` is the
// box's greatest height, taken for its height while it is not laid out.
// `renderRow(index, measureRef, style)` draws one row, which must carry
// `data-index`, `ref={measureRef}` and `style={style}`.
//
// The spacing is the margin of the first and the last drawn row, inside what
// the box scrolls. Padding on the box itself would not do: its height limit
// counts padding (border-box sizing), so the box would grow to the height of
// every row, all of them would count as in view, and a list of 18,000 rows
// would draw all 18,000 at once.
export default function VirtualList({ className, count, rowHeight, gap, maxHeight, overscan = 6, renderRow }) {
  const listRef = useRef(null);
  const getScrollElement = useCallback(() => listRef.current, []);
  const estimateSize = useCallback(() => rowHeight, [rowHeight]);
  const observeRect = useCallback(
    (instance, cb) =>
      observeElementRect(instance, (rect) => cb(rect.height > 0 ? rect : { width: rect.width, height: maxHeight })),
    [maxHeight],
  );
  const measure = useCallback(
    (element, entry, instance) => measureElement(element, entry, instance) || rowHeight,
    [rowHeight],
  );
  const virtualizer = useVirtualizer({
    count,
    getScrollElement,
    estimateSize,
    gap,
    overscan,
    initialRect: { width: 0, height: maxHeight },
    observeElementRect: observeRect,
    measureElement: measure,
  });
  const items = virtualizer.getVirtualItems();
  const first = items[0];
  const last = items[items.length - 1];
  const above = first ? first.start : 0;
  const below = last ? Math.max(0, virtualizer.getTotalSize() - last.end) : 0;
  // The same objects while the figures stay, so that a memoised row is not
  // drawn again for a style that did not change.
  const top = useMemo(() => (above > 0 ? { marginTop: above } : undefined), [above]);
  const bottom = useMemo(() => (below > 0 ? { marginBottom: below } : undefined), [below]);
  const both = useMemo(() => (top || bottom ? { ...top, ...bottom } : undefined), [top, bottom]);
  const styleOf = (item) => {
    if (item === first) return item === last ? both : top;
    return item === last ? bottom : undefined;
  };
  return (
    <ul ref={listRef} className={className}>
      {items.map((item) => renderRow(item.index, virtualizer.measureElement, styleOf(item)))}
    </ul>
  );
}
