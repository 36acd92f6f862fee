// Runs the library's WGSL sweep shader on a WebGPU device and checks it
// against the CPU: the local fields it reports, the update rule, padding
// wider than needed, reproducibility, and its stationary distribution
// against the exact Boltzmann distribution.
//
//   node harness.mjs DUMP_MODEL_PROGRAM
import { execFileSync } from 'node:child_process';
import { create, globals } from 'webgpu';

const dumper = process.argv[2];
let failures = 0;
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures += 1;
}

function load(kind, size, seed) {
  const model = JSON.parse(execFileSync(dumper, [kind, String(size), String(seed)], { encoding: 'utf8', maxBuffer: 1 << 26 }));
  model.w = new Float32Array(new Uint32Array(model.w).buffer);
  model.h = new Float32Array(new Uint32Array(model.h).buffer);
  model.nbr = new Uint32Array(model.nbr);
  return model;
}

Object.assign(globalThis, globals);
// Held for the whole run: once collected, the device goes with it.
const gpu = create([]);
const adapter = await gpu.requestAdapter();
if (!adapter) throw new Error('no WebGPU adapter');
const device = await adapter.requestDevice();
let deviceErrors = 0;
device.onuncapturederror = (e) => {
  deviceErrors += 1;
  console.log(`device error: ${e.error.message}`);
};
console.log(`adapter: ${adapter.info?.vendor ?? '?'} ${adapter.info?.architecture ?? ''} ${adapter.info?.description ?? ''}`);

const kWorkgroup = 64;
const kSlot = 256;  // uniform offsets must be multiples of this
const kSweepsPerSubmit = 500;

// The shader's counter-based generator, in 32-bit integer arithmetic.
function hash(a, b, c) {
  let x = (Math.imul(a, 0x9e3779b9) ^ Math.imul(b, 0x85ebca6b) ^ Math.imul(c, 0xc2b2ae35)) >>> 0;
  x = (x ^ (x >>> 16)) >>> 0;
  x = Math.imul(x, 0x7feb352d) >>> 0;
  x = (x ^ (x >>> 15)) >>> 0;
  x = Math.imul(x, 0x846ca68b) >>> 0;
  return (x ^ (x >>> 16)) >>> 0;
}
const unit = (step, i) => (hash(step, i, 0x5bf03635) >>> 8) / 16777216;

// Re-pads the library's layout to width >= k: extra slots point at the node itself with weight 0.
function padded(model, width) {
  const nbr = new Uint32Array(model.n * width);
  const w = new Float32Array(model.n * width);
  for (let i = 0; i < model.n; i++)
    for (let s = 0; s < width; s++) {
      nbr[i * width + s] = s < model.k ? model.nbr[i * model.k + s] : i;
      w[i * width + s] = s < model.k ? model.w[i * model.k + s] : 0;
    }
  return { nbr, w, width };
}

// The local field in single precision from the same padded row.
function field32(layout, h, spins, i) {
  let f = h[i];
  for (let s = 0; s < layout.width; s++) {
    const idx = i * layout.width + s;
    f = Math.fround(f + Math.fround(layout.w[idx] * spins[layout.nbr[idx]]));
  }
  return f;
}

function storage(data, extra = 0) {
  const buffer = device.createBuffer({ size: Math.max(data.byteLength, 4), usage: GPUBufferUsage.STORAGE | GPUBufferUsage.COPY_SRC | GPUBufferUsage.COPY_DST | extra });
  device.queue.writeBuffer(buffer, 0, data);
  return buffer;
}

async function readback(source, bytes) {
  const staging = device.createBuffer({ size: bytes, usage: GPUBufferUsage.MAP_READ | GPUBufferUsage.COPY_DST });
  const encoder = device.createCommandEncoder();
  encoder.copyBufferToBuffer(source, 0, staging, 0, bytes);
  device.queue.submit([encoder.finish()]);
  await staging.mapAsync(GPUMapMode.READ);
  const copy = staging.getMappedRange().slice(0);
  staging.destroy();
  return copy;
}

