// Drives `ets_ats_drovara mcp` through the official MCP client library over stdio, against the
// stand-in game host publishing the real plug-in's telemetry into a private shared section.
//
//   node mcp_client_test.mjs --program <ets_ats_drovara> --host <drovara_game_host> --plugin <libtarvossa.so>
//
// Exits 77 (skipped) when the client library is not installed (scripts/install-deps.sh installs it).

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
if (!existsSync(path.join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.log('SKIP: @modelcontextprotocol/sdk is not installed (run scripts/install-deps.sh)');
  process.exit(SKIP);
}

const { test, describe, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { ListResourcesResultSchema } = await import('@modelcontextprotocol/sdk/types.js');

function option(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return path.resolve(process.argv[at + 1]);
}
const program = option('--program');
const hostProgram = option('--host');
const plugin = option('--plugin');

const TOOL_NAMES = [
  'get_status', 'get_telemetry', 'get_job', 'drive', 'press_button', 'hold_button', 'set_camera',
  'release_control', 'autopilot_engage', 'autopilot_disengage', 'autopilot_set_feature', 'autopilot_status',
  'report_lead_vehicle', 'drovara_get_tuning', 'drovara_update_tuning', 'drovara_get_self_improve',
  'drovara_set_self_improve', 'drovara_get_rest_stop', 'drovara_set_rest_stop', 'drovara_get_fuel_stop',
  'drovara_set_fuel_stop',
];

// A loopback port that nobody listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// Starts the game host and resolves once its first frame has been published.
function startGameHost(env) {
  const child = spawn(hostProgram, ['--plugin', plugin, '--frames', '1000000', '--hz', '60'], {
    env, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (/^frame 0:/m.test(output)) resolve();
    });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.once('error', reject);
    child.once('exit', (code, signal) => reject(new Error(`game host ended (${code ?? signal}) before its first frame:\n${output}`)));
  });
  return { child, ready, output: () => output };
}

// Starts one `ets_ats_drovara mcp` session and connects the client library to it. A shell in
// between reports the server's own exit status once its input has ended.
async function startSession(env, cwd, errors) {
  const transport = new StdioClientTransport({
    command: '/bin/sh',
    args: ['-c', '"$0" mcp; echo "mcp exit status $?" >&2', program],
    env, cwd, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'drovara-test-agent', version: '1.0.0' });
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

// Ends a session's input as an agent's host does and waits for the server to exit. The client
// library's own close() sends SIGTERM 2 s after ending the input, which on a loaded machine judges
// how fast the hosted controller shuts down, not whether the end of input ends the server.
async function endInput(session) {
  const child = session.transport._process;
  const exited = new Promise((resolve) => { child.once('close', resolve); });
  child.stdin.end();
  await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 120000).unref())]);
  await session.client.close();
}

// Waits, a bounded number of times, for the game host to print a line matching `pattern`.
async function hostPrints(host, pattern) {
  for (let attempt = 0; attempt < 100 && !pattern.test(host.output()); attempt += 1) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return pattern.test(host.output());
}

