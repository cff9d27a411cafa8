// The page of `larkspur view`. It gets the recording's summary once, then
// each frame as two planes of little-endian uint16 (depth, grey) in the
// sensor's orientation, and draws them itself: the colours, the readout and
// the points all come from those values, so what it shows is what the frame holds.
//
// Kept stable for tests and scripts: body's data-frames and data-frame, the
// slider #frame, #depth, #readout's data-row, -column, -depth, -grey, -x, -y,
// -z, and #cloud's data-points.
"use strict";

const $ = (id) => document.getElementById(id);
// Frames fetched and kept by the page, besides the server's own cache.
const KEPT_FRAMES = 64;

const state = {
  summary: null,
  depthRange: [0, 1],
  requested: 0,      // the frame last asked for
  waiting: null,     // a frame asked for while another loads
  loading: false,
  shown: null,       // the frame drawn: {index, depth, grey, info}
  kept: new Map(),
  hovered: null,     // [row, column] under the cursor
  playTimer: null,
};

// --- frames -------------------------------------------------------------------------------------------------

async function fetchFrame(index) {
  const kept = state.kept.get(index);
  if (kept) return kept;
  const response = await fetch(`frame/${index}`);
  if (!response.ok) throw new Error(`frame ${index}: ${(await response.text()).trim()}`);
  const buffer = await response.arrayBuffer();
  const pixels = state.summary.rows * state.summary.columns;
  // Typed arrays read the platform's byte order, little-endian on every browser's machines.
  const frame = {
    index,
    depth: new Uint16Array(buffer, 0, pixels),
    grey: new Uint16Array(buffer, 2 * pixels, pixels),
    info: JSON.parse(response.headers.get("X-Frame")),
  };
  state.kept.set(index, frame);
  if (state.kept.size > KEPT_FRAMES) state.kept.delete(state.kept.keys().next().value);
  return frame;
}

// Shows frame `index`; while one loads, only the latest asked for follows,
// so scrubbing never queues up frames nobody waits for.
async function show(index) {
  const count = state.summary.frames;
  index = Math.max(0, Math.min(count - 1, index));
  state.requested = index;
  $("frame").value = index;
  if (state.loading) {
    state.waiting = index;
    return;
  }
  state.loading = true;
  try {
    let next = index;
    while (next !== null) {
      state.waiting = null;
      try {
        draw(await fetchFrame(next));
        $("status").textContent = "";
      } catch (error) {
        $("status").textContent = String(error.message || error);
      }
      next = state.waiting;
    }
  } finally {
    state.loading = false;
  }
}

function step(by) {
  show(state.requested + by);
}

function draw(frame) {
  state.shown = frame;
  drawDepth();
  drawGrey();
  drawCloud();
  showInfo(frame);
  showReadout();
  $("position").textContent = `${frame.index + 1} / ${state.summary.frames}`;
  document.body.dataset.frame = String(frame.index);
}

function showInfo(frame) {
  $("name").textContent = frame.info.name;
  document.title = `${frame.info.name} · larkspur view`;
  const info = $("info");
  info.replaceChildren();
  for (const key of ["info_byte_1", "info_byte_0", "info_word"]) {
    const item = document.createElement("div");
    item.append(element("dt", key), element("dd", String(frame.info[key])));
    info.append(item);
  }
}

function element(tag, text) {
  const made = document.createElement(tag);
  made.textContent = text;
  return made;
}

// --- pictures ---------------------------------------------------------------------------------------------------

// A value's level 0..255 over [low, high], saturated outside it, as previews map theirs.
function level(value, low, high) {
  const scaled = Math.round(((value - low) * 255) / (high - low));
  return scaled < 0 ? 0 : scaled > 255 ? 255 : scaled;
}

function paint(canvas, plane, colour) {
  const context = canvas.getContext("2d");
  const image = context.createImageData(canvas.width, canvas.height);
  const pixels = image.data;
  for (let i = 0; i < plane.length; i++) {
    const [red, green, blue] = colour(plane[i]);
    pixels[4 * i] = red;
    pixels[4 * i + 1] = green;
    pixels[4 * i + 2] = blue;
    pixels[4 * i + 3] = 255;
  }
  context.putImageData(image, 0, 0);
}

