// Stand-in connectivity runtime.
//
// The real runtime gives the node outgoing connections and relays without router setup; this one
// does the honest minimum the application can observe: it keeps one direct TCP connection to the
// node's peering port on the loopback and reports that, and nothing it does not do, in
// p2p-status.json. It offers no relay, so "relayed" and "relayReservations" are always 0.
//
// Environment: ORVEK_APP_DATA (the data folder) and ORVEK_NODE_PORT (the node's peering port).
// Fault switches for tests, all read once at start (empty means unset, an unknown
// ORVEK_RUNTIME_* name or a bad value ends the runtime with status 2):
//   ORVEK_RUNTIME_EXIT_AT_ONCE=<status>   exit with that status (0-255) before doing anything
//   ORVEK_RUNTIME_IGNORE_SIGTERM=1        log SIGTERM and carry on (SIGINT still stops it)
//   ORVEK_RUNTIME_FREEZE_STATUS=1         write the status file once, then never again
//   ORVEK_RUNTIME_MALFORMED_STATUS=1      write a status file that is not valid JSON
//   ORVEK_RUNTIME_STOP_DELAY_MS=<ms>      on SIGTERM or SIGINT, take this long (0-60000) to end,
//                                         cleanly, as a runtime that closes its relays would
//
// Standard output and standard error go to connectivity.log, which is never rotated: we log one
// line per change of state, never one per retry.

