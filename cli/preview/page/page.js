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
    p.reset = element('button', {type: 'button', class: 'reset',
                                 title: 'Back to the default, ' + p.default},
                      '\u21ba');
    p.reset.addEventListener('click', () => {
      resetParam(p);
      request(true, p);
    });
    if (label) {
      label.append(' ', p.mark, p.reset);
      div.append(label);
    }
    return div;
  }

  // A control back to the module's default: no --set, no keys.
  function resetParam(p) {
    p.keys = null;
    p.set = null;
    state.touched.delete(p.index);
    p.write(p.default);
    markAnimated(p);
  }

  function resetAll() {
    for (const p of state.params) resetParam(p);
    request(true, null);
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
    div.append(box, element('label', {for: id}, ' ' + p.label), ' ', p.mark,
               p.reset);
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
      const number = $('host-frame-number');
      number.value = currentFrame();
      number.addEventListener('change', () => {
        const at = state.frames.indexOf(Number(number.value));
        if (at < 0) {
          refuse(number, 'Frame ' + number.value + ' is not one of this ' +
                 'preview\'s frames (' + state.frames[0] + ' to ' +
                 state.frames[state.frames.length - 1] + ').');
          return;
        }
        toFrame(at);
      });
      $('frame-previous').addEventListener('click', () => stepFrame(-1));
      $('frame-next').addEventListener('click', () => stepFrame(1));
      $('play').addEventListener('click', play);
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
    $('host-frame-number').value = currentFrame();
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
    } else if (source === $('host-frame-number')) {
      source.value = currentFrame();
      where = source.closest('.control');
    } else if (source && source.id in (state.goodHost || {})) {
      source.value = state.goodHost[source.id];
      if (source.id === 'host-frame') {
        $('host-frame-value').textContent = currentFrame();
      }
      where = source.closest('.control');
    }
    const line = where && where.querySelector('.message');
    if (!line) {
      status(message, true);
      return;
    }
    line.textContent = message + ' It is back to ' +
        (source.good ? source.read() : source.value) + '.';
    line.classList.add('shown');
    line.hidden = false;
    line.scrollIntoView({block: 'nearest'});
    status(message, true);
  }

  function clearMessages() {
    for (const line of document.querySelectorAll('.control .message')) {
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
      const header = (name) => response.headers.get(name);
      const width = Number(header('X-Width'));
      const height = Number(header('X-Height'));
      const buffer = await response.arrayBuffer();
      if (state.inflight !== job) return;
      const before = await beforeOf(header('X-Before'), controller.signal);
      if (state.inflight !== job) return;
      state.picture = {
        width, height,
        originX: Number(header('X-Origin-X')),
        originY: Number(header('X-Origin-Y')),
        after: new Uint8ClampedArray(buffer),
        before,
        full: job.full,
        scaleX: ratio(header('X-Scale-X')),
        scaleY: ratio(header('X-Scale-Y')),
        hostScaleX: ratio(header('X-Scale-X')) / (job.full ? 1 : ratio(proxy)),
        hostScaleY: ratio(header('X-Scale-Y')) / (job.full ? 1 : ratio(proxy)),
        aspect: ratio(header('X-Pixel-Aspect')),
        frame: state.frames ? currentFrame() : null,
        command: decodeURIComponent(header('X-Command') || ''),
        views: {},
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
    const [n, d] = String(text).split('/').map(Number);
    return d === undefined ? n : n / d;
  }

  // The input pictures of recent renders, by id: one serves every render
  // of a frame at a scale, so it crosses the network once.
  const befores = new Map();

  async function beforeOf(id, signal) {
    if (befores.has(id)) return befores.get(id);
    const response = await api('/api/before?id=' + id, {signal});
    if (!response.ok) throw new Error((await response.text()).trim());
    const header = (name) => Number(response.headers.get(name));
    const before = {
      id, width: header('X-Width'), height: header('X-Height'),
      originX: header('X-Origin-X'), originY: header('X-Origin-Y'),
      rgba: new Uint8ClampedArray(await response.arrayBuffer()),
      views: {},
    };
    befores.set(id, before);
    while (befores.size > 4) befores.delete(befores.keys().next().value);
    return before;
  }

  // ------------------------------------------------------------- picture
  //
  // The viewer shows the picture in layer coordinates, full-resolution
  // pixels of the input, with each pixel as wide as the pixel aspect says:
  // a layer point (x, y) is at screen (panX + x * aspect * zoom, panY +
  // y * zoom) in CSS pixels. A render at scale s covers layer x from
  // (origin + i) / s for its pixel i, so a proxy and a full render of the
  // same settings lie in the same place.

  const view = {zoom: 1, panX: 0, panY: 0, fit: true};

  // A picture (the render or the input) in a channel, as a canvas: colour,
  // one channel as grey, or luminance (Rec. 709), opaque but for colour.
  function channelCanvas(image, rgba, width, height) {
    const channel = $('channel').value;
    if (image.views[channel]) return image.views[channel];
    let data = rgba;
    if (channel !== 'rgba') {
      data = new Uint8ClampedArray(rgba.length);
      const pick = {r: 0, g: 1, b: 2, a: 3}[channel];
      for (let i = 0; i < rgba.length; i += 4) {
        const v = channel === 'luminance'
            ? 0.2126 * rgba[i] + 0.7152 * rgba[i + 1] + 0.0722 * rgba[i + 2]
            : rgba[i + pick];
        data[i] = data[i + 1] = data[i + 2] = v;
        data[i + 3] = 255;
      }
    } else {
      data = new Uint8ClampedArray(rgba);
    }
    const c = document.createElement('canvas');
    c.width = Math.max(1, width);
    c.height = Math.max(1, height);
    if (width > 0 && height > 0) {
      c.getContext('2d').putImageData(new ImageData(data, width, height), 0, 0);
    }
    image.views = {[channel]: c};
    return c;
  }

  // The output's rectangle in layer coordinates.
  function extent(pic) {
    return {left: pic.originX / pic.scaleX, top: pic.originY / pic.scaleY,
            right: (pic.originX + pic.width) / pic.scaleX,
            bottom: (pic.originY + pic.height) / pic.scaleY};
  }

  function fit() {
    const pic = state.picture;
    const box = $('viewport').getBoundingClientRect();
    view.fit = true;
    $('zoom').value = 'fit';
    if (!pic) return;
    const e = extent(pic);
    const w = (e.right - e.left) * pic.aspect;
    const h = e.bottom - e.top;
    view.zoom = Math.min(box.width / Math.max(w, 1),
                         box.height / Math.max(h, 1));
    view.panX = (box.width - w * view.zoom) / 2 - e.left * pic.aspect *
                view.zoom;
    view.panY = (box.height - h * view.zoom) / 2 - e.top * view.zoom;
  }

  // Zooms by factor about a point of the viewport (CSS pixels), which
  // keeps the layer point under it.
  function zoomAbout(factor, x, y) {
    const zoom = Math.min(64, Math.max(1 / 64, view.zoom * factor));
    view.panX = x - (x - view.panX) * zoom / view.zoom;
    view.panY = y - (y - view.panY) * zoom / view.zoom;
    view.zoom = zoom;
    view.fit = false;
    $('zoom').value = 'custom';
    draw();
  }

  // One render pixel at the host's scale per device pixel, about the
  // viewport's centre.
  function actualSize() {
    const pic = state.picture;
    if (!pic) return;
    const box = $('viewport').getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    zoomAbout(pic.hostScaleY / dpr / view.zoom, box.width / 2,
              box.height / 2);
  }

  // A fitted view fits full renders; a proxy, whose rectangle rounds
  // outward at its scale, takes the same place rather than shift it.
  function show() {
    if (view.fit && (state.picture.full || !state.fitted)) {
      fit();
      state.fitted = true;
    }
    draw();
  }

  function draw() {
    const canvas = $('picture');
    const box = $('viewport').getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(box.width * dpr));
    const h = Math.max(1, Math.round(box.height * dpr));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    const g = canvas.getContext('2d');
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, w, h);
    const pic = state.picture;
    $('zoom-level').textContent = Math.round(view.zoom * dpr * 100) + '%';
    if (!pic) return;
    // Magnified pixels show as squares, as a compositor's viewer shows them.
    g.imageSmoothingEnabled = view.zoom * dpr / pic.scaleY < 1;
    const place = (image, scaleX, scaleY) => {
      g.setTransform(dpr * view.zoom * pic.aspect / scaleX, 0, 0,
                     dpr * view.zoom / scaleY, dpr * view.panX,
                     dpr * view.panY);
      return image;
    };
    const after = channelCanvas(pic, pic.after, pic.width, pic.height);
    const b = pic.before;
    const before = channelCanvas(b, b.rgba, b.width, b.height);
    const mode = $('view').value;
    const e = extent(pic);
    const screenX = (x) => view.panX + x * pic.aspect * view.zoom;
    const split = e.left + Number($('wipe').value) * (e.right - e.left);
    const labels = $('wipe-labels');
    labels.hidden = mode !== 'wipe';
    if (mode !== 'wipe') {
      const image = mode === 'after' ? after : before;
      const o = mode === 'after' ? pic : b;
      g.drawImage(place(image, pic.scaleX, pic.scaleY), o.originX, o.originY);
      return;
    }
    // Before left of the split, after right of it, each clipped in
    // device pixels.
    const cut = Math.round(dpr * screenX(split));
    g.save();
    g.beginPath();
    g.rect(0, 0, Math.max(0, cut), h);
    g.clip();
    g.drawImage(place(before, pic.scaleX, pic.scaleY), b.originX, b.originY);
    g.restore();
    g.save();
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.beginPath();
    g.rect(cut, 0, Math.max(0, w - cut), h);
    g.clip();
    g.drawImage(place(after, pic.scaleX, pic.scaleY), pic.originX,
                pic.originY);
    g.restore();
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.fillStyle = '#ffcc00';
    g.fillRect(cut, 0, Math.max(1, Math.round(dpr)), h);
    // The handle and the labels on either side of the line.
    const x = cut / dpr;
    $('wipe-handle').style.left = (x - 6) + 'px';
    $('label-before').style.right = (box.width - x + 8) + 'px';
    $('label-after').style.left = (x + 8) + 'px';
  }

  // The layer point under a viewport position, in layer pixels.
  function layerPoint(x, y) {
    const pic = state.picture;
    return {x: (x - view.panX) / (view.zoom * pic.aspect),
            y: (y - view.panY) / view.zoom};
  }

  function viewportPoint(event) {
    const box = $('viewport').getBoundingClientRect();
    return {x: event.clientX - box.left, y: event.clientY - box.top};
  }

  let pixelTimer = 0;
  // What is under the cursor: the layer pixel, and the render's and the
  // input's pixel there, whatever the scale the picture shown has.
  function readout(event) {
    const pic = state.picture;
    if (!pic) return;
    const at = viewportPoint(event);
    const point = layerPoint(at.x, at.y);
    const lx = Math.floor(point.x);
    const ly = Math.floor(point.y);
    const rgbaAt = (image, data, width, height) => {
      const i = Math.floor(point.x * pic.scaleX) - image.originX;
      const j = Math.floor(point.y * pic.scaleY) - image.originY;
      if (i < 0 || j < 0 || i >= width || j >= height) return '-';
      const k = (j * width + i) * 4;
      return [data[k], data[k + 1], data[k + 2], data[k + 3]].join(' ');
    };
    const where = 'x ' + lx + ' y ' + ly;
    const text = where + '  after ' +
        rgbaAt(pic, pic.after, pic.width, pic.height) + '  before ' +
        rgbaAt(pic.before, pic.before.rgba, pic.before.width,
               pic.before.height);
    $('readout').textContent = text;
    // The values at the render's depth, from the server's last render.
    const i = Math.floor(point.x * pic.scaleX) - pic.originX;
    const j = Math.floor(point.y * pic.scaleY) - pic.originY;
    clearTimeout(pixelTimer);
    if (i < 0 || j < 0 || i >= pic.width || j >= pic.height) return;
    pixelTimer = setTimeout(async () => {
      const response = await api('/api/pixel?x=' + i + '&y=' + j)
          .catch(() => null);
      if (!response || !response.ok || state.picture !== pic) return;
      const v = await response.json();
      if (v === null) return;
      $('readout').textContent = text + '  ' + v.depth + ': r ' + v.r +
          ' g ' + v.g + ' b ' + v.b + ' a ' + v.a;
    }, 80);
  }

  // A drag pans the picture; with Shift, or from the wipe's handle, it
  // moves the wipe.
  let drag = null;
  function pointerDown(event) {
    if (event.button !== 0 || !state.picture) return;
    const at = viewportPoint(event);
    const wipe = event.shiftKey || event.target === $('wipe-handle');
    drag = {wipe, x: at.x, y: at.y, panX: view.panX, panY: view.panY};
    if (wipe) moveWipe(at);
    event.preventDefault();
  }

  function pointerMove(event) {
    if (drag && (event.buttons & 1)) {
      const at = viewportPoint(event);
      if (drag.wipe) {
        moveWipe(at);
      } else {
        view.panX = drag.panX + at.x - drag.x;
        view.panY = drag.panY + at.y - drag.y;
        view.fit = false;
        $('zoom').value = 'custom';
        draw();
      }
    } else {
      drag = null;
    }
    if (event.target === $('picture')) readout(event);
  }

  function moveWipe(at) {
    const pic = state.picture;
    const e = extent(pic);
    const x = layerPoint(at.x, at.y).x;
    const f = (x - e.left) / Math.max(e.right - e.left, 1e-9);
    $('view').value = 'wipe';
    $('wipe').value = String(Math.min(1, Math.max(0, f)));
    draw();
  }

  function wheel(event) {
    if (!state.picture) return;
    event.preventDefault();
    const at = viewportPoint(event);
    // A notch of a wheel (deltaY 100) zooms by about 1.25.
    const lines = event.deltaMode === 1 ? 33 : event.deltaMode === 2 ? 400 : 1;
    zoomAbout(Math.exp(-event.deltaY * lines * 0.00223), at.x, at.y);
  }

  // ------------------------------------------------------------- frames

  function stepFrame(by) {
    if (!state.frames) return;
    const f = $('host-frame');
    const next = Math.min(state.frames.length - 1,
                          Math.max(0, Number(f.value) + by));
    if (next === Number(f.value)) return false;
    f.value = String(next);
    frameChanged(true);
    return true;
  }

  function toFrame(index) {
    $('host-frame').value = String(index);
    frameChanged(true);
  }

  // Play steps through the frames, each rendered (at the proxy scale)
  // and shown before the next is asked for, and goes round at the end.
  function play() {
    state.playing = !state.playing;
    $('play').textContent = state.playing ? 'Pause' : 'Play';
    if (state.playing) playNext();
  }

  async function playNext() {
    while (state.playing) {
      const f = $('host-frame');
      const next = (Number(f.value) + 1) % state.frames.length;
      f.value = String(next);
      $('host-frame-value').textContent = currentFrame();
      $('host-frame-number').value = currentFrame();
      for (const p of state.params) markAnimated(p);
      const shown = state.renders;
      request(false, $('host-frame'));
      while (state.playing && (state.inflight || state.renders === shown)) {
        await new Promise((r) => setTimeout(r, 10));
        if (!state.inflight && state.renders === shown) break;
      }
    }
    request(true, $('host-frame'));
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
    $('channel').addEventListener('change', draw);
    $('wipe').addEventListener('input', () => {
      $('view').value = 'wipe';
      draw();
    });
    $('toggle').addEventListener('click', toggle);
    $('zoom').addEventListener('change', () => {
      if ($('zoom').value === 'fit') {
        fit();
        draw();
      } else {
        actualSize();
      }
    });
    $('reset-all').addEventListener('click', resetAll);
    const viewport = $('viewport');
    viewport.addEventListener('wheel', wheel, {passive: false});
    viewport.addEventListener('mousedown', pointerDown);
    window.addEventListener('mousemove', pointerMove);
    window.addEventListener('resize', () => {
      if (view.fit) fit();
      draw();
    });
    $('command').addEventListener('click', copy);
    $('copy').addEventListener('click', copy);
    $('write').addEventListener('click', write);
    $('quit').addEventListener('click', quit);
    // Keys act on the viewer only while no control has focus: a menu or a
    // box with focus takes them as its own.
    document.addEventListener('keydown', (e) => {
      if (e.ctrlKey || e.metaKey || e.altKey || controlHasFocus()) return;
      const box = $('viewport').getBoundingClientRect();
      const actions = {
        b: toggle, B: toggle,
        f: () => { fit(); draw(); }, F: () => { fit(); draw(); },
        '1': actualSize,
        '+': () => zoomAbout(2, box.width / 2, box.height / 2),
        '=': () => zoomAbout(2, box.width / 2, box.height / 2),
        '-': () => zoomAbout(0.5, box.width / 2, box.height / 2),
        ArrowRight: () => stepFrame(1), ArrowLeft: () => stepFrame(-1),
        Home: () => state.frames && toFrame(0),
        End: () => state.frames && toFrame(state.frames.length - 1),
        ' ': () => state.frames && play(),
      };
      if (actions[e.key]) {
        e.preventDefault();
        actions[e.key]();
      }
    });
    // A click on the picture takes focus from the controls.
    viewport.addEventListener('mousedown', () => {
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
        frame: state.picture ? state.picture.frame : null,
        playing: Boolean(state.playing),
      };
    },
    // The viewer's placing of layer coordinates on the viewport.
    view() {
      return Object.assign({aspect: state.picture ? state.picture.aspect : 1},
                           view);
    },
    // The shown render's first pixel in layer coordinates (at scale 1).
    origin() {
      const pic = state.picture;
      return {x: pic.originX / pic.scaleX, y: pic.originY / pic.scaleY};
    },
    // A render at the proxy scale, as while a control moves.
    proxy() {
      request(false, null);
    },
    // The shown render's RGBA bytes, base64; the input's over the same
    // rectangle, transparent where it has none.
    pixels(which = 'after') {
      const pic = state.picture;
      let a = pic.after;
      if (which === 'before') {
        const b = pic.before;
        a = new Uint8ClampedArray(pic.width * pic.height * 4);
        for (let y = 0; y < pic.height; ++y) {
          const by = y + pic.originY - b.originY;
          if (by < 0 || by >= b.height) continue;
          for (let x = 0; x < pic.width; ++x) {
            const bx = x + pic.originX - b.originX;
            if (bx < 0 || bx >= b.width) continue;
            const i = (y * pic.width + x) * 4;
            const j = (by * b.width + bx) * 4;
            a.set(b.rgba.subarray(j, j + 4), i);
          }
        }
      }
      let s = '';
      for (let i = 0; i < a.length; i += 0x8000) {
        s += String.fromCharCode.apply(null, a.subarray(i, i + 0x8000));
      }
      return btoa(s);
    },
  };

  start();
})();
