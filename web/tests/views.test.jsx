import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import TransferCard from '../src/components/TransferCard.jsx';
import { cardKey, TransferList } from '../src/lib/transfers.js';
import OfferModal from '../src/components/OfferModal.jsx';
import UpdateBanner from '../src/components/UpdateBanner.jsx';
import Avatar from '../src/components/Avatar.jsx';
import PeerCard from '../src/components/PeerCard.jsx';

vi.mock('../src/platform/bridge.js', () => import('./fakeBridge.js'));

const row = (name, bytes, total) => ({ name, bytes, total });
const renderCard = (t) => render(<TransferCard list={new TransferList([t])} cardKey={cardKey(t)} />);
const card = (t) => {
  const { container } = renderCard({ id: 'x', direction: 'outgoing', peer: 'Bob', files: [], ...t });
  const q = (sel) => container.querySelector(sel);
  return {
    badge: q('.badge'),
    fill: q('.xfer-bar-fill'),
    note: q('.xfer-note')?.textContent ?? null,
    peer: q('.xfer-peer-name').textContent,
    sub: q('.xfer-peer-sub').textContent,
    error: q('.xfer-note-error')?.textContent ?? null,
    rows: [...container.querySelectorAll('.xfer-file')].map((li) => [
      li.querySelector('.xfer-file-fail') ? 'fail' : li.querySelector('.xfer-file-tick') ? 'tick' : 'dot',
      li.querySelector('.xfer-file-name').textContent,
      li.querySelector('.xfer-file-meta').textContent,
    ]),
  };
};