import { closeSync, openSync, renameSync, statSync, unlinkSync, writeSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';

const STATUS_FILE = 'p2p-status.json';
// The application ignores a file older than 60 s; rewriting every 5 s keeps it fresh with room
// for a slow disk or a suspended laptop catching up.
const HEARTBEAT_MS = 5000;
const CONNECT_TIMEOUT_MS = 3000;
const FIRST_RETRY_MS = 1000;
const LONGEST_RETRY_MS = 10000;
// A connection that lived this long counts as healthy: the next drop retries quickly again.
const HEALTHY_CONNECTION_MS = 10000;
// The node listens on [::] (IPv4 too) but may be configured for one family only.
const NODE_HOSTS = ['127.0.0.1', '::1'];

const SWITCHES = {
  ORVEK_RUNTIME_EXIT_AT_ONCE: (v) => (/^(0|[1-9][0-9]{0,2})$/.test(v) && Number(v) <= 255 ? Number(v) : undefined),
  ORVEK_RUNTIME_IGNORE_SIGTERM: (v) => (v === '1' ? true : undefined),
  ORVEK_RUNTIME_FREEZE_STATUS: (v) => (v === '1' ? true : undefined),
  ORVEK_RUNTIME_MALFORMED_STATUS: (v) => (v === '1' ? true : undefined),
  ORVEK_RUNTIME_STOP_DELAY_MS: (v) => (/^(0|[1-9][0-9]{0,4})$/.test(v) && Number(v) <= 60000 ? Number(v) : undefined),
};

function log(line) {
  process.stdout.write(`${new Date().toISOString()} ${line}\n`);
}

function fail(line) {
  process.stderr.write(`mac-main.mjs: ${line}\n`);
  process.exit(2);
}

function readSwitches(env) {
  const switches = {};
  for (const [name, value] of Object.entries(env)) {
    if (!name.startsWith('ORVEK_RUNTIME_') || value === '') continue;
    const parse = SWITCHES[name];
    if (!parse) fail(`unknown fault switch ${name}`);
    const parsed = parse(value);
    if (parsed === undefined) fail(`bad value for ${name}: "${value}"`);
    switches[name] = parsed;
  }
  return switches;
}

function readSettings(env) {
  const data = env.ORVEK_APP_DATA ?? '';
  if (data === '') fail('ORVEK_APP_DATA is not set; it must name the data folder');
  let isFolder = false;
  try {
    isFolder = statSync(data).isDirectory();
  } catch {
    // reported below
  }
  if (!isFolder) fail(`ORVEK_APP_DATA is not a folder: ${data}`);
  const portText = env.ORVEK_NODE_PORT ?? '';
  if (!/^[1-9][0-9]{0,4}$/.test(portText) || Number(portText) > 65535) {
    fail(`ORVEK_NODE_PORT must be the node's peering port (1-65535), got "${portText}"`);
  }
  return { data, port: Number(portText) };
}

const switches = readSwitches(process.env);
if (switches.ORVEK_RUNTIME_EXIT_AT_ONCE !== undefined) {
  const status = switches.ORVEK_RUNTIME_EXIT_AT_ONCE;
  process.stderr.write(`mac-main.mjs: exiting at once with status ${status} (ORVEK_RUNTIME_EXIT_AT_ONCE)\n`);
  process.exit(status);
}
const { data, port } = readSettings(process.env);
const freeze = switches.ORVEK_RUNTIME_FREEZE_STATUS === true;
const malformed = switches.ORVEK_RUNTIME_MALFORMED_STATUS === true;
const unreachable = `Cannot reach the local node on port ${port}; is it running?`;

// What the status file reports, without its time stamp. `error` stays empty until the first
// attempt has failed, so that the application shows "Connecting automatically…" meanwhile.
let state = { connected: 0, direct: 0, relayed: 0, knownNodes: 0, relayReservations: 0, error: '' };
let socket = null;
let retryDelayMs = FIRST_RETRY_MS;
let retryTimer = null;
let heartbeat = null;
let writes = 0;
let writeProblem = '';
let stopping = false;

function statusText() {
  const body = JSON.stringify({ updated: Date.now(), ...state });
  // Cut inside the object, so that every JSON reader refuses it, whatever it tolerates.
  return malformed ? body.slice(0, body.indexOf(',"direct"') + 1) : body;
}

// Temp file created 0600 beside the target and renamed over it: a reader sees the old file or the
// new one, never half of one. No fsync: a file torn by a power cut is ignored by the application
// and rewritten 5 s later, and syncing every 5 s would keep laptop disks awake.
function writeStatus() {
  if (freeze && writes > 0) return;
  const target = join(data, STATUS_FILE);
  const temp = join(data, `.${STATUS_FILE}.${process.pid}.tmp`);
  try {
    try {
      unlinkSync(temp);
    } catch {
      // normally absent
    }
    const fd = openSync(temp, 'wx', 0o600);
    try {
      writeSync(fd, statusText());
    } finally {
      closeSync(fd);
    }
    renameSync(temp, target);
    writes += 1;
    if (writeProblem !== '') log(`${STATUS_FILE} written again`);
    writeProblem = '';
  } catch (err) {
    try {
      unlinkSync(temp);
    } catch {
      // nothing left behind
    }
    const problem = `cannot write ${target}: ${err.message}`;
    if (problem !== writeProblem) log(problem);
    writeProblem = problem;
  }
}

function setState(changes, line) {
  const next = { ...state, ...changes };
  if (JSON.stringify(next) === JSON.stringify(state)) return;
  state = next;
  log(line);
  writeStatus();
  if (!heartbeat && !freeze) heartbeat = setInterval(writeStatus, HEARTBEAT_MS);
}

function scheduleRetry() {
  if (stopping) return;
  retryTimer = setTimeout(() => attempt(0), retryDelayMs);
  retryDelayMs = Math.min(retryDelayMs * 2, LONGEST_RETRY_MS);
}

function attempt(hostIndex) {
  retryTimer = null;
  if (stopping) return;
  const host = NODE_HOSTS[hostIndex];
  const where = host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
  const candidate = connect({ host, port });
  let connectedAt = 0;
  let problem = '';
  candidate.setTimeout(CONNECT_TIMEOUT_MS, () => candidate.destroy(new Error('connection timed out')));
  candidate.on('connect', () => {
    connectedAt = Date.now();
    candidate.setTimeout(0);
    candidate.setKeepAlive(true, 15000);
    socket = candidate;
    setState({ connected: 1, direct: 1, knownNodes: 1, error: '' }, `connected to the local node at ${where}`);
  });
  // We do not speak the node's peering protocol; whatever it sends is read and dropped, so that
  // its writes never block on us.
  candidate.on('data', () => {});
  candidate.on('error', (err) => {
    problem = err.code ?? err.message;
  });
  candidate.on('close', () => {
    if (stopping) return;
    if (connectedAt === 0) {
      if (hostIndex + 1 < NODE_HOSTS.length) {
        attempt(hostIndex + 1);
        return;
      }
      setState({ connected: 0, direct: 0, error: unreachable },
        `cannot reach the local node on port ${port} (${problem || 'closed'}); retrying with back-off`);
      scheduleRetry();
      return;
    }
    socket = null;
    if (Date.now() - connectedAt >= HEALTHY_CONNECTION_MS) retryDelayMs = FIRST_RETRY_MS;
    setState({ connected: 0, direct: 0, error: unreachable },
      `lost the connection to the local node at ${where}${problem ? ` (${problem})` : ''}; reconnecting`);
    scheduleRetry();
  });
}

function stop(signal) {
  if (stopping) return;
  stopping = true;
  clearTimeout(retryTimer);
  clearInterval(heartbeat);
  socket?.destroy();
  // Say honestly that we hold no connection any more. The error stays empty: the application
  // then shows "Connecting automatically…", which is what happens when it starts us again.
  state = { ...state, connected: 0, direct: 0, error: '' };
  writeStatus();
  const delay = switches.ORVEK_RUNTIME_STOP_DELAY_MS ?? 0;
  if (delay === 0) {
    log(`stopped on ${signal}`);
    process.exit(0);
  }
  // A second signal meanwhile (the parent-death one, when the application ends first) finds
  // `stopping` set and changes nothing.
  log(`stopping on ${signal}, in ${delay} ms (ORVEK_RUNTIME_STOP_DELAY_MS)`);
  setTimeout(() => {
    log(`stopped on ${signal}`);
    process.exit(0);
  }, delay);
}

process.on('SIGTERM', () => {
  if (switches.ORVEK_RUNTIME_IGNORE_SIGTERM) {
    log('SIGTERM ignored (ORVEK_RUNTIME_IGNORE_SIGTERM)');
    return;
  }
  stop('SIGTERM');
});
process.on('SIGINT', () => stop('SIGINT'));

const faults = Object.keys(switches).join(', ');
log(`stand-in connectivity runtime started: node peering port ${port}, data folder ${data}`
  + `${faults ? `, fault switches: ${faults}` : ''}`);
attempt(0);
