// What both pages share: the theme, applied before the page's own script
// runs (this file loads first, at the end of the body), the command bridge,
// icons and copying to the clipboard.
'use strict';

document.body.dataset.theme = localStorage.getItem('theme') || 'dark';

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

  /// Builds an element: `kestrav.el('span', 'a b', 'text')`.
  el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  },
});
