// The board console's page: every view talks to the JSON API under /api/,
// which checks the token kept in this site's cookie.
'use strict';

const state = { pollMs: 1000, windowPoints: 300, charts: new Map(), fanCharts: new Map(), sensors: [], capsule: null, profile: null };

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, ...children) => {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('data-') || k.startsWith('aria-') || k === 'for') node.setAttribute(k, v);
    else node[k] = v;
  }
  for (const c of children) node.append(c);
  return node;
};

async function api(path, options = {}) {
  const res = await fetch(path, { credentials: 'same-origin', ...options });
  let body = null;
  try { body = await res.json(); } catch (e) { body = { ok: false, error: `HTTP ${res.status}` }; }
  if (res.status === 401) refused(body.error);
  return { status: res.status, body };
}
const postJson = (path, data) => api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(data) });

function refused(message) {
  const box = $('refused');
  box.textContent = `Refused: ${message || 'the token is missing or wrong'}`;
  box.hidden = false;
  state.stopped = true;
}

// --- views -----------------------------------------------------------------
const tabs = ['sensors', 'fans', 'items', 'profiles', 'firmware'];
function show(name) {
  for (const t of tabs) {
    const on = t === name;
    $(`tab-${t}`).setAttribute('aria-selected', String(on));
    $(`tab-${t}`).tabIndex = on ? 0 : -1;
    $(`view-${t}`).hidden = !on;
  }
  location.hash = name;
  if (name === 'items' && !state.itemsLoaded) loadItems();
  if (name === 'fans') loadFans();
  if (name === 'firmware') { loadFirmwareInfo(); resumeUpdate(); }
}
function setupTabs() {
  tabs.forEach((t, i) => {
    const b = $(`tab-${t}`);
    b.addEventListener('click', () => show(t));
    b.addEventListener('keydown', (e) => {
      const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
      if (!step) return;
      const next = tabs[(i + step + tabs.length) % tabs.length];
      show(next);
      $(`tab-${next}`).focus();
    });
  });
}

// --- sensors ---------------------------------------------------------------
const kindColor = { temperature: '#d84315', fan: '#1565c0', voltage: '#6a1b9a' };
function sensorChart(s) {
  const canvas = el('canvas', { 'aria-label': `${s.label} over time`, role: 'img' });
  const value = el('span', { class: 'value' });
  const card = el('div', { class: 'card', 'data-sensor': s.id }, el('h3', {}, el('span', { text: s.label }), value), canvas);
  $('sensor-charts').append(card);
  const datasets = [{ label: s.label, data: [], borderColor: kindColor[s.kind], borderWidth: 2, pointRadius: 0, tension: 0.2 }];
  if (s.low !== undefined) {
    // The limits as a band: the area between the low and the high line.
    datasets.push({ label: 'low', data: [], borderColor: 'rgba(0,0,0,0.25)', borderDash: [4, 4], borderWidth: 1, pointRadius: 0, fill: false });
    datasets.push({ label: 'high', data: [], borderColor: 'rgba(0,0,0,0.25)', borderDash: [4, 4], borderWidth: 1, pointRadius: 0,
      fill: '-1', backgroundColor: 'rgba(46,125,50,0.08)' });
  }
  const chart = new Chart(canvas, {
    type: 'line',
    data: { datasets },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false, parsing: false, normalized: true,
      plugins: { legend: { display: false }, tooltip: { enabled: true } },
      scales: { x: { type: 'linear', title: { display: true, text: 'board time (s)' }, ticks: { maxTicksLimit: 6 } },
        y: { title: { display: true, text: s.unit } } },
    },
  });
  const entry = { chart, card, value, points: 0 };
  state.charts.set(s.id, entry);
  return entry;
}
async function pollSensors() {
  if (state.stopped) return;
  const { status, body } = await api('/api/sensors');
  if (status === 200) {
    const t = body.boardTimeMs / 1000;
    $('clock').textContent = `board time ${t.toFixed(1)} s`;
    state.sensors = body.sensors;
    for (const s of body.sensors) {
      const entry = state.charts.get(s.id) || sensorChart(s);
      const [line, low, high] = entry.chart.data.datasets;
      if (s.value !== null) line.data.push({ x: t, y: s.value });
      if (low) { low.data.push({ x: t, y: s.low }); high.data.push({ x: t, y: s.high }); }
      for (const d of entry.chart.data.datasets) if (d.data.length > state.windowPoints) d.data.shift();
      entry.points = line.data.length;
      entry.card.dataset.points = String(entry.points);
      entry.value.textContent = s.value === null ? 'N/A' : `${s.value} ${s.unit}${s.alarm ? '  ALARM' : ''}`;
      entry.value.className = s.alarm ? 'value alarm' : 'value';
      entry.card.classList.toggle('alarmed', !!s.alarm);
      if (!$('view-sensors').hidden) entry.chart.update('none');
    }
    updateFanPoints();
  }
  setTimeout(pollSensors, state.pollMs);
}

