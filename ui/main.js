// The popover's interim page: the route list, read through the page bridge
// every two seconds, with a way to open each route's inspector.
'use strict';

const invoke = (cmd, args) => window.__KESTRAV__.core.invoke(cmd, args);

function routeRow(route) {
  const item = document.createElement('li');
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = route.name;
  const host = document.createElement('span');
  host.className = 'muted';
  host.textContent = `${route.hosts[0]} → :${route.port}${route.enabled ? '' : ' (off)'}`;
  const inspect = document.createElement('button');
  inspect.type = 'button';
  inspect.textContent = 'Inspect';
  inspect.addEventListener('click', () => {
    invoke('open_inspector', { route: route.name }).catch((e) => showError(e));
  });
  item.append(name, host, inspect);
  return item;
}

function showError(text) {
  const error = document.getElementById('error');
  error.textContent = String(text);
  error.hidden = false;
}

async function refresh() {
  try {
    const [routes, status] = await Promise.all([invoke('list_routes'), invoke('proxy_status')]);
    document.getElementById('proxy-status').textContent = `${status.message} · port ${status.port}`;
    document.getElementById('routes').replaceChildren(...routes.map(routeRow));
    document.getElementById('empty').hidden = routes.length > 0;
    document.getElementById('error').hidden = true;
  } catch (e) {
    showError(e);
  }
}

document.getElementById('quit').addEventListener('click', () => {
  invoke('quit_app').catch((e) => showError(e));
});
refresh();
setInterval(refresh, 2000);