const NO_DEPTH = [0, 0, 0];

function depthColour(depth) {
  if (depth === 0) return NO_DEPTH;
  const [low, high] = state.depthRange;
  return state.summary.colormap[level(depth, low, high)];
}

function drawDepth() {
  if (state.shown) paint($("depth"), state.shown.depth, depthColour);
}

function drawGrey() {
  const [low, high] = state.summary.grey_range;
  const greys = Array.from({ length: 256 }, (_, value) => [value, value, value]);
  paint($("grey"), state.shown.grey, (grey) => greys[level(grey, low, high)]);
}

function drawColourBar() {
  const bar = $("colour-bar");
  const context = bar.getContext("2d");
  const image = context.createImageData(1, 256);
  state.summary.colormap.forEach((colour, index) => {
    const row = 255 - index; // the far end at the top
    image.data.set([...colour, 255], 4 * row);
  });
  context.putImageData(image, 0, 0);
  const [low, high] = state.depthRange;
  const ticks = $("ticks");
  ticks.replaceChildren();
  const values = tickValues(low, high);
  const decimals = Math.max(0, ...values.map((value) => decimalsOf(value)));
  for (const value of values) {
    const label = element("span", value.toFixed(decimals));
    label.style.top = `${(100 * (high - value)) / (high - low)}%`;
    ticks.append(label);
  }
}

// The widest step of 1, 2, 2.5 or 5 times a power of ten that leaves at least four ticks.
function tickValues(low, high) {
  const span = high - low;
  const magnitude = Math.pow(10, Math.floor(Math.log10(span / 4)));
  let best = [low, high];
  for (const base of [0.1, 0.2, 0.25, 0.5, 1, 2, 2.5, 5, 10]) {
    const stepSize = base * magnitude;
    const first = Math.ceil(low / stepSize - 1e-9);
    const last = Math.floor(high / stepSize + 1e-9);
    if (last - first + 1 < 4) break;
    best = [];
    for (let k = first; k <= last; k++) best.push(k * stepSize);
  }
  return best;
}

function decimalsOf(value) {
  for (let decimals = 0; decimals < 6; decimals++) {
    const factor = Math.pow(10, decimals);
    if (Math.abs(value * factor - Math.round(value * factor)) < 1e-6 * Math.max(1, Math.abs(value * factor))) {
      return decimals;
    }
  }
  return 6;
}

function setDepthRange(low, high) {
  if (!(Number.isFinite(low) && Number.isFinite(high) && low < high)) {
    $("status").textContent = "The depth range needs two numbers, the first below the second.";
    return;
  }
  $("status").textContent = "";
  state.depthRange = [low, high];
  $("depth-low").value = low;
  $("depth-high").value = high;
  drawColourBar();
  drawDepth();
  drawCloud();
}

// --- under the cursor -------------------------------------------------------------------------------------------

function hover(event) {
  const box = event.currentTarget.getBoundingClientRect();
  const { rows, columns } = state.summary;
  const column = Math.floor(((event.clientX - box.left) * columns) / box.width);
  const row = Math.floor(((event.clientY - box.top) * rows) / box.height);
  state.hovered = row >= 0 && row < rows && column >= 0 && column < columns ? [row, column] : null;
  showReadout();
}

// A point's coordinate as Frame.points computes it: in double, then float32.
function coordinate(pixel, centre, focal, z) {
  return Math.fround(((pixel - centre) / focal) * z);
}

