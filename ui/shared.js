// What both pages share: the theme, applied before the page's own script
// runs (this file loads first, at the end of the body), the command bridge,
// icons and copying to the clipboard.
'use strict';

document.body.dataset.theme = localStorage.getItem('theme') || 'dark';

/// Characters that would split, hide or reorder what a page shows of outside
/// text: C0 controls, DEL, C1 controls, the line and paragraph separators
/// and the bidirectional marks, embeddings, overrides and isolates.
const HIDDEN_CONTROLS = '\\u0000-\\u001F\\u007F-\\u009F\\u061C\\u200E\\u200F\\u2028\\u2029\\u202A-\\u202E\\u2066-\\u2069';
const LINE_CONTROLS = new RegExp(`[${HIDDEN_CONTROLS}]`, 'g');
/// In a block of lines, line feeds and tabs lay the text out, and a CR
/// before a line feed ends a line as it does: those stay.
const BLOCK_CONTROLS = new RegExp(`(?![\\n\\t]|\\r\\n)[${HIDDEN_CONTROLS}]`, 'g');

/// The visible form of one such character: "\u" and four hex digits.
const escapeControl = (ch) => `\\u${ch.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`;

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
  showText(node, text, { block = false } = {}) {
    const pattern = block ? BLOCK_CONTROLS : LINE_CONTROLS;
    const value = String(text);
    if (value.search(pattern) < 0) {
      node.textContent = value;
      return node;
    }
    const parts = [];
    let at = 0;
    for (const match of value.matchAll(pattern)) {
      if (match.index > at) parts.push(value.slice(at, match.index));
      parts.push(this.el('span', 'ctl', escapeControl(match[0])));
      at = match.index + match[0].length;
    }
    if (at < value.length) parts.push(value.slice(at));
    node.replaceChildren(...parts);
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
