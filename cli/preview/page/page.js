// SPDX-License-Identifier: Apache-2.0
// dmap preview's page: controls built from what the module declares, a
// render on every change (a proxy while a control moves, in full when it
// settles), the picture with before and after, and the command.
'use strict';
(() => {
  const token = new URLSearchParams(location.search).get('token') || '';
  const $ = (id) => document.getElementById(id);

  const state = {
    describe: null,
    params: [],       // declared parameters with their controls
    touched: new Set(),  // indices the user has changed
    picture: null,    // the last render shown
    inflight: null,   // {controller, full}
    pendingProxy: false,
    renders: 0,
    fullRenders: 0,
    copied: '',
    error: '',
    frames: null,     // the frames of a sequence, or null for a still
    sent: 0,          // the stamp of the last render request
  };

  function api(path, options = {}) {
    options.headers = Object.assign({'X-Dmap-Token': token},
                                    options.headers || {});
    return fetch(path, options);
  }

  function status(text, isError = false) {
    $('status').textContent = text;
    $('status').classList.toggle('error', isError);
    if (isError) state.error = text;
  }

  // ------------------------------------------------------------ controls

  function element(tag, attributes = {}, text = '') {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
    if (text) e.textContent = text;
    return e;
  }

  // The keys of an animated --set argument (VALUE@FRAME,...) in frame
  // order, or null for a constant.
  function keysOf(set) {
    const value = set.slice(set.indexOf('=') + 1);
    if (!value.includes('@')) return null;
    return value.split(',').map((key) => {
      const at = key.lastIndexOf('@');
      return {text: key.slice(0, at).trim(), frame: Number(key.slice(at + 1))};
    }).sort((a, b) => a.frame - b.frame);
  }

  // The frame a key set now lands on: the one shown (0 for a still).
  function keyFrame() {
    return state.frames ? Number(currentFrame()) : 0;
  }

  // An animated control shows its value at the frame shown, a mark, and
  // what a change does: it sets a key at this frame, keeping the others.
  function markAnimated(p) {
    const animated = p.keys !== null;
    p.div.classList.toggle('animated', animated);
    p.div.dataset.animated = animated ? 'true' : 'false';
    p.mark.hidden = !animated;
    p.note.hidden = !animated;
    if (!animated) return;
    const frame = keyFrame();
    const onKey = p.keys.some((k) => k.frame === frame);
    p.div.classList.toggle('on-key', onKey);
    p.mark.textContent = onKey ? '\u25c6' : '\u25c7';
    const frames = p.keys.map((k) => String(k.frame)).join(', ');
    p.mark.title = 'Animated: keys at frames ' + frames;
    p.note.textContent = 'Animated, keys at ' + frames + '. A change ' +
        (onKey ? 'sets the key at frame ' : 'adds a key at frame ') +
        frame + '.';
  }

  // The label, the animation mark and note, and the message line of a
  // parameter's control.
  function frame(p, kind, label) {
    const div = element('div', {class: 'control ' + kind,
                                'data-address': p.address,
                                'data-kind': p.kind});
    p.div = div;
    p.mark = element('span', {class: 'key-mark', hidden: ''});
    p.note = element('div', {class: 'key-note note', hidden: ''});
    if (label) {
      label.append(' ', p.mark);
      div.append(label);
    }
    return div;
  }

  function finish(p) {
    p.div.append(p.note, element('div', {class: 'message', role: 'alert',
                                         hidden: ''}));
    markAnimated(p);
    return p.div;
  }

  function sliderControl(p, start) {
    const id = 'param-' + p.index;
    const div = frame(p, 'slider',
                      element('label', {for: id}, p.name || p.label));
    const row = element('div', {class: 'row'});
    const step = Math.pow(10, -Number(p.decimals || 0)).toString();
    const value = Number(start);
    // The slider spans the declared slider range, widened to the start
    // value; the number box takes the whole valid range.
    const range = element('input', {
      id, type: 'range', step,
      min: Math.min(Number(p.soft_min), value).toString(),
      max: Math.max(Number(p.soft_max), value).toString(),
    });
    range.value = start;
    const number = element('input', {
      id: id + '-number', type: 'number', step: 'any',
      min: p.min, max: p.max,
    });
    number.value = start;
    row.append(range, number);
    div.append(row);
    p.read = () => number.value.trim();
    p.write = (text) => {
      range.value = text;
      number.value = text;
    };
    range.addEventListener('input', () => {
      number.value = range.value;
      changed(p, false);
    });
    range.addEventListener('change', () => {
      number.value = range.value;
      changed(p, true);
    });
    number.addEventListener('change', () => {
      range.value = number.value;
      changed(p, true);
    });
    return finish(p);
  }

  function popupControl(p, start) {
    const id = 'param-' + p.index;
    const div = frame(p, 'popup',
                      element('label', {for: id}, p.name || p.label));
    const select = element('select', {id});
    for (const c of p.choices) {
      select.append(element('option', {value: c.value}, c.label));
    }
    p.write = (text) => {
      select.value = text;
      if (select.selectedIndex < 0) select.selectedIndex = Number(text) - 1;
    };
    p.write(start);
    div.append(select);
    p.read = () => select.value;
    select.addEventListener('change', () => changed(p, true));
    return finish(p);
  }

  function checkboxControl(p, start) {
    const id = 'param-' + p.index;
    const div = frame(p, 'checkbox', null);
    if (p.name) div.append(element('span', {class: 'name'}, p.name + ' '));
    const box = element('input', {id, type: 'checkbox'});
    p.write = (text) => {
      box.checked = ['on', 'true', 'yes', '1'].includes(text.toLowerCase());
    };
    p.write(start);
    div.append(box, element('label', {for: id}, ' ' + p.label), ' ', p.mark);
    p.read = () => (box.checked ? 'on' : 'off');
    box.addEventListener('change', () => changed(p, true));
    return finish(p);
  }

  function buildControls(describe) {
    const panel = $('params');
    for (const p of describe.params) {
      p.keys = p.set ? keysOf(p.set) : null;
      const start = p.value;
      const make = {slider: sliderControl, popup: popupControl,
                    checkbox: checkboxControl}[p.kind];
      if (!make) continue;
      panel.append(make(p, start));
      state.params.push(p);
    }
    const host = describe.host;
    const depth = $('host-depth');
    depth.append(element('option', {value: 'input'},
                         'the input\'s (' + host.input_depth + ')'));
    for (const bits of host.depths) {
      depth.append(element('option', {value: String(bits)},
                           bits === 32 ? 'float (32)' : bits + '-bit'));
    }
    depth.value = host.depth;
    const scale = $('host-scale');
    if (![...scale.options].some((o) => o.value === host.scale)) {
      scale.append(element('option', {value: host.scale}, host.scale));
    }
    scale.value = host.scale;
    $('host-pixel-aspect').value = host.pixel_aspect;
    if (host.frames !== undefined) {
      // The slider steps through the frames given, in their order.
      state.frames = host.frames;
      const frame = $('host-frame');
      frame.min = 0;
      frame.max = host.frames.length - 1;
      frame.value = 0;
      $('host-frame-value').textContent = currentFrame();
      $('host-frame-control').hidden = false;
      frame.addEventListener('input', () => frameChanged(false));
      frame.addEventListener('change', () => frameChanged(true));
    }
    for (const id of ['host-depth', 'host-scale', 'host-pixel-aspect',
                      'host-proxy']) {
      $(id).addEventListener('change', () => request(true, $(id)));
    }
    snapshot();
    $('title').textContent = describe.effect;
    $('files').textContent = host.input + ' displaced by ' + host.map +
                             '; Write renders to ' + host.output;
  }

  function currentFrame() {
    return String(state.frames[Number($('host-frame').value)]);
  }

  function frameChanged(settled) {
    $('host-frame-value').textContent = currentFrame();
    for (const p of state.params) markAnimated(p);
    request(settled, $('host-frame'));
  }

  function changed(p, settled) {
    if (p.keys) {
      // A change to an animated control keys it at the frame shown.
      const at = keyFrame();
      p.keys = p.keys.filter((k) => k.frame !== at)
          .concat([{text: p.read(), frame: at}])
          .sort((a, b) => a.frame - b.frame);
      markAnimated(p);
    }
    state.touched.add(p.index);
    request(settled, p);
  }

  // A parameter's --set argument, or null to leave it at its default.
  function setOf(p) {
    const name = p.address || String(p.index);
    if (p.keys) {
      return name + '=' + p.keys.map((k) => k.text + '@' + k.frame).join(',');
    }
    if (state.touched.has(p.index)) return name + '=' + p.read();
    return p.set || null;
  }

  // What the last accepted render was made of, for a refused change to go
  // back to.
  function snapshot() {
    for (const p of state.params) {
      p.good = {touched: state.touched.has(p.index), value: p.read(),
                keys: p.keys && p.keys.map((k) => Object.assign({}, k))};
    }
    state.goodHost = {};
    for (const id of ['host-depth', 'host-scale', 'host-pixel-aspect',
                      'host-proxy', 'host-frame']) {
      state.goodHost[id] = $(id).value;
    }
  }

  // Puts back what a refused request changed, and says why beside it.
  function refuse(source, message) {
    let where = null;
    if (source && source.good) {
      const g = source.good;
      source.keys = g.keys && g.keys.map((k) => Object.assign({}, k));
      if (g.touched) state.touched.add(source.index);
      else state.touched.delete(source.index);
      source.write(g.value);
      markAnimated(source);
      where = source.div;
    } else if (source && source.id in (state.goodHost || {})) {
      source.value = state.goodHost[source.id];
      if (source.id === 'host-frame') {
        $('host-frame-value').textContent = currentFrame();
      }
      where = source.closest('.control');
    }
    const line = where && where.querySelector(':scope > .message');
    if (!line) {
      status(message, true);
      return;
    }
    line.textContent = message + ' It is back to ' +
        (source.good ? source.read() : source.value) + '.';
    line.hidden = false;
    line.scrollIntoView({block: 'nearest'});
    status(message, true);
  }

  function clearMessages() {
    for (const line of document.querySelectorAll('.control > .message')) {
      line.hidden = true;
      line.textContent = '';
    }
  }

  // The page's settings as `dmap render` options.
  function query(proxy) {
    const q = new URLSearchParams();
    for (const p of state.params) {
      const set = setOf(p);
      if (set !== null) q.append('set', set);
    }
    const depth = $('host-depth').value;
    if (depth !== 'input') q.set('depth', depth);
    if ($('host-scale').value !== '1/1') q.set('scale', $('host-scale').value);
    const aspect = $('host-pixel-aspect').value.trim();
    if (aspect !== '1/1') q.set('pixel-aspect', aspect);
    if (state.frames) q.set('frame', currentFrame());
    if (proxy) q.set('proxy', proxy);
    return q;
  }

  // ------------------------------------------------------------- renders

  // A settled change replaces whatever is being rendered; while a control
  // moves, one proxy render runs at a time and the latest change waits.
  function request(settled, source = null) {
    const proxy = $('host-proxy').value;
    const full = settled || proxy === '1/1';
    if (!full && state.inflight && !state.inflight.full) {
      state.pendingProxy = source || true;
      return;
    }
    if (state.inflight) state.inflight.controller.abort();
    state.pendingProxy = false;
    render(full ? null : proxy, source);
  }

  async function render(proxy, source) {
    const controller = new AbortController();
    const job = {controller, full: proxy === null, source};
    state.inflight = job;
    try {
      // When it was sent, in microseconds, so that the server knows it
      // replaces every request sent before it whatever their arrival.
      const q = query(proxy);
      state.sent = Math.max(state.sent + 1,
                            Math.floor((performance.timeOrigin +
                                        performance.now()) * 1000));
      q.set('sent', String(state.sent));
      const response = await api('/api/render?' + q,
                                 {signal: controller.signal});
      if (response.status === 409) return;  // a newer render replaced it
      if (!response.ok) {
        const message = (await response.text()).trim();
        if (response.status === 400) refuse(source, message);
        else status(message, true);
        return;
      }
      const width = Number(response.headers.get('X-Width'));
      const height = Number(response.headers.get('X-Height'));
      const buffer = await response.arrayBuffer();
      if (state.inflight !== job) return;
      const bytes = width * height * 4;
      state.picture = {
        width, height,
        originX: Number(response.headers.get('X-Origin-X')),
        originY: Number(response.headers.get('X-Origin-Y')),
        after: new Uint8ClampedArray(buffer, 0, bytes),
        before: new Uint8ClampedArray(buffer, bytes, bytes),
        full: job.full,
        proxy: job.full ? 1 : ratio(proxy),
        command: decodeURIComponent(response.headers.get('X-Command') || ''),
      };
      const values = JSON.parse(
          decodeURIComponent(response.headers.get('X-Values') || '{}'));
      for (const p of state.params) {
        if (p.keys && values[p.index] !== undefined) {
          p.write(values[p.index]);
          markAnimated(p);
        }
      }
      snapshot();
      clearMessages();
      state.renders += 1;
      if (job.full) state.fullRenders += 1;
      state.error = '';
      $('command').textContent = state.picture.command;
      const ms = Number(response.headers.get('X-Render-Ms')).toFixed(1);
      status('Rendered ' + width + ' \u00d7 ' + height + ' in ' + ms + ' ms' +
             (job.full ? '.' : ' (proxy ' + proxy + ').'));
      show();
    } catch (e) {
      if (e.name !== 'AbortError') status('Render failed: ' + e.message, true);
    } finally {
      if (state.inflight === job) {
        state.inflight = null;
        if (state.pendingProxy) {
          const pending = state.pendingProxy;
          request(false, pending === true ? null : pending);
        }
      }
    }
  }

  function ratio(text) {
    const [n, d] = text.split('/').map(Number);
    return n / d;
  }

  // ------------------------------------------------------------- picture

  const layers = {after: document.createElement('canvas'),
                  before: document.createElement('canvas')};

  function show() {
    const pic = state.picture;
    for (const which of ['after', 'before']) {
      const c = layers[which];
      c.width = pic.width;
      c.height = pic.height;
      c.getContext('2d').putImageData(
          new ImageData(new Uint8ClampedArray(pic[which]), pic.width,
                        pic.height), 0, 0);
    }
    const canvas = $('picture');
    canvas.width = pic.width;
    canvas.height = pic.height;
    draw();
    zoom();
  }

  function draw() {
    const pic = state.picture;
    if (!pic) return;
    const canvas = $('picture');
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, canvas.width, canvas.height);
    const view = $('view').value;
    if (view !== 'wipe') {
      g.drawImage(layers[view], 0, 0);
      return;
    }
    const split = Math.round(Number($('wipe').value) * pic.width);
    if (split > 0) {
      g.drawImage(layers.before, 0, 0, split, pic.height,
                  0, 0, split, pic.height);
    }
    if (split < pic.width) {
      g.drawImage(layers.after, split, 0, pic.width - split, pic.height,
                  split, 0, pic.width - split, pic.height);
    }
    g.fillStyle = '#ffcc00';
    g.fillRect(Math.min(split, pic.width - 1), 0, 1, pic.height);
  }

  // Fit, or one output pixel of the full render per screen pixel (a
  // proxy render stretched to the same size).
  function zoom() {
    const pic = state.picture;
    const canvas = $('picture');
    const actual = $('zoom').value === '1';
    canvas.classList.toggle('actual', actual);
    canvas.classList.toggle('fit', !actual);
    if (!pic) return;
    if (actual) {
      const dpr = window.devicePixelRatio || 1;
      canvas.style.width = (pic.width / pic.proxy / dpr) + 'px';
      canvas.style.height = (pic.height / pic.proxy / dpr) + 'px';
    } else {
      canvas.style.width = '';
      canvas.style.height = '';
    }
  }

  let pixelTimer = 0;
  function readout(event) {
    const pic = state.picture;
    if (!pic) return;
    const rect = $('picture').getBoundingClientRect();
    const x = Math.floor((event.clientX - rect.left) / rect.width * pic.width);
    const y = Math.floor((event.clientY - rect.top) / rect.height *
                         pic.height);
    if (x < 0 || y < 0 || x >= pic.width || y >= pic.height) return;
    // Dragging across the picture moves the wipe.
    if (event.buttons & 1) {
      $('view').value = 'wipe';
      $('wipe').value = String((x + 0.5) / pic.width);
      draw();
    }
    const i = (y * pic.width + x) * 4;
    const rgba = (a) => [a[i], a[i + 1], a[i + 2], a[i + 3]].join(' ');
    const where = 'x ' + (pic.originX + x) + ' y ' + (pic.originY + y);
    $('readout').textContent = where + '  after ' + rgba(pic.after) +
                               '  before ' + rgba(pic.before);
    // The values at the render's depth, from the server's last render.
    clearTimeout(pixelTimer);
    pixelTimer = setTimeout(async () => {
      const response = await api('/api/pixel?x=' + x + '&y=' + y)
          .catch(() => null);
      if (!response || !response.ok || state.picture !== pic) return;
      const v = await response.json();
      if (v === null) return;
      $('readout').textContent = where + '  after ' + rgba(pic.after) +
          '  before ' + rgba(pic.before) + '\n' + v.depth + ': r ' + v.r +
          ' g ' + v.g + ' b ' + v.b + ' a ' + v.a;
    }, 80);
  }

  // --------------------------------------------------------- the command

  async function copy() {
    const text = $('command').textContent;
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      // Without clipboard access (an insecure origin, no permission):
      // select the text and copy it the older way.
      const range = document.createRange();
      range.selectNodeContents($('command'));
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      document.execCommand('copy');
    }
    state.copied = text;
    status('Copied the command.');
  }

  async function write() {
    status('Writing ...');
    const response = await api('/api/write?' + query(null),
                               {method: 'POST'});
    status((await response.text()).trim(), !response.ok);
  }

  async function quit() {
    await api('/api/quit', {method: 'POST'});
    status('The preview has stopped; this page no longer renders.');
  }

  // ---------------------------------------------------------------- start

  async function start() {
    const response = await api('/api/describe');
    if (!response.ok) {
      status((await response.text()).trim(), true);
      return;
    }
    state.describe = await response.json();
    buildControls(state.describe);
    $('view').addEventListener('change', draw);
    $('wipe').addEventListener('input', () => {
      $('view').value = 'wipe';
      draw();
    });
    $('toggle').addEventListener('click', toggle);
    $('zoom').addEventListener('change', zoom);
    $('picture').addEventListener('mousemove', readout);
    $('picture').addEventListener('mousedown', readout);
    $('command').addEventListener('click', copy);
    $('copy').addEventListener('click', copy);
    $('write').addEventListener('click', write);
    $('quit').addEventListener('click', quit);
    // Keys act on the viewer only while no control has focus: a menu or a
    // box with focus takes them as its own.
    document.addEventListener('keydown', (e) => {
      if (e.ctrlKey || e.metaKey || e.altKey || controlHasFocus()) return;
      if (e.key === 'b' || e.key === 'B') toggle();
    });
    // A click on the picture takes focus from the controls.
    $('viewport').addEventListener('mousedown', () => {
      if (controlHasFocus()) document.activeElement.blur();
    });
    request(true);
  }

  function controlHasFocus() {
    const a = document.activeElement;
    return a !== null && a !== document.body &&
        a.matches('input, select, textarea, button, [contenteditable]');
  }

  function toggle() {
    $('view').value = $('view').value === 'after' ? 'before' : 'after';
    draw();
  }

  // What the tests read: the render shown and the page's progress.
  window.dmapPreview = {
    status() {
      return {
        renders: state.renders,
        fullRenders: state.fullRenders,
        busy: state.inflight !== null,
        error: state.error,
        copied: state.copied,
        command: state.picture ? state.picture.command : '',
        full: state.picture ? state.picture.full : false,
        width: state.picture ? state.picture.width : 0,
        height: state.picture ? state.picture.height : 0,
      };
    },
    // The shown render's RGBA bytes, base64.
    pixels(which = 'after') {
      const a = state.picture[which];
      let s = '';
      for (let i = 0; i < a.length; i += 0x8000) {
        s += String.fromCharCode.apply(null, a.subarray(i, i + 0x8000));
      }
      return btoa(s);
    },
  };

  start();
})();