function showReadout() {
  const readout = $("readout");
  for (const key of Object.keys(readout.dataset)) delete readout.dataset[key];
  readout.replaceChildren();
  $("readout-hint").hidden = state.hovered !== null;
  for (const marker of document.querySelectorAll(".marker")) marker.hidden = state.hovered === null;
  if (state.hovered === null || state.shown === null) return;
  const [row, column] = state.hovered;
  for (const marker of document.querySelectorAll(".marker")) {
    marker.style.left = `${(100 * (column + 0.5)) / state.summary.columns}%`;
    marker.style.top = `${(100 * (row + 0.5)) / state.summary.rows}%`;
  }
  const pixel = row * state.summary.columns + column;
  const depth = state.shown.depth[pixel];
  const values = { row, column, depth, grey: state.shown.grey[pixel] };
  const camera = state.summary.camera;
  const scale = state.summary.depth_scale;
  const shown = Object.entries(values).map(([key, value]) => [key, String(value)]);
  if (camera && scale !== null && depth !== 0) {
    const z = depth / scale;
    values.x = coordinate(column, camera.cx, camera.fx, z);
    values.y = coordinate(row, camera.cy, camera.fy, z);
    values.z = Math.fround(z);
    for (const axis of ["x", "y", "z"]) shown.push([axis, `${values[axis].toFixed(3)} m`]);
  } else if (depth === 0) {
    shown.push(["", "no measurement"]);
  }
  for (const [key, value] of Object.entries(values)) readout.dataset[key] = String(value);
  for (const [key, text] of shown) readout.append(element("dt", key), element("dd", text));
}

// --- the points in 3-D --------------------------------------------------------------------------------------

const cloud = { gl: null, program: null, buffers: null, count: 0, yaw: 0, pitch: 0, zoom: 1, centre: [0, 0, 0], radius: 1 };

const VERTEX_SHADER = `#version 300 es
in vec3 position;
in vec3 colour;
uniform mat4 matrix;
uniform float pointSize;
out vec3 pointColour;
void main() {
  gl_Position = matrix * vec4(position, 1.0);
  gl_PointSize = pointSize;
  pointColour = colour;
}`;

const FRAGMENT_SHADER = `#version 300 es
precision mediump float;
in vec3 pointColour;
out vec4 colour;
void main() { colour = vec4(pointColour, 1.0); }`;

function compile(gl, kind, source) {
  const shader = gl.createShader(kind);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader));
  return shader;
}

function setUpCloud() {
  const canvas = $("cloud");
  const gl = canvas.getContext("webgl2", { preserveDrawingBuffer: true });
  if (!gl) {
    $("cloud-caption").textContent = "(this browser has no WebGL2)";
    return;
  }
  const program = gl.createProgram();
  gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER));
  gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT_SHADER));
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(program));
  Object.assign(cloud, { gl, program, buffers: { position: gl.createBuffer(), colour: gl.createBuffer() } });
  const { camera, depth_scale: scale } = state.summary;
  $("cloud-caption").textContent = camera
    ? `x right, y down, z forward, in ${scale === null ? "depth units (no depth scale)" : "metres"}`
    : "no camera: columns, rows and depth values; give --intrinsics for their true shape";
  resetView();

  canvas.addEventListener("pointerdown", (event) => {
    canvas.setPointerCapture(event.pointerId);
    cloud.drag = [event.clientX, event.clientY];
  });
  canvas.addEventListener("pointermove", (event) => {
    if (!cloud.drag) return;
    cloud.yaw += (event.clientX - cloud.drag[0]) * 0.01;
    cloud.pitch = Math.max(-1.5, Math.min(1.5, cloud.pitch + (event.clientY - cloud.drag[1]) * 0.01));
    cloud.drag = [event.clientX, event.clientY];
    render();
  });
  canvas.addEventListener("pointerup", () => (cloud.drag = null));
  canvas.addEventListener("pointercancel", () => (cloud.drag = null));
  canvas.addEventListener("wheel", (event) => {
    event.preventDefault();
    cloud.zoom = Math.max(0.1, Math.min(50, cloud.zoom * Math.exp(-event.deltaY * 0.001)));
    render();
  }, { passive: false });
  canvas.addEventListener("dblclick", () => { resetView(); render(); });
  new ResizeObserver(render).observe(canvas);
}

// Where each pixel's point lies: through the camera (scale 1 when none is
// known), else at its column, row and depth, the depth range as deep as the frame is wide.
function pointOf(row, column, depth) {
  const { camera, depth_scale: scale } = state.summary;
  if (camera) {
    const z = depth / (scale === null ? 1 : scale);
    return [((column - camera.cx) / camera.fx) * z, ((row - camera.cy) / camera.fy) * z, z];
  }
  const [low, high] = state.summary.depth_range;
  return [column - state.summary.columns / 2, row - state.summary.rows / 2, ((depth - low) / (high - low)) * state.summary.columns];
}

