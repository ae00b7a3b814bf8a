// Helpers for driving the stand-in connectivity runtime: the runtime itself as a real child
// process, a real TCP listener in the node's place, a real data folder.

import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// CTest points at the build tree's copies, which is what the application runs; run by hand, the
// tests use the source tree.
const runtimeDir = process.env.ORVEK_TEST_RUNTIME_DIR
  || join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'testbed', 'connectivity');
export const RUNTIME = join(runtimeDir, 'orvek-network-runtime');
export const SCRIPT = join(runtimeDir, 'p2p', 'mac-main.mjs');
export const STATUS_FILE = 'p2p-status.json';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(condition, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(50);
  }
}

export function tempDir(t) {
  const path = mkdtempSync(join(tmpdir(), 'orvek-runtime-test-'));
  t.after(() => rmSync(path, { recursive: true, force: true }));
  return path;
}

export function folderEntries(path) {
  return readdirSync(path).sort();
}

// The parsed status file, or null while it is missing.
export function readStatus(data) {
  let text;
  try {
    text = readFileSync(join(data, STATUS_FILE), 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
  return JSON.parse(text);
}

export function readStatusText(data) {
  try {
    return readFileSync(join(data, STATUS_FILE), 'utf8');
  } catch {
    return null;
  }
}

// A TCP listener standing in for the node's peering port. It holds every connection it accepts,
// as the node does, until close() drops them all.
export async function startListener(t, { host = '127.0.0.1', port = 0 } = {}) {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const listener = {
    port: server.address().port,
    sockets,
    async close() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
  t.after(() => (server.listening ? listener.close() : undefined));
  return listener;
}

// A port nothing listens on right now.
export async function unusedPort(t) {
  const listener = await startListener(t);
  await listener.close();
  return listener.port;
}

// The environment of this test process without any ORVEK_ variable, so that a switch set around
// the test run cannot leak into a runtime under test, plus the given entries.
export function environment(entries) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (!name.startsWith('ORVEK_')) env[name] = value;
  }
  for (const [name, value] of Object.entries(entries)) {
    if (value !== undefined) env[name] = value;
  }
  return env;
}

// Starts `program args` with env and collects its output. The returned `exited` promise resolves
// to { code, signal }. The child leads a process group of its own, and whatever is left of that
// group when the test ends is killed: a launcher that forgot to exec would otherwise leave its
// Node.js behind.
export function start(t, program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const run = { child, stdout: '', stderr: '', ended: null };
  child.stdout.setEncoding('utf8').on('data', (chunk) => { run.stdout += chunk; });
  child.stderr.setEncoding('utf8').on('data', (chunk) => { run.stderr += chunk; });
  const closed = new Promise((resolve) => child.once('close', resolve));
  run.exited = new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code, signal) => {
      run.ended = { code, signal };
      // Wait for the rest of its output, unless a descendant holds the pipes open.
      Promise.race([closed, sleep(1000)]).then(() => resolve(run.ended));
    });
  });
  t.after(async () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // the whole group has ended already
    }
    await run.exited;
  });
  return run;
}

// For each test: generous for a loaded machine, but a hang fails the one test that hung.
export const LIMIT = { timeout: 90000 };

export function startRuntime(t, { data, port, extra = {} }) {
  return start(t, RUNTIME, [SCRIPT], environment({ ORVEK_APP_DATA: data, ORVEK_NODE_PORT: String(port), ...extra }));
}

// Resolves to the exit, or rejects if the child is still running after timeoutMs.
export async function exitWithin(run, timeoutMs, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    const output = () => `stdout: ${run.stdout}\nstderr: ${run.stderr}`;
    timer = setTimeout(() => reject(new Error(`${what}: still running after ${timeoutMs} ms\n${output()}`)), timeoutMs);
  });
  try {
    return await Promise.race([run.exited, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

export function logLines(run) {
  return run.stdout.split('\n').filter((line) => line !== '');
}

export const unreachableText = (port) => `Cannot reach the local node on port ${port}; is it running?`;