// --- fans ------------------------------------------------------------------
async function loadFans() {
  const { status, body } = await api('/api/fans');
  if (status !== 200) return;
  const list = $('fan-list');
  list.replaceChildren();
  state.fanCharts.clear();
  for (const f of body.fans) {
    const canvas = el('canvas', { 'aria-label': `${f.name} speed against temperature`, role: 'img' });
    const temp = f.tempSensor || '0x06030012';
    const tempLabel = f.sources.length ? f.sources[0] : 'CPU (no source list set)';
    const modeSelect = el('select', { 'aria-label': `${f.name} fan mode` });
    f.modeOptions.forEach((o) => modeSelect.append(el('option', { value: o, text: o, selected: f.mode === o })));
    if (!f.modeOptions.length) ['0', '1'].forEach((o) => modeSelect.append(el('option', { value: o, text: o, selected: f.mode === o })));
    const result = el('span', { class: 'result' });
    modeSelect.addEventListener('change', async () => {
      const r = await setItem(f.modeItem, modeSelect.value);
      result.textContent = r;
    });
    const card = el('div', { class: 'card', 'data-fan': f.name },
      el('h3', {}, el('span', { text: `${f.name} fan` }), el('span', { class: 'muted', text: f.effective ? `PWM-DC ${f.effective}` : '' })),
      el('p', {}, el('label', { text: 'mode ' }, modeSelect), ' ', result),
      el('p', { class: 'muted', text: `sources: ${f.sources.length ? f.sources.join(', ') : 'none'}` }),
      canvas);
    list.append(card);
    const chart = new Chart(canvas, {
      type: 'scatter',
      data: { datasets: [
        { label: 'curve', data: f.curve.map((p) => ({ x: p.temperature, y: p.percent })), showLine: true, borderColor: '#999', yAxisID: 'y' },
        { label: 'readings', data: [], backgroundColor: 'rgba(21,101,192,0.35)', pointRadius: 2 },
        { label: 'now', data: [], backgroundColor: '#c62828', pointRadius: 6 },
      ] },
      options: { animation: false, responsive: true, maintainAspectRatio: false,
        plugins: { legend: { display: false } },
        // A curve's span (room temperature to hot, standstill to the fan's
        // upper limit), so that a reading shows where it lies on it.
        scales: { x: { suggestedMin: 20, suggestedMax: 90, title: { display: true, text: `${tempLabel} (°C)` } },
          y: { beginAtZero: true, suggestedMax: speedLimit(f.speedSensor), ticks: { precision: 0 }, title: { display: true, text: 'RPM' } } } },
    });
    state.fanCharts.set(f.name, { chart, temp, speed: f.speedSensor });
  }
  updateFanPoints();
}
// The upper limit of a fan's speed reading, once a poll has brought it.
function speedLimit(id) {
  const reading = state.sensors.find((s) => s.id === id);
  return reading && reading.high !== undefined ? reading.high : undefined;
}
function updateFanPoints() {
  const byId = new Map(state.sensors.map((s) => [s.id, s]));
  for (const fan of state.fanCharts.values()) {
    const t = byId.get(fan.temp), v = byId.get(fan.speed);
    if (!t || !v || t.value === null || v.value === null) continue;
    const [, trail, now] = fan.chart.data.datasets;
    trail.data.push({ x: t.value, y: v.value });
    if (trail.data.length > state.windowPoints) trail.data.shift();
    now.data = [{ x: t.value, y: v.value }];
    if (!$('view-fans').hidden) fan.chart.update('none');
  }
}