// The tool's payload: the JSON document inside its one text block.
function payload(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

describe('ets_ats_drovara mcp through the MCP client library', () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'drovara-mcp-client-'));
  let env;
  let host;
  let session;
  let client;
  let serverStderr;  // () => what the server wrote on standard error so far
  const transportErrors = [];

  const call = (name, args) => client.callTool({ name, arguments: args });

  before(async () => {
    env = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: dir,
      APPDATA: path.join(dir, 'appdata'),
      LOCALAPPDATA: path.join(dir, 'localappdata'),
      XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_STATE_HOME: path.join(dir, 'state'),
      DROVARA_LOG_DIR: path.join(dir, 'logs'),
      TARVOSSA_TUNING: path.join(dir, 'tuning.json'),
      TARVOSSA_SHM: `drovara-mcp-client-${process.pid}-${Date.now()}`,
      TARVOSSA_PORT: String(await freePort()),
    };
    for (const key of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[key] !== undefined) env[key] = process.env[key];
    }
    host = startGameHost(env);
    await host.ready;

    session = await startSession(env, dir, transportErrors);
    ({ client, stderr: serverStderr } = session);
  });

  after(async () => {
    await client?.close();
    if (host && host.child.exitCode === null) host.child.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  });

  test('initialize names the server and its instructions', () => {
    assert.deepEqual(client.getServerVersion(), { name: 'ets2', version: '2.0.0.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.match(client.getInstructions(), /^Tools for driving a truck in Euro Truck Simulator 2 \/ ATS\./);
  });

  test('lists the 21 tools with their input schemas', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TOOL_NAMES);
    for (const tool of tools) {
      assert.equal(typeof tool.description, 'string', tool.name);
      assert.equal(tool.inputSchema.type, 'object', tool.name);
    }
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.drive.inputSchema.properties.steer, { type: ['number', 'null'] });
    assert.deepEqual(byName.press_button.inputSchema.required, ['name']);
    assert.deepEqual(byName.hold_button.inputSchema.required, ['name', 'pressed']);
    assert.deepEqual(byName.set_camera.inputSchema.properties, { preset: { type: 'integer' } });
    assert.equal(byName.get_status.inputSchema.additionalProperties, false);
  });

  test('ping answers and an unknown method is a JSON-RPC error', async () => {
    assert.deepEqual(await client.ping(), {});
    await assert.rejects(client.request({ method: 'resources/list' }, ListResourcesResultSchema),
      (error) => error.code === -32601 && /Method not found: resources\/list/.test(error.message));
  });

  test('get_telemetry reads the game host through the shared section', async () => {
    const result = await call('get_telemetry', {});
    assert.equal(result.isError, false, result.content[0].text);
    const telemetry = payload(result);
    assert.equal(telemetry.telemetry_active, 1);
    assert.equal(typeof telemetry.speed_ms, 'number');
    assert.ok(telemetry.frame > 0, `frame ${telemetry.frame}`);
  });

  test('get_status hosts the controller and reports the connected game', async () => {
    const result = await call('get_status', {});
    assert.equal(result.isError, false, result.content[0].text);
    const status = payload(result);
    assert.equal(status.connected, true);
    assert.equal(status.autopilot_engaged, false);
    assert.equal(typeof status.speed_kmh, 'number');
    // This session hosts the controller, so it holds the service port.
    assert.equal(await portIsFree(Number(env.TARVOSSA_PORT)), false);
  });

  test('get_job and autopilot_status answer without error', async () => {
    for (const name of ['get_job', 'autopilot_status', 'drovara_get_tuning', 'drovara_get_fuel_stop']) {
      const result = await call(name, {});
      assert.equal(result.isError, false, `${name}: ${result.content[0].text}`);
      assert.equal(typeof payload(result), 'object', name);
    }
  });

  test('driving tools reach the controller', async () => {
    // The controller that get_status hosted has attached to the game before that tool answered,
    // so the first drive reaches the game.
    const drive = await call('drive', { steer: 0.1, throttle: 0.2, brake: null });
    assert.equal(drive.isError, false, drive.content[0].text);
    assert.equal(payload(drive).connected, true);

    const tap = await call('press_button', { name: 'horn', hold_seconds: 0.05 });
    assert.equal(tap.isError, false, tap.content[0].text);
    // The tap reaches the game as the plug-in's input event.
    assert.ok(await hostPrints(host, /"button":"horn","pressed":true/), host.output());

    const hold = await call('hold_button', { name: 'horn', pressed: false });
    assert.equal(hold.isError, false, hold.content[0].text);
    assert.deepEqual(payload(hold), { button: 'horn', ok: true, pressed: false });

    const camera = await call('set_camera', { preset: 5 });
    assert.equal(camera.isError, false, camera.content[0].text);
    assert.deepEqual(payload(camera), { camera: 5, ok: true });
    assert.ok(await hostPrints(host, /"button":"cam5","pressed":true/), host.output());

    const engage = await call('autopilot_engage', {});
    const engaged = payload(engage);
    // The stand-in game offers no route, so the controller may refuse; either way it answers.
    if (engage.isError) {
      assert.equal(typeof engaged.error, 'string');
    } else {
      const disengage = await call('autopilot_disengage', {});
      assert.equal(disengage.isError, false, disengage.content[0].text);
    }

    const release = await call('release_control', {});
    assert.equal(release.isError, false, release.content[0].text);
    assert.deepEqual(payload(release), { control_enabled: false, ok: true });
  });

  test('refused arguments and unknown names come back flagged isError', async () => {
    const cases = [
      ['drive', { steer: '0.5' }, { error: 'steer must be a number or null' }],
      ['hold_button', { name: 'horn' }, { error: 'pressed must be a boolean' }],
      ['set_camera', { preset: 256 }, { error: 'preset must be between 0 and 255' }],
      ['set_camera', { preset: 2.5 }, { error: 'preset must be an integer' }],
      ['drovara_update_tuning', { tuning: [] }, { error: 'tuning must be an object' }],
      ['Drive', {}, { error: "unknown tool 'Drive'" }],
    ];
    for (const [name, args, expected] of cases) {
      const result = await call(name, args);
      assert.equal(result.isError, true, name);
      assert.deepEqual(payload(result), expected, name);
    }
    const unknown = await call('press_button', { name: 'Horn' });
    assert.equal(unknown.isError, true);
    const listed = payload(unknown);
    assert.equal(listed.error, "unknown button 'Horn'");
    assert.equal(listed.valid.length, 254);
  });

  test('a second session joins the hosting one as a client and leaves it running', async () => {
    const second = await startSession(env, dir, transportErrors);
    const status = await second.client.callTool({ name: 'get_status', arguments: {} });
    assert.equal(status.isError, false, status.content[0].text);
    assert.equal(payload(status).connected, true);
    // Through the service: the first session's controller answers and takes the button.
    const hold = await second.client.callTool({ name: 'hold_button', arguments: { name: 'horn', pressed: true } });
    assert.equal(hold.isError, false, hold.content[0].text);
    assert.deepEqual(payload(hold), { button: 'horn', ok: true, pressed: true });
    // A press longer than a tap of the service's old rule and than its reply time-out: the client
    // presses as long as the hosting session would.
    const long = await second.client.callTool({ name: 'press_button', arguments: { name: 'horn', hold_seconds: 1 } });
    assert.equal(long.isError, false, long.content[0].text);
    const camera = await second.client.callTool({ name: 'set_camera', arguments: { preset: 1 } });
    assert.equal(camera.isError, false, camera.content[0].text);
    assert.ok(await hostPrints(host, /"button":"cam1","pressed":true/), host.output());

    await endInput(second);
    assert.match(second.stderr(), /^mcp exit status 0$/m, second.stderr());
    // The first session still hosts the controller and still answers.
    assert.equal(await portIsFree(Number(env.TARVOSSA_PORT)), false);
    const still = await call('autopilot_status', {});
    assert.equal(still.isError, false, still.content[0].text);
  });

  test('standard output carried only JSON-RPC messages', () => {
    assert.deepEqual(transportErrors.map(String), []);
  });

  test('the end of input ends the server and frees the service port', async () => {
    await endInput(session);
    assert.match(serverStderr(), /^mcp exit status 0$/m, serverStderr());
    assert.equal(await portIsFree(Number(env.TARVOSSA_PORT)), true, serverStderr());
    assert.doesNotMatch(serverStderr(), /AddressSanitizer|runtime error/);
  });
});
