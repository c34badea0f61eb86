// Calls commands through the page bridge the way the application's pages do
// and keeps each outcome for the test: {ok: answer} or {error: text}.
'use strict';

window.results = {};
const params = new URLSearchParams(location.search);

async function record(key, call) {
  try {
    window.results[key] = { ok: await call() };
  } catch (e) {
    window.results[key] = { error: typeof e === 'string' ? e : `not a string: ${e}` };
  }
}

const invoke = (cmd, args) => window.__KESTRAV__.core.invoke(cmd, args);

Promise.all([
  record('main', () => invoke('list_routes')),
  record('job', () =>
    invoke('send_request', {
      service: 'web',
      method: 'GET',
      path: '/from-the-page',
      headers: [['X-Probe', '1']],
      body: '',
    })),
  record('unknown', () => invoke('no_such_command', {})),
  record('bad_args', () => invoke('set_route_enabled', { name: 'web' })),
  // Another origin is out of bounds for the page itself.
  record('fetch', () => fetch(`http://127.0.0.1:${params.get('port')}/`).then((r) => r.status)),
]).then(() => {
  document.getElementById('state').textContent = 'done';
  document.documentElement.classList.add('done');
  window.done = true;
});