// One model on the device: buffers as the binding contract lays them out.
function makeRunner(model, width, beta) {
  const layout = padded(model, width);
  const n = model.n;
  const classes = model.classes;
  const module = device.createShaderModule({ code: model.shader });
  const entries = [{ binding: 0, visibility: GPUShaderStage.COMPUTE, buffer: { type: 'uniform', hasDynamicOffset: true, minBindingSize: 32 } }];
  for (let b = 1; b <= 4; b++) entries.push({ binding: b, visibility: GPUShaderStage.COMPUTE, buffer: { type: 'read-only-storage' } });
  for (let b = 5; b <= 6; b++) entries.push({ binding: b, visibility: GPUShaderStage.COMPUTE, buffer: { type: 'storage' } });
  const groupLayout = device.createBindGroupLayout({ entries });
  const pipeline = device.createComputePipeline({ layout: device.createPipelineLayout({ bindGroupLayouts: [groupLayout] }), compute: { module, entryPoint: 'sweep' } });
  const params = device.createBuffer({ size: kSweepsPerSubmit * classes.length * kSlot, usage: GPUBufferUsage.UNIFORM | GPUBufferUsage.COPY_DST });
  const nbr = storage(layout.nbr);
  const w = storage(layout.w);
  const h = storage(model.h);
  const spin = storage(new Int32Array(model.spins));
  const dbg = storage(new Float32Array(n).fill(-1234.5));
  const groups = classes.map((nodes) => device.createBindGroup({
    layout: groupLayout,
    entries: [
      { binding: 0, resource: { buffer: params, offset: 0, size: 32 } },
      { binding: 1, resource: { buffer: nbr } },
      { binding: 2, resource: { buffer: w } },
      { binding: 3, resource: { buffer: h } },
      { binding: 4, resource: { buffer: storage(new Uint32Array(nodes)) } },
      { binding: 5, resource: { buffer: spin } },
      { binding: 6, resource: { buffer: dbg } },
    ],
  }));

  // Runs the given classes for each step (one sweep per step when all classes
  // are listed); with record, the spins after every sweep are kept.
  async function run(steps, { onlyClass = -1, record = false } = {}) {
    const active = onlyClass < 0 ? classes.map((_, c) => c) : [onlyClass];
    const recorded = [];
    for (let first = 0; first < steps.length; first += kSweepsPerSubmit) {
      const chunk = steps.slice(first, first + kSweepsPerSubmit);
      const data = new ArrayBuffer(chunk.length * active.length * kSlot);
      chunk.forEach((step, s) => active.forEach((c, a) => {
        const at = (s * active.length + a) * kSlot;
        new Uint32Array(data, at, 4).set([n, width, classes[c].length, step]);
        new Float32Array(data, at + 16, 4).set([beta, 0, 0, 0]);
      }));
      device.queue.writeBuffer(params, 0, data);
      const samples = record ? device.createBuffer({ size: chunk.length * n * 4, usage: GPUBufferUsage.COPY_SRC | GPUBufferUsage.COPY_DST }) : null;
      const encoder = device.createCommandEncoder();
      chunk.forEach((_, s) => {
        const pass = encoder.beginComputePass();
        pass.setPipeline(pipeline);
        active.forEach((c, a) => {
          pass.setBindGroup(0, groups[c], [(s * active.length + a) * kSlot]);
          pass.dispatchWorkgroups(Math.ceil(classes[c].length / kWorkgroup));
        });
        pass.end();
        if (record) encoder.copyBufferToBuffer(spin, 0, samples, s * n * 4, n * 4);
      });
      device.queue.submit([encoder.finish()]);
      if (record) {
        recorded.push(new Int32Array(await readback(samples, chunk.length * n * 4)));
        samples.destroy();
      }
    }
    return recorded;
  }

  return {
    layout, run,
    spins: async () => new Int32Array(await readback(spin, n * 4)),
    fields: async () => new Float32Array(await readback(dbg, n * 4)),
  };
}

