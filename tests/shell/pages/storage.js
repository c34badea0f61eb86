// Keeps the storage events this page sees, as "<key>=<new value>".
'use strict';

window.seen = [];
window.addEventListener('storage', (e) => window.seen.push(`${e.key}=${e.newValue}`));
window.ready = true;