// The view turns about the middle of the recording's depth range, so it holds still while frames play.
function resetView() {
  const { rows, columns, depth_range: [low, high] } = state.summary;
  const middle = (low + high) / 2;
  const near = pointOf(0, 0, middle);
  const far = pointOf(rows - 1, columns - 1, middle);
  const deep = pointOf(0, 0, high);
  const shallow = pointOf(0, 0, low);
  cloud.centre = [(near[0] + far[0]) / 2, (near[1] + far[1]) / 2, near[2]];
  cloud.radius = Math.max(Math.abs(far[0] - near[0]), Math.abs(far[1] - near[1]), Math.abs(deep[2] - shallow[2])) / 2 || 1;
  Object.assign(cloud, { yaw: 0, pitch: 0, zoom: 1 });
}

function drawCloud() {
  const canvas = $("cloud");
  if (!state.shown) return;
  const { rows, columns } = state.summary;
  const depth = state.shown.depth;
  let count = 0;
  for (let i = 0; i < depth.length; i++) if (depth[i] !== 0) count++;
  canvas.dataset.points = String(count);
  if (!cloud.gl) return;
  const positions = new Float32Array(3 * count);
  const colours = new Uint8Array(3 * count);
  let n = 0;
  for (let row = 0; row < rows; row++) {
    for (let column = 0; column < columns; column++) {
      const value = depth[row * columns + column];
      if (value === 0) continue;
      const [x, y, z] = pointOf(row, column, value);
      // The frame's y runs down and z away; the view's y runs up and z towards the viewer.
      positions.set([x - cloud.centre[0], cloud.centre[1] - y, cloud.centre[2] - z], 3 * n);
      colours.set(depthColour(value), 3 * n);
      n++;
    }
  }
  const { gl, buffers } = cloud;
  gl.bindBuffer(gl.ARRAY_BUFFER, buffers.position);
  gl.bufferData(gl.ARRAY_BUFFER, positions, gl.DYNAMIC_DRAW);
  gl.bindBuffer(gl.ARRAY_BUFFER, buffers.colour);
  gl.bufferData(gl.ARRAY_BUFFER, colours, gl.DYNAMIC_DRAW);
  cloud.count = count;
  render();
}

function multiply(a, b) {
  const out = new Float32Array(16);
  for (let column = 0; column < 4; column++) {
    for (let row = 0; row < 4; row++) {
      let sum = 0;
      for (let k = 0; k < 4; k++) sum += a[k * 4 + row] * b[column * 4 + k];
      out[column * 4 + row] = sum;
    }
  }
  return out;
}

// Column-major 4 x 4 matrices, as WebGL takes them.
function perspective(fieldOfView, aspect, near, far) {
  const f = 1 / Math.tan(fieldOfView / 2);
  return new Float32Array([f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1, 0, 0, (2 * far * near) / (near - far), 0]);
}

function rotationX(angle) {
  const c = Math.cos(angle), s = Math.sin(angle);
  return new Float32Array([1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1]);
}

function rotationY(angle) {
  const c = Math.cos(angle), s = Math.sin(angle);
  return new Float32Array([c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1]);
}

function translation(x, y, z) {
  return new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1]);
}

function render() {
  const { gl, program, buffers } = cloud;
  if (!gl) return;
  const canvas = gl.canvas;
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(canvas.clientWidth * ratio), height = Math.round(canvas.clientHeight * ratio);
  if (canvas.width !== width || canvas.height !== height) Object.assign(canvas, { width, height });
  gl.viewport(0, 0, width, height);
  gl.clearColor(18 / 255, 19 / 255, 21 / 255, 1);
  gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
  gl.enable(gl.DEPTH_TEST);
  const distance = (cloud.radius * 2.2) / cloud.zoom;
  const projection = perspective(Math.PI / 4, width / height, distance / 100, distance + cloud.radius * 10);
  const view = multiply(translation(0, 0, -distance), multiply(rotationX(cloud.pitch), rotationY(cloud.yaw)));
  gl.useProgram(program);
  gl.uniformMatrix4fv(gl.getUniformLocation(program, "matrix"), false, multiply(projection, view));
  gl.uniform1f(gl.getUniformLocation(program, "pointSize"), Math.max(1, 1.5 * ratio));
  const attribute = (name, buffer, size, type, normalised) => {
    const location = gl.getAttribLocation(program, name);
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.enableVertexAttribArray(location);
    gl.vertexAttribPointer(location, size, type, normalised, 0, 0);
  };
  attribute("position", buffers.position, 3, gl.FLOAT, false);
  attribute("colour", buffers.colour, 3, gl.UNSIGNED_BYTE, true);
  gl.drawArrays(gl.POINTS, 0, cloud.count);
}

