// The engine looks a face up (a fontconfig search for each family of the
// stack, at each size and weight) the first time it lays out text in that
// style. The transfer cards and the offer dialog bring a dozen styles of their
// own, and meeting them all in the frame that shows the first card or dialog
// made that frame some 40 ms longer. Laying out a hidden sample of their text
// once, while the page is idle after its first frame, takes that search out of
// those frames; it draws nothing.
//
// The sample repeats the classes of TransfersSection, TransferGroup,
// TransferCard and OfferModal, nested as there (some styles depend on it).

const SAMPLE = `
<section class="transfers">
  <div class="transfers-head"><h2 class="section-title">Transfers</h2>
    <button type="button" class="icon-btn">Folder</button></div>
  <div class="xfer-group">
    <h3 class="xfer-group-title">Receiving <span class="xfer-group-count">1</span></h3>
    <div class="xfer-card">
      <div class="xfer-head"><div class="xfer-peer">
        <span class="xfer-peer-name">From device</span>
        <span class="xfer-peer-sub">18000 files · 70.3 MB</span></div>
        <span class="badge badge-active">0% 100%</span></div>
      <p class="xfer-note">Waiting for the other device to accept…</p>
      <p class="xfer-note xfer-note-error">failed</p>
      <ul class="xfer-files">
        <li class="xfer-file"><span class="xfer-file-name"><span class="name-stem">dir/name</span><span class="name-ext">.ext</span></span>
          <span class="xfer-file-meta">0% 4.0 KB</span><span class="xfer-file-meta xfer-file-error">failed</span></li>
      </ul>
    </div>
  </div>
</section>
<div class="modal">
  <p class="modal-eyebrow">Incoming transfer</p>
  <h2><strong>device</strong> wants to send you 18000 files</h2>
  <p class="modal-total">70.3 MB total</p>
  <ul class="offer-files"><li><span class="offer-file-name"><span class="name-stem">dir/name</span><span class="name-ext">.ext</span></span>
    <span class="offer-file-size">4.0 KB</span></li></ul>
  <div class="modal-actions"><button type="button" class="btn btn-ghost">Decline</button>
    <button type="button" class="btn btn-accept">Accept</button></div>
</div>`;

/** Lays the sample out inside `parent` (hidden, out of the flow) and removes it. */
export function warmTextStyles(parent) {
  const sample = document.createElement('div');
  sample.setAttribute('aria-hidden', 'true');
  sample.style.cssText = 'position:absolute;left:0;top:0;width:100%;visibility:hidden;pointer-events:none';
  sample.innerHTML = SAMPLE;
  parent.appendChild(sample);
  // Reading a size lays the sample out now, which is when the faces are looked up.
  void sample.offsetHeight;
  sample.remove();
}