const same = (a, b) => a.length === b.length && a.every((x, i) => Object.is(x, b[i]));

// dbg holds each updated node's single-precision field from the spins before
// its dispatch; the node's new spin follows the update rule; nothing else moves.
async function checkFieldsAndUpdates(name, model, beta) {
  const runner = makeRunner(model, model.k, beta);
  let spins = await runner.spins();
  let fields = await runner.fields();
  let fieldErrors = 0, ruleErrors = 0, strayWrites = 0, decided = 0;
  for (let sweep = 0; sweep < 4; sweep++) {
    const step = 7001 + 13 * sweep;
    for (let c = 0; c < model.classes.length; c++) {
      await runner.run([step], { onlyClass: c });
      const nextSpins = await runner.spins();
      const nextFields = await runner.fields();
      const members = new Set(model.classes[c]);
      for (let i = 0; i < model.n; i++) {
        if (!members.has(i)) {
          if (nextSpins[i] !== spins[i] || !Object.is(nextFields[i], fields[i])) strayWrites += 1;
          continue;
        }
        const f = field32(runner.layout, model.h, spins, i);
        if (!Object.is(nextFields[i], f)) fieldErrors += 1;
        // Where the uniform lies clear of p, exp's last bits cannot matter.
        const p = 1 / (1 + Math.exp(-2 * beta * f));
        const u = unit(step, i);
        if (Math.abs(u - p) > 1e-4) {
          decided += 1;
          if (nextSpins[i] !== (u < p ? 1 : -1)) ruleErrors += 1;
        }
      }
      spins = nextSpins;
      fields = nextFields;
    }
  }
  check(fieldErrors === 0, `${name}: dbg equals the CPU single-precision field (${fieldErrors} differ)`);
  check(ruleErrors === 0 && decided > 0, `${name}: updates follow unit(step, i) < sigma(2 beta f) (${ruleErrors} of ${decided} differ)`);
  check(strayWrites === 0, `${name}: nodes outside the active class are untouched (${strayWrites} changed)`);
}

// Wider padding adds only zeros, and the same steps give the same run.
async function checkPaddingAndRepeat(name, model, beta) {
  const steps = Array.from({ length: 40 }, (_, s) => 100 + s);
  const results = [];
  for (const width of [model.k, model.k + 3, model.k]) {
    const runner = makeRunner(model, width, beta);
    const recorded = await runner.run(steps, { record: true });
    results.push({ recorded: recorded[0], spins: await runner.spins(), fields: await runner.fields() });
  }
  const [narrow, wide, again] = results;
  check(same(narrow.recorded, wide.recorded) && same(narrow.fields, wide.fields), `${name}: K = ${model.k + 3} gives the same spins and fields as K = ${model.k}`);
  check(same(narrow.recorded, again.recorded) && same(narrow.fields, again.fields), `${name}: a second run with the same steps is identical`);
  const changed = narrow.recorded.some((s, i) => s !== narrow.recorded[i % model.n]);
  check(changed, `${name}: the spins do change from sweep to sweep`);
}

// Exact Boltzmann averages of the single-precision model the shader samples.
function exactAverages(model, beta, observe) {
  const n = model.n;
  const spins = new Int8Array(n);
  let z = 0;
  let sums = null;
  let lowest = Infinity;
  const energies = new Float64Array(1 << n);
  for (let state = 0; state < 1 << n; state++) {
    for (let i = 0; i < n; i++) spins[i] = (state >> i) & 1 ? 1 : -1;
    let e = 0;
    for (let i = 0; i < n; i++) {
      e -= model.h[i] * spins[i];
      for (let s = 0; s < model.k; s++) e -= 0.5 * model.w[i * model.k + s] * spins[i] * spins[model.nbr[i * model.k + s]];
    }
    energies[state] = e;
    lowest = Math.min(lowest, e);
  }
  for (let state = 0; state < 1 << n; state++) {
    for (let i = 0; i < n; i++) spins[i] = (state >> i) & 1 ? 1 : -1;
    const weight = Math.exp(-beta * (energies[state] - lowest));
    const values = observe(spins, energies[state]);
    if (!sums) sums = new Float64Array(values.length);
    values.forEach((v, j) => { sums[j] += weight * v; });
    z += weight;
  }
  return Array.from(sums, (s) => s / z);
}