describe('TransferCard', () => {
  it('rounds 99.5 % up: full badge and bar, and a row ticks once its own share rounds to 100', () => {
    const c = card({ state: 'transferring', files: [row('a', 199, 200), row('empty', 0, 0)] });
    expect(c.badge.className).toBe('badge badge-active');
    expect(c.badge.textContent).toBe('100%');
    expect(c.fill.style.width).toBe('100%');
    expect(c.fill.className).toBe('xfer-bar-fill');
    expect(c.rows).toEqual([
      ['tick', 'a', '200 B'],
      ['dot', 'empty', '0%'],
    ]);
    expect(c.sub).toBe('2 files · 200 B');
  });

  it('shows 0 % for rows of empty files until done, then 100 % with ticks', () => {
    expect(card({ state: 'transferring', files: [row('e', 0, 0)] }).badge.textContent).toBe('0%');
    const done = card({ state: 'done', files: [row('e', 0, 0)] });
    expect(done.fill.className).toBe('xfer-bar-fill is-done');
    expect(done.fill.style.width).toBe('100%');
    expect(done.rows).toEqual([['tick', 'e', '0 B']]);
    expect(done.badge.textContent.trim()).toBe('Done');
  });

  it.each([
    // state, direction, peer, files, badge class, note, bar
    ['pending', 'outgoing', 'Bob', [row('a', 0, 5)], 'badge-pending', 'Waiting for Bob to accept…', false],
    ['pending', 'outgoing', '', [], 'badge-pending', 'Waiting for the other device to accept…', false],
    ['declined', 'outgoing', 'Bob', [row('a', 0, 5)], 'badge-muted', 'Bob declined the transfer.', false],
    ['declined', 'outgoing', '', [], 'badge-muted', 'The other device declined the transfer.', false],
    ['error', 'outgoing', 'Bob', [row('a', 1, 5)], 'badge-error', null, true],
  ])('%s %s card of %j', (state, direction, peer, files, badge, note, bar) => {
    const c = card({ state, direction, peer, files });
    expect(c.badge.classList.contains(badge)).toBe(true);
    expect(c.note).toBe(note);
    expect(!!c.fill).toBe(bar);
    if (note) expect(c.rows).toEqual([]);
  });

  it('an error card shows a full red bar and its rows', () => {
    const c = card({ state: 'error', files: [row('a', 1, 5)] });
    expect(c.fill.className).toBe('xfer-bar-fill is-failed');
    expect(c.fill.style.width).toBe('100%');
    expect(c.rows).toEqual([['dot', 'a', '20%']]);
    expect(c.badge.textContent.trim()).toBe('Failed');
  });

  it.each([
    ['incoming', '', 'From device', 'Receiving…'],
    ['outgoing', '', 'To device', 'Preparing…'],
    ['incoming', 'Ann', 'From Ann', 'Receiving…'],
  ])('%s card without rows, peer %j', (direction, peer, name, sub) => {
    const c = card({ state: 'transferring', direction, peer });
    expect([c.peer, c.sub]).toEqual([name, sub]);
  });

  it.each([
    // state, rows, badge class, badge text, bar class
    ['done', [row('a', 5, 5), { ...row('b', 0, 4), error: "couldn't write to disk" }, { ...row('c', 0, 4), error: 'integrity check failed' }], 'badge badge-error', '2 failed', 'xfer-bar-fill is-failed'],
    ['done', [row('a', 5, 5)], 'badge badge-done', 'Done', 'xfer-bar-fill is-done'],
    ['transferring', [row('a', 1, 5), { ...row('b', 4, 4), error: 'x' }], 'badge badge-active', '56%', 'xfer-bar-fill'],
  ])('a %s card with rows %j', (state, files, badgeClass, badgeText, fillClass) => {
    const c = card({ state, files });
    expect([c.badge.className, c.badge.textContent.trim(), c.fill.className]).toEqual([badgeClass, badgeText, fillClass]);
  });

  it('a file that was not stored shows the failure mark and the reason in place of the tick and size', () => {
    const c = card({ state: 'done', files: [row('ok.txt', 5, 5), { ...row('big.iso', 9, 9), error: "couldn't write to disk" }] });
    expect(c.rows).toEqual([
      ['tick', 'ok.txt', '5 B'],
      ['fail', 'big.iso', "couldn't write to disk"],
    ]);
    expect(c.fill.style.width).toBe('100%');
  });

  it('a failed transfer with a reason says it above its rows', () => {
    const c = card({ state: 'error', direction: 'incoming', error: 'transfer interrupted', files: [row('a', 1, 5)] });
    expect([c.badge.textContent.trim(), c.error, c.rows]).toEqual(['Failed', 'transfer interrupted', [['dot', 'a', '20%']]]);
  });

  it('keeps the extension of a long name apart, so it is not cut away', () => {
    const { container } = renderCard({ id: 'x', direction: 'incoming', peer: 'A', state: 'transferring', files: [row('photos/a very long holiday name.jpeg', 0, 1)] });
    const name = container.querySelector('.xfer-file-name');
    expect([name.textContent, name.title, name.querySelector('.name-ext').textContent]).toEqual([
      'photos/a very long holiday name.jpeg',
      'photos/a very long holiday name.jpeg',
      '.jpeg',
    ]);
  });

  it('names one file in the singular', () => {
    expect(card({ state: 'transferring', files: [row('a', 0, 1024)] }).sub).toBe('1 file · 1.0 KB');
  });
});

describe('OfferModal', () => {
  const offer = (files) => ({ transfer_id: 'in-1', from_name: 'Ann', from_peer_id: 'p', files, total_size: 1536 });
  const file = (rel) => ({ name: rel.split('/').pop(), rel_path: rel, size: 1024 });

  it.each([
    [[], 'Ann wants to send you 0 files'],
    [[file('a')], 'Ann wants to send you 1 file'],
    [[file('a'), file('d/b')], 'Ann wants to send you 2 files'],
  ])('heading for %j', (files, heading) => {
    render(<OfferModal offer={offer(files)} onRespond={() => {}} />);
    expect(screen.getByRole('dialog', { name: heading })).toBeTruthy();
    expect(screen.getByText('1.5 KB total')).toBeTruthy();
  });

  it('lists relative paths with sizes, and keeps clicks inside the box from the backdrop', () => {
    const onRespond = vi.fn();
    render(<OfferModal offer={offer([file('d/b'), file('d/b')])} onRespond={onRespond} />);
    const names = [...document.querySelectorAll('.offer-file-name')].map((n) => [n.textContent, n.title]);
    expect(names).toEqual([
      ['d/b', 'd/b'],
      ['d/b', 'd/b'],
    ]);
    fireEvent.click(document.querySelector('.modal'));
    expect(onRespond).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('.modal-backdrop'));
    expect(onRespond).toHaveBeenCalledWith('in-1', false);
  });
});