// --- items -----------------------------------------------------------------
async function setItem(item, value, extra = {}) {
  const { body } = await postJson('/api/set', { item, value, save: $('opt-save').checked, apply: $('opt-apply').checked, ...extra });
  return setResultText(body);
}
// What a set did, with what is worth telling about it (a save that has no
// effect on the item, a value not yet confirmed).
function setResultText(body) {
  const notes = (body.messages || []).join('; ');
  if (body.status === 'done') return `took: ${body.readBack ?? body.sent}${notes ? ` (${notes})` : ''}`;
  if (body.status === 'not-taken') return `did not take: reads ${body.readBack}`;
  return notes || body.error;
}
function itemRow(item) {
  const tr = el('tr', { 'data-item': item.id });
  const value = el('td', { 'data-label': 'value', class: item.inRange ? '' : 'bad', text: item.value });
  const edit = el('td', { 'data-label': 'set' });
  if (!item.readOnly && !item.reading && !item.header) {
    const form = el('form', { 'aria-label': `set ${item.name}` });
    let input;
    if (item.options.length) {
      input = el('select', { name: 'value', 'aria-label': `${item.name} value` });
      item.options.forEach((o) => input.append(el('option', { value: o, text: o, selected: o === item.value })));
    } else {
      input = el('input', { type: 'text', name: 'value', value: item.ok ? item.value : '', 'aria-label': `${item.name} value`,
        placeholder: item.list ? 'KEY=VALUE,...' : 'value in units' });
    }
    const result = el('span', { class: 'result', role: 'status' });
    form.append(input, el('button', { type: 'submit', text: 'Set' }), result);
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      result.textContent = '…';
      const { body } = await postJson('/api/set', { item: item.id, value: input.value, save: $('opt-save').checked, apply: $('opt-apply').checked });
      result.className = `result ${body.status || 'bad-input'}`;
      result.textContent = setResultText(body);
      if (body.item) { value.textContent = body.item.value; value.className = body.item.inRange ? '' : 'bad'; }
    });
    edit.append(form);
  }
  tr.append(el('td', { class: 'id', 'data-label': 'id', text: item.id }), el('td', { 'data-label': 'name', text: item.name }), value,
    el('td', { 'data-label': 'range', text: item.options.length ? item.options.join(' / ') : item.range }),
    el('td', { 'data-label': 'flags', text: item.flags.join(' ') || '-' }),
    el('td', { 'data-label': 'default', text: item.default }), edit);
  return tr;
}
async function loadItems() {
  const { status, body } = await api('/api/items');
  if (status !== 200) return;
  state.itemsLoaded = true;
  const groups = new Map();
  for (const item of body.items) {
    if (item.header) continue;
    if (!groups.has(item.group)) groups.set(item.group, { name: item.groupName, items: [] });
    groups.get(item.group).items.push(item);
  }
  const root = $('item-groups');
  root.replaceChildren();
  for (const [id, g] of groups) {
    const tbody = el('tbody');
    g.items.forEach((i) => tbody.append(itemRow(i)));
    root.append(el('section', { class: 'group' }, el('h2', { text: `${id} ${g.name}` }),
      el('table', {}, el('thead', {}, el('tr', {}, ...['id', 'name', 'value', 'range / options', 'flags', 'default', 'set'].map((h) => el('th', { text: h })))), tbody)));
  }
  filterItems();
}
function filterItems() {
  const q = $('item-filter').value.trim().toLowerCase();
  for (const tr of document.querySelectorAll('#item-groups tr[data-item]'))
    tr.hidden = q !== '' && !tr.textContent.toLowerCase().includes(q);
  for (const group of document.querySelectorAll('#item-groups section.group'))
    group.hidden = !group.querySelector('tr[data-item]:not([hidden])');
}

