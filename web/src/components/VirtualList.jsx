import { useCallback, useRef } from 'react';
import { measureElement, observeElementRect, useVirtualizer } from '@tanstack/react-virtual';

// A list that scrolls inside its own box and has only the rows in view (and a
// few beyond) in the document; spacing above and below the drawn rows stands
// for the others, so the scroll bar and the rows look as they would with all
// of them drawn. `rowHeight` and `gap` are the rows' usual height and the
// list's gap in CSS pixels (rows are measured once drawn); `maxHeight` is the
// box's greatest height, taken for its height while it is not laid out.
// `renderRow(index, measureRef)` draws one row, which must carry `data-index`
// and `ref={measureRef}`.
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
  const style = {
    paddingTop: first ? first.start : 0,
    paddingBottom: last ? Math.max(0, virtualizer.getTotalSize() - last.end) : 0,
  };
  return (
    <ul ref={listRef} className={className} style={style}>
      {items.map((item) => renderRow(item.index, virtualizer.measureElement))}
    </ul>
  );
}