describe('long lists', () => {
  const ROWS = 18000;
  const many = () => Array.from({ length: ROWS }, (_, i) => row(`folder/file-${i}.bin`, 0, 1000));

  it('a card of 18,000 files has only the rows in view in the document, and spacing for the rest', () => {
    const c = renderCard({ id: 'x', direction: 'outgoing', peer: 'Bob', state: 'transferring', files: many() });
    const items = c.container.querySelectorAll('.xfer-file');
    console.log(`  18,000 rows: ${items.length} in the document`);
    expect(items.length).toBeGreaterThan(5);
    expect(items.length).toBeLessThan(40);
    expect(items[0].querySelector('.xfer-file-name').textContent).toBe('folder/file-0.bin');
    expect(c.container.querySelector('.xfer-peer-sub').textContent).toBe('18000 files · 17.2 MB');
    // The spacing for the rows not drawn is inside what the list scrolls (the
    // last row's margin), never the list's own padding: its height limit counts
    // padding, and a box as tall as every row would have them all drawn.
    const list = c.container.querySelector('ul.xfer-files');
    expect(list.style.paddingTop).toBe('');
    expect(list.style.paddingBottom).toBe('');
    expect(items[0].style.marginTop).toBe('');
    expect(parseFloat(items[items.length - 1].style.marginBottom)).toBeGreaterThan(300000);
    expect([...items].slice(0, -1).every((li) => li.style.marginBottom === '')).toBe(true);
  });

  // Rows of 19 px and a gap of 4 (no layout here): row i starts at 23 i, and the
  // box shows 168 px of them.
  it.each([
    // scrolled to, first and last row drawn, the first one's top margin
    ['the middle', 23 * 9000, 8994, 9013, 23 * 8994],
    ['the end', 23 * ROWS - 168, 17986, 17999, 23 * 17986],
  ])('scrolled to %s, the list draws the rows there and the spacing above them', async (_, at, first, last, above) => {
    const c = renderCard({ id: 'x', direction: 'outgoing', peer: 'Bob', state: 'transferring', files: many() });
    const ul = c.container.querySelector('ul.xfer-files');
    ul.scrollTop = at;
    await act(async () => {
      ul.dispatchEvent(new Event('scroll'));
    });
    const items = [...c.container.querySelectorAll('.xfer-file')];
    expect([Number(items[0].dataset.index), Number(items.at(-1).dataset.index)]).toEqual([first, last]);
    expect(parseFloat(items[0].style.marginTop)).toBe(above);
    expect(items.at(-1).style.marginBottom).toBe(last === ROWS - 1 ? '' : `${23 * (ROWS - 1 - last)}px`);
  });

  it('the offer dialog of 18,000 files draws a handful of them', () => {
    const files = Array.from({ length: ROWS }, (_, i) => ({ name: `f${i}`, rel_path: `d/f${i}.txt`, size: 10 }));
    render(<OfferModal offer={{ transfer_id: 'in-1', from_name: 'Ann', from_peer_id: 'p', files, total_size: 180000 }} onRespond={() => {}} />);
    const items = document.querySelectorAll('.offer-files li');
    expect(items.length).toBeGreaterThan(3);
    expect(items.length).toBeLessThan(30);
    expect(document.querySelector('ul.offer-files').style.paddingBottom).toBe('');
    expect(parseFloat(items[items.length - 1].style.marginBottom)).toBeGreaterThan(700000);
    expect(screen.getByRole('dialog', { name: 'Ann wants to send you 18000 files' })).toBeTruthy();
  });
});