// --- profiles --------------------------------------------------------------
function changeTable(changes, withAnswer) {
  const tbody = el('tbody');
  for (const c of changes)
    tbody.append(el('tr', { class: c.took === false ? 'bad' : '' }, el('td', { 'data-label': 'item', text: c.name }),
      el('td', { 'data-label': 'now', text: c.from }), el('td', { 'data-label': 'profile', text: c.to }),
      ...(withAnswer ? [el('td', { 'data-label': 'answer', text: c.answer })] : [])));
  return el('table', { class: 'changes' }, el('thead', {}, el('tr', {}, ...['item', 'now', 'profile', ...(withAnswer ? ['answer'] : [])].map((h) => el('th', { text: h })))), tbody);
}
async function profileChosen() {
  const file = $('profile-file').files[0];
  $('profile-load').disabled = true;
  $('profile-result').replaceChildren();
  if (!file) return;
  let profile;
  try { profile = JSON.parse(await file.text()); } catch (e) { $('profile-plan').replaceChildren(el('p', { class: 'bad', text: 'The file is not JSON.' })); return; }
  const { body } = await postJson('/api/profile/load', { profile, dryRun: true });
  const plan = $('profile-plan');
  if (body.problems && body.problems.length) {
    plan.replaceChildren(el('p', { class: 'bad', text: 'The profile does not match this board; nothing would be changed:' }),
      el('ul', {}, ...body.problems.map((p) => el('li', { text: p }))));
    return;
  }
  if (!body.ok) { plan.replaceChildren(el('p', { class: 'bad', text: body.error || 'refused' })); return; }
  state.profile = profile;
  plan.replaceChildren(el('p', { id: 'profile-summary', text: `Dry run: ${body.settings} settings, ${body.changes.length} to change.` }), changeTable(body.changes, false));
  $('profile-load').disabled = body.changes.length === 0;
}
async function profileLoad() {
  $('profile-load').disabled = true;
  const { body } = await postJson('/api/profile/load', { profile: state.profile, dryRun: false, save: $('opt-save').checked, apply: $('opt-apply').checked });
  const missed = (body.changes || []).filter((c) => !c.took).length;
  $('profile-result').replaceChildren(el('p', { id: 'profile-outcome', class: body.ok ? 'good' : 'bad',
    text: body.ok ? `Loaded: every setting holds the profile's value.` : `${missed} setting(s) did not take the profile's value.` }),
  changeTable(body.changes || [], true));
  state.itemsLoaded = false;
}

