// A stand-in Stream Deck application: a WebSocket server on a loopback port that starts
// drovara_backend with the application's arguments, plays a scenario of events to it and records
// every message it sends, checking each against the shapes of the application's protocol.
//
//   node deck_peer.mjs --backend <drovara_backend> --scenario <steps.json> --record <out.json>
//
// Steps (in order): {"send": object}, {"raw": text}, {"ping": text} (waits for the pong),
// {"await": {"event", "context", "count"}} (waits until that many such messages arrived),
// {"close": code}, {"close_open": code} (a close frame, then the connection kept open and unread, as
// an application that never ends it), {"reset": true}, {"wait_file": path} (waits until the test creates the file). After the last step the peer waits for the backend to end.
// Exits 77 (skipped) when the ws package is not installed (scripts/install-deps.sh installs it).

import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import process from 'node:process';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
if (!existsSync(path.join(here, 'node_modules', 'ws'))) {
  console.log('SKIP: ws is not installed (run scripts/install-deps.sh)');
  process.exit(SKIP);
}
const { WebSocketServer } = await import('ws');

function option(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[at + 1];
}
const backend = path.resolve(option('--backend'));
const scenario = JSON.parse(readFileSync(option('--scenario'), 'utf8'));
const recordFile = option('--record');
const WAIT_MS = 20000;  // a bound for a broken backend, not a claim about speed

// The shapes of what the backend may send: members, their types, which need a payload.
const OUTGOING = {
  setTitle: { payload: 'object' },
  setState: { payload: 'object' },
  setImage: { payload: 'object' },
  setFeedback: { payload: 'object' },
  showOk: { payload: 'none' },
  showAlert: { payload: 'none' },
  setSettings: { payload: 'object' },
  sendToPropertyInspector: { payload: 'object' },
};

// Compact: no blank outside strings. Sorted: every object's members in ascending byte order.
function compactErrors(text) {
  let inString = false, escaped = false;
  for (const c of text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c === '\\') escaped = true;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === ' ' || c === '\n' || c === '\r' || c === '\t') return ['not compact'];
  }
  return [];
}
function sortedErrors(value, where = '$') {
  if (Array.isArray(value)) return value.flatMap((v, i) => sortedErrors(v, `${where}[${i}]`));
  if (value === null || typeof value !== 'object') return [];
  const keys = Object.keys(value);
  const sorted = [...keys].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const errors = keys.join('\u0000') === sorted.join('\u0000') ? [] : [`members of ${where} not sorted`];
  return errors.concat(keys.flatMap((k) => sortedErrors(value[k], `${where}.${k}`)));
}
function shapeErrors(text, first) {
  let message;
  try {
    message = JSON.parse(text);
  } catch (e) {
    return [`not JSON: ${e.message}`];
  }
  const errors = compactErrors(text).concat(sortedErrors(message));
  if (message === null || typeof message !== 'object' || Array.isArray(message)) return errors.concat(['not an object']);
  const keys = Object.keys(message);
  if (first) {
    if (keys.join() !== 'event,uuid' || typeof message.event !== 'string' || typeof message.uuid !== 'string')
      errors.push('registration is not {"event","uuid"} of texts');
    return errors;
  }
  const shape = OUTGOING[message.event];
  if (!shape) return errors.concat([`unknown event ${JSON.stringify(message.event)}`]);
  if (typeof message.context !== 'string') errors.push('context is not a text');
  for (const k of keys) if (!['context', 'event', 'payload'].includes(k)) errors.push(`unexpected member ${k}`);
  const hasPayload = Object.hasOwn(message, 'payload');
  if (shape.payload === 'none' && hasPayload) errors.push(`${message.event} carries a payload`);
  if (shape.payload === 'object' && !(hasPayload && message.payload && typeof message.payload === 'object'))
    errors.push(`${message.event} lacks an object payload`);
  return errors;
}