function energyOf(model, spins) {
  let e = 0;
  for (let i = 0; i < model.n; i++) {
    e -= model.h[i] * spins[i];
    for (let s = 0; s < model.k; s++) e -= 0.5 * model.w[i * model.k + s] * spins[i] * spins[model.nbr[i * model.k + s]];
  }
  return e;
}

// Means of many sweeps against the exact ones, within five standard errors
// estimated from batch means (consecutive sweeps are correlated).
async function checkStatistics(name, model, beta, sweeps, observe, labels) {
  const runner = makeRunner(model, model.k, beta);
  await runner.run(Array.from({ length: 200 }, (_, s) => 1 + s));
  const recorded = await runner.run(Array.from({ length: sweeps }, (_, s) => 1000 + s), { record: true });
  const exact = exactAverages(model, beta, observe);
  const batches = 25;
  const perBatch = Math.floor(sweeps / batches);
  const batchMeans = exact.map(() => new Float64Array(batches));
  let index = 0;
  for (const chunk of recorded)
    for (let at = 0; at < chunk.length; at += model.n) {
      const batch = Math.floor(index / perBatch);
      index += 1;
      if (batch >= batches) continue;
      const spins = chunk.subarray(at, at + model.n);
      observe(spins, energyOf(model, spins)).forEach((v, j) => { batchMeans[j][batch] += v / perBatch; });
    }
  let worst = 0;
  exact.forEach((want, j) => {
    const means = batchMeans[j];
    const mean = means.reduce((a, b) => a + b, 0) / batches;
    const variance = means.reduce((a, b) => a + (b - mean) ** 2, 0) / (batches - 1);
    const se = Math.sqrt(variance / batches);
    const z = Math.abs(mean - want) / Math.max(se, 1e-12);
    worst = Math.max(worst, z);
    check(z < 5, `${name}: <${labels[j]}> = ${mean.toFixed(4)} against exact ${want.toFixed(4)} (${z.toFixed(2)} standard errors)`);
  });
  return worst;
}

const lattice = load('lattice', 4, 3);
const glass = load('glass', 10, 5);
check(lattice.n === 16 && lattice.k === 4 && lattice.classes.length === 2, 'the 4x4 periodic lattice: 16 spins, K = 4, two classes');
check(glass.classes.length >= 3 && glass.h.some((b) => b !== 0), `the spin glass: ${glass.n} spins, K = ${glass.k}, ${glass.classes.length} classes, with biases`);

await checkFieldsAndUpdates('lattice', lattice, 0.4);
await checkFieldsAndUpdates('glass', glass, 0.7);
await checkPaddingAndRepeat('lattice', lattice, 0.4);
await checkPaddingAndRepeat('glass', glass, 0.7);

const magnetisation = (spins) => spins.reduce((a, b) => a + b, 0) / spins.length;
await checkStatistics('lattice beta 0.35', lattice, 0.35, 20000,
  (spins, e) => [e, Math.abs(magnetisation(spins)), magnetisation(spins) ** 2], ['E', '|m|', 'm^2']);
await checkStatistics('glass beta 0.6', glass, 0.6, 20000,
  (spins, e) => [e, ...spins], ['E', ...Array.from({ length: glass.n }, (_, i) => `s${i}`)]);

check(deviceErrors === 0, `no device errors (${deviceErrors})`);
device.destroy();
void gpu;
console.log(failures === 0 ? 'all GPU checks passed' : `${failures} GPU checks failed`);
process.exit(failures === 0 ? 0 : 1);