// --- firmware --------------------------------------------------------------
// An update started before the page was opened is followed as well.
async function resumeUpdate() {
  const { status, body } = await api('/api/firmware/status');
  if (status === 200 && (body.running || body.finished) && $('fw-progress').hidden) {
    $('fw-progress').hidden = false;
    followUpdate();
  }
}
// A firmware identity as the update tool reports it (model, customer, project).
function idText(id) {
  if (!id) return 'no identification block';
  return `model ${id.model}, customer ${id.customer}, project ${id.project}${id.outdated ? ', outdated' : ''}`;
}
// The interrupted-update state: the flash holds a mix of old and new regions
// until an update with the capsule completes it.
function interruptedNote() {
  return el('p', { id: 'fw-interrupted', class: 'bad',
    text: 'The last update was interrupted: the flash holds a mixture of old and new regions. Update with the capsule to complete it before a reset.' });
}
async function loadFirmwareInfo() {
  const { body } = await api('/api/firmware/info');
  const info = body.info;
  if (!info || (!body.ok && body.exitCode !== 5)) {
    $('fw-info').replaceChildren(el('p', { class: 'bad', text: `fwflash info failed: ${(info && info.message) || body.errors || ''}` }));
    return;
  }
  const parts = [
    el('p', { text: `Installed: ${info.model_string || info.model} firmware ${info.version} of ${info.date}, customer ${info.customer}` }),
  ];
  if (info.installed_id !== undefined) parts.push(el('p', { id: 'fw-installed-id', text: `Installed identity: ${idText(info.installed_id)}` }));
  if (info.interrupted || body.exitCode === 5) parts.push(interruptedNote());
  if (info.writer) parts.push(el('p', { class: 'bad', text: `An update is running (process ${info.writer.pid}: ${info.writer.command}).` }));
  $('fw-info').replaceChildren(...parts);
}
function seconds(ms) { return (ms / 1000).toFixed(1); }
async function capsuleChosen() {
  const file = $('fw-file').files[0];
  $('fw-update').disabled = true;
  if (!file) return;
  const out = $('fw-check');
  if (file.size !== state.capsuleBytes) {
    out.replaceChildren(el('p', { class: 'bad', text: `A capsule has ${state.capsuleBytes} bytes; this file has ${file.size}.` }));
    return;
  }
  out.replaceChildren(el('p', { text: 'Checking…' }));
  const { body } = await api('/api/firmware/capsule', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: file });
  const check = body.check || {};
  const regions = (check.regions || []);
  const differing = regions.filter((r) => r.differs);
  const rows = regions.map((r) => el('tr', { class: r.differs ? 'differs' : '' }, el('td', { text: r.name }),
    el('td', { text: `0x${Number(r.offset).toString(16)}` }),
    el('td', { text: r.differs ? `differs: ${r.blocks} block${r.blocks === 1 ? "" : "s"}` : 'same as installed' }),
    el('td', { text: r.flash_ms ? `${seconds(r.flash_ms)} s` : '' })));
  // Exit 5: the capsule validates, and an update with it completes the
  // interrupted one.
  const usable = body.ok || (body.exitCode === 5 && check.validation !== undefined);
  let verdict;
  if (!usable) verdict = `Refused: ${check.message || body.errors || body.error}`;
  else if (check.identical) verdict = 'Identical to the installed image: nothing to do.';
  else verdict = `Valid capsule: ${differing.length} of ${regions.length} regions differ, about ${seconds(check.flash_ms || 0)} s of flash time.`;
  const parts = [el('p', { id: 'fw-verdict', class: usable ? 'good' : 'bad', text: verdict })];
  if (check.capsule_id !== undefined || check.installed_id !== undefined) {
    parts.push(el('table', { id: 'fw-identity' },
      el('tbody', {},
        el('tr', {}, el('th', { text: 'capsule' }), el('td', { text: idText(check.capsule_id) })),
        el('tr', {}, el('th', { text: 'installed' }), el('td', { text: idText(check.installed_id) })))));
  }
  // The installed state above names the interrupted update; here, what this
  // capsule does about it.
  if (check.interrupted) {
    parts.push(el('p', { id: 'fw-completes', class: usable ? '' : 'bad',
      text: usable ? 'An update with this capsule completes the interrupted one.' : 'This capsule cannot complete the interrupted update.' }));
  }
  if (regions.length) {
    parts.push(el('table', { id: 'fw-regions' },
      el('thead', {}, el('tr', {}, ...['region', 'offset', 'state', 'flash time'].map((h) => el('th', { text: h })))),
      el('tbody', {}, ...rows)));
  }
  out.replaceChildren(...parts);
  state.capsule = usable && !check.identical ? body.capsule : null;
  $('fw-update').disabled = !state.capsule;
}
async function startUpdate() {
  $('fw-update').disabled = true;
  const { status, body } = await postJson('/api/firmware/update', { capsule: state.capsule });
  $('fw-progress').hidden = false;
  if (status !== 202) { $('fw-phase').textContent = body.error; return; }
  followUpdate();
}
async function followUpdate() {
  const { body } = await api('/api/firmware/status');
  $('fw-bar').value = body.percent;
  $('fw-phase').textContent = body.finished ? (body.exitCode === 0 ? 'update finished'
    : body.percent > 0 && body.phase.startsWith('updating')
      ? `update interrupted at ${body.percent}% (exit ${body.exitCode}): the flash may hold a mix of old and new regions; run the update again before a reset`
      : `update refused (exit ${body.exitCode}): the flash was not written`) : `${body.phase}${body.region ? ` ${body.region}` : ''} ${body.percent}%`;
  $('fw-phase').className = body.finished ? (body.exitCode === 0 ? 'good' : 'bad') : '';
  $('fw-output').textContent = body.output;
  $('fw-progress').dataset.seen = String(body.history.length);
  if (!body.finished) setTimeout(followUpdate, 200);
  else updateDone(body.exitCode === 0);
}
// After an update the check above it no longer describes the flash: a
// finished one has written the regions that differed; a failed one can be
// run again with the same capsule.
function updateDone(ok) {
  loadFirmwareInfo();
  if (ok && state.capsule) {
    $('fw-verdict').textContent = 'Updated: the flash holds this capsule\'s image.';
    const note = $('fw-completes');
    if (note) note.remove();
    for (const row of document.querySelectorAll('#fw-regions tr.differs')) {
      row.classList.replace('differs', 'written');
      row.cells[2].textContent = row.cells[2].textContent.replace('differs', 'written');
    }
    state.capsule = null;
  }
  $('fw-update').disabled = !state.capsule;
}

// --- start -----------------------------------------------------------------
async function start() {
  setupTabs();
  $('item-filter').addEventListener('input', filterItems);
  $('profile-file').addEventListener('change', profileChosen);
  $('profile-load').addEventListener('click', profileLoad);
  $('fw-file').addEventListener('change', capsuleChosen);
  $('fw-update').addEventListener('click', startUpdate);
  const { status, body } = await api('/api/session');
  if (status !== 200) return;
  $('board').textContent = body.board;
  state.pollMs = body.pollMs;
  state.capsuleBytes = body.capsuleBytes;
  $('poll').textContent = String(body.pollMs / 1000);
  const first = location.hash.slice(1);
  show(tabs.includes(first) ? first : 'sensors');
  pollSensors();
}
document.addEventListener('DOMContentLoaded', start);