describe('the offer dialog holds the focus', () => {
  const tab = (shiftKey = false) => act(() => fireEvent.keyDown(document.activeElement ?? window, { key: 'Tab', shiftKey }));

  it.each([
    // where the focus starts, the key, where it lands
    ['Accept', false, 'Decline'],
    ['Decline', true, 'Accept'],
    ['the page behind', false, 'Decline'],
    ['the page behind', true, 'Accept'],
  ])('from %s, Tab (shift %s) goes to %s', (from, shift, to) => {
    render(
      <>
        <button type="button">behind</button>
        <OfferModal offer={{ transfer_id: 'in-1', from_name: 'Ann', from_peer_id: 'p', files: [], total_size: 0 }} onRespond={() => {}} />
      </>,
    );
    const start = { Accept: screen.getByText('Accept'), Decline: screen.getByText('Decline'), 'the page behind': screen.getByText('behind') }[from];
    start.closest('button').focus();
    tab(shift);
    expect(document.activeElement.textContent.trim()).toBe(to);
  });

  it('Tab between the two buttons is left to the browser', () => {
    render(<OfferModal offer={{ transfer_id: 'in-1', from_name: 'Ann', from_peer_id: 'p', files: [], total_size: 0 }} onRespond={() => {}} />);
    screen.getByText('Decline').closest('button').focus();
    const event = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    document.activeElement.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
  });
});

describe('UpdateBanner', () => {
  const banner = (installing, progress) => {
    render(<UpdateBanner version="0.7.0" installing={installing} progress={progress} onInstall={() => {}} onDismiss={() => {}} />);
    return {
      text: document.querySelector('.update-text').textContent,
      buttons: screen.queryAllByRole('button').map((b) => b.getAttribute('aria-label') ?? b.textContent),
      fill: document.querySelector('.update-bar-fill')?.style.width ?? null,
    };
  };

  it.each([
    [false, -1, 'Tarno 0.7.0 is available', ['Update & restart', 'Dismiss update'], null],
    [true, -1, 'Updating Tarno…', [], null],
    [true, 0, 'Updating Tarno… 0%', [], '0%'],
    [true, 130, 'Updating Tarno… 130%', [], '130%'],
  ])('installing=%s progress=%d', (installing, progress, text, buttons, fill) => {
    expect(banner(installing, progress)).toEqual({ text, buttons, fill });
  });
});

describe('Avatar and PeerCard', () => {
  it('falls back to initials on the hue gradient once the picture fails', () => {
    render(<Avatar seed="ab" name="office-pc" />);
    const img = screen.getByAltText('office-pc avatar');
    expect(img.getAttribute('src')).toBe('https://api.dicebear.com/10.x/glyphs/svg?seed=ab');
    fireEvent.error(img);
    expect(screen.queryByAltText('office-pc avatar')).toBeNull();
    expect(document.querySelector('.avatar-initials').textContent).toBe('OP');
    // hsl(225 70% 55%) to hsl(265 70% 45%), as the DOM reports them.
    expect(document.querySelector('.avatar-inner').style.background).toBe(
      'linear-gradient(135deg, rgb(60, 100, 221), rgb(101, 34, 195))',
    );
  });

  it('encodes the seed and shows the host without the port', () => {
    render(<PeerCard peer={{ peer_id: 'a b/c', display_name: 'Desk', addr: '10.77.0.5:5001' }} dragOver onSend={() => {}} />);
    expect(screen.getByAltText('Desk avatar').getAttribute('src')).toBe('https://api.dicebear.com/10.x/glyphs/svg?seed=a%20b%2Fc');
    expect(document.querySelector('.peer-sub').textContent.trim()).toBe('10.77.0.5');
    expect(document.querySelector('.peer-card').className).toBe('peer-card drag-over');
    expect(screen.getByRole('button', { name: 'Send files to Desk' }).textContent.trim()).toBe('Files');
    expect(screen.getByRole('button', { name: 'Send a folder to Desk' }).textContent.trim()).toBe('Folder');
  });
});