const record = { messages: [], pongs: [], shape_errors: [], exit_code: null, signal: null, ended_after_close_ms: null };
let closeSentAt = null;
function save() {
  writeFileSync(recordFile, JSON.stringify(record, null, 1));
}

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
await new Promise((resolve) => server.once('listening', resolve));
const port = server.address().port;

const info = JSON.stringify({ application: { language: 'en', platform: 'linux', version: '6.5.0' }, plugin: { uuid: 'com.fenwardesoftware.drovara', version: '1.0.0' } });
const child = spawn(backend, ['-port', String(port), '-pluginUUID', scenario.uuid ?? 'PEER-UUID', '-registerEvent',
  scenario.registerEvent ?? 'registerPlugin', '-info', info], { stdio: ['ignore', 'inherit', 'inherit'] });
const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

let waiters = [];
function notify() {
  waiters = waiters.filter((w) => !w());
}
function until(ready, what) {
  return new Promise((resolve, reject) => {
    if (ready()) return resolve();
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS);
    waiters.push(() => {
      if (!ready()) return false;
      clearTimeout(timer);
      resolve();
      return true;
    });
  });
}

const connection = await Promise.race([
  new Promise((resolve) => server.once('connection', resolve)),
  exited.then(() => null),
]);
try {
  if (connection === null) throw new Error('the backend ended before it connected');
  connection.on('message', (data, isBinary) => {
    const text = data.toString('utf8');
    if (isBinary) record.shape_errors.push('binary message');
    record.shape_errors.push(...shapeErrors(text, record.messages.length === 0).map((e) => `${e}: ${text}`));
    record.messages.push(text);
    notify();
  });
  connection.on('pong', (data) => {
    record.pongs.push(data.toString('utf8'));
    notify();
  });
  connection.on('error', () => {});
  const count = (event, context) =>
    record.messages.filter((t) => {
      try {
        const m = JSON.parse(t);
        return m.event === event && (context === undefined || m.context === context);
      } catch {
        return false;
      }
    }).length;

  for (const step of scenario.steps) {
    if (step.send !== undefined) connection.send(JSON.stringify(step.send));
    else if (step.raw !== undefined) connection.send(step.raw);
    else if (step.ping !== undefined) {
      const before = record.pongs.length;
      connection.ping(step.ping);
      await until(() => record.pongs.length > before, 'a pong');
    } else if (step.await !== undefined) {
      const { event, context, count: n = 1 } = step.await;
      await until(() => count(event, context) >= n, `${n} × ${event} ${context ?? ''}`);
    } else if (step.close !== undefined) connection.close(step.close);
    else if (step.close_open !== undefined) {
      // The frame by hand: ws itself would end the connection once the backend answers it.
      const socket = connection._socket;
      socket.removeAllListeners('data');
      socket.removeAllListeners('end');
      socket.pause();
      socket.write(Buffer.from([0x88, 0x02, (step.close_open >> 8) & 0xff, step.close_open & 0xff]));
      closeSentAt = Date.now();
    }
    else if (step.reset) connection._socket.resetAndDestroy();
    else if (step.wait_file !== undefined) {
      // The test's go-ahead: it has checked what the previous steps did.
      const end = Date.now() + 60000;
      while (!existsSync(step.wait_file)) {
        if (Date.now() > end) throw new Error(`timed out waiting for ${step.wait_file}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    }
    else throw new Error(`unknown step ${JSON.stringify(step)}`);
  }
  const timer = setTimeout(() => child.kill('SIGKILL'), WAIT_MS);
  const { code, signal } = await exited;
  clearTimeout(timer);
  if (closeSentAt !== null) record.ended_after_close_ms = Date.now() - closeSentAt;
  record.exit_code = code;
  record.signal = signal;
  save();
  server.close();
  process.exit(0);
} catch (e) {
  console.error(`deck peer: ${e.message}`);
  child.kill('SIGKILL');
  save();
  process.exit(1);
}