// --- controls ---------------------------------------------------------------------------------------------------

function play(playing) {
  clearInterval(state.playTimer);
  state.playTimer = null;
  $("play").textContent = playing ? "Pause" : "Play";
  if (!playing) return;
  const fps = Math.max(1, Math.min(60, Number($("fps").value) || 10));
  state.playTimer = setInterval(() => {
    // A frame still loading holds playback back rather than skipping ahead.
    if (!state.loading) show(state.requested + 1 < state.summary.frames ? state.requested + 1 : 0);
  }, 1000 / fps);
}

function download() {
  if (!state.shown) return;
  const stem = state.shown.info.name.replace(/[\/\\]/g, "_");
  for (const plane of ["depth", "grey"]) {
    $(plane).toBlob((blob) => {
      const link = document.createElement("a");
      link.href = URL.createObjectURL(blob);
      link.download = `${stem}-${plane}.png`;
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    }, "image/png");
  }
}

function typingIn(target) {
  return target instanceof HTMLInputElement && target.type !== "range";
}

function connectControls() {
  $("frame").addEventListener("input", (event) => show(Number(event.target.value)));
  $("previous").addEventListener("click", () => step(-1));
  $("next").addEventListener("click", () => step(1));
  $("play").addEventListener("click", () => play(state.playTimer === null));
  $("fps").addEventListener("change", () => state.playTimer !== null && play(true));
  $("download").addEventListener("click", download);
  for (const id of ["depth", "grey"]) {
    $(id).addEventListener("mousemove", hover);
    $(id).addEventListener("mouseleave", () => { state.hovered = null; showReadout(); });
  }
  const range = () => setDepthRange(Number($("depth-low").value), Number($("depth-high").value));
  $("depth-low").addEventListener("change", range);
  $("depth-high").addEventListener("change", range);
  $("depth-reset").addEventListener("click", () => setDepthRange(...state.summary.depth_range));
  document.addEventListener("keydown", (event) => {
    if (typingIn(event.target) || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
      // The slider would step too; one step a key.
      event.preventDefault();
      step(event.key === "ArrowRight" ? 1 : -1);
    } else if (event.key === " " && !(event.target instanceof HTMLButtonElement)) {
      event.preventDefault();
      play(state.playTimer === null);
    }
  });
}

function describeRecording() {
  const { frames, kind, camera, depth_scale: scale } = state.summary;
  const count = `${frames} frame${frames === 1 ? "" : "s"}`;
  $("source").textContent = kind === "dataset" ? `${count} of a converted OUT, its images as stored` : `${count}, read from their files`;
  $("camera").textContent = !camera
    ? "No camera: give --intrinsics and --depth-scale for x, y and z."
    : `Camera fx ${camera.fx}, fy ${camera.fy}, cx ${camera.cx}, cy ${camera.cy}; ` +
      (scale === null ? "no depth scale: give --depth-scale for x, y and z." : `${scale} depth values per metre.`);
}

async function start() {
  const response = await fetch("recording");
  if (!response.ok) throw new Error(`the recording: ${(await response.text()).trim()}`);
  state.summary = await response.json();
  document.body.dataset.frames = String(state.summary.frames);
  $("frame").max = state.summary.frames - 1;
  connectControls();
  try {
    setUpCloud();
  } catch (error) {
    $("cloud-caption").textContent = `(cannot draw points: ${error.message})`;
  }
  describeRecording();
  const scale = state.summary.depth_scale;
  $("depth-caption").textContent = scale === null ? "values" : `values, ${scale} per metre`;
  setDepthRange(...state.summary.depth_range);
  await show(0);
}

start().catch((error) => { $("status").textContent = String(error.message || error); });
