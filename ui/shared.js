// What both pages share: the theme, applied before the page's own script
// runs (this file loads first, at the end of the body), the command bridge,
// icons and copying to the clipboard.
'use strict';

document.body.dataset.theme = localStorage.getItem('theme') || 'dark';

/// Characters that would split, hide or reorder what a page shows of outside
/// text: C0 controls, DEL, C1 controls, the line and paragraph separators,
/// the bidirectional marks, embeddings, overrides and isolates, and the
/// characters that show as nothing (zero-width spaces and joiners, the word
/// joiner and invisible operators, the byte-order mark, the soft hyphen,
/// fillers, tags and the other default-ignorable characters; not the
/// variation selectors that pick how an emoji looks).
const HIDDEN_CONTROLS =
  '\\u0000-\\u001F\\u007F-\\u009F\\u00AD\\u034F\\u061C\\u115F\\u1160\\u17B4\\u17B5\\u180B-\\u180F' +
  '\\u200B-\\u200F\\u2028-\\u202E\\u2060-\\u206F\\u3164\\uFEFF\\uFFA0\\uFFF0-\\uFFFB' +
  '\\u{1BCA0}-\\u{1BCA3}\\u{1D173}-\\u{1D17A}\\u{E0000}-\\u{E0FFF}';
const LINE_CONTROLS = new RegExp(`[${HIDDEN_CONTROLS}]`, 'gu');
/// In a block of lines, line feeds and tabs lay the text out, and a CR
/// before a line feed ends a line as it does: those stay.
const BLOCK_CONTROLS = new RegExp(`(?![\\n\\t]|\\r\\n)[${HIDDEN_CONTROLS}]`, 'gu');

/// The visible form of one such character: "\u" and four hex digits, or
/// "\u{...}" beyond them.
function escapeControl(ch) {
  const code = ch.codePointAt(0);
  const hex = code.toString(16).toUpperCase();
  return code > 0xffff ? `\\u{${hex}}` : `\\u${hex.padStart(4, '0')}`;
}

/// The first `n` UTF-16 units of `text`, less one where the cut would split
/// a character in two.
function cutAt(text, n) {
  const code = text.charCodeAt(n - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
}

// eslint-disable-next-line no-unused-vars
const kestrav = Object.freeze({
  /// Calls a command of the application; resolves with its JSON answer or
  /// rejects with its error text.
  invoke(cmd, args) {
    return window.__KESTRAV__.core.invoke(cmd, args);
  },

  /// A fresh copy of the icon `name` from the page's icon template.
  icon(name) {
    const source = document.getElementById('icons').content.querySelector(`[data-icon="${name}"]`);
    const svg = source.cloneNode(true);
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    return svg;
  },

  /// Puts `text` on the clipboard: the web clipboard when the page has one,
  /// else the application's `copy_text` command, which also serves when the
  /// web clipboard refuses (a copy that follows a command's answer may no
  /// longer count as the user's gesture). Rejects when neither works.
  async copy(text) {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      try {
        await navigator.clipboard.writeText(text);
        return;
      } catch (refused) {
        // Falls through to the application's clipboard.
      }
    }
    await this.invoke('copy_text', { text });
  },

  /// Fills every `[data-slot]` placeholder under `root` with its icon; a
  /// copy slot also gets the tick that a copied button shows instead.
  fillSlots(root) {
    for (const slot of root.querySelectorAll('[data-slot]')) {
      const name = slot.dataset.slot;
      slot.removeAttribute('data-slot');
      slot.classList.add('slot');
      slot.append(this.icon(name));
      if (name === 'copy') slot.append(this.icon('check'));
    }
    return root;
  },

  /// `text` as a page shows outside text: every character that would split,
  /// hide or reorder it written as "\u202E" and the like; `block` keeps the
  /// line feeds, tabs and CR LF line ends of a block of lines.
  shown(text, { block = false } = {}) {
    return String(text).replace(block ? BLOCK_CONTROLS : LINE_CONTROLS, escapeControl);
  },

  /// The shown forms of the characters in `text` that `shown` writes out,
  /// in order.
  hiddenControls(text, { block = false } = {}) {
    const pattern = block ? BLOCK_CONTROLS : LINE_CONTROLS;
    return Array.from(String(text).matchAll(pattern), (m) => escapeControl(m[0]));
  },

  /// Sets `node`'s content to `text` in its shown form (see `shown`), each
  /// written-out character in a `.ctl` mark so it can't pass for typed text.
  /// Bounds, for a line that shows only its start: at most `limit`
  /// characters are shown, and a character written out past `marksWithin`
  /// shown characters ends the text instead (it could not show); either cut
  /// is followed by "…". The work is bounded by them, not by the text.
  showText(node, text, { block = false, limit = Infinity, marksWithin = Infinity } = {}) {
    const pattern = block ? BLOCK_CONTROLS : LINE_CONTROLS;
    const whole = String(text);
    // The shown form is never shorter than the text: what lies past `limit`
    // characters of it can't show.
    const value = whole.length > limit ? cutAt(whole, limit) : whole;
    let shown = 0;
    let cut = value.length < whole.length;
    const parts = [];
    // Adds a piece of plain text, as much of it as `limit` leaves room for;
    // false when it was cut.
    const add = (piece) => {
      const room = limit - shown;
      const kept = piece.length > room ? cutAt(piece, room) : piece;
      if (kept !== '') parts.push(kept);
      shown += kept.length;
      return kept.length === piece.length;
    };
    let at = 0;
    let stopped = false;
    for (const match of value.matchAll(pattern)) {
      const mark = escapeControl(match[0]);
      if (!add(value.slice(at, match.index)) || shown + mark.length > Math.min(limit, marksWithin)) {
        stopped = true;
        break;
      }
      parts.push(this.el('span', 'ctl', mark));
      shown += mark.length;
      at = match.index + match[0].length;
    }
    if (stopped || !add(value.slice(at))) cut = true;
    if (cut) parts.push('\u2026');
    if (parts.every((part) => typeof part === 'string')) {
      node.textContent = parts.join('');
    } else {
      node.replaceChildren(...parts);
    }
    return node;
  },

  /// Builds an element: `kestrav.el('span', 'a b', 'text')`.
  el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  },
});
