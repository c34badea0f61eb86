// The inspector's interim page: the captured requests of one route, read
// through the page bridge every two seconds.
'use strict';

const invoke = (cmd, args) => window.__KESTRAV__.core.invoke(cmd, args);
const route = new URLSearchParams(location.search).get('route') ?? '';

function cell(text) {
  const td = document.createElement('td');
  td.textContent = String(text);
  return td;
}

async function refresh() {
  const error = document.getElementById('error');
  try {
    const requests = await invoke('list_traffic_meta', { service: route });
    document.getElementById('requests').replaceChildren(
      ...requests.map((r) => {
        const row = document.createElement('tr');
        row.append(cell(r.seq), cell(r.method), cell(r.path), cell(r.status), cell(r.duration_ms));
        return row;
      }),
    );
    document.getElementById('count').textContent = `${requests.length} captured requests`;
    error.hidden = true;
  } catch (e) {
    error.textContent = String(e);
    error.hidden = false;
  }
}

document.getElementById('route').textContent = route;
refresh();
setInterval(refresh, 2000);
